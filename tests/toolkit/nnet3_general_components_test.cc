// The nnet3 components that compute from row indexes or read no input:
// their text and binary forms and Info, what they compute from hand-made
// indexes (against values worked out with numpy), the orders of rows they
// refuse, the random masks in training and the test mode that networks set.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3/nnet-component-itf.h"
#include "nnet3/nnet-general-component.h"
#include "nnet3/nnet-nnet.h"

namespace kaldi {
namespace nnet3 {
namespace {

// One component to round-trip and, where it can run without indexes, one input row with the output
// row it must give. The strings are compared whole, so one missing space before a bracket or at
// the end fails the test.
struct Case {
  // Must be exactly what Write gives in text form: it is both the text to read and the text
  // expected back.
  const char *text;
  const char *info;
  // Empty when the rows need indexes.
  std::vector<BaseFloat> in, out;
};

const Case kCases[] = {
    {"<DistributeComponent> <InputDim> 6 <OutputDim> 2 "
     "</DistributeComponent> ",
     "DistributeComponent, input-dim=6, output-dim=2",
     {},
     {}},
    {"<StatisticsExtractionComponent> <InputDim> 2 <InputPeriod> 1 "
     "<OutputPeriod> 2 <IncludeVarinance> T </StatisticsExtractionComponent> ",
     "StatisticsExtractionComponent, input-dim=2, output-dim=5",
     {},
     {}},
    {"<StatisticsPoolingComponent> <InputDim> 5 <InputPeriod> 1 "
     "<LeftContext> 1 <RightContext> 1 <NumLogCountFeatures> 1 "
     "<OutputStddevs> T <VarianceFloor> 1e-10 </StatisticsPoolingComponent> ",
     "StatisticsPoolingComponent, input-dim=5, output-dim=5",
     {},
     {}},
    {"<BackpropTruncationComponent> <Dim> 2 <Scale> 0.5 <ClippingThreshold> 30 "
     "<ZeroingThreshold> 15 <ZeroingInterval> 20 <RecurrenceInterval> 3 "
     "<NumElementsClipped> 4 <NumElementsZeroed> 1 <NumElementsProcessed> 16 "
     "<NumZeroingBoundaries> 2 </BackpropTruncationComponent> ",
     "BackpropTruncationComponent, dim=2, scale=0.5, count=16, "
     "recurrence-interval=3, clipping-threshold=30, clipped-proportion=0.25, "
     "zeroing-threshold=15, zeroing-interval=20, zeroed-proportion=0.5, "
     "count-zeroing-boundaries=2",
     {1, -2},
     {0.5, -1}},
    {"<ConstantComponent> <LearningRate> 0.001 <Output>  [ 1 2 ]\n"
     "<IsUpdatable> T <UseNaturalGradient> T </ConstantComponent> ",
     "ConstantComponent, input-dim=2, output-dim=2, learning-rate=0.001, "
     "ConstantComponent, output-dim=2, is-updatable=true, "
     "use-natural-gradient=true, output-{mean,stddev}=1.5,0.5",
     {7, 8},
     {1, 2}},
    {"<DropoutMaskComponent> <OutputDim> 3 <DropoutProportion> 0.25 "
     "<TestMode> T </DropoutMaskComponent> ",
     "DropoutMaskComponent, output-dim=3, dropout-proportion=0.25",
     {0, 0, 0},
     {0.75, 0.75, 0.75}},
    {"<DropoutMaskComponent> <OutputDim> 2 <DropoutProportion> 0.25 "
     "<TestMode> T <Continuous> </DropoutMaskComponent> ",
     "DropoutMaskComponent, output-dim=2, dropout-proportion=0.25, "
     "continuous=true",
     {0, 0},
     {1, 1}},
    {"<SpecAugmentTimeMaskComponent> <Dim> 2 <ZeroedProportion> 0.25 "
     "<TimeMaskMaxFrames> 10 <TestMode> </SpecAugmentTimeMaskComponent> ",
     "SpecAugmentTimeMaskComponent, dim=2, zeroed-proportion=0.25, "
     "time-mask-max-frames=10",
     {3, -4},
     {3, -4}},
};

// ReadNew hands over a raw pointer that the caller must delete, so the unique_ptr takes it at
// once. A refused text throws out of this function, which suits texts that are expected to be
// read.
std::unique_ptr<Component> ReadText(const std::string &text) {
  std::istringstream is(text);
  return std::unique_ptr<Component>(Component::ReadNew(is, false));
}

// Binary output may hold zero bytes. std::string keeps them and compares by length, so two binary
// forms can be compared with EXPECT_EQ.
std::string WriteText(const Component &c, bool binary) {
  std::ostringstream os;
  c.Write(os, binary);
  return os.str();
}

CuMatrix<BaseFloat> Rows(const std::vector<std::vector<BaseFloat> > &rows) {
  // The first row sets the width, so later rows must not be longer. The test for an empty list
  // keeps rows[0] from being read when there is none.
  CuMatrix<BaseFloat> m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t r = 0; r < rows.size(); r++)
    for (size_t c = 0; c < rows[r].size(); c++) m.Mat()(r, c) = rows[r][c];
  return m;
}

// Returns void because the ASSERT macros return from the function they stand in. That ends this
// helper but not the calling test, which goes on after a size mismatch.
void ExpectRows(const CuMatrixBase<BaseFloat> &m,
                const std::vector<std::vector<double> > &rows) {
  // Sizes are checked before values: the loops run over the expected rows and would read past the
  // end of a smaller matrix.
  ASSERT_EQ(m.NumRows(), static_cast<int32>(rows.size()));
  for (size_t r = 0; r < rows.size(); r++) {
    ASSERT_EQ(m.NumCols(), static_cast<int32>(rows[r].size()));
    for (size_t c = 0; c < rows[r].size(); c++)
      EXPECT_NEAR(m.Mat()(r, c), rows[r][c], 1e-5) << r << " " << c;
  }
}

// Each text is read, written as text, written as binary, read from binary and written in both
// forms, so a field that one form drops or changes shows as a difference. The copy is taken from
// the component read from binary and must give the same text too.
TEST(Nnet3GeneralComponents, FormsInfoAndRows) {
  for (const Case &c : kCases) {
    std::unique_ptr<Component> comp = ReadText(c.text);
    EXPECT_EQ(WriteText(*comp, false), c.text);
    EXPECT_EQ(comp->Info(), c.info);
    std::string bin = WriteText(*comp, true);
    std::istringstream bis(bin);
    std::unique_ptr<Component> again(Component::ReadNew(bis, true));
    EXPECT_EQ(WriteText(*again, true), bin);
    // Equal bytes alone would not show a field that the binary form leaves out, as it would be
    // missing from both strings. The text form after the binary trip does.
    EXPECT_EQ(WriteText(*again, false), c.text);
    std::unique_ptr<Component> copy(again->Copy());
    EXPECT_EQ(WriteText(*copy, false), c.text);
    CuMatrix<BaseFloat> in(1, comp->InputDim()), out(1, comp->OutputDim());
    // An empty input marks the components whose rows depend on indexes. They must refuse the plain
    // Propagate, which has no way to say which input rows belong to an output row. There is no
    // output to compare, so the loop moves on.
    if (c.in.empty()) {
      EXPECT_TRUE(dynamic_cast<IndexedComponent *>(comp.get()) != NULL);
      EXPECT_THROW(comp->Propagate(in, &out), KaldiFatalError) << c.info;
      continue;
    }
    for (size_t i = 0; i < c.in.size(); i++) in.Mat()(0, i) = c.in[i];
    comp->Propagate(in, &out);
    for (size_t i = 0; i < c.out.size(); i++)
      EXPECT_NEAR(out.Mat()(0, i), c.out[i], 1e-6) << c.info;
  }
}

// Input rows of 6 split into 6 / 2 = 3 blocks. Output x reads the input row at x / 3, rounded
// down, with n and t unchanged, and takes the block given by the remainder. Output (n 0, t 1, x 2)
// thus reads block 2 of the second row: 11, 12.
TEST(Nnet3GeneralComponents, Distribute) {
  std::unique_ptr<Component> c = ReadText(kCases[0].text);
  // A reference cast throws std::bad_cast on another type, so no null check follows. The reference
  // points into the object that `c` owns, so `c` must not be reset while it is in use.
  const IndexedComponent &d = dynamic_cast<const IndexedComponent &>(*c);
  std::vector<Index> in_ix = {Index(0, 0, 0), Index(0, 1, 0), Index(0, 0, -1)},
                     out_ix = {Index(0, 0, 0),  Index(0, 0, 1),
                               Index(0, 0, 2),  Index(0, 1, 2),
                               Index(0, 0, -1), Index(0, 0, -3)};
  CuMatrix<BaseFloat> in = Rows({{1, 2, 3, 4, 5, 6},
                                 {7, 8, 9, 10, 11, 12},
                                 {-1, -2, -3, -4, -5, -6}}),
                      out(out_ix.size(), 2);
  // The result belongs to these two lists in this order. The matrices given to PropagateIndexed
  // must have their rows in the same order.
  std::unique_ptr<ComponentPrecomputedIndexes> ix =
      d.PrecomputeIndexes(in_ix, out_ix);
  d.PropagateIndexed(*ix, in, &out);
  // x = -1 is block 2 of x = -1 (rounding down), x = -3 block 0.
  ExpectRows(out, {{1, 2}, {3, 4}, {5, 6}, {11, 12}, {-5, -6}, {-1, -2}});
  // An output whose input row is missing, inputs that repeat, matrices of
  // other sizes than prepared.
  EXPECT_THROW(d.PrecomputeIndexes(in_ix, {Index(1, 0, 0)}), KaldiFatalError);
  // With two rows for one index there is no single row for an output to read.
  EXPECT_THROW(d.PrecomputeIndexes({Index(0, 0, 0), Index(0, 0, 0)}, out_ix),
               KaldiFatalError);
  // The indexes were prepared for 3 input rows and 6 output rows. First the output is too short
  // with 2 rows, then the input, each with the other matrix at its right size.
  CuMatrix<BaseFloat> short_out(2, 2);
  EXPECT_THROW(d.PropagateIndexed(*ix, in, &short_out), KaldiFatalError);
  CuMatrix<BaseFloat> short_in(2, 6);
  EXPECT_THROW(d.PropagateIndexed(*ix, short_in, &out), KaldiFatalError);
}

// An output at t takes 2 / 1 = 2 input rows, those at t and t + 1, and gives count, sums and sums
// of squares. For t = -2 the rows (1, 2) and (3, -1) give count 2, sums 4 and 1, squares 1 + 9 =
// 10 and 4 + 1 = 5. Starting below zero covers times where rounding down and rounding towards zero
// differ.
TEST(Nnet3GeneralComponents, StatisticsExtraction) {
  std::unique_ptr<Component> c = ReadText(kCases[1].text);
  const IndexedComponent &s = dynamic_cast<const IndexedComponent &>(*c);
  // Frames -2 .. 3 of one sequence; outputs at the multiples of 2.
  std::vector<Index> in_ix, out_ix = {Index(0, -2), Index(0, 0), Index(0, 2)};
  for (int32 t = -2; t < 4; t++) in_ix.push_back(Index(0, t));
  CuMatrix<BaseFloat> in = Rows(
                          {{1, 2}, {3, -1}, {0, 5}, {2, 2}, {-1, 1}, {4, 0}}),
                      out(3, 5);
  std::unique_ptr<ComponentPrecomputedIndexes> ix =
      s.PrecomputeIndexes(in_ix, out_ix);
  s.PropagateIndexed(*ix, in, &out);
  ExpectRows(out, {{2, 4, 1, 10, 5}, {2, 2, 7, 4, 29}, {2, 3, 1, 17, 1}});
  // An output whose rows another output takes, rows out of order, a row
  // that no output takes, an output without rows.
  EXPECT_THROW(s.PrecomputeIndexes(in_ix, {Index(0, -2), Index(0, -1),
                                           Index(0, 0), Index(0, 2)}),
               KaldiFatalError);
  // Output 0 needs frames 0 and 1, which stand here at rows 0 and 2 with frame 2 between them, so
  // its rows do not form one range.
  std::vector<Index> shuffled = {Index(0, 0), Index(0, 2), Index(0, 1),
                                 Index(0, 3)};
  EXPECT_THROW(s.PrecomputeIndexes(shuffled, {Index(0, 0), Index(0, 2)}),
               KaldiFatalError);
  // Frames -2 and -1 lead to an output at -2, which is not in this list.
  EXPECT_THROW(s.PrecomputeIndexes(in_ix, {Index(0, 0), Index(0, 2)}),
               KaldiFatalError);
  // The output at 8 would need frames 8 and 9, but the input ends at 3.
  EXPECT_THROW(s.PrecomputeIndexes(in_ix, {Index(0, -2), Index(0, 0),
                                           Index(0, 2), Index(0, 8)}),
               KaldiFatalError);
}

// An input row holds a count, two sums and two sums of squares, the layout that extraction writes.
// An output pools the rows from t - 1 to t + 1 that exist. For t = 0 the counts 2 + 1 = 3 give log
// 3 = 1.0986, the first sums 2 + 3 = 5 give the mean 5 / 3, and the squares 4 + 9 = 13 give the
// variance 13 / 3 - 25 / 9 = 1.5556, whose square root is 1.2472.
TEST(Nnet3GeneralComponents, StatisticsPooling) {
  std::unique_ptr<Component> c = ReadText(kCases[2].text);
  const IndexedComponent &p = dynamic_cast<const IndexedComponent &>(*c);
  std::vector<Index> in_ix = {Index(0, 0), Index(0, 1), Index(0, 2)};
  CuMatrix<BaseFloat> in = Rows({{2, 2, 4, 4, 10},
                                 {1, 3, -1, 9, 1},
                                 {2, 0, 2, 2, 4}}),
                      out(3, 5);
  std::unique_ptr<ComponentPrecomputedIndexes> ix =
      p.PrecomputeIndexes(in_ix, in_ix);
  p.PropagateIndexed(*ix, in, &out);
  // numpy: log of the summed counts, means, square roots of the floored
  // centred variances.
  ExpectRows(out, {{1.09861229, 1.66666667, 1.0, 1.24721913, 1.63299316},
                   {1.60943791, 1.0, 1.0, 1.41421356, 1.41421356},
                   {1.09861229, 1.0, 0.33333333, 1.63299316, 1.24721913}});
  // Two sequences sorted by t first: the rows of one output are not
  // consecutive.
  std::vector<Index> interleaved = {Index(0, 0), Index(1, 0), Index(0, 1),
                                    Index(1, 1)};
  EXPECT_THROW(p.PrecomputeIndexes(interleaved, {Index(0, 0), Index(1, 0)}),
               KaldiFatalError);
  // Sorted by n, they pool apart.
  std::vector<Index> by_n = {Index(0, 0), Index(0, 1), Index(1, 0),
                             Index(1, 1)};
  // In the first sequence the sums 1 + 3 = 4 over a count of 2 give the mean 2, and the squares 1
  // + 9 = 10 give the variance 5 - 4 = 1. The second sequence repeats one frame, so both its
  // variances are 0 before the floor.
  CuMatrix<BaseFloat> in2 = Rows({{1, 1, 0, 1, 0},
                                  {1, 3, 0, 9, 0},
                                  {1, 0, 2, 0, 4},
                                  {1, 0, 2, 0, 4}}),
                      out2(2, 5);
  // The second output is at t = 1 of sequence 1. Its window reaches t = 2, which has no row, so it
  // pools the two rows that exist.
  ix = p.PrecomputeIndexes(by_n, {Index(0, 0), Index(1, 1)});
  p.PropagateIndexed(*ix, in2, &out2);
  // The variance of a constant is floored at 1e-10 (standard deviation
  // 1e-5).
  ExpectRows(out2, {{std::log(2.0), 2, 0, 1, 1e-5},
                    {std::log(2.0), 0, 2, 1e-5, 1e-5}});
}

TEST(Nnet3GeneralComponents, SpecAugmentMasksWholeFramesPerSequence) {
  std::unique_ptr<Component> c = ReadText(
      "<SpecAugmentTimeMaskComponent> <Dim> 3 <ZeroedProportion> 0.25 "
      "<TimeMaskMaxFrames> 10 </SpecAugmentTimeMaskComponent> ");
  const IndexedComponent &s = dynamic_cast<const IndexedComponent &>(*c);
  // Four sequences of 500 frames, their rows interleaved.
  const int32 seqs = 4, frames = 500;
  std::vector<Index> ix;
  for (int32 t = 0; t < frames; t++)
    for (int32 n = 0; n < seqs; n++) ix.push_back(Index(n, t));
  CuMatrix<BaseFloat> in(ix.size(), 3), out(ix.size(), 3);
  in.Set(2.0);
  // Seeded before both the preparation and the computation, so the masks repeat from run to run
  // whichever of the two draws them.
  srand(7);
  std::unique_ptr<ComponentPrecomputedIndexes> pre =
      s.PrecomputeIndexes(ix, ix);
  s.PropagateIndexed(*pre, in, &out);
  int32 zeroed = 0;
  for (int32 n = 0; n < seqs; n++) {
    int32 run = 0;
    for (int32 t = 0; t < frames; t++) {
      const MatrixBase<BaseFloat> &m = out.Mat();
      // Rows are sorted by t and then by n, so frame t of sequence n is row t * 4 + n: frame 2 of
      // sequence 1 is row 9.
      int32 r = t * seqs + n;
      // Column 0 decides for the frame and the other columns must agree, so a frame masked in part
      // fails. Exact comparison fits because 0 and 2 have exact float forms.
      bool zero = (m(r, 0) == 0.0);
      for (int32 col = 0; col < 3; col++)
        EXPECT_EQ(m(r, col), zero ? 0.0 : 2.0);
      // Runs are counted within one sequence. A run above 10 would mean a mask longer than the
      // maximum, or two masks with no kept frame between them.
      run = zero ? run + 1 : 0;
      EXPECT_LE(run, 10);
      zeroed += zero;
    }
  }
  // Of the 2000 rows, between 400 and 600 may be zeroed.
  EXPECT_NEAR(zeroed / static_cast<double>(seqs * frames), 0.25, 0.05);
  // Without indexes the rows are one sequence; in test mode nothing is
  // masked.
  CuMatrix<BaseFloat> one(frames, 3);
  // These 500 rows come from all four sequences, which does not matter as each holds 2.0. Unmasked
  // they would sum to 2 * 3 * 500 = 3000, so a smaller sum means that something was masked.
  c->Propagate(in.RowRange(0, frames), &one);
  EXPECT_LT(one.Sum(), 2.0 * 3 * frames);
  dynamic_cast<SpecAugmentTimeMaskComponent &>(*c).SetTestMode(true);
  c->Propagate(in.RowRange(0, frames), &one);
  EXPECT_EQ(one.Sum(), 2.0 * 3 * frames);
  // The output rows must be the input rows, so one output for 2000 inputs is refused. `s` and `c`
  // are the same object, so this holds with test mode on.
  EXPECT_THROW(s.PrecomputeIndexes(ix, {Index(0, 0)}), KaldiFatalError);
}

TEST(Nnet3GeneralComponents, DropoutMaskInTraining) {
  srand(11);
  std::unique_ptr<Component> c = ReadText(
      "<DropoutMaskComponent> <OutputDim> 5 <DropoutProportion> 0.3 "
      "<TestMode> F </DropoutMaskComponent> ");
  // An empty matrix stands for no input. The size of the mask comes from the output matrix, which
  // must therefore be sized beforehand.
  CuMatrix<BaseFloat> none, out(2000, 5);
  c->Propagate(none, &out);
  // 2000 * 5 = 10000 elements keep a share of 1 - 0.3 = 0.7. For independent draws the mean has a
  // standard deviation of about 0.005, so the tolerance of 0.02 is about four of them.
  EXPECT_NEAR(out.Sum() / 10000, 0.7, 0.02);
  // Kept elements are exactly 1, not scaled up by 1 / (1 - p). This matches test mode, where the
  // mask is 1 - p and so has the same mean.
  for (int32 r = 0; r < 2000; r++)
    for (int32 col = 0; col < 5; col++)
      EXPECT_TRUE(out.Mat()(r, col) == 0.0 || out.Mat()(r, col) == 1.0);
  // Two columns: never both zero, each zero 30% of the time.
  c = ReadText(
      "<DropoutMaskComponent> <OutputDim> 2 <DropoutProportion> 0.3 "
      "<TestMode> F </DropoutMaskComponent> ");
  CuMatrix<BaseFloat> two(4000, 2);
  c->Propagate(none, &two);
  // Independent draws would zero both columns in 0.3 * 0.3 = 9% of the rows, about 360 of 4000, so
  // this loop shows that the two columns are drawn together.
  for (int32 r = 0; r < 4000; r++)
    EXPECT_GT(two.Mat()(r, 0) + two.Mat()(r, 1), 0.0);
  EXPECT_NEAR(two.Sum() / 8000, 0.7, 0.02);
  // Continuous: uniform in [1 - 2p, 1 + 2p].
  c = ReadText(
      "<DropoutMaskComponent> <OutputDim> 4 <DropoutProportion> 0.2 "
      "<TestMode> F <Continuous> </DropoutMaskComponent> ");
  // With p = 0.2 the bounds are 0.6 and 1.4, and the mean stays 1.
  CuMatrix<BaseFloat> cont(2000, 4);
  c->Propagate(none, &cont);
  EXPECT_NEAR(cont.Sum() / 8000, 1.0, 0.02);
  EXPECT_GE(cont.Min(), 0.6);
  EXPECT_LE(cont.Max(), 1.4);
  // Test mode as networks set it.
  dynamic_cast<DropoutMaskComponent &>(*c).SetTestMode(true);
  // The matrix still holds the random mask, so the exact sum 2000 * 4 = 8000 also shows that each
  // element was overwritten with 1.
  c->Propagate(none, &cont);
  EXPECT_EQ(cont.Sum(), 8000);
}

TEST(Nnet3GeneralComponents, NetworksSetTestMode) {
  // Laid out exactly as Write lays it out, blank line and trailing spaces included, since the
  // whole network is compared as one string before and after the switch.
  std::string text =
      "<Nnet3> \ninput-node name=input dim=2\n"
      "component-node name=mask component=mask input=input\n"
      "component-node name=spec component=spec input=input\n"
      "output-node name=output input=Append(mask, spec) objective=linear\n\n"
      "<NumComponents> 2 \n<ComponentName> mask <DropoutMaskComponent> "
      "<OutputDim> 2 <DropoutProportion> 0.5 <TestMode> F "
      "</DropoutMaskComponent> \n<ComponentName> spec "
      "<SpecAugmentTimeMaskComponent> <Dim> 2 <ZeroedProportion> 0.25 "
      "<TimeMaskMaxFrames> 10 </SpecAugmentTimeMaskComponent> \n</Nnet3> ";
  Nnet nnet;
  std::istringstream is(text);
  nnet.Read(is, false);
  std::ostringstream os;
  nnet.Write(os, false);
  EXPECT_EQ(os.str(), text);
  SetDropoutTestMode(true, &nnet);
  std::ostringstream test_os;
  nnet.Write(test_os, false);
  // The two components write the flag differently: the dropout mask writes T or F after the token,
  // while the time mask writes the bare token when on and nothing when off.
  EXPECT_NE(test_os.str().find("<TestMode> T </DropoutMaskComponent>"),
            std::string::npos);
  EXPECT_NE(test_os.str().find("<TestMode> </SpecAugmentTimeMaskComponent>"),
            std::string::npos);
  // Switching back must leave no trace, so the network has to give its first text again.
  SetDropoutTestMode(false, &nnet);
  std::ostringstream again;
  nnet.Write(again, false);
  EXPECT_EQ(again.str(), text);
}

// Components made by type name and never read have unset dimensions. Info must still work on them,
// and preparing indexes must end in an error, not in a division by an unset dimension.
TEST(Nnet3GeneralComponents, NewComponentsAreDefined) {
  const char *types[] = {
      "DistributeComponent",         "StatisticsExtractionComponent",
      "StatisticsPoolingComponent",  "BackpropTruncationComponent",
      "ConstantComponent",           "DropoutMaskComponent",
      "SpecAugmentTimeMaskComponent"};
  for (const char *type : types) {
    std::unique_ptr<Component> c(Component::NewComponentOfType(type));
    // Stops the test here, because the next lines would go through a null pointer.
    ASSERT_TRUE(c != NULL) << type;
    EXPECT_EQ(c->Type(), type);
    EXPECT_EQ(c->Info().substr(0, c->Type().size()), type);
    if (const IndexedComponent *ic =
            dynamic_cast<const IndexedComponent *>(c.get())) {
      // Never read: refused, not computed from unset dimensions.
      if (c->Type() != "SpecAugmentTimeMaskComponent")
        EXPECT_THROW(ic->PrecomputeIndexes({Index()}, {Index()}),
                     KaldiFatalError)
            << type;
    }
  }
}

TEST(Nnet3GeneralComponents, RefusedForms) {
  // In order: 6 is no multiple of 4; a zero output; period 3 is no multiple of 2; a zero input; 1
  // + 2 * 2000000000 exceeds int32; left context 1 is no multiple of period 2; 4 - 1 = 3 columns
  // do not halve into sums and squares; a window of one frame; a negative and an overflowing
  // number of log counts; a variance floor of 1; a negative dimension; a constant with a Bias
  // token in place of Output; a proportion above 1; a negative dimension; a proportion below 0; an
  // indexed component inside a composite.
  const char *bad[] = {
      "<DistributeComponent> <InputDim> 6 <OutputDim> 4 "
      "</DistributeComponent> ",
      "<DistributeComponent> <InputDim> 6 <OutputDim> 0 "
      "</DistributeComponent> ",
      "<StatisticsExtractionComponent> <InputDim> 2 <InputPeriod> 2 "
      "<OutputPeriod> 3 <IncludeVarinance> T </StatisticsExtractionComponent> ",
      "<StatisticsExtractionComponent> <InputDim> 0 <InputPeriod> 1 "
      "<OutputPeriod> 1 <IncludeVarinance> T </StatisticsExtractionComponent> ",
      "<StatisticsExtractionComponent> <InputDim> 2000000000 <InputPeriod> 1 "
      "<OutputPeriod> 1 <IncludeVarinance> T </StatisticsExtractionComponent> ",
      "<StatisticsPoolingComponent> <InputDim> 5 <InputPeriod> 2 "
      "<LeftContext> 1 <RightContext> 2 <NumLogCountFeatures> 1 "
      "<OutputStddevs> T <VarianceFloor> 1e-10 </StatisticsPoolingComponent> ",
      "<StatisticsPoolingComponent> <InputDim> 4 <InputPeriod> 1 "
      "<LeftContext> 1 <RightContext> 1 <NumLogCountFeatures> 0 "
      "<OutputStddevs> T <VarianceFloor> 1e-10 </StatisticsPoolingComponent> ",
      "<StatisticsPoolingComponent> <InputDim> 5 <InputPeriod> 1 "
      "<LeftContext> 0 <RightContext> 0 <NumLogCountFeatures> 0 "
      "<OutputStddevs> T <VarianceFloor> 1e-10 </StatisticsPoolingComponent> ",
      "<StatisticsPoolingComponent> <InputDim> 5 <InputPeriod> 1 "
      "<LeftContext> 1 <RightContext> 1 <NumLogCountFeatures> -3 "
      "<OutputStddevs> T <VarianceFloor> 1e-10 </StatisticsPoolingComponent> ",
      "<StatisticsPoolingComponent> <InputDim> 5 <InputPeriod> 1 "
      "<LeftContext> 1 <RightContext> 1 <NumLogCountFeatures> 2147483647 "
      "<OutputStddevs> T <VarianceFloor> 1e-10 </StatisticsPoolingComponent> ",
      "<StatisticsPoolingComponent> <InputDim> 5 <InputPeriod> 1 "
      "<LeftContext> 1 <RightContext> 1 <NumLogCountFeatures> 0 "
      "<OutputStddevs> T <VarianceFloor> 1 </StatisticsPoolingComponent> ",
      "<BackpropTruncationComponent> <Dim> -2 <ClippingThreshold> 30 "
      "<ZeroingThreshold> 15 <ZeroingInterval> 20 <RecurrenceInterval> 3 "
      "<NumElementsClipped> 4 <NumElementsZeroed> 1 <NumElementsProcessed> 16 "
      "<NumZeroingBoundaries> 2 </BackpropTruncationComponent> ",
      "<ConstantComponent> <LearningRate> 0.001 <Bias>  [ 1 2 ]\n"
      "<IsUpdatable> T <UseNaturalGradient> T </ConstantComponent> ",
      "<DropoutMaskComponent> <OutputDim> 3 <DropoutProportion> 1.5 "
      "<TestMode> T </DropoutMaskComponent> ",
      "<DropoutMaskComponent> <OutputDim> -3 <DropoutProportion> 0.5 "
      "<TestMode> T </DropoutMaskComponent> ",
      "<SpecAugmentTimeMaskComponent> <Dim> 2 <ZeroedProportion> -0.25 "
      "<TimeMaskMaxFrames> 10 </SpecAugmentTimeMaskComponent> ",
      "<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 0 "
      "<NumComponents> 1 <DistributeComponent> <InputDim> 6 <OutputDim> 2 "
      "</DistributeComponent> </CompositeComponent> ",
  };
  for (const char *text : bad) {
    std::istringstream is(text);
    // If a text were accepted, delete would free the component and the missing exception would
    // fail the test. When ReadNew throws, delete is not reached.
    EXPECT_THROW(delete Component::ReadNew(is, false), KaldiFatalError) << text;
  }
  // Masking that cannot be drawn (nothing kept between masks) is refused
  // when it is asked for.
  std::unique_ptr<Component> all = ReadText(
      "<SpecAugmentTimeMaskComponent> <Dim> 1 <ZeroedProportion> 1 "
      "<TimeMaskMaxFrames> 10 </SpecAugmentTimeMaskComponent> ");
  // Reading such a component must succeed, as the call above would throw otherwise. The error
  // belongs to Propagate, which has to draw the masks.
  CuMatrix<BaseFloat> in(3, 1), out(3, 1);
  EXPECT_THROW(all->Propagate(in, &out), KaldiFatalError);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
