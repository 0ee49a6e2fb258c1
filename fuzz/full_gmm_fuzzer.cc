// Full-covariance GMM files: the first byte chooses the reader (a full GMM
// or its accumulator; even in binary, odd in text); what is read is written
// back in both forms, a model scores frames and converts to its normal and
// diagonal forms, an accumulator is read once more on top of itself and
// updates a model of its shape.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "gmm/diag-gmm.h"
#include "gmm/full-gmm-normal.h"
#include "gmm/full-gmm.h"
#include "gmm/mle-full-gmm.h"

ZEMBA_FUZZ_DECLARE(full_gmm)

namespace zemba_fuzz {
namespace full_gmm {

template <class C>
void WriteBoth(const C &c) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    Refusable([&] { c.Write(os, binary); });
  }
}

// Keeps the work per input small: the covariances cost Dim^2 per component.
bool Small(int64_t num_gauss, int64_t dim) {
  return num_gauss * dim * dim <= (1 << 18);
}

void Score(const kaldi::FullGmm &gmm) {
  if (!Small(gmm.NumGauss(), gmm.Dim())) return;
  kaldi::Matrix<kaldi::BaseFloat> frames(3, gmm.Dim());
  frames.Set(0.25);
  frames.Row(1).Set(-1.0);
  Refusable([&] {
    gmm.LogLikelihood(frames.Row(0));
    kaldi::Matrix<kaldi::BaseFloat> loglikes;
    gmm.LogLikelihoods(frames, &loglikes);
    std::vector<int32_t> best;
    if (gmm.NumGauss() > 0) gmm.GaussianSelection(frames.Row(1), 2, &best);
  });
  Refusable([&] {
    kaldi::FullGmmNormal normal(gmm);
    kaldi::FullGmm copy(gmm);
    normal.CopyToFullGmm(&copy);
    copy.ComputeGconsts();
  });
  Refusable([&] {
    kaldi::DiagGmm diag;
    diag.CopyFromFullGmm(gmm);
  });
}

}  // namespace full_gmm
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(full_gmm) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::full_gmm;
  Setup();
  if (size < 1) return 0;
  int mode = data[0] % 4;
  bool binary = (mode % 2 == 0);
  std::istringstream is(AsString(data + 1, size - 1));
  if (mode / 2 == 0) {
    kaldi::FullGmm gmm;
    if (Refusable([&] { gmm.Read(is, binary); })) {
      WriteBoth(gmm);
      Score(gmm);
    }
    return 0;
  }
  kaldi::AccumFullGmm acc;
  if (!Refusable([&] { acc.Read(is, binary, false); })) return 0;
  WriteBoth(acc);
  // Reading the same statistics again adds them.
  std::ostringstream os;
  if (!Refusable([&] { acc.Write(os, binary); })) return 0;
  std::istringstream again(os.str());
  Refusable([&] { acc.Read(again, binary, true); });
  if (acc.NumGauss() > 0 && Small(acc.NumGauss(), acc.Dim())) {
    Refusable([&] {
      kaldi::FullGmm gmm(acc.NumGauss(), acc.Dim());
      kaldi::Vector<kaldi::BaseFloat> w(acc.NumGauss());
      w.Set(1.0 / acc.NumGauss());
      gmm.SetWeights(w);
      gmm.ComputeGconsts();
      kaldi::MleFullGmmOptions opts;
      opts.min_gaussian_occupancy = 0.0;
      kaldi::MlObjective(gmm, acc);
      kaldi::MleFullGmmUpdate(opts, acc, acc.Flags(), &gmm, NULL, NULL);
    });
  }
  return 0;
}
