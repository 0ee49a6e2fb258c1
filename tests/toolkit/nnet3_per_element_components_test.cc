// The per-element, block and composite nnet3 components: the toolkit's
// text form read and written back (and the binary form round trip), Info,
// what Propagate computes, the same over many rows and strided matrices,
// and the forms a reader refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3/nnet-component-itf.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-simple-computer.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Runs a table of components through reading, writing, description and propagation, then checks
// malformed forms, nesting depth and a whole network. Each table entry pairs a component's text
// form with an input row, the output expected for it and its Info string. ReadText and WriteText
// convert between that text and a live component, and the table-driven tests build a fresh
// component from each entry, so no state passes from one test to another. The last test reads a
// network from a file and compares its output with fixed numbers.
struct Case {
  // Must be spelled exactly as the component writes itself, including double spaces, line breaks
  // and the trailing space, because the written form is compared with it character by character.
  const char *text;
  // One row each. Their lengths must equal the component's InputDim() and OutputDim(), which the
  // propagation test asserts before it uses them.
  std::vector<BaseFloat> in, out;
  const char *info;
};

// FailedReadKeepsComponent picks entry 7, the PerElementScaleComponent, by its position, so new
// entries belong after it or that index has to change too. The two PermuteComponent entries differ
// in length because Info prints at most five elements of the column map and then an ellipsis:
// three are shown in full, six are cut.
const Case kCases[] = {
    {"<PnormComponent> <InputDim> 4 <OutputDim> 2 </PnormComponent> ",
     {3, 4, 1, 0},
     {5, 1},
     "PnormComponent, input-dim=4, output-dim=2"},
    {"<ElementwiseProductComponent> <InputDim> 6 <OutputDim> 2 "
     "</ElementwiseProductComponent> ",
     {1, 2, 3, 4, -1, 0.5},
     {-3, 4},
     "ElementwiseProductComponent, input-dim=6, output-dim=2"},
    {"<SumGroupComponent> <Sizes> [ 1 2 3 ]\n</SumGroupComponent> ",
     {1, 2, 3, 4, 5, 6},
     {1, 5, 15},
     "SumGroupComponent, input-dim=6, output-dim=3"},
    {"<SumBlockComponent> <InputDim> 4 <OutputDim> 2 <Scale> 0.5 "
     "</SumBlockComponent> ",
     {1, 2, 3, 4},
     {2, 3},
     "SumBlockComponent, input-dim=4, output-dim=2, scale=0.5"},
    {"<PermuteComponent> <ColumnMap> [ 2 0 1 ]\n</PermuteComponent> ",
     {1, 2, 3},
     {3, 1, 2},
     "PermuteComponent, dim=3 , column-map=[ 2 0 1 ]"},
    {"<PermuteComponent> <ColumnMap> [ 5 4 3 2 1 0 ]\n</PermuteComponent> ",
     {1, 2, 3, 4, 5, 6},
     {6, 5, 4, 3, 2, 1},
     "PermuteComponent, dim=6 , column-map=[ 5 4 3 2 1 ... ]"},
    {"<ClipGradientComponent> <Dim> 2 <ClippingThreshold> 15 "
     "<NormBasedClipping> T <SelfRepairClippedProportionThreshold> 0.01 "
     "<SelfRepairTarget> 0 <SelfRepairScale> 1 <NumElementsClipped> 3 "
     "<NumElementsProcessed> 12 <NumSelfRepaired> 0 <NumBackpropped> 2 "
     "</ClipGradientComponent> ",
     {1, -2},
     {1, -2},
     "ClipGradientComponent, dim=2, norm-based-clipping=true, "
     "clipping-threshold=15, clipped-proportion=0.25, "
     "self-repair-clipped-proportion-threshold=0.01, self-repair-target=0, "
     "self-repair-scale=1"},
    {"<PerElementScaleComponent> <LearningRate> 0.001 <Params>  [ 1 2 3 ]\n"
     "</PerElementScaleComponent> ",
     {1, -2, 3},
     {1, -4, 9},
     "PerElementScaleComponent, input-dim=3, output-dim=3, "
     "learning-rate=0.001, scales-min=1, scales-max=3, "
     "scales-{mean,stddev}=2,0.8165"},
    {"<NaturalGradientPerElementScaleComponent> <LearningRateFactor> 0.5 "
     "<MaxChange> 0.75 <LearningRate> 0.002 <Params>  [ 1 2 3 ]\n"
     "<IsGradient> F <Rank> 8 <UpdatePeriod> 10 <NumSamplesHistory> 2000 "
     "<Alpha> 4 </NaturalGradientPerElementScaleComponent> ",
     {1, -2, 3},
     {1, -4, 9},
     "NaturalGradientPerElementScaleComponent, input-dim=3, output-dim=3, "
     "learning-rate=0.001, learning-rate-factor=0.5, max-change=0.75, "
     "scales-min=1, scales-max=3, scales-{mean,stddev}=2,0.8165, rank=8, "
     "update-period=10, num-samples-history=2000, alpha=4"},
    {"<PerElementOffsetComponent> <LearningRate> 0.001 <Offsets>  [ 1 2 ]\n"
     "<Dim> 4 <UseNaturalGradient> T </PerElementOffsetComponent> ",
     {0, 0, 1, 1},
     {1, 2, 2, 3},
     "PerElementOffsetComponent, input-dim=4, output-dim=4, "
     "learning-rate=0.001, offsets-min=1, offsets-max=2, block-dim=2, "
     "use-natural-gradient=true, offsets-{mean,stddev}=1.5,0.5"},
    {"<ScaleAndOffsetComponent> <LearningRate> 0.001 <Dim> 4 "
     "<Scales>  [ 2 0 ]\n<Offsets>  [ 1 -1 ]\n<UseNaturalGradient> T "
     "<Rank> 20 </ScaleAndOffsetComponent> ",
     {1, 2, 3, 4},
     {3, -0.9998, 7, -0.9996},
     "ScaleAndOffsetComponent, input-dim=4, output-dim=4, "
     "learning-rate=0.001, rank=20, block-size=2, scales-{mean,stddev}=1,1, "
     "offsets-{mean,stddev}=0,1"},
    {"<ConstantFunctionComponent> <LearningRate> 0.001 <InputDim> 2 "
     "<Output>  [ 5 -1 ]\n<IsUpdatable> T <UseNaturalGradient> F "
     "</ConstantFunctionComponent> ",
     {7, 8},
     {5, -1},
     "ConstantFunctionComponent, input-dim=2, output-dim=2, "
     "learning-rate=0.001, ConstantFunctionComponent, input-dim=2, "
     "output-dim=2, is-updatable=true, use-natural-gradient=false, "
     "output-{mean,stddev}=2,3"},
    {"<RepeatedAffineComponent> <LearningRate> 0.001 <NumRepeats> 2 "
     "<LinearParams>  [\n  1 2 ]\n<BiasParams>  [ 1 ]\n"
     "</RepeatedAffineComponent> ",
     {1, 1, 2, 3},
     {4, 9},
     "RepeatedAffineComponent, input-dim=4, output-dim=2, "
     "learning-rate=0.001, num-repeats=2, linear-params-rms=1.581, "
     "bias-{mean,stddev}=1,0"},
    {"<NaturalGradientRepeatedAffineComponent> <LearningRate> 0.001 "
     "<NumRepeats> 3 <LinearParams>  [\n  1 0 \n  0 -1 ]\n"
     "<BiasParams>  [ 0.5 0 ]\n</NaturalGradientRepeatedAffineComponent> ",
     {1, 2, 3, 4, 5, 6},
     {1.5, -2, 3.5, -4, 5.5, -6},
     "NaturalGradientRepeatedAffineComponent, input-dim=6, output-dim=6, "
     "learning-rate=0.001, num-repeats=3, linear-params-rms=0.7071, "
     "bias-{mean,stddev}=0.25,0.25"},
    {"<BlockAffineComponent> <LearningRate> 0.001 <NumBlocks> 2 "
     "<LinearParams>  [\n  1 2 \n  3 4 ]\n<BiasParams>  [ 0 1 ]\n"
     "</BlockAffineComponent> ",
     {1, 1, 1, 2},
     {3, 12},
     "BlockAffineComponent, input-dim=4, output-dim=2, learning-rate=0.001, "
     "num-blocks=2, linear-params-rms=2.739, bias-{mean,stddev}=0.5,0.5"},
    {"<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 2 "
     "<NumComponents> 2 <FixedScaleComponent> <Scales>  [ 2 2 ]\n"
     "</FixedScaleComponent> <SumBlockComponent> <InputDim> 2 <OutputDim> 1 "
     "<Scale> 1 </SumBlockComponent> </CompositeComponent> ",
     {1, 2},
     {6},
     "CompositeComponent sub-component1 = { FixedScaleComponent, "
     "input-dim=2, output-dim=2, scales-{mean,stddev}=2,0 }, "
     "sub-component2 = { SumBlockComponent, input-dim=2, output-dim=1, "
     "scale=1 }"},
};

