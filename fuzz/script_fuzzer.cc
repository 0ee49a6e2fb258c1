// Script-line parsing: "key rxfilename" lines, the rxfilename's kind, byte
// offsets ("file:123") and ranges ("file[0:9,2:3]"), and the rspecifier and
// wspecifier forms. Offsets are followed on a scratch file holding the same
// bytes; no other file, pipe or standard stream is ever opened.
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-io.h"
#include "util/kaldi-table.h"

ZEMBA_FUZZ_DECLARE(script)

namespace zemba_fuzz {
namespace script {

void Classify(const std::string &s) {
  using namespace kaldi;
  std::string a, b;
  RspecifierOptions ropts;
  WspecifierOptions wopts;
  Refusable([&] { ClassifyRspecifier(s, &a, &ropts); });
  Refusable([&] { ClassifyWspecifier(s, &a, &b, &wopts); });
  Refusable([&] { ClassifyRxfilename(s); });
  Refusable([&] { ClassifyWxfilename(s); });
}

void Range(const std::string &range) {
  using namespace kaldi;
  std::vector<int32> rows, cols;
  Refusable([&] { ParseMatrixRangeSpecifier(range, 10, 7, &rows, &cols); });
  Matrix<float> m(10, 7), out;
  m.Set(1.0);
  Refusable([&] { ExtractObjectRange(m, range, &out); });
  Vector<double> v(12), vout;
  Refusable([&] { ExtractObjectRange(v, range, &vout); });
}

}  // namespace script
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(script) {
  using namespace kaldi;
  using namespace zemba_fuzz::script;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  Classify(bytes);
  std::string path = zemba_fuzz::WriteScratch("script", bytes);
  std::vector<std::pair<std::string, std::string> > script;
  std::istringstream is(bytes);
  zemba_fuzz::Refusable([&] { ReadScriptFile(is, false, &script); });
  int n = 0;
  for (const auto &entry : script) {
    if (++n > 64) break;
    Classify(entry.first);
    Classify(entry.second);
    std::string rxfilename, range;
    bool split = false;
    zemba_fuzz::Refusable([&] {
      split =
          table_internal::SplitScriptEntry(entry.second, &rxfilename, &range);
    });
    if (!split) continue;
    if (!range.empty()) Range(range);
    InputType type = kNoInput;
    zemba_fuzz::Refusable([&] { type = ClassifyRxfilename(rxfilename); });
    if (type == kOffsetFileInput) {
      // The offset, followed on the scratch file.
      std::string offset = rxfilename.substr(rxfilename.rfind(':'));
      zemba_fuzz::Refusable([&] {
        Input input;
        bool binary;
        if (input.Open(path + offset, &binary)) {
          Matrix<float> m;
          m.Read(input.Stream(), binary);
        }
      });
    }
  }
  return 0;
}
