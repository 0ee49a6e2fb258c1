// Keyword search in the toolkit layer: clustering the word arcs of the
// toolkit's word-aligned lattices, and the term-weighted values.
#include <fst/encode.h>
#include <fst/topsort.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fstext/epsilon-property.h"
#include "kws/kws-functions.h"
#include "kws/kws-scoring.h"
#include "lat/lattice-functions.h"
#include "util/table-types.h"

namespace kaldi {
namespace {

TEST(KwsTest, ClusterLatticeGroupsOverlappingArcsOfEachWord) {
  SequentialCompactLatticeReader reader(
      "ark,t:" + std::string(ZEMBA_TEST_DATA) +
      "/lat/mono_lat_word_aligned.txt");
  int32 lattices = 0;
  for (; !reader.Done(); reader.Next()) {
    CompactLattice clat(reader.Value());
    std::vector<int32> state_times;
    CompactLatticeStateTimes(clat, &state_times);
    ASSERT_TRUE(ClusterLattice(&clat, state_times)) << reader.Key();
    // Arcs of one word over the same span share a cluster; epsilon arcs
    // keep output label 0.
    std::map<std::pair<int32, std::pair<int32, int32>>, int32> cluster_of;
    int32 word_arcs = 0;
    for (fst::StateIterator<CompactLattice> s(clat); !s.Done(); s.Next())
      for (fst::ArcIterator<CompactLattice> a(clat, s.Value()); !a.Done();
           a.Next()) {
        const CompactLatticeArc &arc = a.Value();
        if (arc.ilabel == 0) {
          EXPECT_EQ(arc.olabel, 0);
          continue;
        }
        word_arcs++;
        EXPECT_GE(arc.olabel, 1);
        auto key = std::make_pair(
            arc.ilabel,
            std::make_pair(state_times[s.Value()], state_times[arc.nextstate]));
        auto found = cluster_of.emplace(key, arc.olabel);
        EXPECT_EQ(found.first->second, arc.olabel);
      }
    EXPECT_GT(word_arcs, 0);
    // The lattice without a state's time is refused and left unchanged.
    CompactLattice copy(reader.Value());
    std::vector<int32> short_times(state_times.begin(), state_times.end() - 1);
    if (!short_times.empty()) EXPECT_FALSE(ClusterLattice(&copy, short_times));
    lattices++;
  }
  EXPECT_GT(lattices, 0);
}

// The steps of the toolkit's lattice-to-kws-index on its word-aligned
// lattices: every word of a lattice starts a factor of the index, each
// factor ends in the utterance id, and the index is deterministic on its
// encoded labels.
TEST(KwsTest, IndexOfTheWordAlignedLattices) {
  SequentialCompactLatticeReader reader(
      "ark,t:" + std::string(ZEMBA_TEST_DATA) +
      "/lat/mono_lat_word_aligned.txt");
  int32 utt = 0;
  for (; !reader.Done(); reader.Next()) {
    utt++;
    CompactLattice clat(reader.Value());
    fst::TopSort(&clat);
    std::vector<int32> state_times;
    CompactLatticeStateTimes(clat, &state_times);
    ASSERT_TRUE(ClusterLattice(&clat, state_times));
    std::set<int32> words;
    for (fst::StateIterator<CompactLattice> s(clat); !s.Done(); s.Next())
      for (fst::ArcIterator<CompactLattice> a(clat, s.Value()); !a.Done();
           a.Next())
        if (a.Value().ilabel != 0) words.insert(a.Value().ilabel);
    EnsureEpsilonProperty(&clat);
    fst::TopSort(&clat);
    CompactLatticeStateTimes(clat, &state_times);
    KwsProductFst factor;
    ASSERT_TRUE(CreateFactorTransducer(clat, state_times, utt, &factor));
    EXPECT_EQ(factor.NumStates(), clat.NumStates() + 2);
    RemoveLongSilences(50, state_times, &factor);
    MaybeDoSanityCheck(factor);
    KwsLexicographicFst index;
    DoFactorMerging(&factor, &index);
    DoFactorDisambiguation(&index);
    OptimizeFactorTransducer(&index, -1, false);
    MaybeDoSanityCheck(index);
    ASSERT_NE(index.Start(), fst::kNoStateId);
    std::set<int32> first;
    for (fst::ArcIterator<KwsLexicographicFst> a(index, index.Start());
         !a.Done(); a.Next())
      first.insert(a.Value().ilabel);
    for (int32 w : words) EXPECT_TRUE(first.count(w)) << w;
    // Output labels are the utterance id on the arcs that end factors and
    // nothing elsewhere.
    for (fst::StateIterator<KwsLexicographicFst> s(index); !s.Done(); s.Next())
      for (fst::ArcIterator<KwsLexicographicFst> a(index, s.Value()); !a.Done();
           a.Next())
        EXPECT_TRUE(a.Value().olabel == 0 || a.Value().olabel == utt);
    fst::EncodeMapper<KwsLexicographicArc> encoder(fst::kEncodeLabels,
                                                   fst::ENCODE);
    KwsLexicographicFst encoded(index);
    fst::Encode(&encoded, &encoder);
    EXPECT_TRUE(encoded.Properties(fst::kIDeterministic, true) &
                fst::kIDeterministic);
    // Too few state times are refused.
    std::vector<int32> short_times(1, 0);
    KwsProductFst other;
    EXPECT_THROW(CreateFactorTransducer(clat, short_times, utt, &other),
                 KaldiFatalError);
  }
  EXPECT_GT(utt, 0);
}

TEST(KwsTest, TwvOfOneKeyword) {
  KwsTermsAligner aligner{KwsTermsAlignerOptions()};
  aligner.AddRef(KwsTerm("a", {1, 10, 20, 0}));
  aligner.AddRef(KwsTerm("a", {1, 100, 120, 0}));
  aligner.AddHyp(KwsTerm("a", {1, 12, 22, 0.8}));
  aligner.AddHyp(KwsTerm("a", {1, 400, 410, 0.9}));
  KwsAlignment ali = aligner.AlignTerms();
  ASSERT_EQ(ali.size(), 3);
  TwvMetricsOptions opts;
  opts.audio_duration = 1000;
  TwvMetrics metrics(opts);
  metrics.AddAlignment(ali);
  float beta = opts.beta();
  EXPECT_NEAR(metrics.Atwv(), 1 - 0.5 - beta * 1 / 998.0, 1e-5);
  EXPECT_NEAR(metrics.Stwv(), 0.5, 1e-6);
  EXPECT_THROW(KwsTerm("a", {1, 2, 3}), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
