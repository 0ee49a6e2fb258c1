// The big-language-model decoders on the test recipe's six utterances with a
// difference language model that cancels out (the graph's G minus itself):
// the lattice-faster decoder's lattices after the phone-level pruned
// determinisation, and the toolkit's words and alignments.
#include <fst/connect.h>
#include <fst/topsort.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/biglm-faster-decoder.h"
#include "decoder/lattice-biglm-faster-decoder.h"
#include "fstext/deterministic-fst.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "fstext/lattice-utils.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/decodable-am-diag-gmm.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "lat/determinize-lattice-pruned.h"
#include "lat/kaldi-lattice.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

using testing_util::DataPath;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

// Multiplies the acoustic log-likelihoods while decoding. The lattice test multiplies by the
// inverse, about 12, before comparing costs, so the two steps must use the same constant.
const BaseFloat kAcousticScale = 0.083333;
typedef fst::StdArc Arc;

// Holds the inputs and the expected results. Features stay in archive order because the tests walk
// through them, while the expected words, alignments and lattices are maps looked up by utterance
// key.
struct Recipe {
  TransitionModel trans;
  AmDiagGmm am;
  std::unique_ptr<fst::Fst<Arc> > graph;
  fst::VectorFst<Arc> g;
  std::vector<std::pair<std::string, Matrix<BaseFloat> > > feats;
  std::map<std::string, std::vector<int32> > words, ali;
  std::map<std::string, CompactLattice> lattices;
  Recipe() {
    std::istringstream is(Slurp(DataPath("gmm/mono_final.mdl")));
    bool binary;
    if (!InitKaldiInputStream(is, &binary)) throw std::runtime_error("model");
    // Both reads take from one stream, so their order must match the file: transition model first,
    // then the GMMs. The header check above sets the binary flag that both need.
    trans.Read(is, binary);
    am.Read(is, binary);
    graph.reset(fst::ReadFstKaldiGeneric(DataPath("fst/HCLG_mono.fst")));
    std::unique_ptr<fst::Fst<Arc> > g_read(
        fst::ReadFstKaldiGeneric(DataPath("fst/G.fst")));
    g = fst::VectorFst<Arc>(*g_read);
    SequentialBaseFloatMatrixReader reader(
        "ark:" + DataPath("gmm/mono_input_feats.ark"));
    for (; !reader.Done(); reader.Next())
      feats.emplace_back(reader.Key(), reader.Value());
    for (auto &kv : ReadIntArchive(DataPath("decoder/mono_words.txt")))
      words[kv.first] = kv.second;
    for (auto &kv : ReadIntArchive(DataPath("decoder/mono_ali.txt")))
      ali[kv.first] = kv.second;
    SequentialCompactLatticeReader lats("ark:" + DataPath("fst/mono_lat.ark"));
    for (; !lats.Done(); lats.Next()) lattices[lats.Key()] = lats.Value();
  }
};

const Recipe &GetRecipe() {
  // Built on the first call and kept until the process ends, so the files are read once and
  // references held by decoders stay valid across tests.
  static const Recipe *recipe = new Recipe();
  return *recipe;
}

// G minus G, as the toolkit's big-LM decoding programs build a difference.
struct ZeroDifference {
  // Declaration order matters here: members are initialised in this order, and each wrapper below
  // takes the address of one declared before it. Those pointers refer to this object's own
  // members, so a memberwise copy would still point into the source object.
  fst::BackoffDeterministicOnDemandFst<Arc> old_lm, new_lm;
  // Negates the old model's costs, so composing with the new one cancels them: a word costing 2.5
  // contributes -2.5 + 2.5 = 0, and path scores stay those of the graph alone.
  fst::ScaleDeterministicOnDemandFst minus;
  fst::ComposeDeterministicOnDemandFst<Arc> compose;
  fst::CacheDeterministicOnDemandFst<Arc> cache;
  explicit ZeroDifference(const fst::VectorFst<Arc> &g)
      : old_lm(g),
        new_lm(g),
        minus(-1.0, &old_lm),
        compose(&minus, &new_lm),
        cache(&compose) {}
};

// Equal after a topological sort: labels, strings and states identical,
// costs within a relative 1e-4.
void ExpectSameLattice(CompactLattice got, CompactLattice want,
                       const std::string &key) {
  // Both lattices are by-value copies, so sorting leaves the caller's untouched. States and arcs
  // are then matched by position, not by searching for an isomorphism.
  fst::TopSort(&got);
  fst::TopSort(&want);
  // A fatal check, since the loop below uses the expected lattice's state numbers to index the
  // other one. It leaves only this function; the caller's loop goes on to the next utterance.
  ASSERT_EQ(got.NumStates(), want.NumStates()) << key;
  ASSERT_EQ(got.Start(), want.Start()) << key;
  auto near = [](const CompactLatticeWeight &a, const CompactLatticeWeight &b) {
    auto close = [](double x, double y) {
      // Non-final states have infinite costs, and subtracting two equal infinities gives NaN,
      // which would fail the tolerance test below.
      if (std::isinf(x) || std::isinf(y)) return x == y;
      // The tolerance is relative only above magnitude 1: an expected cost of 5000 allows 0.5,
      // while 0.2 allows 0.0001.
      return std::fabs(x - y) <= 1e-4 * std::max(1.0, std::fabs(y));
    };
    return a.String() == b.String() &&
           close(a.Weight().Value1(), b.Weight().Value1()) &&
           close(a.Weight().Value2(), b.Weight().Value2());
  };
  for (int32 s = 0; s < want.NumStates(); s++) {
    EXPECT_TRUE(near(got.Final(s), want.Final(s))) << key << " state " << s;
    // The arc loop tests only the expected iterator for its end, so unequal counts must stop here.
    ASSERT_EQ(got.NumArcs(s), want.NumArcs(s)) << key << " state " << s;
    fst::ArcIterator<CompactLattice> ga(got, s), wa(want, s);
    for (; !wa.Done(); ga.Next(), wa.Next()) {
      const CompactLatticeArc &a = ga.Value(), &b = wa.Value();
      EXPECT_EQ(a.ilabel, b.ilabel) << key;
      EXPECT_EQ(a.olabel, b.olabel) << key;
      EXPECT_EQ(a.nextstate, b.nextstate) << key;
      EXPECT_TRUE(near(a.weight, b.weight)) << key << " state " << s;
    }
  }
}

