// OnlineFasterDecoder (batches of 27 frames, a partial traceback after
// each) against FasterDecoder over the same GMM decodable of the recipe's
// features, in the same run; one thread, runs alternating, CPU time.
//   build/benchmarks/online_decoder_bench tests/data/gmm/mono_final.mdl \
//       tests/data/fst/HCLG_mono.fst tests/data/gmm/mono_input_feats.ark
#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decoder/faster-decoder.h"
#include "fstext/kaldi-fst-io.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "online/online-faster-decoder.h"
#include "util/table-types.h"

int main(int argc, char *argv[]) {
  using namespace kaldi;
  if (argc != 4) {
    std::cerr << "usage: online_decoder_bench final.mdl HCLG.fst feats.ark\n";
    return 1;
  }
  TransitionModel trans;
  AmDiagGmm am;
  {
    bool binary;
    Input ki(argv[1], &binary);
    // The transition model precedes the acoustic model in the file, so the two reads cannot be
    // swapped.
    trans.Read(ki.Stream(), binary);
    am.Read(ki.Stream(), binary);
  }
  std::unique_ptr<fst::Fst<fst::StdArc> > graph(
      fst::ReadFstKaldiGeneric(argv[2]));
  std::vector<Matrix<BaseFloat> > feats;
  int64 frames = 0;
  for (SequentialBaseFloatMatrixReader r(std::string("ark:") + argv[3]);
       !r.Done(); r.Next()) {
    // All features are held in memory before timing starts, so reading the archive is not
    // measured.
    feats.push_back(r.Value());
    frames += r.Value().NumRows();
  }
  OnlineFasterDecoderOpts opts;
  // The same options object configures both decoders, which keeps the beam and the active limit
  // equal.
  opts.beam = 13;
  opts.max_active = 7000;
  opts.max_beam_update = 0;  // no adaptation: the same search as the peer
  const BaseFloat scale = 0.083333;
  const int repeats = 20, runs = 5;
  std::vector<double> times[2];
  for (int run = 0; run < runs; run++) {
    // Index 0 is the online decoder and 1 the offline one. Alternating them within each run
    // spreads slow changes in machine speed over both.
    for (int which = 0; which < 2; which++) {
      std::clock_t start = std::clock();
      // Counts states of the traced-back paths, not words; it serves only to detect that nothing
      // was decoded.
      size_t words = 0;
      for (int rep = 0; rep < repeats; rep++) {
        for (const Matrix<BaseFloat> &f : feats) {
          // Built anew for each utterance and each decoder, so neither can reuse likelihoods
          // cached by the other.
          DecodableAmDiagGmmScaled decodable(am, trans, f, scale);
          if (which == 0) {
            // The empty braces are the list of silence phones, so no phone counts as silence when
            // the decoder looks for the end of an utterance.
            OnlineFasterDecoder d(*graph, opts, {}, trans);
            fst::VectorFst<LatticeArc> piece;
            // Each Decode call continues on the same decodable until a batch, an utterance or the
            // features end. Only the end of the features leaves the loop.
            while (true) {
              OnlineFasterDecoder::DecodeState s = d.Decode(&decodable);
              if (s == OnlineFasterDecoder::kEndBatch) {
                // A false result means there is no new piece to count.
                if (d.PartialTraceback(&piece)) words += piece.NumStates();
              } else {
                // Collects what remains after the last partial traceback.
                d.FinishTraceBack(&piece);
                words += piece.NumStates();
                if (s == OnlineFasterDecoder::kEndFeats) break;
              }
            }
          } else {
            FasterDecoder d(*graph, opts);
            d.Decode(&decodable);
            fst::VectorFst<LatticeArc> best;
            d.GetBestPath(&best);
            words += best.NumStates();
          }
        }
      }
      times[which].push_back(static_cast<double>(std::clock() - start) /
                             CLOCKS_PER_SEC);
      if (words == 0) std::cerr << "nothing decoded\n";
    }
  }
  // After sorting, index 0 is the minimum and runs / 2 = 2 is the median of the five runs.
  for (auto &t : times) std::sort(t.begin(), t.end());
  // Each run decodes the whole set 20 times, so 5000 feature frames would count as 100000; done in
  // 2 s, that prints as 50 kframes/s.
  double total = static_cast<double>(frames) * repeats;
  std::cout << "frames per run: " << total << "\n";
  const char *names[2] = {"OnlineFasterDecoder (batch 27, partial tracebacks)",
                          "FasterDecoder (Decode, GetBestPath)"};
  for (int which = 0; which < 2; which++)
    std::cout << names[which] << ": min " << times[which][0] << " s, median "
              << times[which][runs / 2] << " s, "
              << total / times[which][0] / 1000 << " kframes/s\n";
  // A value above 1 means the online decoder took more time.
  std::cout << "ratio online / offline (min): " << times[0][0] / times[1][0]
            << ", (median): " << times[0][runs / 2] / times[1][runs / 2]
            << "\n";
  return 0;
}