// ReadNew picks the class from the opening tag and returns an object the caller owns. A malformed
// text makes it throw, so nothing is returned in that case.
std::unique_ptr<Component> ReadText(const std::string &text) {
  std::istringstream is(text);
  return std::unique_ptr<Component>(Component::ReadNew(is, false));
}

// No stream header is written, unlike for a whole model file, so the bytes can go straight to
// Component::ReadNew with the same binary flag.
std::string WriteText(const Component &c, bool binary) {
  std::ostringstream os;
  c.Write(os, binary);
  return os.str();
}

TEST(Nnet3PerElementComponents, TextPropagateAndInfo) {
  for (const Case &c : kCases) {
    std::unique_ptr<Component> comp = ReadText(c.text);
    EXPECT_EQ(WriteText(*comp, false), c.text);
    // Some of the printed values are derived. ClipGradientComponent shows 3 clipped of 12
    // processed as 0.25, the learning rate 0.002 with factor 0.5 appears as 0.001, and scales 1,
    // 2, 3 have mean 2 and standard deviation sqrt(2/3) = 0.8165. The linear parameters 1 and 2
    // have the root mean square sqrt(5/2) = 1.581.
    EXPECT_EQ(comp->Info(), c.info);
    // Checked before the copy loop, which runs over c.in and would otherwise write past the row if
    // the entry were longer than the component's input.
    ASSERT_EQ(c.in.size(), static_cast<size_t>(comp->InputDim())) << c.text;
    ASSERT_EQ(c.out.size(), static_cast<size_t>(comp->OutputDim())) << c.text;
    CuMatrix<BaseFloat> in(1, comp->InputDim()), out(1, comp->OutputDim());
    for (size_t i = 0; i < c.in.size(); i++) in.Mat()(0, i) = c.in[i];
    // Blocks interleave in some types and are contiguous in others. SumBlockComponent adds
    // elements one block apart, (1 + 3) * 0.5 = 2 and (2 + 4) * 0.5 = 3, while SumGroupComponent
    // adds neighbours, 2 + 3 = 5. PermuteComponent takes output j from input column-map[j], so map
    // 2 0 1 turns 1 2 3 into 3 1 2. BlockAffineComponent gives each block its own rows of the
    // matrix: row 3 4 sees only the last two inputs, 3 * 1 + 4 * 2 + 1 = 12.
    comp->Propagate(in, &out);
    // ScaleAndOffsetComponent does not use a scale of zero as it stands but acts as if it were
    // 1e-4. Input 2 therefore gives 2 * 0.0001 - 1 = -0.9998 rather than -1, and the 1e-5
    // tolerance is tight enough to tell the two apart.
    for (size_t i = 0; i < c.out.size(); i++)
      EXPECT_NEAR(out.Mat()(0, i), c.out[i], 1e-5) << c.info << " " << i;
  }
}

