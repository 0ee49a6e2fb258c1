// The nnet3 component types one by one: the toolkit's text form read and
// written back, what Propagate computes on a row, Info, and new components
// that are defined before anything is read.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3/nnet-component-itf.h"
#include "nnet3/nnet-dropout-component.h"
#include "nnet3/nnet-nnet.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Runs simple components through one table: each Case gives a text form, one input row, the output
// row expected for it and the full Info string. The first test reads each text, compares what is
// written back, propagates the row and repeats the reading in binary. The other tests cover what
// such a table cannot: components created without reading, random dropout, and texts that must be
// refused. A new case needs text exactly as the component writes it, and rows as long as its input
// and output dimensions.
struct Case {
  const char *text;
  std::vector<BaseFloat> in, out;
  const char *info;
};

TEST(Nnet3Components, TextPropagateAndInfo) {
  // Dropout in test mode scales by 1 - 0.25, so 1 becomes 0.75, while general dropout in test mode
  // passes its input on. The scales 1, 2, 3 have mean 2 and deviation sqrt(2 / 3) = 0.8165.
  // Normalising divides a block by its rms: 3 and 4 give sqrt(25 / 2) = sqrt(12.5), and 0 and 2
  // give sqrt(2). With <AddLogStddev> T the log of that rms is appended, so 2 inputs give 3
  // outputs. Softmax of 0 and log 3 is 1 and 3 over their sum, 4.
  const Case cases[] = {
      {"<NoOpComponent> <Dim> 3 <BackpropScale> 1 </NoOpComponent> ",
       {1, -2, 3},
       {1, -2, 3},
       "NoOpComponent, dim=3"},
      {"<DropoutComponent> <Dim> 3 <DropoutProportion> 0.25 "
       "<DropoutPerFrame> F <TestMode> T </DropoutComponent> ",
       {1, -2, 3},
       {0.75, -1.5, 2.25},
       "DropoutComponent, dim=3, dropout-proportion=0.25, "
       "dropout-per-frame=false"},
      {"<GeneralDropoutComponent> <Dim> 4 <BlockDim> 2 <TimePeriod> 0 "
       "<DropoutProportion> 0.5 <TestMode> </GeneralDropoutComponent> ",
       {1, -2, 3, 4},
       {1, -2, 3, 4},
       "GeneralDropoutComponent, dim=4, block-dim=2, dropout-proportion=0.5"},
      {"<FixedScaleComponent> <Scales>  [ 1 2 3 ]\n</FixedScaleComponent> ",
       {1, -2, 3},
       {1, -4, 9},
       "FixedScaleComponent, input-dim=3, output-dim=3, "
       "scales-{mean,stddev}=2,0.8165"},
      {"<FixedBiasComponent> <Bias>  [ 1 2 3 ]\n</FixedBiasComponent> ",
       {1, -2, 3},
       {2, 0, 6},
       "FixedBiasComponent, input-dim=3, output-dim=3, "
       "bias-{mean,stddev}=2,0.8165"},
      {"<NormalizeComponent> <InputDim> 4 <BlockDim> 2 <TargetRms> 1 "
       "<AddLogStddev> F </NormalizeComponent> ",
       {3, 4, 0, 2},
       {3 / std::sqrt(12.5f), 4 / std::sqrt(12.5f), 0, std::sqrt(2.0f)},
       "NormalizeComponent, input-dim=4, output-dim=4, target-rms=1, "
       "add-log-stddev=false, block-dim=2"},
      {"<NormalizeComponent> <InputDim> 2 <TargetRms> 1 <AddLogStddev> T "
       "</NormalizeComponent> ",
       {3, 4},
       {3 / std::sqrt(12.5f), 4 / std::sqrt(12.5f), std::log(std::sqrt(12.5f))},
       "NormalizeComponent, input-dim=2, output-dim=3, target-rms=1, "
       "add-log-stddev=true"},
      {"<SigmoidComponent> <Dim> 2 <ValueAvg>  [ ]\n<DerivAvg>  [ ]\n<Count> 0 "
       "<OderivRms>  [ ]\n<OderivCount> 0 <NumDimsSelfRepaired> 0 "
       "<NumDimsProcessed> 0 </SigmoidComponent> ",
       {0, 2},
       {0.5, 1 / (1 + std::exp(-2.0f))},
       "SigmoidComponent, dim=2"},
      {"<TanhComponent> <Dim> 2 <ValueAvg>  [ ]\n<DerivAvg>  [ ]\n<Count> 0 "
       "<OderivRms>  [ ]\n<OderivCount> 0 <NumDimsSelfRepaired> 0 "
       "<NumDimsProcessed> 0 </TanhComponent> ",
       {0, 1},
       {0, std::tanh(1.0f)},
       "TanhComponent, dim=2"},
      {"<SoftmaxComponent> <Dim> 2 <ValueAvg>  [ ]\n<DerivAvg>  [ ]\n<Count> 0 "
       "<OderivRms>  [ ]\n<OderivCount> 0 <NumDimsSelfRepaired> 0 "
       "<NumDimsProcessed> 0 </SoftmaxComponent> ",
       {0, std::log(3.0f)},
       {0.25, 0.75},
       "SoftmaxComponent, dim=2"},
  };
  for (const Case &c : cases) {
    std::istringstream is(c.text);
    std::unique_ptr<Component> comp(Component::ReadNew(is, false));
    std::ostringstream os;
    comp->Write(os, false);
    EXPECT_EQ(os.str(), c.text);
    EXPECT_EQ(comp->Info(), c.info);
    CuMatrix<BaseFloat> in(1, comp->InputDim()), out(1, comp->OutputDim());
    // The lengths are checked before the loops below index the matrices by them. A mismatch ends
    // the whole test, so later cases do not run.
    ASSERT_EQ(c.in.size(), static_cast<size_t>(comp->InputDim())) << c.text;
    ASSERT_EQ(c.out.size(), static_cast<size_t>(comp->OutputDim())) << c.text;
    for (size_t i = 0; i < c.in.size(); i++) in.Mat()(0, i) = c.in[i];
    comp->Propagate(in, &out);
    for (size_t i = 0; i < c.out.size(); i++)
      EXPECT_NEAR(out.Mat()(0, i), c.out[i], 1e-5) << c.info << " " << i;
    // Binary form too.
    std::ostringstream bin;
    // For the binary form only Info is compared after reading, not the bytes.
    comp->Write(bin, true);
    std::istringstream bis(bin.str());
    std::unique_ptr<Component> again(Component::ReadNew(bis, true));
    EXPECT_EQ(again->Info(), c.info);
  }
}

