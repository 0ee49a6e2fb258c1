// i-vector files: the first byte chooses the reader (an extractor, its
// training statistics or online estimation statistics; even in binary, odd
// in text). What is read is written back in both forms and used: an
// extractor estimates i-vectors from statistics of its sizes, training
// statistics are read once more on top of themselves, online statistics
// give estimates and are scaled.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "ivector/ivector-extractor.h"

ZEMBA_FUZZ_DECLARE(ivector)

namespace zemba_fuzz {
namespace ivector {

template <class C>
void WriteBoth(const C &c) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    Refusable([&] { c.Write(os, binary); });
  }
}

void UseExtractor(const kaldi::IvectorExtractor &e) {
  int64_t I = e.NumGauss(), D = e.FeatDim(), S = e.IvectorDim();
  if (I * D * (D + S) + S * S * S > (1 << 20)) return;
  kaldi::Matrix<kaldi::BaseFloat> feats(3, D);
  feats.Set(0.5);
  feats.Row(1).Set(-1.0);
  kaldi::Posterior post(3);
  for (int32_t t = 0; t < 3; t++)
    post[t].push_back(std::make_pair(static_cast<int32_t>(t % I), 0.75f));
  Refusable([&] {
    kaldi::IvectorExtractorUtteranceStats stats(I, D, true);
    stats.AccStats(feats, post);
    kaldi::Vector<double> mean(S);
    kaldi::SpMatrix<double> var(S);
    e.GetIvectorDistribution(stats, &mean, &var);
    e.GetAuxf(stats, mean, &var);
    e.GetAuxf(stats, mean);
  });
  Refusable([&] {
    kaldi::OnlineIvectorEstimationStats online(S, e.PriorOffset(), 2.0);
    online.AccStats(e, feats, post);
    kaldi::Vector<double> ivector(S);
    online.GetIvector(3, &ivector);
    online.ObjfChange(ivector);
  });
  Refusable([&] {
    kaldi::IvectorExtractorStatsOptions opts;
    opts.cache_size = 2;
    kaldi::IvectorExtractorStats stats(e, opts);
    for (int32_t n = 0; n < 3; n++) stats.AccStatsForUtterance(e, feats, post);
    kaldi::IvectorExtractorEstimationOptions est;
    est.gaussian_min_count = 0.0;
    kaldi::IvectorExtractor copy(e);
    stats.Update(est, &copy);
  });
}

}  // namespace ivector
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(ivector) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::ivector;
  Setup();
  if (size < 1) return 0;
  int mode = data[0] % 6;
  bool binary = (mode % 2 == 0);
  std::istringstream is(AsString(data + 1, size - 1));
  if (mode / 2 == 0) {
    kaldi::IvectorExtractor e;
    if (Refusable([&] { e.Read(is, binary); })) {
      WriteBoth(e);
      UseExtractor(e);
    }
  } else if (mode / 2 == 1) {
    kaldi::IvectorExtractorStats stats;
    if (!Refusable([&] { stats.Read(is, binary); })) return 0;
    WriteBoth(stats);
    Refusable([&] { stats.AuxfPerFrame(); });
    std::ostringstream os;
    if (!Refusable([&] { stats.Write(os, binary); })) return 0;
    std::istringstream again(os.str());
    Refusable([&] { stats.Read(again, binary, true); });
  } else {
    kaldi::OnlineIvectorEstimationStats online(0, 0.0, 0.0);
    if (!Refusable([&] { online.Read(is, binary); })) return 0;
    WriteBoth(online);
    if (online.IvectorDim() > 512) return 0;
    Refusable([&] {
      kaldi::Vector<double> ivector(online.IvectorDim());
      online.GetIvector(2, &ivector);
      online.ObjfChange(ivector);
      online.GetIvector(-1, &ivector);
      online.Scale(0.5);
      online.ObjfChange(ivector);
    });
  }
  return 0;
}