TEST(Nnet3PerElementComponents, BinaryRoundTrip) {
  for (const Case &c : kCases) {
    std::unique_ptr<Component> comp = ReadText(c.text);
    std::string bin = WriteText(*comp, true);
    std::istringstream bis(bin);
    std::unique_ptr<Component> again(Component::ReadNew(bis, true));
    // Reading must use up exactly the bytes that were written. A leftover byte would shift
    // whatever follows the component in a larger file.
    EXPECT_EQ(bis.peek(), EOF) << c.text;
    EXPECT_EQ(WriteText(*again, true), bin) << c.text;
    // Going through binary must not lose a value or a field, so the text written from the second
    // object is still the table's text.
    EXPECT_EQ(WriteText(*again, false), c.text);
    // A copy writes the same.
    std::unique_ptr<Component> copy(again->Copy());
    EXPECT_EQ(WriteText(*copy, false), c.text);
  }
}

// Many rows at once, in matrices with a stride wider than their columns,
// give what each row gives alone.
TEST(Nnet3PerElementComponents, RowsAndStrides) {
  // Fixes the random inputs, so that a failure can be repeated.
  srand(3);
  for (const Case &c : kCases) {
    std::unique_ptr<Component> comp = ReadText(c.text);
    const int32 rows = 7;
    // The views below leave out columns on purpose. The input uses columns 1 to d of d + 3 and the
    // output columns 2 to d + 1 of d + 2, so neither starts at the beginning of a row, and code
    // that assumed contiguous rows would read or write the wrong elements.
    CuMatrix<BaseFloat> in_wide(rows, comp->InputDim() + 3),
        out_wide(rows, comp->OutputDim() + 2);
    in_wide.SetRandn();
    CuSubMatrix<BaseFloat> in(in_wide.ColRange(1, comp->InputDim())),
        out(out_wide.ColRange(2, comp->OutputDim()));
    comp->Propagate(in, &out);
    // Holds the same values as the view but without the surrounding columns, so a difference
    // between the two results can only come from the memory layout.
    CuMatrix<BaseFloat> packed_in(in), packed_out(rows, comp->OutputDim());
    comp->Propagate(packed_in, &packed_out);
    for (int32 r = 0; r < rows; r++) {
      CuMatrix<BaseFloat> one_in(1, comp->InputDim()),
          one_out(1, comp->OutputDim());
      // Each row is also propagated alone as the reference. This catches a component that mixes
      // rows, and the composite entry is tested beyond its row limit, since 7 rows exceed its
      // <MaxRowsProcess> of 2.
      one_in.Row(0).CopyFromVec(in.Row(r));
      comp->Propagate(one_in, &one_out);
      for (int32 j = 0; j < comp->OutputDim(); j++) {
        EXPECT_NEAR(out.Mat()(r, j), one_out.Mat()(0, j), 1e-5) << c.info;
        EXPECT_NEAR(packed_out.Mat()(r, j), one_out.Mat()(0, j), 1e-5)
            << c.info;
      }
    }
  }
}

