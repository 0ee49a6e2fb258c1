// Online nnet3 decoding of the golden waves (14.1 s), as
// online2-wav-nnet3-latgen-faster decodes them (0.18 s of audio at a time,
// 20-frame chunks, the i-vector state carried over each speaker's
// utterances, min_active 200, max_active 7000, beam 13, lattice beam 4,
// lattices determinised), one thread, CPU time; against its parts run
// alone in the same run: the feature pipeline on the same pieces of audio,
// the looped network on the pipeline's features and i-vectors, and the
// lattice decoder on the network's log-likelihoods (goal: real-time
// factor <= 0.005, within 1.2x of the parts' sum).
// Run from the golden folder (the configuration names files relative to
// it): cd ../shared/golden && OPENBLAS_NUM_THREADS=1
//   <build>/benchmarks/online2_nnet3_decoding_bench
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "decoder/decodable-matrix.h"
#include "decoder/lattice-faster-decoder.h"
#include "feat/wave-reader.h"
#include "fstext/kaldi-fst-io.h"
#include "lat/determinize-lattice-pruned.h"
#include "nnet3/decodable-simple-looped.h"
#include "nnet3/nnet-utils.h"
#include "online2/online-endpoint.h"
#include "online2/online-nnet2-feature-pipeline.h"
#include "online2/online-nnet3-decoding.h"
#include "util/kaldi-io.h"
#include "util/parse-options.h"
#include "util/text-utils.h"

