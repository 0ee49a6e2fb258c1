// The three convolution routines against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/kaldi-common.h"
#include "feat/signal.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace {

// Each routine replaces the signal it is given by its full convolution, so every method gets its
// own copy. The lengths include filters longer than the signal, such as 100 taps on one sample.
TEST(Convolution, ThreeMethodsAgree) {
  for (int filter_len : {1, 3, 17, 100}) {
    for (int signal_len : {1, 5, 250, 2000}) {
      Vector<BaseFloat> filter(filter_len), signal(signal_len);
      for (int i = 0; i < filter_len; i++) filter(i) = std::cos(0.7 * i) + 0.1;
      for (int i = 0; i < signal_len; i++) signal(i) = std::sin(0.3 * i * i);
      // Reference in double precision.
      std::vector<double> ref(signal_len + filter_len - 1, 0.0);
      // Sample i and tap j add to output i + j, so 5 samples and 3 taps fill outputs 0 to 6.
      for (int i = 0; i < signal_len; i++)
        for (int j = 0; j < filter_len; j++)
          ref[i + j] += signal(i) * filter(j);
      Vector<BaseFloat> a(signal), b(signal), c(signal);
      ConvolveSignals(filter, &a);
      FFTbasedConvolveSignals(filter, &b);
      FFTbasedBlockConvolveSignals(filter, &c);
      ASSERT_EQ(a.Dim(), static_cast<int>(ref.size()));
      ASSERT_EQ(b.Dim(), a.Dim());
      ASSERT_EQ(c.Dim(), a.Dim());
      for (size_t i = 0; i < ref.size(); i++) {
        // The direct sum is held to a tighter bound than the two methods that go through an FFT
        // and collect its rounding.
        EXPECT_NEAR(a(i), ref[i], 1e-4);
        EXPECT_NEAR(b(i), ref[i], 1e-3) << filter_len << " " << signal_len;
        EXPECT_NEAR(c(i), ref[i], 1e-3) << filter_len << " " << signal_len;
      }
      // The filter must come through all three calls unchanged; its first tap is cos(0) + 0.1.
      EXPECT_EQ(filter(0), 1.1f);
    }
  }
  Vector<BaseFloat> empty, sig(3);
  EXPECT_THROW(ConvolveSignals(empty, &sig), KaldiFatalError);
  EXPECT_THROW(FFTbasedConvolveSignals(sig, &empty), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