TEST(Nnet3Components, NewComponentsAreDefined) {
  const char *types[] = {"NoOpComponent",           "DropoutComponent",
                         "GeneralDropoutComponent", "FixedScaleComponent",
                         "FixedBiasComponent",      "NormalizeComponent",
                         "TdnnComponent",           "FixedAffineComponent"};
  for (const char *type : types) {
    std::unique_ptr<Component> c(Component::NewComponentOfType(type));
    ASSERT_TRUE(c != NULL) << type;
    EXPECT_EQ(c->Type(), type);
    EXPECT_EQ(c->Info().substr(0, c->Type().size()), type);
    // The bound lets a component that has no dimension yet report -1.
    EXPECT_GE(c->InputDim(), -1);
  }
}

TEST(Nnet3Components, DropoutOutOfTestMode) {
  std::istringstream is(
      "<DropoutComponent> <Dim> 1000 <DropoutProportion> 0.25 "
      "<DropoutPerFrame> F <TestMode> F </DropoutComponent> ");
  // The component is held by its own type so that SetTestMode can be called on it; Read takes the
  // opening tag itself.
  DropoutComponent d;
  d.Read(is, false);
  CuMatrix<BaseFloat> in(4, 1000), out(4, 1000);
  in.Set(1.0);
  // Seeding makes the random mask repeatable from run to run.
  srand(1);
  d.Propagate(in, &out);
  // With inputs of 1, the mean of the 4000 outputs is the share of entries kept, expected at 1 -
  // 0.25. Its standard error is about sqrt(0.75 * 0.25 / 4000) = 0.007, so 0.03 allows more than
  // four of them.
  double kept = out.Sum() / 4000;
  EXPECT_NEAR(kept, 0.75, 0.03);
  d.SetTestMode(true);
  d.Propagate(in, &out);
  // In test mode nothing is random: each output is 0.75, and 4000 * 0.75 = 3000, with the
  // tolerance for rounding alone.
  EXPECT_NEAR(out.Sum(), 3000, 1e-2);
}

TEST(Nnet3Components, RefusedForms) {
  // The faults are a block of 3 that does not divide 4, a block of 0, a proportion above 1 and a
  // negative dimension.
  const char *bad[] = {
      "<NormalizeComponent> <InputDim> 4 <BlockDim> 3 <TargetRms> 1 "
      "<AddLogStddev> F </NormalizeComponent> ",
      "<GeneralDropoutComponent> <Dim> 4 <BlockDim> 0 <TimePeriod> 0 "
      "<DropoutProportion> 0.5 </GeneralDropoutComponent> ",
      "<DropoutComponent> <Dim> 3 <DropoutProportion> 2 </DropoutComponent> ",
      "<NoOpComponent> <Dim> -3 <BackpropScale> 1 </NoOpComponent> ",
  };
  for (const char *text : bad) {
    std::istringstream is(text);
    // Should a text be accepted after all, the delete frees the component, so the failed check
    // does not leak it.
    EXPECT_THROW(delete Component::ReadNew(is, false), KaldiFatalError) << text;
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