TEST(LatticeBiglmFasterDecoder, ZeroDifferenceGivesTheToolkitLattices) {
  const Recipe &r = GetRecipe();
  ZeroDifference diff(r.g);
  LatticeFasterDecoderConfig config;
  config.beam = 13;
  config.max_active = 7000;
  config.lattice_beam = 6;
  // One decoder and one cached difference model serve all six utterances, so state left over from
  // one that affected the next would show up as a mismatch.
  LatticeBiglmFasterDecoder decoder(*r.graph, config, &diff.cache);
  ASSERT_EQ(r.feats.size(), 6u);
  for (const auto &utt : r.feats) {
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, utt.second,
                                       kAcousticScale);
    ASSERT_TRUE(decoder.Decode(&decodable));
    EXPECT_TRUE(decoder.ReachedFinal());
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    std::vector<int32> ali, words;
    LatticeWeight w;
    // Fails unless the best path is a single linear sequence. Input labels give the alignment and
    // output labels the words.
    ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &ali, &words, &w));
    EXPECT_EQ(words, r.words.at(utt.first)) << utt.first;
    EXPECT_EQ(ali, r.ali.at(utt.first)) << utt.first;
    Lattice raw;
    ASSERT_TRUE(decoder.GetRawLattice(&raw));
    fst::Connect(&raw);
    CompactLattice clat;
    // Pruning runs while acoustic costs are still scaled, so the lattice beam has the same meaning
    // here as in the decoder.
    ASSERT_TRUE(fst::DeterminizeLatticePhonePrunedWrapper(
        r.trans, &raw, config.lattice_beam, &clat, config.det_opts));
    // Restores only the acoustic part, after pruning: an acoustic cost of 10 was held as 0.83333
    // and returns to 10, while graph costs are unchanged.
    fst::ScaleLattice(fst::AcousticLatticeScale(1.0 / kAcousticScale), &clat);
    ExpectSameLattice(clat, r.lattices.at(utt.first), utt.first);
  }
}

TEST(BiglmFasterDecoder, ZeroDifferenceGivesTheToolkitPaths) {
  const Recipe &r = GetRecipe();
  ZeroDifference diff(r.g);
  BiglmFasterDecoderOptions opts;
  opts.beam = 13;
  opts.max_active = 7000;
  opts.min_active = 20;
  BiglmFasterDecoder decoder(*r.graph, opts, &diff.cache);
  for (const auto &utt : r.feats) {
    DecodableAmDiagGmmScaled decodable(r.am, r.trans, utt.second,
                                       kAcousticScale);
    decoder.Decode(&decodable);
    // Decode's outcome is checked through this call, which asks whether a final state survived to
    // the last frame.
    EXPECT_TRUE(decoder.ReachedFinal());
    Lattice best;
    ASSERT_TRUE(decoder.GetBestPath(&best));
    std::vector<int32> ali, words;
    LatticeWeight w;
    ASSERT_TRUE(fst::GetLinearSymbolSequence(best, &ali, &words, &w));
    EXPECT_EQ(words, r.words.at(utt.first)) << utt.first;
    EXPECT_EQ(ali, r.ali.at(utt.first)) << utt.first;
  }
}

TEST(BiglmDecoders, MissingStartStatesAreRefused) {
  const Recipe &r = GetRecipe();
  ZeroDifference diff(r.g);
  fst::VectorFst<Arc> empty;
  // Wraps an FST with no states, so the difference model has no start state either, while the
  // decoding graph passed with it is valid.
  fst::BackoffDeterministicOnDemandFst<Arc> no_start(empty);
  LatticeFasterDecoderConfig config;
  BiglmFasterDecoderOptions opts;
  EXPECT_THROW(LatticeBiglmFasterDecoder(empty, config, &diff.cache),
               KaldiFatalError);
  EXPECT_THROW(LatticeBiglmFasterDecoder(*r.graph, config, &no_start),
               KaldiFatalError);
  EXPECT_THROW(LatticeBiglmFasterDecoder(*r.graph, config, nullptr),
               KaldiFatalError);
  EXPECT_THROW(BiglmFasterDecoder(empty, opts, &diff.cache), KaldiFatalError);
  EXPECT_THROW(BiglmFasterDecoder(*r.graph, opts, &no_start), KaldiFatalError);
  // Changed last so that the earlier cases run with a default config and can't throw because of
  // this value.
  config.prune_interval = 0;
  EXPECT_THROW(LatticeBiglmFasterDecoder(*r.graph, config, &diff.cache),
               KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
