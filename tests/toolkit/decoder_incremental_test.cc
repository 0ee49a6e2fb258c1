// The incremental decoder with back-pointer tokens on the test recipe's
// utterances: the traceback from BestPathEnd to Done is GetBestPath
// reversed, and both give the incremental decoder's best path.
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/decodable-matrix.h"
#include "decoder/lattice-incremental-decoder.h"
#include "decoder/lattice-incremental-online-decoder.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/lattice-utils.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "lat/lattice-functions.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

// Decodes every utterance twice, in chunks with the online decoder and in one go with the plain
// one. The first result is checked arc by arc against its own traceback, then both are compared on
// words, alignment and total cost.
TEST(LatticeIncrementalOnlineDecoder, TracebackIsTheBestPath) {
  TransitionModel trans;
  {
    std::istringstream is(Slurp(DataPath("gmm/mono_final.mdl")));
    bool binary;
    ASSERT_TRUE(InitKaldiInputStream(is, &binary));
    // Only the transition model is read from the stream, because the acoustic scores come
    // ready-made from the log-likelihood archive.
    trans.Read(is, binary);
  }
  std::unique_ptr<fst::Fst<fst::StdArc> > graph(
      fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
  std::map<std::string, std::vector<int32> > words;
  for (auto &kv : ReadIntArchive(DataPath("decoder/mono_words.txt")))
    words[kv.first] = kv.second;
  LatticeIncrementalDecoderConfig config;
  config.beam = 13;
  config.max_active = 7000;
  config.lattice_beam = 6;
  LatticeIncrementalOnlineDecoder online(*graph, trans, config);
  LatticeIncrementalDecoder plain(*graph, trans, config);
  SequentialBaseFloatMatrixReader reader("ark:" +
                                         DataPath("gmm/mono_loglikes.ark"));
  int32 utts = 0;
  for (; !reader.Done(); reader.Next(), utts++) {
    DecodableMatrixScaledMapped decodable(trans, reader.Value(), 0.083333);
    online.InitDecoding();
    Lattice empty;
    // InitDecoding alone leaves nothing to trace: until a frame has been decoded, both calls
    // throw.
    EXPECT_THROW(online.GetBestPath(&empty), KaldiFatalError);
    EXPECT_THROW(online.BestPathEnd(true), KaldiFatalError);
    while (online.NumFramesDecoded() < decodable.NumFramesReady()) {
      // Each call decodes at most 17 frames. Asking for the lattice after each chunk makes the
      // decoder build it in pieces rather than all at the end.
      online.AdvanceDecoding(&decodable, 17);
      online.GetLattice(online.NumFramesDecoded());
    }
    online.FinalizeDecoding();
    Lattice best;
    ASSERT_TRUE(online.GetBestPath(&best, true));
    std::vector<LatticeArc> forward;
    // The best path is linear, so the first arc of each state is its only one. The walk stops at
    // the first state with a final weight.
    for (int32 s = best.Start(); best.Final(s) == LatticeWeight::Zero();) {
      fst::ArcIterator<Lattice> aiter(best, s);
      forward.push_back(aiter.Value());
      s = aiter.Value().nextstate;
    }
    BaseFloat final_cost;
    auto iter = online.BestPathEnd(true, &final_cost);
    std::vector<LatticeArc> backward;
    // Each step returns the iterator for the preceding position and fills in the arc just crossed,
    // so arcs arrive last to first.
    while (!iter.Done()) {
      LatticeArc arc;
      iter = online.TraceBackBestPath(iter, &arc);
      backward.push_back(arc);
    }
    // A finished iterator has no arc left to give, so a further step throws.
    EXPECT_THROW(online.TraceBackBestPath(iter, nullptr), KaldiFatalError);
    ASSERT_EQ(forward.size(), backward.size());
    for (size_t i = 0; i < forward.size(); i++) {
      // Arc i pairs with its mirror image: of 5 arcs, forward 0 is compared with backward 4.
      const LatticeArc &a = forward[i], &b = backward[backward.size() - 1 - i];
      EXPECT_EQ(a.ilabel, b.ilabel);
      EXPECT_EQ(a.olabel, b.olabel);
      EXPECT_EQ(a.weight, b.weight);
    }
    std::vector<int32> ali, wrd;
    LatticeWeight w;
    ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &ali, &wrd, &w));
    EXPECT_EQ(wrd, words.at(reader.Key())) << reader.Key();
    ASSERT_TRUE(plain.Decode(&decodable));
    // The plain decoder returns a compact lattice, so its best path is converted to a Lattice
    // before labels can be read one per arc.
    CompactLattice clat = plain.GetLattice(plain.NumFramesDecoded(), true),
                   clat_best;
    CompactLatticeShortestPath(clat, &clat_best);
    Lattice plain_best;
    fst::ConvertLattice(clat_best, &plain_best);
    std::vector<int32> ali2, wrd2;
    LatticeWeight w2;
    ASSERT_TRUE(fst::GetLinearSymbolSequence(plain_best, &ali2, &wrd2, &w2));
    EXPECT_EQ(wrd, wrd2);
    EXPECT_EQ(ali, ali2);
    // Only the sum of graph and acoustic cost is compared, within an absolute 0.01.
    EXPECT_NEAR(w.Value1() + w.Value2(), w2.Value1() + w2.Value2(), 1e-2);
  }
  // Without this count, an archive that yielded nothing would pass the loop unnoticed.
  EXPECT_EQ(utts, 6);
}

TEST(LatticeIncrementalDecoder, TokenLabelsAndCallOrder) {
  TransitionModel trans;
  {
    std::istringstream is(Slurp(DataPath("gmm/mono_final.mdl")));
    bool binary;
    ASSERT_TRUE(InitKaldiInputStream(is, &binary));
    trans.Read(is, binary);
  }
  std::unique_ptr<fst::Fst<fst::StdArc> > graph(
      fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
  LatticeIncrementalDecoderConfig config;
  LatticeIncrementalDecoder d(*graph, trans, config);
  // No InitDecoding has run on this decoder, so its lattice covers zero frames, and both asking
  // for a lattice and finalizing throw.
  EXPECT_EQ(d.NumFramesInLattice(), 0);
  EXPECT_THROW(d.GetLattice(0), KaldiFatalError);
  EXPECT_THROW(d.FinalizeDecoding(), KaldiFatalError);
  // The decoder was built while the options were still valid; the changed copy is refused by
  // SetOptions and by a new construction alike.
  config.prune_interval = 0;
  EXPECT_THROW(d.SetOptions(config), KaldiFatalError);
  EXPECT_THROW(LatticeIncrementalDecoder(*graph, trans, config),
               KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
