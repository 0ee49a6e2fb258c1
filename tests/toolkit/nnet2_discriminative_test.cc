/*
 * Tests discriminative training examples, which bundle a numerator alignment, a denominator
 * lattice, input frames with context and a speaker vector. SmallExample supplies a consistent
 * example around SmallLattice, and the tests copy it and alter one part at a time. They cover
 * writing and reading back, the consistency checks, joining examples, grouping them by cost and
 * building one from features. The rule running through them is that alignment and lattice have the
 * same number of frames, and that the input has enough rows for these plus the context.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-error.h"
#include "nnet2/nnet-example-functions.h"
#include "nnet2/nnet-example.h"

namespace kaldi {
namespace nnet2 {
namespace {

// A lattice of 3 frames: two one-frame paths (transition-ids 2 and 3) and
// then a two-frame arc (4, 5).
CompactLattice SmallLattice() {
  // States 0, 1 and 2 form a chain, with two parallel arcs from 0 to 1. The frame count is the sum
  // of the string lengths along a path, here 1 + 2 = 3 by either arc.
  CompactLattice clat;
  for (int s = 0; s < 3; s++) clat.AddState();
  clat.SetStart(0);
  std::vector<int32> a = {2}, b = {3}, c = {4, 5};
  clat.AddArc(0,
              CompactLatticeArc(
                  7, 7, CompactLatticeWeight(LatticeWeight(1.0, 2.0), a), 1));
  clat.AddArc(0,
              CompactLatticeArc(
                  8, 8, CompactLatticeWeight(LatticeWeight(0.5, 3.0), b), 1));
  clat.AddArc(1,
              CompactLatticeArc(
                  0, 0, CompactLatticeWeight(LatticeWeight(0.0, 1.0), c), 2));
  // The final weight One carries an empty string, so it adds no frames to the three on the arcs.
  clat.SetFinal(2, CompactLatticeWeight::One());
  return clat;
}

// The right context is not stored but follows from the sizes: 5 rows less 3 aligned frames less 1
// of left context leaves 1. The alignment 2, 4, 5 is one of the two lattice paths.
DiscriminativeNnetExample SmallExample() {
  DiscriminativeNnetExample eg;
  eg.weight = 0.5;
  eg.num_ali = {2, 4, 5};
  eg.den_lat = SmallLattice();
  eg.left_context = 1;
  eg.input_frames.Resize(5, 2);
  // The values differ between all cells, so swapped or shifted rows would show.
  for (int r = 0; r < 5; r++)
    for (int c = 0; c < 2; c++) eg.input_frames(r, c) = r + 0.25 * c;
  eg.spk_info.Resize(1);
  eg.spk_info(0) = 3.0;
  return eg;
}

std::string Written(const DiscriminativeNnetExample &eg, bool binary) {
  std::ostringstream os;
  eg.Write(os, binary);
  return os.str();
}

TEST(DiscriminativeNnetExample, RoundTripsInBothForms) {
  DiscriminativeNnetExample eg = SmallExample();
  eg.Check();
  for (bool binary : {true, false}) {
    std::istringstream is(Written(eg, binary));
    DiscriminativeNnetExample back;
    back.Read(is, binary);
    EXPECT_EQ(back.num_ali, eg.num_ali);
    EXPECT_EQ(back.weight, eg.weight);
    EXPECT_EQ(back.left_context, 1);
    EXPECT_EQ(back.den_lat.NumStates(), 3);
    EXPECT_EQ(back.spk_info.Dim(), 1);
    // The frames are compressed when written, so they come back close to the originals but not
    // equal. Writing the example read back must still give identical bytes, which the next check
    // demands.
    EXPECT_TRUE(back.input_frames.ApproxEqual(eg.input_frames, 0.01));
    EXPECT_EQ(Written(back, binary), Written(eg, binary));
  }
}

TEST(DiscriminativeNnetExample, CheckAndReadRefuseInconsistentExamples) {
  // Five copies, each then broken in one way of its own.
  std::vector<DiscriminativeNnetExample> bad(5, SmallExample());
  bad[0].weight = 0.0;
  bad[1].num_ali.clear();
  bad[2].num_ali.push_back(6);       // 4 frames for a 3-frame lattice
  bad[3].input_frames.Resize(3, 2);  // no room for the left context
  bad[4].left_context = -1;
  for (const auto &eg : bad) {
    EXPECT_THROW(eg.Check(), KaldiFatalError);
    // Writing stands outside the throw checks: it has to let a bad example through, so that it is
    // Read that refuses it.
    std::istringstream is(Written(eg, true));
    DiscriminativeNnetExample target = SmallExample();
    // This alignment differs from those in the bad examples, so the check after the failed read
    // shows that the target was left as it was.
    target.num_ali = {2, 3, 4};
    EXPECT_THROW(target.Read(is, true), KaldiFatalError);
    EXPECT_EQ(target.num_ali, std::vector<int32>({2, 3, 4}));
  }
  // Frames that could not be compressed for writing.
  DiscriminativeNnetExample nan = SmallExample();
  nan.input_frames(2, 1) = std::numeric_limits<BaseFloat>::quiet_NaN();
  EXPECT_THROW(nan.Check(), KaldiFatalError);
  std::string bytes = Written(SmallExample(), true);
  // Cuts near the start, in the middle and just before the end, so a truncated stream must be
  // noticed wherever it stops.
  for (size_t cut : {size_t(5), bytes.size() / 2, bytes.size() - 3}) {
    std::istringstream is(bytes.substr(0, cut));
    DiscriminativeNnetExample eg;
    EXPECT_THROW(eg.Read(is, true), KaldiFatalError);
  }
}

TEST(DiscriminativeExamples, AppendJoinsFramesAlignmentAndLattice) {
  DiscriminativeNnetExample a = SmallExample(), b = SmallExample(), out;
  b.num_ali = {3, 4, 5};
  AppendDiscriminativeExamples({&a, &b}, &out);
  // The two ones fill the gap between the alignments: one frame for the right context of the first
  // example and one for the left context of the second. That makes 3 + 2 + 3 = 8 frames, and with
  // the outer context on both sides 10 rows.
  EXPECT_EQ(out.num_ali, std::vector<int32>({2, 4, 5, 1, 1, 3, 4, 5}));
  EXPECT_EQ(out.input_frames.NumRows(), 10);
  EXPECT_EQ(out.input_frames.NumCols(), 3);  // speaker vector moved in
  EXPECT_EQ(out.input_frames(7, 2), 3.0);
  EXPECT_EQ(out.spk_info.Dim(), 0);
  // Check compares the alignment with the lattice length, so passing it means the joined lattice
  // also spans 8 frames.
  out.Check();
  // Appending into one of the inputs.
  AppendDiscriminativeExamples({&a, &b}, &a);
  EXPECT_EQ(a.num_ali, out.num_ali);

  // Examples can be joined only if they agree: a missing speaker vector on one side or a different
  // weight is an error, and so is an empty list.
  DiscriminativeNnetExample c = SmallExample();
  c.spk_info.Resize(0);
  EXPECT_THROW(AppendDiscriminativeExamples({&b, &c}, &out), KaldiFatalError);
  c = SmallExample();
  c.weight = 1.0;
  EXPECT_THROW(AppendDiscriminativeExamples({&b, &c}, &out), KaldiFatalError);
  EXPECT_THROW(AppendDiscriminativeExamples({}, &out), KaldiFatalError);
}

// Each item goes into the first group with room for it, in input order. With a limit of 10 and
// costs 6, 5, 4, the 5 would make 11 and opens a second group, then the 4 fills the first to
// exactly 10. An item above the limit, such as 12, gets a group to itself.
TEST(DiscriminativeExamples, SolvePackingProblemIsFirstFit) {
  struct Case {
    std::vector<BaseFloat> costs;
    std::vector<std::vector<size_t> > groups;
  };
  std::vector<Case> cases = {
      {{6, 5, 4}, {{0, 2}, {1}}},
      {{12}, {{0}}},
      {{}, {}},
      {{5, 5, 5}, {{0, 1}, {2}}},
      {{11, 9, 1, 0.5}, {{0}, {1, 2}, {3}}},
  };
  for (const Case &c : cases) {
    // The output starts with a stale group, which must be gone from every result, even for an
    // empty cost list.
    std::vector<std::vector<size_t> > groups = {{9}};
    SolvePackingProblem(10.0, c.costs, &groups);
    EXPECT_EQ(groups, c.groups);
  }
}

TEST(DiscriminativeExamples, LatticeToExampleRepeatsEdgeFrames) {
  Matrix<BaseFloat> feats(3, 2);
  for (int r = 0; r < 3; r++) feats(r, 0) = feats(r, 1) = r + 1;
  DiscriminativeNnetExample eg;
  // With 2 frames of left and 1 of right context, the 3 feature rows grow to 6: the first is
  // repeated twice in front and the last once behind, giving 1, 1, 1, 2, 3, 3.
  ASSERT_TRUE(LatticeToDiscriminativeExample({2, 4, 5}, feats, SmallLattice(),
                                             1.0, 2, 1, &eg));
  std::vector<BaseFloat> first_col;
  for (int r = 0; r < eg.input_frames.NumRows(); r++)
    first_col.push_back(eg.input_frames(r, 0));
  EXPECT_EQ(first_col, std::vector<BaseFloat>({1, 1, 1, 2, 3, 3}));
  // Two aligned frames against three feature rows give false, not an exception, and the example
  // built before keeps its alignment of 3.
  EXPECT_FALSE(LatticeToDiscriminativeExample({2, 4}, feats, SmallLattice(),
                                              1.0, 2, 1, &eg));
  EXPECT_EQ(eg.num_ali.size(), 3u);
}

}  // namespace
}  // namespace nnet2
}  // namespace kaldi
