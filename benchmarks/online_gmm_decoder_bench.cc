// SingleUtteranceGmmDecoder over the six golden waves (14.1 s) as the
// recipe decodes them (0.05 s chunks, basis fMLLR on its schedule with the
// basis rebuilt as the recipe builds it, a state per speaker, the rescored
// lattice at the end), against its parts run alone in the same run: the
// feature pipeline (the waveform in the same chunks to every frame), and
// LatticeFasterDecoder with the same lattice determinisation over the final
// adapted features (the GMM evaluated as the search asks) and over
// precomputed log-likelihoods of every pdf; and the computation of those
// log-likelihoods alone (every pdf of every frame of the final adapted
// features, as gmm-compute-likes computes them). One thread, CPU time, runs
// alternating; min and median of the runs.
//   OPENBLAS_NUM_THREADS=1 build/benchmarks/online_gmm_decoder_bench tests/data
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decodable-matrix.h"
#include "decoder/lattice-faster-decoder.h"
#include "feat/wave-reader.h"
#include "fstext/kaldi-fst-io.h"
#include "gmm/am-diag-gmm-utils.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/lattice-functions.h"
#include "online2/online-gmm-decoding.h"
#include "tests/toolkit/online2-gmm-recipe.h"

namespace {

using namespace kaldi;

struct Utterance {
  std::string spk, key;
  Vector<BaseFloat> wave;
  Matrix<BaseFloat> adapted;   // the decoder's final features
  Matrix<BaseFloat> loglikes;  // of every pdf, on the adapted features
};

const int32 kChunk = 800;  // 0.05 s at 16 kHz

double CpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// The whole online decoder over every utterance; the states run on per
// speaker. With `keep`, the final features are stored.
size_t RunDecoder(const OnlineGmmDecodingConfig &config,
                  const OnlineGmmDecodingModels &models,
                  const OnlineFeaturePipeline &prototype,
                  const fst::Fst<fst::StdArc> &graph,
                  std::vector<Utterance> *utts, bool keep) {
  size_t states = 0;
  OnlineGmmAdaptationState state;
  std::string spk;
  for (Utterance &u : *utts) {
    if (u.spk != spk) state = OnlineGmmAdaptationState();
    spk = u.spk;
    SingleUtteranceGmmDecoder decoder(config, models, prototype, graph, state);
    for (int32 offset = 0; offset < u.wave.Dim();) {
      int32 n = std::min(kChunk, u.wave.Dim() - offset);
      decoder.FeaturePipeline().AcceptWaveform(16000, u.wave.Range(offset, n));
      offset += n;
      if (offset == u.wave.Dim()) decoder.FeaturePipeline().InputFinished();
      decoder.AdvanceDecoding();
    }
    decoder.FinalizeDecoding();
    decoder.EstimateFmllr(true);
    CompactLattice clat;
    decoder.GetLattice(true, true, &clat);
    decoder.GetAdaptationState(&state);
    states += clat.NumStates();
    if (keep) {
      OnlineFeaturePipeline &p = decoder.FeaturePipeline();
      u.adapted.Resize(p.NumFramesReady(), p.Dim());
      for (int32 t = 0; t < p.NumFramesReady(); t++) {
        SubVector<BaseFloat> row(u.adapted, t);
        p.GetFrame(t, &row);
      }
    }
  }
  return states;
}

// The feature pipeline alone: the same chunks, every frame read once.
size_t RunPipeline(const OnlineFeaturePipeline &prototype,
                   const std::vector<Utterance> &utts) {
  size_t frames = 0;
  for (const Utterance &u : utts) {
    std::unique_ptr<OnlineFeaturePipeline> p = prototype.New();
    Vector<BaseFloat> frame(p->Dim());
    int32 done = 0;
    for (int32 offset = 0; offset < u.wave.Dim();) {
      int32 n = std::min(kChunk, u.wave.Dim() - offset);
      p->AcceptWaveform(16000, u.wave.Range(offset, n));
      offset += n;
      if (offset == u.wave.Dim()) p->InputFinished();
      for (; done < p->NumFramesReady(); done++) p->GetFrame(done, &frame);
    }
    frames += done;
  }
  return frames;
}

// LatticeFasterDecoder and the lattice determinisation, over the adapted
// features (GMM on demand) or the precomputed log-likelihoods.
size_t RunSearch(const OnlineGmmDecodingConfig &config,
                 const OnlineGmmDecodingModels &models,
                 const fst::Fst<fst::StdArc> &graph,
                 const std::vector<Utterance> &utts, bool precomputed) {
  size_t states = 0;
  const LatticeFasterDecoderConfig &opts = config.faster_decoder_opts;
  for (const Utterance &u : utts) {
    LatticeFasterDecoder decoder(graph, opts);
    if (precomputed) {
      DecodableMatrixScaledMapped d(models.GetTransitionModel(), u.loglikes,
                                    config.acoustic_scale);
      decoder.Decode(&d);
    } else {
      DecodableAmDiagGmmScaled d(models.GetFinalModel(),
                                 models.GetTransitionModel(), u.adapted,
                                 config.acoustic_scale);
      decoder.Decode(&d);
    }
    Lattice lat;
    decoder.GetRawLattice(&lat, true);
    PruneLattice(opts.lattice_beam, &lat);
    CompactLattice clat;
    fst::DeterminizeLatticePhonePrunedWrapper(models.GetTransitionModel(), &lat,
                                              opts.lattice_beam, &clat,
                                              opts.det_opts);
    states += clat.NumStates();
  }
  return states;
}

// The log-likelihoods of every pdf of every frame of the adapted features
// (into each utterance's `loglikes`), as gmm-compute-likes computes them.
double ComputeLogLikes(const AmDiagGmm &am, std::vector<Utterance> *utts) {
  double sum = 0.0;
  for (Utterance &u : *utts) {
    ComputeGmmLogLikes(am, u.adapted, &u.loglikes);
    sum += u.loglikes(0, 0);
  }
  return sum;
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc != 2) {
    std::cerr << "usage: online_gmm_decoder_bench <tests/data folder>\n";
    return 1;
  }
  const std::string data = argv[1];
  char tmpl[] = "/tmp/online-gmm-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string basis = std::string(tmpl) + "/fmllr.basis";
  online2_gmm_recipe::WriteRebuiltBasis(data, basis);
  OnlineFeaturePipeline prototype(online2_gmm_recipe::FeatureConfig(data));
  OnlineGmmDecodingConfig config =
      online2_gmm_recipe::DecodingConfig(data, basis);
  OnlineGmmDecodingModels models(config);
  std::remove(basis.c_str());
  rmdir(tmpl);
  std::unique_ptr<fst::Fst<fst::StdArc> > graph(
      fst::ReadFstKaldiGeneric(data + "/fst/HCLG_tri3.fst"));
  std::vector<Utterance> utts;
  double seconds = 0.0;
  for (const auto &spk : online2_gmm_recipe::ReadSpk2Utt(data)) {
    for (const std::string &key : spk.second) {
      std::ifstream is(data + "/wav/" + key + ".wav", std::ios::binary);
      WaveData wave;
      wave.Read(is);
      utts.push_back(Utterance{spk.first, key,
                               Vector<BaseFloat>(wave.Data().Row(0)),
                               Matrix<BaseFloat>(), Matrix<BaseFloat>()});
      seconds += wave.Data().NumCols() / wave.SampFreq();
    }
  }
  srand(1);
  RunDecoder(config, models, prototype, *graph, &utts, true);
  const AmDiagGmm &am = models.GetFinalModel();
  // The log-likelihoods as gmm-compute-likes computes them, frame by frame
  // and pdf by pdf: the batched ones timed below must give them.
  // They agree with the per-frame, per-pdf values.
  ComputeLogLikes(am, &utts);
  double max_diff = 0.0;
  for (Utterance &u : utts)
    for (int32 t = 0; t < u.adapted.NumRows(); t++)
      for (int32 p = 0; p < am.NumPdfs(); p++)
        max_diff = std::max(
            max_diff,
            static_cast<double>(std::abs(
                u.loglikes(t, p) - am.LogLikelihood(p, u.adapted.Row(t)))));
  if (max_diff > 1e-2) {
    std::cerr << "log-likelihoods differ by " << max_diff << "\n";
    return 1;
  }
  const int runs = 7;
  const int kParts = 5;
  const char *names[kParts] = {
      "SingleUtteranceGmmDecoder (whole)", "feature pipeline alone",
      "LatticeFasterDecoder + determinisation, GMM on demand",
      "LatticeFasterDecoder + determinisation, precomputed log-likelihoods",
      "log-likelihoods of every pdf and frame alone (gmm-compute-likes)"};
  std::vector<double> times[kParts];
  size_t check = 0;
  double loglike_check = 0.0;
  for (int run = 0; run < runs; run++) {
    for (int which = 0; which < kParts; which++) {
      srand(1);
      double start = CpuSeconds();
      switch (which) {
        case 0:
          check += RunDecoder(config, models, prototype, *graph, &utts, false);
          break;
        case 1:
          check += RunPipeline(prototype, utts);
          break;
        case 4:
          loglike_check += ComputeLogLikes(am, &utts);
          break;
        default:
          check += RunSearch(config, models, *graph, utts, which == 3);
      }
      times[which].push_back(CpuSeconds() - start);
    }
  }
  if (check == 0 || loglike_check == 0.0) std::cerr << "nothing decoded\n";
  for (auto &t : times) std::sort(t.begin(), t.end());
  std::cout << "audio: " << seconds << " s in " << utts.size()
            << " utterances; runs: " << runs << "\n";
  for (int which = 0; which < kParts; which++)
    std::cout << names[which] << ": min " << times[which][0] << " s, median "
              << times[which][runs / 2] << " s, real-time factor (min) "
              << times[which][0] / seconds << "\n";
  double parts = times[1][0] + times[2][0];
  double parts_pre = times[1][0] + times[3][0];
  double parts_all = parts_pre + times[4][0];
  std::cout << "whole / (pipeline + search with GMM) (min): "
            << times[0][0] / parts << "\n"
            << "whole / (pipeline + search over log-likelihoods) (min): "
            << times[0][0] / parts_pre << "\n"
            << "whole / (pipeline + log-likelihoods alone + search over "
            << "log-likelihoods) (min): " << times[0][0] / parts_all << "\n";
  return 0;
}
