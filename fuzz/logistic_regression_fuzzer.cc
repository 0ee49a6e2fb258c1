// Logistic-regression models: the first byte chooses binary (even) or text
// (odd). A model that reads is written back in both forms, gives the
// posteriors of a few inputs and has its priors scaled.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "ivector/logistic-regression.h"

ZEMBA_FUZZ_DECLARE(logistic_regression)

ZEMBA_FUZZ_TARGET(logistic_regression) {
  using namespace zemba_fuzz;
  Setup();
  if (size < 1) return 0;
  bool binary = data[0] % 2 == 0;
  std::istringstream is(AsString(data + 1, size - 1));
  kaldi::LogisticRegression lr;
  if (!Refusable([&] { lr.Read(is, binary); })) return 0;
  for (bool b : {true, false}) {
    std::ostringstream os;
    lr.Write(os, b);
  }
  Refusable([&] {
    int32_t classes = lr.NumClasses();
    int32_t dim = lr.InputDim();
    if (classes > 4096 || dim > 4096) return;
    kaldi::Matrix<kaldi::BaseFloat> xs(2, dim);
    xs.Set(0.5);
    kaldi::Matrix<kaldi::BaseFloat> post;
    lr.GetLogPosteriors(xs, &post);
    kaldi::Vector<kaldi::BaseFloat> x(dim), v;
    x.Set(-1.0);
    lr.GetLogPosteriors(x, &v);
    kaldi::Vector<kaldi::BaseFloat> scales(classes);
    scales.Set(2.0);
    lr.ScalePriors(scales);
  });
  return 0;
}