TEST(Nnet3PerElementComponents, NewComponentsAreDefined) {
  const char *types[] = {"PnormComponent",
                         "ElementwiseProductComponent",
                         "SumGroupComponent",
                         "SumBlockComponent",
                         "PermuteComponent",
                         "ClipGradientComponent",
                         "PerElementScaleComponent",
                         "NaturalGradientPerElementScaleComponent",
                         "PerElementOffsetComponent",
                         "ScaleAndOffsetComponent",
                         "ConstantFunctionComponent",
                         "RepeatedAffineComponent",
                         "NaturalGradientRepeatedAffineComponent",
                         "BlockAffineComponent",
                         "CompositeComponent"};
  for (const char *type : types) {
    std::unique_ptr<Component> c(Component::NewComponentOfType(type));
    ASSERT_TRUE(c != NULL) << type;
    EXPECT_EQ(c->Type(), type);
    // Calling Info on a component that was never initialised must work, and its text must begin
    // with the type name.
    EXPECT_EQ(c->Info().substr(0, c->Type().size()), type);
    // An input dimension of -1 is accepted for a component that has not been set up, while the
    // output dimension may be zero but not negative.
    EXPECT_GE(c->InputDim(), -1) << type;
    EXPECT_GE(c->OutputDim(), 0) << type;
    // What a new component writes, it reads back.
    std::string text = WriteText(*c, false);
    std::unique_ptr<Component> again;
    std::istringstream is(text);
    // Two outcomes are allowed: the text is read back and written unchanged, or it is refused with
    // KaldiFatalError. Any other exception leaves the block and fails the test.
    try {
      again.reset(Component::ReadNew(is, false));
      EXPECT_EQ(WriteText(*again, false), text);
    } catch (const KaldiFatalError &) {
      // Refusing an empty component is fine too.
    }
  }
}

