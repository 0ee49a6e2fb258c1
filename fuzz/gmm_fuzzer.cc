// GMM files: the first byte chooses the reader (a diagonal GMM, an acoustic
// model, a GMM accumulator or an acoustic-model accumulator; even in binary,
// odd in text); what is read is written back in both forms, and a model
// scores one frame.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm.h"
#include "gmm/mle-am-diag-gmm.h"
#include "gmm/mle-diag-gmm.h"

ZEMBA_FUZZ_DECLARE(gmm)

namespace zemba_fuzz {
namespace gmm {

template <class C>
void WriteBoth(const C &c) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    Refusable([&] { c.Write(os, binary); });
  }
}

void Score(const kaldi::DiagGmm &gmm) {
  if (static_cast<int64_t>(gmm.NumGauss()) * gmm.Dim() > (1 << 20)) return;
  kaldi::Vector<kaldi::BaseFloat> frame(gmm.Dim());
  frame.Set(0.25);
  Refusable([&] {
    gmm.LogLikelihood(frame);
    std::vector<int32_t> best;
    if (gmm.NumGauss() > 0) gmm.GaussianSelection(frame, 2, &best);
  });
}

}  // namespace gmm
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(gmm) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::gmm;
  Setup();
  if (size < 1) return 0;
  int mode = data[0] % 8;
  bool binary = (mode % 2 == 0);
  std::istringstream is(AsString(data + 1, size - 1));
  switch (mode / 2) {
    case 0: {
      kaldi::DiagGmm gmm;
      if (Refusable([&] { gmm.Read(is, binary); })) {
        WriteBoth(gmm);
        Score(gmm);
      }
      break;
    }
    case 1: {
      kaldi::AmDiagGmm am;
      if (Refusable([&] { am.Read(is, binary); })) {
        WriteBoth(am);
        for (int32_t p = 0; p < am.NumPdfs() && p < 4; p++) Score(am.GetPdf(p));
      }
      break;
    }
    case 2: {
      kaldi::AccumDiagGmm acc;
      if (Refusable([&] { acc.Read(is, binary, false); })) {
        WriteBoth(acc);
        kaldi::AccumDiagGmm copy(acc);
        Refusable([&] { acc.Add(0.5, copy); });
        // Reading the same statistics again adds them.
        std::ostringstream os;
        acc.Write(os, binary);
        std::istringstream again(os.str());
        Refusable([&] { acc.Read(again, binary, true); });
        Refusable([&] { acc.SmoothStats(1.0); });
      }
      break;
    }
    default: {
      kaldi::AccumAmDiagGmm acc;
      if (Refusable([&] { acc.Read(is, binary, false); })) {
        WriteBoth(acc);
        Refusable([&] { acc.TotStatsCount(); });
      }
      break;
    }
  }
  return 0;
}
