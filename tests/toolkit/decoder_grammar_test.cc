// Grammar FSTs on a small hand-built grammar: a top-level graph that
// invokes one nonterminal with two left contexts and returns with two. The
// stitched FST (expanded through the arc iterator) has the paths of the
// graphs joined with the context cost corrections; the instance tables say
// how it was entered; Write and Read give the same object back, and bad
// graphs or streams are refused without damage; the lattice-faster decoder
// over a grammar FST decodes as over the expanded graph.
#include <fst/const-fst.h>
#include <fst/equal.h>
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "decoder/decodable-matrix.h"
#include "decoder/grammar-fst.h"
#include "decoder/lattice-faster-decoder.h"
#include "fstext/fstext-utils.h"
#include "fstext/kaldi-fst-io.h"
#include "hmm-test-util.h"
#include "hmm/transition-model.h"
#include "lat/kaldi-lattice.h"
#include "util/table-types.h"

namespace fst {
namespace {

const int32 kOffset = 10;  // #nonterm_bos; phones are 1..9
const int32 kFoo = kOffset + kNontermUserDefined;

int32 Label(int32 nonterminal, int32 phone) {
  return kNontermBigNumber + (kOffset + nonterminal) * 1000 + phone;
}

struct ArcSpec {
  int src, ilabel, olabel;
  float weight;
  int dst;
};

VectorFst<StdArc> MakeFst(const std::vector<ArcSpec> &arcs,
                          const std::vector<std::pair<int, float> > &finals) {
  VectorFst<StdArc> f;
  int n = 0;
  for (const ArcSpec &a : arcs) n = std::max({n, a.src + 1, a.dst + 1});
  for (const auto &p : finals) n = std::max(n, p.first + 1);
  for (int i = 0; i < n; i++) f.AddState();
  f.SetStart(0);
  for (const ArcSpec &a : arcs)
    f.AddArc(a.src, StdArc(a.ilabel, a.olabel, a.weight, a.dst));
  for (const auto &p : finals) f.SetFinal(p.first, p.second);
  return f;
}

VectorFst<StdArc> Top(int32 entry_phone = 3, int32 nonterminal = 4) {
  VectorFst<StdArc> f =
      MakeFst({{0, 1, 100, 0.0, 1},
               {1, Label(nonterminal, entry_phone), 0, 0.25, 2},
               {1, Label(nonterminal, 4), 0, 0.75, 2},
               {2, Label(kNontermReenter, 5), 0, 0.0, 3},
               {2, Label(kNontermReenter, 6), 0, 0.0, 3}},
              {{3, 0.0}});
  PrepareForGrammarFst(kOffset, &f);
  return f;
}

VectorFst<StdArc> Foo(int32 exit_phone = 5) {
  VectorFst<StdArc> f =
      MakeFst({{0, Label(kNontermBegin, 3), 0, 1.0, 1},
               {0, Label(kNontermBegin, 3), 0, 2.0, 2},
               {0, Label(kNontermBegin, 4), 0, 0.5, 1},
               {1, 2, 200, 0.0, 3},
               {2, 3, 300, 0.0, 3},
               {3, Label(kNontermEnd, exit_phone), 0, 0.1, 4}},
              {{4, 0.5}});
  PrepareForGrammarFst(kOffset, &f);
  return f;
}

template <class G>
G MakeGrammar(const VectorFst<StdArc> &top, const VectorFst<StdArc> &foo) {
  typedef typename std::remove_pointer<decltype(G().top_fst_.get())>::type FST;
  std::vector<std::pair<int32, std::shared_ptr<FST> > > ifsts = {
      {kFoo, std::make_shared<FST>(foo)}};
  return G(kOffset, std::make_shared<FST>(top), ifsts);
}

// Every path of an acyclic FST: (non-epsilon input labels, non-epsilon
// output labels, total cost), sorted.
typedef std::tuple<std::vector<int>, std::vector<int>, float> Path;
void Paths(const VectorFst<StdArc> &f, int s, Path so_far,
           std::vector<Path> *out) {
  if (f.Final(s) != TropicalWeight::Zero()) {
    Path p = so_far;
    std::get<2>(p) += f.Final(s).Value();
    out->push_back(p);
  }
  for (ArcIterator<VectorFst<StdArc> > a(f, s); !a.Done(); a.Next()) {
    Path p = so_far;
    if (a.Value().ilabel != 0) std::get<0>(p).push_back(a.Value().ilabel);
    if (a.Value().olabel != 0) std::get<1>(p).push_back(a.Value().olabel);
    std::get<2>(p) += a.Value().weight.Value();
    Paths(f, a.Value().nextstate, p, out);
  }
}

template <class G>
class GrammarFstTest : public testing::Test {};
typedef testing::Types<VectorGrammarFst, ConstGrammarFst> GrammarTypes;
struct GrammarTypeNames {
  template <class G>
  static std::string GetName(int) {
    return std::is_same<G, VectorGrammarFst>::value ? "Vector" : "Const";
  }
};
TYPED_TEST_SUITE(GrammarFstTest, GrammarTypes, GrammarTypeNames);

TYPED_TEST(GrammarFstTest, ExpansionStitchesTheGraphs) {
  TypeParam g = MakeGrammar<TypeParam>(Top(), Foo());
  VectorFst<StdArc> stitched;
  CopyToVectorFst(&g, &stitched);
  std::vector<Path> paths;
  Paths(stitched, stitched.Start(), Path(), &paths);
  std::sort(paths.begin(), paths.end());
  // Entering with context 3 takes the log-sum of the two entry arcs, then
  // each branch its share; each crossing adds -log(2) (two contexts), the
  // exit arc carries the nonterminal graph's final cost 0.5.
  const float c = 0.1 + 0.5 - 2 * std::log(2.0f);
  std::vector<Path> expected = {Path({1, 2}, {100, 200}, 0.25 + 1.0 + c),
                                Path({1, 2}, {100, 200}, 0.75 + 0.5 + c),
                                Path({1, 3}, {100, 300}, 0.25 + 2.0 + c)};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(paths.size(), expected.size());
  for (size_t i = 0; i < paths.size(); i++) {
    EXPECT_EQ(std::get<0>(paths[i]), std::get<0>(expected[i]));
    EXPECT_EQ(std::get<1>(paths[i]), std::get<1>(expected[i]));
    EXPECT_NEAR(std::get<2>(paths[i]), std::get<2>(expected[i]), 1e-5);
  }
  // One child instance, entered at state 1 and returning to state 2.
  ASSERT_EQ(g.instances_.size(), 2u);
  const auto &child = g.instances_[1];
  EXPECT_EQ(child.ifst_index, 0);
  EXPECT_EQ(child.parent_instance, 0);
  EXPECT_EQ(child.parent_state, 2);
  EXPECT_EQ(child.parent_reentry_arcs.size(), 2u);
  EXPECT_EQ(child.parent_reentry_arcs.at(5), 0);
  EXPECT_EQ(child.parent_reentry_arcs.at(6), 1);
  EXPECT_EQ(g.instances_[0].child_instances.at((int64_t(kFoo) << 32) + 2), 1);
  EXPECT_EQ(g.instances_[0].expanded_states.count(1), 1u);
  EXPECT_EQ(g.instances_[1].expanded_states.count(3), 1u);
  EXPECT_EQ(g.instances_[0].expanded_states.at(1)->dest_fst_instance, 1);
  EXPECT_EQ(g.instances_[1].expanded_states.at(3)->dest_fst_instance, 0);
  // Arcs of an expanded state lead into the child instance.
  ArcIterator<TypeParam> aiter(g, 1);
  ASSERT_FALSE(aiter.Done());
  EXPECT_EQ(aiter.Value().nextstate >> 32, 1);
  EXPECT_EQ(aiter.Value().ilabel, 0);
  // A copy shares the expanded states.
  TypeParam copy(g);
  EXPECT_EQ(copy.instances_[0].expanded_states.at(1),
            g.instances_[0].expanded_states.at(1));
  EXPECT_EQ(copy.NumInputEpsilons((int64_t(1) << 32) | 3), 1u);
}

TYPED_TEST(GrammarFstTest, ExpansionRefusesWhatDoesNotFit) {
  struct Case {
    const char *name;
    VectorFst<StdArc> top, foo;
  };
  std::vector<Case> cases = {
      {"no FST for the nonterminal", Top(3, kNontermUserDefined + 1), Foo()},
      {"no entry for the left context", Top(7), Foo()},
      {"no re-entry for the exit context", Top(), Foo(8)}};
  for (Case &c : cases) {
    TypeParam g = MakeGrammar<TypeParam>(c.top, c.foo);
    VectorFst<StdArc> out;
    EXPECT_THROW(CopyToVectorFst(&g, &out), kaldi::KaldiFatalError) << c.name;
  }
}

TYPED_TEST(GrammarFstTest, WriteReadRoundTrip) {
  TypeParam g = MakeGrammar<TypeParam>(Top(), Foo());
  std::ostringstream os;
  g.Write(os, true);
  TypeParam h;
  std::istringstream is(os.str());
  h.Read(is, true);
  std::ostringstream again;
  h.Write(again, true);
  EXPECT_EQ(again.str(), os.str());
  EXPECT_EQ(h.Start(), 0);
  EXPECT_EQ(h.nonterm_phones_offset_, kOffset);
  VectorFst<StdArc> a, b;
  CopyToVectorFst(&g, &a);
  CopyToVectorFst(&h, &b);
  EXPECT_TRUE(Equal(a, b));
  // A cut stream is refused and h keeps what it had.
  for (size_t n : {size_t(3), os.str().size() / 2, os.str().size() - 2}) {
    std::istringstream cut(os.str().substr(0, n));
    EXPECT_THROW(h.Read(cut, true), kaldi::KaldiFatalError);
    std::ostringstream kept;
    h.Write(kept, true);
    EXPECT_EQ(kept.str(), os.str());
    EXPECT_EQ(h.instances_.size(), 2u);  // as CopyToVectorFst left it
  }
}

TYPED_TEST(GrammarFstTest, ChecksIdsAndEmptyObjects) {
  TypeParam empty;
  EXPECT_THROW(empty.Start(), kaldi::KaldiFatalError);
  EXPECT_THROW(empty.Final(0), kaldi::KaldiFatalError);
  EXPECT_THROW(empty.NumInputEpsilons(0), kaldi::KaldiFatalError);
  std::ostringstream os;
  EXPECT_THROW(empty.Write(os, true), kaldi::KaldiFatalError);
  TypeParam g = MakeGrammar<TypeParam>(Top(), Foo());
  for (int64_t s :
       {int64_t(-1), int64_t(4), int64_t(1) << 32, -(int64_t(1) << 40)})
    EXPECT_THROW(g.NumInputEpsilons(s), kaldi::KaldiFatalError) << s;
  EXPECT_THROW({ ArcIterator<TypeParam> a(g, int64_t(5) << 32); },
               kaldi::KaldiFatalError);
  EXPECT_EQ(g.Final(int64_t(1) << 32), TropicalWeight::Zero());
  EXPECT_EQ(g.Final(1), TropicalWeight::Zero());  // special, not final
  EXPECT_EQ(g.Final(3), TropicalWeight::One());
}

// Decoding through a grammar FST, which the search expands as it goes,
// gives what decoding its expanded copy gives: two frames whose
// likelihoods favour each branch in turn.
TYPED_TEST(GrammarFstTest, DecodesLikeItsExpandedCopy) {
  for (float favour : {2.0f, -2.0f}) {
    TypeParam g = MakeGrammar<TypeParam>(Top(), Foo());
    VectorFst<StdArc> stitched;
    {
      TypeParam copy = MakeGrammar<TypeParam>(Top(), Foo());
      CopyToVectorFst(&copy, &stitched);
    }
    kaldi::Matrix<kaldi::BaseFloat> likes(2, 3);
    likes(0, 0) = -1.0;
    likes(1, 1) = -1.0 + favour;  // transition id 2: word 200
    likes(1, 2) = -1.0 - favour;  // transition id 3: word 300
    kaldi::LatticeFasterDecoderConfig config;
    kaldi::LatticeFasterDecoderTpl<TypeParam, kaldi::decoder::StdToken> dg(
        g, config);
    kaldi::LatticeFasterDecoder dv(stitched, config);
    kaldi::DecodableMatrixScaled a(likes, 1.0), b(likes, 1.0);
    ASSERT_TRUE(dg.Decode(&a));
    ASSERT_TRUE(dv.Decode(&b));
    kaldi::Lattice pg, pv;
    ASSERT_TRUE(dg.GetBestPath(&pg));
    ASSERT_TRUE(dv.GetBestPath(&pv));
    std::vector<int32> ali_g, words_g, ali_v, words_v;
    kaldi::LatticeWeight wg, wv;
    ASSERT_TRUE(GetLinearSymbolSequence(pg, &ali_g, &words_g, &wg));
    ASSERT_TRUE(GetLinearSymbolSequence(pv, &ali_v, &words_v, &wv));
    EXPECT_EQ(words_g, (std::vector<int32>{100, favour > 0 ? 200 : 300}));
    EXPECT_EQ(words_g, words_v);
    EXPECT_EQ(ali_g, ali_v);
    EXPECT_NEAR(wg.Value1(), wv.Value1(), 1e-5);
    EXPECT_NEAR(wg.Value2(), wv.Value2(), 1e-5);
    EXPECT_GT(g.instances_.size(), 1u);  // the search entered the nonterminal
  }
}

// With no nonterminal FSTs, the grammar FST over the recipe's graph decodes
// its utterances exactly as the graph does.
TYPED_TEST(GrammarFstTest, DecodesLikeItsTopLevelGraph) {
  typedef
      typename std::remove_pointer<decltype(TypeParam().top_fst_.get())>::type
          FST;
  std::unique_ptr<Fst<StdArc> > read(
      ReadFstKaldiGeneric(kaldi::testing_util::DataPath("fst/HCLG_mono.fst")));
  auto graph = std::make_shared<FST>(*read);
  TypeParam g(kOffset, graph, {});
  kaldi::TransitionModel trans;
  {
    std::istringstream is(kaldi::testing_util::Slurp(
        kaldi::testing_util::DataPath("gmm/mono_final.mdl")));
    bool binary;
    ASSERT_TRUE(kaldi::InitKaldiInputStream(is, &binary));
    trans.Read(is, binary);
  }
  kaldi::LatticeFasterDecoderConfig config;
  config.beam = 13;
  config.max_active = 7000;
  config.lattice_beam = 6;
  kaldi::LatticeFasterDecoderTpl<TypeParam, kaldi::decoder::StdToken> dg(
      g, config);
  kaldi::LatticeFasterDecoder dv(*read, config);
  kaldi::SequentialBaseFloatMatrixReader reader(
      "ark:" + kaldi::testing_util::DataPath("gmm/mono_loglikes.ark"));
  int n = 0;
  for (; !reader.Done(); reader.Next(), n++) {
    kaldi::DecodableMatrixScaledMapped a(trans, reader.Value(), 0.083333),
        b(trans, reader.Value(), 0.083333);
    ASSERT_TRUE(dg.Decode(&a));
    ASSERT_TRUE(dv.Decode(&b));
    kaldi::Lattice rg, rv;
    ASSERT_TRUE(dg.GetRawLattice(&rg));
    ASSERT_TRUE(dv.GetRawLattice(&rv));
    EXPECT_TRUE(Equal(rg, rv)) << reader.Key();
  }
  EXPECT_EQ(n, 6);
}

}  // namespace
}  // namespace fst