TEST(Nnet3PerElementComponents, RefusedForms) {
  // Divisibility alone is not enough: -4 is a multiple of -2, so the sign has to be tested too.
  // The sizes 2000000000 + 2000000000 = 4000000000 exceed the int32 maximum of 2147483647, as does
  // 2000000000 repeats times 2 columns, so sums and products must be checked before they wrap. The
  // NaturalGradientRepeatedAffineComponent entry has matching sizes, and what is wrong in it is
  // its closing tag, which names another type.
  const char *bad[] = {
      // Output dimension not dividing the input's, or not positive.
      "<PnormComponent> <InputDim> 5 <OutputDim> 2 </PnormComponent> ",
      "<SumBlockComponent> <InputDim> 4 <OutputDim> 0 <Scale> 1 "
      "</SumBlockComponent> ",
      "<ElementwiseProductComponent> <InputDim> -4 <OutputDim> -2 "
      "</ElementwiseProductComponent> ",
      // Groups that are empty or too large together.
      "<SumGroupComponent> <Sizes> [ 1 0 ]\n</SumGroupComponent> ",
      "<SumGroupComponent> <Sizes> [ ]\n</SumGroupComponent> ",
      "<SumGroupComponent> <Sizes> [ 2000000000 2000000000 ]\n"
      "</SumGroupComponent> ",
      // Not a permutation: out of range, repeated.
      "<PermuteComponent> <ColumnMap> [ 0 3 ]\n</PermuteComponent> ",
      "<PermuteComponent> <ColumnMap> [ 0 -1 ]\n</PermuteComponent> ",
      "<PermuteComponent> <ColumnMap> [ 1 1 ]\n</PermuteComponent> ",
      "<PermuteComponent> <ColumnMap> [ ]\n</PermuteComponent> ",
      "<ClipGradientComponent> <Dim> -1 <ClippingThreshold> 15 "
      "<NormBasedClipping> T <NumElementsClipped> 0 <NumElementsProcessed> 0 "
      "</ClipGradientComponent> ",
      // Parameter blocks that do not divide the dimension.
      "<PerElementOffsetComponent> <LearningRate> 0.001 <Offsets>  [ 1 2 ]\n"
      "<Dim> 3 <UseNaturalGradient> T </PerElementOffsetComponent> ",
      "<PerElementOffsetComponent> <LearningRate> 0.001 <Offsets>  [ ]\n"
      "<Dim> 3 <UseNaturalGradient> T </PerElementOffsetComponent> ",
      "<ScaleAndOffsetComponent> <LearningRate> 0.001 <Dim> 4 "
      "<Scales>  [ 2 0 ]\n<Offsets>  [ 1 ]\n<UseNaturalGradient> T "
      "<Rank> 20 </ScaleAndOffsetComponent> ",
      "<ScaleAndOffsetComponent> <LearningRate> 0.001 <Dim> 3 "
      "<Scales>  [ 2 0 ]\n<Offsets>  [ 1 1 ]\n<UseNaturalGradient> T "
      "<Rank> 20 </ScaleAndOffsetComponent> ",
      "<ConstantFunctionComponent> <LearningRate> 0.001 <InputDim> -2 "
      "<Output>  [ 5 -1 ]\n<IsUpdatable> T <UseNaturalGradient> F "
      "</ConstantFunctionComponent> ",
      // Bias against rows, repeat and block counts.
      "<RepeatedAffineComponent> <LearningRate> 0.001 <NumRepeats> 2 "
      "<LinearParams>  [\n  1 2 ]\n<BiasParams>  [ 1 2 ]\n"
      "</RepeatedAffineComponent> ",
      "<RepeatedAffineComponent> <LearningRate> 0.001 <NumRepeats> 0 "
      "<LinearParams>  [\n  1 2 ]\n<BiasParams>  [ 1 ]\n"
      "</RepeatedAffineComponent> ",
      "<RepeatedAffineComponent> <LearningRate> 0.001 <NumRepeats> "
      "2000000000 <LinearParams>  [\n  1 2 ]\n<BiasParams>  [ 1 ]\n"
      "</RepeatedAffineComponent> ",
      "<NaturalGradientRepeatedAffineComponent> <LearningRate> 0.001 "
      "<NumRepeats> 1 <LinearParams>  [\n  1 2 ]\n<BiasParams>  [ 1 ]\n"
      "</RepeatedAffineComponent> ",
      "<BlockAffineComponent> <LearningRate> 0.001 <NumBlocks> 3 "
      "<LinearParams>  [\n  1 2 \n  3 4 ]\n<BiasParams>  [ 0 1 ]\n"
      "</BlockAffineComponent> ",
      "<BlockAffineComponent> <LearningRate> 0.001 <NumBlocks> -2 "
      "<LinearParams>  [\n  1 2 \n  3 4 ]\n<BiasParams>  [ 0 1 ]\n"
      "</BlockAffineComponent> ",
      // Composite components: no parts, parts that do not chain, parts
      // that are not simple, a count larger than what follows.
      "<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 2 "
      "<NumComponents> 0 </CompositeComponent> ",
      "<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 2 "
      "<NumComponents> 2 <FixedScaleComponent> <Scales>  [ 2 2 ]\n"
      "</FixedScaleComponent> <SumBlockComponent> <InputDim> 4 <OutputDim> 1 "
      "<Scale> 1 </SumBlockComponent> </CompositeComponent> ",
      "<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 2 "
      "<NumComponents> 1 <TdnnComponent> <LearningRate> 0.001 "
      "<TimeOffsets> [ 0 ]\n<LinearParams>  [\n  1 ]\n<BiasParams>  [ 0 ]\n"
      "<OrthonormalConstraint> 0 <UseNaturalGradient> T <NumSamplesHistory> "
      "2000 <AlphaInOut> 4 4 <RankInOut> 20 20 </TdnnComponent> "
      "</CompositeComponent> ",
      "<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 2 "
      "<NumComponents> 99999 <FixedScaleComponent> <Scales>  [ 2 2 ]\n"
      "</FixedScaleComponent> </CompositeComponent> ",
  };
  for (const char *text : bad) {
    std::istringstream is(text);
    // If a form were accepted after all, the delete would free the component, so a failing
    // expectation does not leak it as well.
    EXPECT_THROW(delete Component::ReadNew(is, false), KaldiFatalError) << text;
  }
}

