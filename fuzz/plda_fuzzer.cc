// PLDA models: the first byte chooses binary (even) or text (odd). A model
// that reads is written back in both forms, transforms and scores a few
// i-vectors, and is smoothed, projected and adapted.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "ivector/plda-scoring.h"
#include "ivector/plda.h"

// Writes one parsed model out in each form and then hands it to Use. Use takes the model by const
// reference, so the steps that change a model work on copies of their own. Its steps sit in
// separate Refusable calls, so a refusal in one leaves the later ones to run.
ZEMBA_FUZZ_DECLARE(plda)

namespace zemba_fuzz {
namespace plda {

void Use(const kaldi::Plda &plda) {
  int32_t dim = plda.Dim();
  if (dim > 64) return;
  kaldi::Vector<double> x(dim), y(dim), tx(dim), ty(dim);
  for (int32_t i = 0; i < dim; i++) {
    x(i) = 0.5 * i - 1.0;
    y(i) = 1.0 - 0.25 * i;
  }
  kaldi::PldaConfig config;
  Refusable([&] {
    plda.TransformIvector(config, x, 2, &tx);
    plda.TransformIvector(config, y, 1, &ty);
    plda.LogLikelihoodRatio(tx, 2, ty);
    std::vector<float> scores;
    kaldi::PldaScoreEnrolled(plda, ty, {&tx, &ty}, {2, 1}, &scores);
    kaldi::Matrix<kaldi::BaseFloat> affinity;
    kaldi::PldaAffinityMatrix(plda, {&tx, &ty}, &affinity);
  });
  Refusable([&] {
    // config is captured by reference and still holds its defaults in the block above; setting the
    // flag earlier would change what that block scores.
    config.simple_length_norm = true;
    plda.TransformIvector(config, x, 1, &tx);
  });
  Refusable([&] {
    kaldi::Plda copy(plda);
    copy.SmoothWithinClassCovariance(0.1);
  });
  Refusable([&] {
    kaldi::Plda copy(plda);
    // Ones on the diagonal keep the leading coordinates: dim 5 gives a 4 by 5 matrix that drops
    // the last one, while dim 1 stays 1 by 1 so that a row is left.
    kaldi::Matrix<double> proj(dim > 1 ? dim - 1 : dim, dim);
    for (int32_t i = 0; i < proj.NumRows(); i++) proj(i, i) = 1.0;
    copy.ApplyTransform(proj);
  });
  Refusable([&] {
    kaldi::PldaUnsupervisedAdaptor adaptor;
    adaptor.AddStats(1.0, x);
    adaptor.AddStats(1.0, y);
    kaldi::Plda copy(plda);
    adaptor.UpdatePlda(kaldi::PldaUnsupervisedAdaptorConfig(), &copy);
  });
}

}  // namespace plda
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(plda) {
  using namespace zemba_fuzz;
  Setup();
  if (size < 1) return 0;
  bool binary = data[0] % 2 == 0;
  std::istringstream is(AsString(data + 1, size - 1));
  kaldi::Plda plda;
  if (!Refusable([&] { plda.Read(is, binary); })) return 0;
  for (bool b : {true, false}) {
    std::ostringstream os;
    plda.Write(os, b);
  }
  // Lookup before :: skips variables, so the local plda does not hide the namespace.
  plda::Use(plda);
  return 0;
}
