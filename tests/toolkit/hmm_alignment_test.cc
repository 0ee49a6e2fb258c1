// Alignment conversion to another topology and frame rate, reordering,
// random alignments of a phone, and pronunciations from phones and words.
#include <fst/vector-fst.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hmm-test-util.h"
#include "hmm/hmm-topology.h"
#include "hmm/hmm-utils.h"
#include "hmm/phones-to-prons.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"

namespace kaldi {
namespace {

using fst::StdArc;
using fst::VectorFst;
using testing_util::DataPath;
using testing_util::ReadFromString;
using testing_util::ReadIntArchive;
using testing_util::Slurp;

// The recipe's topology with the entry of the non-silence phones replaced.
std::string TopologyWith(const std::string &nonsilence_states) {
  // Phones 11 to 86 share the entry given by the caller, while phones 1 to 10 keep the fixed
  // five-state entry below. A test can therefore change the non-silence HMM alone. The caller's
  // text must hold complete State elements, ending with the final state that has no transitions.
  std::string phones;
  for (int32 p = 11; p <= 86; p++) phones += std::to_string(p) + " ";
  return "<Topology>\n<TopologyEntry>\n<ForPhones>\n" + phones +
         "\n</ForPhones>\n" + nonsilence_states +
         "</TopologyEntry>\n<TopologyEntry>\n<ForPhones>\n1 2 3 4 5 6 7 8 9 "
         "10\n</ForPhones>\n"
         "<State> 0 <PdfClass> 0 <Transition> 0 0.25 <Transition> 1 0.25 "
         "<Transition> 2 0.25 <Transition> 3 0.25 </State>\n"
         "<State> 1 <PdfClass> 1 <Transition> 1 0.25 <Transition> 2 0.25 "
         "<Transition> 3 0.25 <Transition> 4 0.25 </State>\n"
         "<State> 2 <PdfClass> 2 <Transition> 1 0.25 <Transition> 2 0.25 "
         "<Transition> 3 0.25 <Transition> 4 0.25 </State>\n"
         "<State> 3 <PdfClass> 3 <Transition> 1 0.25 <Transition> 2 0.25 "
         "<Transition> 3 0.25 <Transition> 4 0.25 </State>\n"
         "<State> 4 <PdfClass> 4 <Transition> 4 0.75 <Transition> 5 0.25 "
         "</State>\n<State> 5 </State>\n</TopologyEntry>\n</Topology>\n";
}

// Parses the text form, which is what the false passed to Read selects; no binary header is
// expected in the string.
HmmTopology ReadTopology(const std::string &text) {
  HmmTopology topo;
  std::istringstream is(text);
  topo.Read(is, false);
  return topo;
}

// The monophone model, its tree and reference alignments, read afresh for each test. Model and
// tree have to belong together, because the tests build other models from the same tree and
// convert between them.
struct Systems {
  TransitionModel mono;
  ContextDependency mono_tree;
  std::vector<std::pair<std::string, std::vector<int32> > > alignments;
  Systems() {
    ReadFromString(Slurp(DataPath("hmm/mono_trans.mdl")), &mono);
    ReadFromString(Slurp(DataPath("tree/mono_tree")), &mono_tree);
    alignments = ReadIntArchive(DataPath("hmm/mono_ali.txt"));
  }
};

// Gives the phone sequence of an alignment and, on request, the number of frames of each phone.
// The first transition-id of a piece is enough to name its phone, since a piece stays within one
// HMM. The result of SplitToPhones is not looked at here; ExpectWholePhones is the check for that.
std::vector<int32> PhonesOf(const TransitionModel &tm,
                            const std::vector<int32> &ali,
                            std::vector<int32> *lengths = nullptr) {
  std::vector<std::vector<int32> > split;
  SplitToPhones(tm, ali, &split);
  std::vector<int32> phones;
  if (lengths) lengths->clear();
  for (const auto &piece : split) {
    phones.push_back(tm.TransitionIdToPhone(piece[0]));
    if (lengths) lengths->push_back(piece.size());
  }
  return phones;
}

// A valid alignment of whole phones, each piece a path through its HMM.
void ExpectWholePhones(const TransitionModel &tm,
                       const std::vector<int32> &ali) {
  std::vector<std::vector<int32> > split;
  EXPECT_TRUE(SplitToPhones(tm, ali, &split));
  for (const auto &piece : split) {
    // A piece that starts in a later HMM-state would be the tail of a phone cut in two.
    EXPECT_EQ(tm.TransitionIdToHmmState(piece[0]), 0);
    // The final transition is counted over the whole piece instead of being expected at its end,
    // because in a reordered alignment the self-loops of the last state come after it. A count of
    // 0 means an unfinished phone, and 2 means two phones run together.
    int32 finals = 0;
    for (int32 tid : piece) finals += tm.IsFinal(tid);
    EXPECT_EQ(finals, 1);
  }
}

// With different topologies the old transition-ids cannot be carried over and each phone gets a
// random path. The test therefore compares phones and lengths, not the ids themselves.
TEST(ConvertAlignment, AnotherTopologyGetsRandomPathsOfTheSameLengths) {
  Systems sys;
  // The same states with other probabilities: a topology mismatch.
  HmmTopology topo = ReadTopology(TopologyWith(
      "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 "
      "</State>\n<State> 1 <PdfClass> 1 <Transition> 1 0.5 <Transition> 2 "
      "0.5 </State>\n<State> 2 <PdfClass> 2 <Transition> 2 0.5 <Transition> "
      "3 0.5 </State>\n<State> 3 </State>\n"));
  TransitionModel other(sys.mono_tree, topo);
  for (const auto &utt : sys.alignments) {
    std::vector<int32> converted;
    // The arguments after the alignment are a subsampling factor of 1, no repeated frames,
    // reordered output and no phone map.
    ASSERT_TRUE(ConvertAlignment(sys.mono, other, sys.mono_tree, utt.second, 1,
                                 false, true, nullptr, &converted));
    std::vector<int32> old_lengths, new_lengths;
    // Both calls also fill the length vectors, which the next check compares, so this line has to
    // come first.
    EXPECT_EQ(PhonesOf(other, converted, &new_lengths),
              PhonesOf(sys.mono, utt.second, &old_lengths));
    EXPECT_EQ(new_lengths, old_lengths);
    ExpectWholePhones(other, converted);
  }
}

// A phone of three frames has no path through four emitting states, so it must take a frame from a
// phone next to it while the utterance keeps its total length.
TEST(ConvertAlignment, LongerTopologyBorrowsFramesFromNeighbours) {
  Systems sys;
  // Four emitting states (pdf-classes 0 1 1 2): at least four frames.
  HmmTopology topo = ReadTopology(TopologyWith(
      "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 "
      "</State>\n<State> 1 <PdfClass> 1 <Transition> 1 0.5 <Transition> 2 "
      "0.5 </State>\n<State> 2 <PdfClass> 1 <Transition> 2 0.5 <Transition> "
      "3 0.5 </State>\n<State> 3 <PdfClass> 2 <Transition> 3 0.5 "
      "<Transition> 4 0.5 </State>\n<State> 4 </State>\n"));
  // The monophone tree still fits, because the extra state reuses pdf-class 1 and brings no new
  // class.
  TransitionModel longer(sys.mono_tree, topo);
  int32 borrowed = 0;
  for (const auto &utt : sys.alignments) {
    std::vector<int32> converted;
    ASSERT_TRUE(ConvertAlignment(sys.mono, longer, sys.mono_tree, utt.second, 1,
                                 false, true, nullptr, &converted));
    // An equal total shows that frames were moved between phones and not added.
    ASSERT_EQ(converted.size(), utt.second.size());
    std::vector<int32> old_lengths, new_lengths;
    std::vector<int32> phones = PhonesOf(longer, converted, &new_lengths);
    EXPECT_EQ(phones, PhonesOf(sys.mono, utt.second, &old_lengths));
    for (size_t i = 0; i < phones.size(); i++) {
      EXPECT_GE(new_lengths[i], topo.MinLength(phones[i]));
      // Counts phones that were too short for the new topology: a non-silence phone of 3 frames
      // counts, since its minimum is now 4, and one of 4 does not.
      if (old_lengths[i] < topo.MinLength(phones[i])) borrowed++;
    }
    ExpectWholePhones(longer, converted);
  }
  // Without such a phone in the data the loop above would pass without testing any borrowing.
  EXPECT_GT(borrowed, 0);
  // Ten phones of three frames cannot make room.
  std::vector<int32> three(3), tight;
  // The size of the vector passed in sets the length of the path, here three frames for phone 20.
  GetRandomAlignmentForPhone(sys.mono_tree, sys.mono, {20}, &three);
  for (int32 i = 0; i < 10; i++)
    tight.insert(tight.end(), three.begin(), three.end());
  // Filled beforehand, so that the last check shows a failed conversion empties its output. The
  // input has 10 x 3 = 30 frames, while ten phones of at least four frames need 40.
  std::vector<int32> converted = {1, 2, 3};
  EXPECT_FALSE(ConvertAlignment(sys.mono, longer, sys.mono_tree, tight, 1,
                                false, true, nullptr, &converted));
  EXPECT_TRUE(converted.empty());
}

TEST(ConvertAlignment, RefusesBadFactorsAndPhoneMaps) {
  Systems sys;
  const std::vector<int32> &ali = sys.alignments[0].second;
  std::vector<int32> out;
  // The factor must be at least 1.
  for (int32 factor : {0, -1})
    EXPECT_THROW(ConvertAlignment(sys.mono, sys.mono, sys.mono_tree, ali,
                                  factor, false, true, nullptr, &out),
                 KaldiFatalError);
  // This map has entries for phones 0 to 4 only, so a higher phone in the alignment has nothing to
  // map to.
  std::vector<int32> short_map(5, 1);
  EXPECT_THROW(ConvertAlignment(sys.mono, sys.mono, sys.mono_tree, ali, 1,
                                false, true, &short_map, &out),
               KaldiFatalError);
  // A map onto a phone the tree does not know.
  std::vector<int32> to_unknown(100);
  // An identity map except for the first phone of the alignment, which is sent to 99. At least one
  // phone of the utterance thus meets the bad entry.
  for (int32 p = 0; p < 100; p++) to_unknown[p] = p;
  to_unknown[ali.empty() ? 1 : sys.mono.TransitionIdToPhone(ali[0])] = 99;
  EXPECT_THROW(ConvertAlignment(sys.mono, sys.mono, sys.mono_tree, ali, 1,
                                false, true, &to_unknown, &out),
               KaldiFatalError);
  // An empty alignment converts to an empty one at any factor.
  for (bool repeat : {false, true}) {
    // A leftover value, to show that the output is cleared even when there is nothing to convert.
    out = {5};
    EXPECT_TRUE(ConvertAlignment(sys.mono, sys.mono, sys.mono_tree, {}, 3,
                                 repeat, true, nullptr, &out));
    EXPECT_TRUE(out.empty());
  }
}

// With repeated frames a factor of 2 keeps the original number of frames: the result holds one
// subsampled alignment per shift, woven together. Pulling the two apart must give two alignments
// that are each complete.
TEST(ConvertAlignment, RepeatedFramesInterleaveTheShifts) {
  Systems sys;
  for (const auto &utt : sys.alignments) {
    const std::vector<int32> &ali = utt.second;
    std::vector<int32> repeated;
    ASSERT_TRUE(ConvertAlignment(sys.mono, sys.mono, sys.mono_tree, ali, 2,
                                 true, true, nullptr, &repeated));
    ASSERT_EQ(repeated.size(), ali.size());
    // Frame 2i + 1 comes from the alignment of shift 0, frame 2i from that
    // of shift 1 (the plain subsampled one).
    std::vector<int32> even, odd;
    // Odd positions go to one vector and even ones to the other, each in its original order.
    for (size_t i = 0; i < repeated.size(); i++)
      (i % 2 ? odd : even).push_back(repeated[i]);
    // The rounding matters for odd lengths: 5 frames have 3 even positions (0, 2, 4) and 2 odd
    // ones (1, 3).
    EXPECT_EQ(even.size(), (ali.size() + 1) / 2);
    EXPECT_EQ(odd.size(), ali.size() / 2);
    // Each half must carry the full phone sequence by itself, though it has only about half the
    // frames.
    EXPECT_EQ(PhonesOf(sys.mono, even), PhonesOf(sys.mono, ali));
    EXPECT_EQ(PhonesOf(sys.mono, odd), PhonesOf(sys.mono, ali));
    ExpectWholePhones(sys.mono, even);
    ExpectWholePhones(sys.mono, odd);
  }
}

TEST(ChangeReorderingOfAlignment, IsItsOwnInverse) {
  Systems sys;
  for (const auto &utt : sys.alignments) {
    std::vector<int32> ali = utt.second;
    ChangeReorderingOfAlignment(sys.mono, &ali);
    // Rules out a function that does nothing, which would also pass the round trip below.
    EXPECT_NE(ali, utt.second);
    std::vector<int32> plain;
    // Converting to the same model with reordering off is a second way to the same result, so the
    // two functions check each other.
    ASSERT_TRUE(ConvertAlignment(sys.mono, sys.mono, sys.mono_tree, utt.second,
                                 1, false, false, nullptr, &plain));
    EXPECT_EQ(ali, plain);
    ChangeReorderingOfAlignment(sys.mono, &ali);
    EXPECT_EQ(ali, utt.second);
  }
  // Transition-ids start at 1, so 0 is not a valid one.
  std::vector<int32> bad = {1, 0};
  EXPECT_THROW(ChangeReorderingOfAlignment(sys.mono, &bad), KaldiFatalError);
}

// Twelve frames are well above the minimum of three, so there are many possible paths. Equal
// results then show that the path depends on the seed alone, which is why srand is called before
// each draw.
TEST(GetRandomAlignmentForPhone, FollowsTheSeed) {
  Systems sys;
  std::vector<int32> a(12), b(12);
  srand(7);
  GetRandomAlignmentForPhone(sys.mono_tree, sys.mono, {20}, &a);
  srand(7);
  GetRandomAlignmentForPhone(sys.mono_tree, sys.mono, {20}, &b);
  EXPECT_EQ(a, b);
  ExpectWholePhones(sys.mono, a);
  // Every length from the minimum up is reachable, none below it.
  for (int32 length = 0; length < 3; length++) {
    std::vector<int32> ali(length);
    EXPECT_THROW(
        GetRandomAlignmentForPhone(sys.mono_tree, sys.mono, {20}, &ali),
        KaldiFatalError);
  }
}

TEST(GetPdfToPhonesMap, CoversEveryTransitionId) {
  Systems sys;
  // Starts with one stale set, to show that the map is resized to one set per pdf.
  std::vector<std::set<int32> > map = {{1}};
  GetPdfToPhonesMap(sys.mono, &map);
  ASSERT_EQ(static_cast<int32>(map.size()), sys.mono.NumPdfs());
  // Transition-ids run from 1 to NumTransitionIds inclusive, while pdf-ids index the map from 0.
  for (int32 tid = 1; tid <= sys.mono.NumTransitionIds(); tid++)
    EXPECT_EQ(map[sys.mono.TransitionIdToPdf(tid)].count(
                  sys.mono.TransitionIdToPhone(tid)),
              1u);
}

TEST(ConvertPhnxToProns, KeepsWhatItMadeBeforeAFailure) {
  std::vector<std::vector<int32> > prons;
  // Here 88 opens a word and 89 closes it. Phone 1 lies outside any word and gives {0, 1}; then 88
  // 5 89 takes the first word and gives {3, 5}. The second word opens before phone 6 but is never
  // closed, so the call fails, with the two finished entries kept.
  EXPECT_FALSE(
      ConvertPhnxToProns({1, 88, 5, 89, 88, 6}, {3, 4}, 88, 89, &prons));
  EXPECT_EQ(prons, (std::vector<std::vector<int32> >{{0, 1}, {3, 5}}));
  prons.clear();
  // Phones outside words are gathered into one entry under word 0, so the trailing 2 and 3 become
  // {0, 2, 3}.
  EXPECT_TRUE(ConvertPhnxToProns({88, 5, 89, 2, 3}, {3}, 88, 89, &prons));
  EXPECT_EQ(prons, (std::vector<std::vector<int32> >{{3, 5}, {0, 2, 3}}));
}

// A lexicon with a loop state 0: per pronunciation word-start (word on the
// output), phones, word-end; optional silence (phone 1) at the loop.
VectorFst<StdArc> Lexicon(const std::vector<std::vector<int32> > &prons,
                          bool marked) {
  VectorFst<StdArc> lex;
  lex.AddState();
  lex.SetStart(0);
  lex.SetFinal(0, StdArc::Weight::One());
  for (const auto &pron : prons) {
    // The first element of a pronunciation is the word and the rest are its phones.
    std::vector<int32> labels(pron.begin() + 1, pron.end());
    if (marked) {
      labels.insert(labels.begin(), 88);
      labels.push_back(89);
    }
    int32 cur = 0;
    for (size_t i = 0; i < labels.size(); i++) {
      // The last arc returns to the loop state, so only the labels before it need new states.
      // Marked {7, 20, 21} has the labels 88 20 21 89 and adds three states.
      int32 next = (i + 1 == labels.size()) ? 0 : lex.AddState();
      // The word goes on the first arc only; repeating it would output the word once per phone.
      lex.AddArc(cur, StdArc(labels[i], i == 0 ? pron[0] : 0,
                             StdArc::Weight::One(), next));
      cur = next;
    }
  }
  lex.AddArc(0, StdArc(1, 0, StdArc::Weight::One(), 0));
  return lex;
}

TEST(PhonesToProns, SplitsPhonesIntoWords) {
  VectorFst<StdArc> lex = Lexicon({{7, 20, 21}, {3, 30}, {4, 20}}, true);
  // A leftover entry, to show that old content does not survive the call.
  std::vector<std::vector<int32> > prons = {{9}};
  // The phones carry no word boundaries; these come from the lexicon path that accepts both
  // sequences. Silence on the loop outputs no word and becomes {0, 1}, and phone 20 falls in word
  // 7 the first time and in word 4 the second.
  ASSERT_TRUE(
      PhonesToProns({1, 20, 21, 30, 1, 20}, {7, 3, 4}, 88, 89, &lex, &prons));
  EXPECT_EQ(prons, (std::vector<std::vector<int32> >{
                       {0, 1}, {7, 20, 21}, {3, 30}, {0, 1}, {4, 20}}));
  // The lexicon is passed by pointer and is left sorted on its output labels, so a caller sees its
  // arcs reordered.
  EXPECT_TRUE(lex.Properties(fst::kOLabelSorted, true) & fst::kOLabelSorted);
  // No path: words in another order.
  EXPECT_FALSE(PhonesToProns({1, 20, 21, 30}, {3, 7}, 88, 89, &lex, &prons));
  EXPECT_TRUE(prons.empty());
  // A lexicon without word boundaries: a path, but no words in it.
  VectorFst<StdArc> unmarked = Lexicon({{7, 20, 21}, {3, 30}}, false);
  prons = {{9}};
  EXPECT_FALSE(
      PhonesToProns({1, 20, 21, 30}, {7, 3}, 88, 89, &unmarked, &prons));
  EXPECT_TRUE(prons.empty());
}

}  // namespace
}  // namespace kaldi