// A failed read leaves the component as it was.
TEST(Nnet3PerElementComponents, FailedReadKeepsComponent) {
  // Entry 7 is the PerElementScaleComponent with the parameters 1 2 3.
  std::unique_ptr<Component> c = ReadText(kCases[7].text);
  // Everything up to the closing tag is valid, so the error comes only after the two new
  // parameters have been parsed. Read therefore has to hold them apart and replace the old three
  // only once the end tag has matched.
  std::istringstream is(
      "<PerElementScaleComponent> <LearningRate> 0.001 <Params>  [ 1 2 ]\n"
      "</Wrong> ");
  EXPECT_THROW(c->Read(is, false), KaldiFatalError);
  EXPECT_EQ(WriteText(*c, false), kCases[7].text);
}

TEST(Nnet3PerElementComponents, CompositeNestingIsBounded) {
  std::string open, close;
  // The tags are balanced and each level announces exactly one part, so the text is well formed
  // and only its depth of 50 can be the reason for refusing it.
  for (int32 i = 0; i < 50; i++) {
    open +=
        "<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 0 "
        "<NumComponents> 1 ";
    close += "</CompositeComponent> ";
  }
  std::string text = open +
                     "<FixedBiasComponent> <Bias>  [ 1 ]\n"
                     "</FixedBiasComponent> " +
                     close;
  EXPECT_THROW(ReadText(text), KaldiFatalError);
  // Three deep reads and adds the bias once.
  std::string three;
  for (int32 i = 0; i < 3; i++)
    three +=
        "<CompositeComponent> <LearningRate> 0.001 <MaxRowsProcess> 0 "
        "<NumComponents> 1 ";
  three += "<FixedBiasComponent> <Bias>  [ 1 ]\n</FixedBiasComponent> ";
  for (int32 i = 0; i < 3; i++) three += "</CompositeComponent> ";
  std::unique_ptr<Component> c = ReadText(three);
  // Each of the three levels must come back with its own header and closing tag, so nesting is not
  // flattened on reading.
  EXPECT_EQ(WriteText(*c, false), three);
  // New matrices are filled with zeros, so row 0 stays 0 and only row 1 is set. With a bias of 1
  // the expected results are 0 + 1 = 1 and 2 + 1 = 3, and a bias applied at every level would give
  // 3 and 5 instead.
  CuMatrix<BaseFloat> in(2, 1), out(2, 1);
  in.Mat()(1, 0) = 2;
  c->Propagate(in, &out);
  EXPECT_FLOAT_EQ(out.Mat()(0, 0), 1);
  EXPECT_FLOAT_EQ(out.Mat()(1, 0), 3);
}

