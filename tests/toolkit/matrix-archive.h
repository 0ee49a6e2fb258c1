// Reading a whole archive of float matrices (binary or text) into a map,
// through the toolkit's own sequential table reader, for tests that compare
// with archives written by the toolkit's programs.
#ifndef ZEMBA_TESTS_TOOLKIT_MATRIX_ARCHIVE_H_
#define ZEMBA_TESTS_TOOLKIT_MATRIX_ARCHIVE_H_

#include <map>
#include <string>

#include "matrix/kaldi-matrix.h"
#include "util/table-types.h"

namespace kaldi {

typedef std::map<std::string, Matrix<BaseFloat> > Archive;

inline Archive ReadMatrixArchive(const std::string &path) {
  Archive ans;
  SequentialBaseFloatMatrixReader reader("ark:" + path);
  for (; !reader.Done(); reader.Next()) ans[reader.Key()] = reader.Value();
  return ans;
}

}  // namespace kaldi

#endif  // ZEMBA_TESTS_TOOLKIT_MATRIX_ARCHIVE_H_
