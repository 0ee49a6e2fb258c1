// Helpers shared by the hmm and tree tests: reading the test data.
#ifndef ZEMBA_TESTS_TOOLKIT_HMM_TEST_UTIL_H_
#define ZEMBA_TESTS_TOOLKIT_HMM_TEST_UTIL_H_

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {
namespace testing_util {

inline std::string DataPath(const std::string &name) {
  return std::string(ZEMBA_TEST_DATA) + "/" + name;
}

inline std::string Slurp(const std::string &path) {
  std::ifstream is(path, std::ios::binary);
  if (!is) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << is.rdbuf();
  return ss.str();
}

// Reads an object written in the toolkit's format (binary header detected).
template <class C>
void ReadFromString(const std::string &bytes, C *c) {
  std::istringstream is(bytes);
  bool binary;
  if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("no header");
  c->Read(is, binary);
}

template <class C>
std::string WriteToString(const C &c, bool binary) {
  std::ostringstream os;
  InitKaldiOutputStream(os, binary);
  c.Write(os, binary);
  return os.str();
}

// "key v1 v2 ..." lines of an integer text archive.
inline std::vector<std::pair<std::string, std::vector<int32> > > ReadIntArchive(
    const std::string &path) {
  std::vector<std::pair<std::string, std::vector<int32> > > out;
  std::istringstream all(Slurp(path));
  std::string line;
  while (std::getline(all, line)) {
    std::istringstream ls(line);
    std::string key;
    if (!(ls >> key)) continue;
    std::vector<int32> v;
    int32 x;
    while (ls >> x) v.push_back(x);
    out.emplace_back(key, v);
  }
  return out;
}

}  // namespace testing_util
}  // namespace kaldi

#endif  // ZEMBA_TESTS_TOOLKIT_HMM_TEST_UTIL_H_