// A network chaining all these types (file written by hand in the toolkit's
// text form) reads, writes back the same bytes and computes what numpy
// computes from its parameters.
TEST(Nnet3PerElementComponents, NetworkOfAllTypes) {
  std::string path =
      std::string(ZEMBA_TEST_DATA) + "/nnet3/components/chain_of_types.raw.txt";
  // Read in binary mode so that the text can be compared byte for byte with what the network
  // writes.
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)),
                   std::istreambuf_iterator<char>());
  // A missing file gives an empty string, so the test stops here instead of failing later inside
  // Read.
  ASSERT_FALSE(text.empty());
  Nnet nnet;
  std::istringstream is(text);
  nnet.Read(is, false);
  nnet.Check();
  EXPECT_EQ(nnet.NumComponents(), 14);
  std::ostringstream os;
  nnet.Write(os, false);
  EXPECT_EQ(os.str(), text);
  std::ostringstream bin;
  // Write adds no stream header by itself, so the second network reads these bytes directly, with
  // the binary flag given by hand.
  nnet.Write(bin, true);
  Nnet again;
  std::istringstream bis(bin.str());
  again.Read(bis, true);
  std::ostringstream os2;
  again.Write(os2, false);
  // Going from text to binary and back to text must end at the original file, which shows that the
  // binary form keeps every value the text form prints.
  EXPECT_EQ(os2.str(), text);

  Matrix<BaseFloat> input(3, 4);
  const BaseFloat frames[3][4] = {{1, 2, 3, 4}, {0, -1, 0.5, 2}, {3, 0, 0, 1}};
  for (int32 r = 0; r < 3; r++)
    for (int32 c = 0; c < 4; c++) input(r, c) = frames[r][c];
  // Results are taken from the node named "output", so the network in the file must have a node of
  // that name.
  SimpleNnetComputer computer(nnet, "output");
  Matrix<BaseFloat> output;
  computer.Compute(input, NULL, 0, 3, &output);
  // The shape is asserted before the loop below indexes the output, one row for each of the three
  // input frames and two columns.
  ASSERT_EQ(output.NumRows(), 3);
  ASSERT_EQ(output.NumCols(), 2);
  // The first column is the same for all three frames although their inputs differ, while the
  // second changes with the frame. A mix-up of rows would therefore show only in the second
  // column.
  const double expected[3][2] = {{5.09901951, 43.10710159},
                                 {5.09901951, 27.80331635},
                                 {5.09901951, 21.02406716}};
  for (int32 r = 0; r < 3; r++)
    for (int32 c = 0; c < 2; c++)
      EXPECT_NEAR(output(r, c), expected[r][c], 1e-4) << r << " " << c;
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