namespace {

using namespace kaldi;

// std::clock counts the processor time of the whole process, so work done on extra BLAS threads
// would be added to the result instead of shortening it.
double CpuSeconds(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// The wave is loaded once, while the two matrices are overwritten in each repetition by the
// pipeline stage and then read by the network stage, so those stages must run in that order.
struct Utterance {
  std::string name;
  Vector<BaseFloat> wave;
  // Filled by the pipeline run: its features and an i-vector every 20
  // frames (as the decodable reads them).
  Matrix<BaseFloat> feats, ivectors;
};

// At the 16000 Hz passed to AcceptWaveform, 2880 / 16000 = 0.18.
const int32 kChunkSamples = 2880;  // 0.18 s

}  // namespace

int main() {
  OnlineNnet2FeaturePipelineConfig feature_opts;
  OnlineEndpointConfig endpoint_opts;
  {
    ParseOptions po("");
    feature_opts.Register(&po);
    endpoint_opts.Register(&po);
    // Register only binds the option variables to the parser. The file must be read before
    // feature_info is built below, or the pipeline would be set up from the defaults.
    po.ReadConfigFile("online2/conf/online_nnet3.conf");
  }
  OnlineNnet2FeaturePipelineInfo feature_info(feature_opts);
  TransitionModel trans_model;
  nnet3::AmNnetSimple am_nnet;
  {
    bool binary;
    Input ki("online2/nnet3_online.mdl", &binary);
    // Both models sit one after the other in the same stream, so the transition model has to be
    // read first.
    trans_model.Read(ki.Stream(), binary);
    am_nnet.Read(ki.Stream(), binary);
  }
  // The test modes are set before CollapseModel, which can merge batch norm and dropout into
  // neighbouring components only in that mode. All three calls change the network in place, so
  // they come before the looped info is built from it.
  nnet3::SetBatchnormTestMode(true, &am_nnet.GetNnet());
  nnet3::SetDropoutTestMode(true, &am_nnet.GetNnet());
  nnet3::CollapseModel(nnet3::CollapseModelConfig(), &am_nnet.GetNnet());
  nnet3::NnetSimpleLoopedComputationOptions decodable_opts;
  decodable_opts.frames_per_chunk = 20;
  // The decodable applies this scale itself, so the log-likelihoods saved by the network stage are
  // already multiplied by 0.1.
  decodable_opts.acoustic_scale = 0.1;
  nnet3::DecodableNnetSimpleLoopedInfo info(decodable_opts, &am_nnet);
  std::unique_ptr<fst::Fst<fst::StdArc> > graph(
      fst::ReadFstKaldiGeneric("fst/HCLG_mono.fst"));
  LatticeFasterDecoderConfig decoder_opts;
  decoder_opts.min_active = 200;
  decoder_opts.max_active = 7000;
  decoder_opts.beam = 13.0;
  decoder_opts.lattice_beam = 4.0;

  std::vector<std::vector<Utterance> > speakers;
  double audio_seconds = 0;
  {
    std::ifstream is("spk2utt");
    std::string line;
    while (std::getline(is, line)) {
      std::vector<std::string> f;
      SplitStringToVector(line, " \t", true, &f);
      // The first field is the speaker and the rest are utterance names, so a line with fewer than
      // two fields has nothing to decode.
      if (f.size() < 2) continue;
      speakers.emplace_back();
      for (size_t i = 1; i < f.size(); i++) {
        std::ifstream ws("wav/" + f[i] + ".wav", std::ios::binary);
        WaveData wave;
        wave.Read(ws);
        Utterance u;
        u.name = f[i];
        // Only the first channel is kept. The duration below assumes 16000 samples per second and
        // does not consult the rate in the wave header.
        u.wave = Vector<BaseFloat>(wave.Data().Row(0));
        audio_seconds += u.wave.Dim() / 16000.0;
        speakers.back().push_back(u);
      }
    }
  }
  const int32 kRepeats = 10;
  // Each stage keeps its own minimum, so the four figures may come from different repetitions.
  double best_full = 1e30, best_pipeline = 1e30, best_network = 1e30,
         best_search = 1e30;
  size_t num_words = 0;
  for (int32 rep = 0; rep < kRepeats; rep++) {
    // The whole decoder.
    std::clock_t start = std::clock();
    // Reset in each repetition so that the printed figure covers one pass over the data. It counts
    // states of the determinised lattices, not words.
    num_words = 0;
    for (auto &utts : speakers) {
      // A new state for each speaker. It is copied into each pipeline before any audio and read
      // back after the utterance, so the order of a speaker's utterances affects the i-vectors.
      OnlineIvectorExtractorAdaptationState state(
          feature_info.ivector_extractor_info);
      for (Utterance &u : utts) {
        OnlineNnet2FeaturePipeline pipeline(feature_info);
        pipeline.SetAdaptationState(state);
        SingleUtteranceNnet3Decoder decoder(decoder_opts, trans_model, info,
                                            *graph, &pipeline);
        for (int32 s = 0; s < u.wave.Dim(); s += kChunkSamples) {
          // The last piece may be shorter: a wave of 10000 samples gives pieces at 0, 2880, 5760
          // and 8640, the last with 1360 samples.
          int32 n = std::min(kChunkSamples, u.wave.Dim() - s);
          pipeline.AcceptWaveform(16000, SubVector<BaseFloat>(u.wave, s, n));
          // Signalled before the decoder advances, so that frames held back for right context are
          // released and decoded in this same pass of the loop.
          if (s + n == u.wave.Dim()) pipeline.InputFinished();
          decoder.AdvanceDecoding();
        }
        // Finalizing prunes with the final probabilities, so the lattice must then be requested
        // with them, which is what the true below does.
        decoder.FinalizeDecoding();
        CompactLattice clat;
        decoder.GetLattice(true, &clat);
        num_words += clat.NumStates();
        pipeline.GetAdaptationState(&state);
      }
    }
    best_full = std::min(best_full, CpuSeconds(start));

    // The feature pipeline alone, read as the decodable reads it.
    start = std::clock();
    for (auto &utts : speakers) {
      OnlineIvectorExtractorAdaptationState state(
          feature_info.ivector_extractor_info);
      for (Utterance &u : utts) {
        OnlineNnet2FeaturePipeline pipeline(feature_info);
        pipeline.SetAdaptationState(state);
        OnlineFeatureInterface *input = pipeline.InputFeature();
        OnlineIvectorFeature *ivector = pipeline.IvectorFeature();
        std::vector<Vector<BaseFloat> > rows, ivecs;
        for (int32 s = 0; s < u.wave.Dim(); s += kChunkSamples) {
          int32 n = std::min(kChunkSamples, u.wave.Dim() - s);
          pipeline.AcceptWaveform(16000, SubVector<BaseFloat>(u.wave, s, n));
          if (s + n == u.wave.Dim()) pipeline.InputFinished();
          int32 ready = input->NumFramesReady();
          // The number of stored rows is also the next frame to read: with 15 rows stored and 33
          // frames ready, this reads frames 15 to 32.
          for (int32 t = static_cast<int32>(rows.size()); t < ready; t++) {
            rows.emplace_back(input->Dim());
            input->GetFrame(t, &rows.back());
          }
          // Stores one i-vector for each started block of 20 frames, so 45 ready frames give 3.
          // Each is taken at the newest frame available at that moment, not at the start of its
          // block, so blocks completed by one piece share the same frame.
          while (static_cast<int32>(ivecs.size()) * 20 < ready) {
            ivecs.emplace_back(ivector->Dim());
            ivector->GetFrame(std::min(ready, ivector->NumFramesReady()) - 1,
                              &ivecs.back());
          }
        }
        // The frame count is known only once the audio has ended, hence the temporary vectors.
        // This copying is part of the measured time.
        u.feats.Resize(rows.size(), input->Dim());
        for (size_t t = 0; t < rows.size(); t++)
          u.feats.Row(t).CopyFromVec(rows[t]);
        u.ivectors.Resize(ivecs.size(), ivector->Dim());
        for (size_t t = 0; t < ivecs.size(); t++)
          u.ivectors.Row(t).CopyFromVec(ivecs[t]);
        pipeline.GetAdaptationState(&state);
      }
    }
    best_pipeline = std::min(best_pipeline, CpuSeconds(start));

    // The looped network alone on those features.
    std::vector<Matrix<BaseFloat> > loglikes;
    start = std::clock();
    for (auto &utts : speakers)
      for (Utterance &u : utts) {
        // The NULL is the place of a single i-vector for the whole utterance. The period of 20
        // must match the spacing used when the i-vectors were stored above.
        nnet3::DecodableNnetSimpleLooped d(info, u.feats, NULL, &u.ivectors,
                                           20);
        Matrix<BaseFloat> out(d.NumFrames(), d.OutputDim(), kUndefined);
        // Frames are requested in increasing order because the looped computation moves forward
        // chunk by chunk and does not go back. Every row is written, so the matrix can start
        // undefined.
        for (int32 t = 0; t < d.NumFrames(); t++) {
          SubVector<BaseFloat> row(out, t);
          d.GetOutputForFrame(t, &row);
        }
        loglikes.push_back(out);
      }
    best_network = std::min(best_network, CpuSeconds(start));

    // The search alone on the network's (scaled) log-likelihoods.
    start = std::clock();
    LatticeFasterDecoder search(*graph, decoder_opts);
    for (const Matrix<BaseFloat> &ll : loglikes) {
      // The scale is 1.0 because the network stage already applied 0.1; scaling again would widen
      // the search and change its cost.
      DecodableMatrixScaledMapped d(trans_model, ll, 1.0);
      search.Decode(&d);
      Lattice raw;
      search.GetRawLattice(&raw, true);
      CompactLattice clat;
      // Uses the same lattice beam and determinisation options as the whole decoder, so that both
      // do comparable work.
      fst::DeterminizeLatticePhonePrunedWrapper(trans_model, &raw,
                                                decoder_opts.lattice_beam,
                                                &clat, decoder_opts.det_opts);
    }
    best_search = std::min(best_search, CpuSeconds(start));
  }
  // A sum of separate minimums, which makes the ratio printed below slightly strict for the whole
  // decoder.
  double parts = best_pipeline + best_network + best_search;
  std::cout << "audio " << audio_seconds << " s, best of " << kRepeats
            << " runs (" << num_words << " lattice states)\n"
            << "online nnet3 decoder " << best_full << " s, real-time factor "
            << best_full / audio_seconds << " (goal <= 0.005)\n"
            << "parts alone: feature pipeline " << best_pipeline
            << " s, looped network " << best_network << " s, search "
            << best_search << " s, sum " << parts << " s\n"
            << "decoder / parts: " << best_full / parts << "x (goal <= 1.2x)\n";
  return 0;
}
