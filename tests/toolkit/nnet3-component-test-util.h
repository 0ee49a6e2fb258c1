// Helpers shared by the tests of the nnet3 components: reading a component
// back through its text and binary forms, and deterministic inputs.
#ifndef ZEMBA_TESTS_TOOLKIT_NNET3_COMPONENT_TEST_UTIL_H_
#define ZEMBA_TESTS_TOOLKIT_NNET3_COMPONENT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "nnet3/nnet-component-itf.h"

namespace kaldi {
namespace testing_util {

// Reads a component from its text form, checks that it writes back the
// same text, and that its binary form reads again to the same bytes.
inline std::unique_ptr<nnet3::Component> ReadBack(const std::string &text) {
  std::istringstream is(text);
  std::unique_ptr<nnet3::Component> c(nnet3::Component::ReadNew(is, false));
  std::ostringstream os;
  c->Write(os, false);
  EXPECT_EQ(os.str(), text);
  std::ostringstream bin;
  c->Write(bin, true);
  std::istringstream bis(bin.str());
  std::unique_ptr<nnet3::Component> again(nnet3::Component::ReadNew(bis, true));
  std::ostringstream bin2, text2;
  again->Write(bin2, true);
  again->Write(text2, false);
  EXPECT_EQ(bin2.str(), bin.str());
  EXPECT_EQ(text2.str(), text);
  return c;
}

// Reads `base`, then into the same component `base` with `from` replaced
// by `to`: the read must be refused and leave the component as it was.
inline void ExpectEditRefused(const std::string &base, const std::string &from,
                              const std::string &to) {
  std::istringstream good(base);
  std::unique_ptr<nnet3::Component> comp(
      nnet3::Component::ReadNew(good, false));
  std::string text = base, before = comp->Info();
  size_t pos = text.find(from);
  ASSERT_NE(pos, std::string::npos) << from;
  text.replace(pos, from.size(), to);
  std::istringstream is(text);
  EXPECT_THROW(comp->Read(is, false), KaldiFatalError) << text;
  EXPECT_EQ(comp->Info(), before);
}

// A deterministic input of rows x cols in [-2, 2), another one for each
// seed.
inline Matrix<BaseFloat> Input(int32 rows, int32 cols, int32 seed = 0) {
  Matrix<BaseFloat> m(rows, cols);
  for (int32 r = 0; r < rows; r++)
    for (int32 c = 0; c < cols; c++)
      m(r, c) = ((r * 37 + c * 11 + seed * 7 + 5) % 64) / 16.0 - 2.0;
  return m;
}

}  // namespace testing_util
}  // namespace kaldi

#endif  // ZEMBA_TESTS_TOOLKIT_NNET3_COMPONENT_TEST_UTIL_H_
