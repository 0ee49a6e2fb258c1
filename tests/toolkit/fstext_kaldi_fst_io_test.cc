/*
 * Tests FST reading and writing by comparing text dumps: graphs are loaded from data files, passed
 * through streams or a temporary file, and printed again for comparison. The printer is the text
 * writer itself, so the first test pins its output to a literal string before the round trips lean
 * on it. On malformed text the stream reader has to throw, while the holder has to return false.
 */
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "fstext/kaldi-fst-io.h"

namespace fst {
namespace {

const std::string kData = std::string(ZEMBA_TEST_DATA) + "/fst/";

std::string Text(const VectorFst<StdArc> &fst) {
  std::ostringstream os;
  WriteFstKaldi(os, false, fst);
  return os.str();
}

TEST(KaldiFstIo, ReadByName) {
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kData + "small.fst"));
  // As fstprint prints small.fst (the source small.txt), tab-separated.
  EXPECT_EQ(Text(*fst),
            "\n0\t1\t1\t1\t0.5\n0\t2\t2\t2\t1.5\n1\t3\t3\t3\t2.5\n"
            "2\t3\t4\t4\t0.25\n3\t1\n\n");
  EXPECT_THROW(ReadFstKaldi(kData + "small.txt"), kaldi::KaldiFatalError);
  // A well-formed FST of type const is refused as well; only the generic reader below accepts it,
  // and its result then needs converting to a vector FST.
  EXPECT_THROW(ReadFstKaldi(kData + "small_const.fst"), kaldi::KaldiFatalError);

  std::unique_ptr<Fst<StdArc>> generic(
      ReadFstKaldiGeneric(kData + "small_const.fst"));
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->Type(), "const");
  std::unique_ptr<VectorFst<StdArc>> vec(
      CastOrConvertToVectorFst(generic.release()));
  EXPECT_EQ(Text(*vec), Text(*fst));
  EXPECT_EQ(ReadFstKaldiGeneric(kData + "small.txt", false), nullptr);
  EXPECT_THROW(ReadFstKaldiGeneric(kData + "mono_lat.ark"),
               kaldi::KaldiFatalError);
}

TEST(KaldiFstIo, StreamAndFileRoundTrips) {
  std::unique_ptr<VectorFst<StdArc>> fst(ReadFstKaldi(kData + "small.fst"));
  for (bool binary : {true, false}) {
    std::ostringstream os;
    WriteFstKaldi(os, binary, *fst);
    std::istringstream is(os.str());
    VectorFst<StdArc> back;
    ReadFstKaldi(is, binary, &back);
    EXPECT_EQ(Text(back), Text(*fst));

    // The holder gets no mode flag, so it must tell binary from text by the stream itself.
    VectorFstHolder holder;
    std::istringstream is2(os.str());
    ASSERT_TRUE(holder.Read(is2));
    EXPECT_EQ(Text(holder.Value()), Text(*fst));
  }
  std::string path = testing::TempDir() + "/kaldi_fst_io_test.fst";
  WriteFstKaldi(*fst, path);
  std::unique_ptr<VectorFst<StdArc>> again(ReadFstKaldi(path));
  EXPECT_EQ(Text(*again), Text(*fst));
  std::remove(path.c_str());
}

TEST(KaldiFstIo, BadText) {
  // In turn: an arc line with three fields, a negative state, an infinite weight, and a missing
  // leading empty line.
  for (const char *bad : {"\n0\t1\t2\n\n", "\n-1\t0\t1\t1\n\n",
                          "\n0\t1\t1\t1\tInfinity\n\n", "0\n\n"}) {
    std::istringstream is(bad);
    VectorFst<StdArc> fst;
    EXPECT_THROW(ReadFstKaldi(is, false, &fst), kaldi::KaldiFatalError) << bad;
    std::istringstream is2(bad);
    VectorFstHolder holder;
    EXPECT_FALSE(holder.Read(is2)) << bad;
  }
}

}  // namespace
}  // namespace fst
