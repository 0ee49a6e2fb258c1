// The toolkit's lattice functions: state times, forward-backward scores and
// posteriors, depth, best costs, pruning, label conversion, boosting,
// rescoring and the reading of linear lattices. Output parameters of value
// types come back as results (after the routine's own result); output
// lattices are arguments filled in place.
#include "lat/lattice-functions.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "extensions/lat/lat.h"

namespace py = pybind11;

namespace {

using kaldi::BaseFloat;
using kaldi::CompactLattice;
using kaldi::Lattice;

const char *kTopSortDoc =
    "Sorts the compact lattice topologically in place unless it is known to "
    "be sorted already; raises KaldiFatalError when it has cycles.";
const char *kPruneDoc =
    "Prunes a lattice or compact lattice.  Returns true on success, false if "
    "there was some kind of failure.";
const char *kLongestDoc =
    "This function returns the number of words in the longest sentence in a "
    "CompactLattice (i.e. the the maximum of any path, of the count of "
    "olabels on that path).";
const char *kAlphasAndBetasDoc =
    "Computes normal or Viterbi alphas and betas (negated costs, one per "
    "state) of a topologically sorted lattice starting at state 0; returns "
    "(total probability, or the negated best-path cost, alpha, beta).";

// Wraps both lattice types. For a single arc of total cost 5 into a final state of cost 0, alpha
// is [0, -5], beta is [-5, 0] and the total is -5. With two parallel arcs of cost 1 the total is
// -1 + ln 2, about -0.31, in normal mode and -1 in Viterbi mode. In normal mode alpha[s] + beta[s]
// - total is the log posterior of passing through state s.
template <class LatticeType>
std::tuple<double, std::vector<double>, std::vector<double> > AlphasAndBetas(
    const LatticeType &lat, bool viterbi) {
  std::vector<double> alpha, beta;
  double total =
      kaldi::ComputeLatticeAlphasAndBetas(lat, viterbi, &alpha, &beta);
  // The vectors are moved into the tuple, which saves copying one double per state twice before
  // they become Python lists.
  return std::make_tuple(total, std::move(alpha), std::move(beta));
}

}  // namespace

void pybind_lat_lattice_functions(py::module &m) {
  // If the arcs carry acoustic costs 1.5, 0.5 (input epsilon) and 2.0, the result is [2.0, 2.0]:
  // the epsilon cost joins the frame before it. The lock can be released because the lambda works
  // on C++ objects alone; its result is converted to Python after the guard has ended.
  m.def(
      "GetPerFrameAcousticCosts",
      [](const Lattice &nbest) {
        kaldi::Vector<BaseFloat> costs;
        kaldi::GetPerFrameAcousticCosts(nbest, &costs);
        return costs;
      },
      "Extracts the acoustic cost of each frame from a linear lattice (an "
      "'nbest' lattice): one entry per input symbol, the second (acoustic) "
      "part of the arc weights; costs on input-epsilon arcs go to the frame "
      "before them (to the first frame when none precedes).",
      py::arg("nbest").none(false), py::call_guard<py::gil_scoped_release>());

  // A transition-id on the input side advances the time by one frame and an epsilon does not. A
  // chain of one transition-id arc and one epsilon arc gives times [0, 1, 1] and maximum 1.
  m.def(
      "LatticeStateTimes",
      [](const Lattice &lat) {
        std::vector<int32> times;
        int32 max_time = kaldi::LatticeStateTimes(lat, &times);
        return std::make_tuple(max_time, std::move(times));
      },
      "Returns (maximum time, times): the frame of every state of a "
      "topologically sorted lattice, and the largest one, which is the number "
      "of frames.",
      py::arg("lat").none(false));
  // Here an arc advances the time by the length of its transition-id string. Strings of 3 and 2 on
  // a chain, then a final string of 1, give times [0, 3, 5] and an utterance length of 6, which is
  // larger than the last state time.
  m.def(
      "CompactLatticeStateTimes",
      [](const CompactLattice &clat) {
        std::vector<int32> times;
        int32 utt_len = kaldi::CompactLatticeStateTimes(clat, &times);
        return std::make_tuple(utt_len, std::move(times));
      },
      "As LatticeStateTimes, for a topologically sorted CompactLattice; the "
      "first result is the utterance length in frames, which counts the "
      "frames of final weights too.",
      py::arg("clat").none(false));
  // Two parallel one-frame arcs with transition-ids 5 and 7, each of acoustic cost 1 and graph
  // cost 0, give a total of about -0.31, posteriors of 0.5 for both ids on frame 0, and an
  // acoustic sum of 0.5 * -1 + 0.5 * -1 = -1.
  m.def(
      "LatticeForwardBackward",
      [](const Lattice &lat) {
        kaldi::Posterior arc_post;
        double acoustic_like_sum = 0.0;
        BaseFloat total =
            kaldi::LatticeForwardBackward(lat, &arc_post, &acoustic_like_sum);
        return std::make_tuple(total, std::move(arc_post), acoustic_like_sum);
      },
      "Forward-backward over a topologically sorted lattice: returns (total "
      "log-probability, arc posteriors per frame as (transition-id, weight) "
      "pairs, the sum over arcs of posterior times acoustic log-likelihood).",
      py::arg("lat").none(false));
  // Failure is returned and not raised, so a caller has to test the first result before using
  // alpha.
  m.def(
      "ComputeCompactLatticeAlphas",
      [](const CompactLattice &lat) {
        std::vector<double> alpha;
        bool ok = kaldi::ComputeCompactLatticeAlphas(lat, &alpha);
        return std::make_tuple(ok, std::move(alpha));
      },
      "Like LatticeForwardBackward, for a CompactLattice, but only the "
      "forward pass: returns (success, alpha); false when the lattice is not "
      "topologically sorted or does not start at state 0.",
      py::arg("lat").none(false));
  // Entry s covers the paths from state s to the end, final weights included, so beta[0] is the
  // total log-probability of the lattice. Add alpha[s] from ComputeCompactLatticeAlphas to get the
  // mass of the paths through s.
  m.def(
      "ComputeCompactLatticeBetas",
      [](const CompactLattice &lat) {
        std::vector<double> beta;
        bool ok = kaldi::ComputeCompactLatticeBetas(lat, &beta);
        return std::make_tuple(ok, std::move(beta));
      },
      "A sibling of the function CompactLatticeAlphas()... We compute the "
      "beta from the backward path here.",
      py::arg("lat").none(false));
  // Registered once per lattice type under one name, and the type of lat selects the
  // instantiation. viterbi has no default, so the caller must choose the mode.
  m.def("ComputeLatticeAlphasAndBetas", &AlphasAndBetas<Lattice>,
        kAlphasAndBetasDoc, py::arg("lat").none(false), py::arg("viterbi"));
  m.def("ComputeLatticeAlphasAndBetas", &AlphasAndBetas<CompactLattice>,
        kAlphasAndBetasDoc, py::arg("lat").none(false), py::arg("viterbi"));
  // Sorting renumbers the states. Lists indexed by state that were computed earlier, such as
  // times, alphas or betas, no longer match the lattice afterwards, so sort first and compute
  // later.
  m.def("TopSortCompactLatticeIfNeeded", &kaldi::TopSortCompactLatticeIfNeeded,
        kTopSortDoc, py::arg("clat").none(false));
  m.def("TopSortLatticeIfNeeded", &kaldi::TopSortLatticeIfNeeded, kTopSortDoc,
        py::arg("clat").none(false));
  // The depth is the summed length of the transition-id strings divided by the number of frames.
  // Arcs with strings of 3, 2 and 1 in a 3-frame lattice give 6 / 3 = 2.0. The empty lattice has
  // no frames to divide by, hence its fixed depth of 1.
  m.def(
      "CompactLatticeDepth",
      [](const CompactLattice &clat) {
        int32 num_frames = 0;
        BaseFloat depth = kaldi::CompactLatticeDepth(clat, &num_frames);
        return std::make_tuple(depth, num_frames);
      },
      "Returns (depth, number of frames): the depth is the average number of "
      "arcs (or final-weight strings) crossing a frame, 1 for an empty "
      "lattice. The lattice must be topologically sorted.",
      py::arg("clat").none(false));
  // An arc that starts at time t with a string of n transition-ids adds one to frames t to t + n -
  // 1. The mean of this list is the depth that CompactLatticeDepth returns.
  m.def(
      "CompactLatticeDepthPerFrame",
      [](const CompactLattice &clat) {
        std::vector<int32> depth_per_frame;
        kaldi::CompactLatticeDepthPerFrame(clat, &depth_per_frame);
        return depth_per_frame;
      },
      "This function returns, for each frame, the number of arcs crossing "
      "that frame.",
      py::arg("clat").none(false));
  // An arc spans several frames and is removed whole, so one dropped for a crowded frame also
  // disappears from its other frames, which may end up below the limit. The lattice is changed in
  // place, and state numbers taken before the call should not be reused.
  m.def("CompactLatticeLimitDepth", &kaldi::CompactLatticeLimitDepth,
        "Limits the depth of the lattice per frame: keeps at most "
        "max_arcs_per_frame arcs crossing any frame, dropping the least "
        "likely, to thin out the very deep parts of a lattice.",
        py::arg("max_arcs_per_frame"), py::arg("clat").none(false));
  // sil_phones has to be sorted because it is searched by bisection. With sil_phones [1], a frame
  // on which phones 1, 4 and 9 are active yields the set {4, 9}.
  m.def(
      "LatticeActivePhones",
      [](const Lattice &lat, const kaldi::TransitionInformation &trans,
         const std::vector<int32> &sil_phones) {
        std::vector<std::set<int32> > active_phones;
        kaldi::LatticeActivePhones(lat, trans, sil_phones, &active_phones);
        return active_phones;
      },
      "Returns, for each frame, the set of phones active on that frame "
      "(mapped from the transition-ids by the transition model), leaving out "
      "sil_phones, which must be sorted and unique.",
      py::arg("lat").none(false), py::arg("trans").none(false),
      py::arg("sil_phones"));
  // The words on the output side are overwritten in place, so keep a copy of the lattice if they
  // are needed later.
  m.def("ConvertLatticeToPhones", &kaldi::ConvertLatticeToPhones,
        "Replaces the output symbols (words, as a rule) by phones, worked out "
        "from the transition-ids: the phone label goes on the transition-id "
        "that starts the phone (not a self-loop), so labels are not exactly "
        "on phone boundaries.",
        py::arg("trans_model").none(false), py::arg("lat").none(false));
  // The beam is measured from the best path: with a best cost of 50 and beam 8, an arc stays if
  // the best complete path through it costs at most 58. States left without a complete path are
  // removed, which renumbers the rest. Naming the template argument picks the instantiation to
  // bind.
  m.def("PruneLattice", &kaldi::PruneLattice<Lattice>, kPruneDoc,
        py::arg("beam"), py::arg("lat").none(false));
  m.def("PruneLattice", &kaldi::PruneLattice<CompactLattice>, kPruneDoc,
        py::arg("beam"), py::arg("lat").none(false));
  // A phone that lasted 12 frames turns from 12 transition-ids into one symbol. String lengths
  // then stop counting frames, so compute state times, depths and word times before this call.
  m.def("ConvertCompactLatticeToPhones", &kaldi::ConvertCompactLatticeToPhones,
        "Replaces the transition-id sequences of the compact lattice by "
        "phone sequences (unlike ConvertLatticeToPhones, which replaces the "
        "words).",
        py::arg("trans_model").none(false), py::arg("clat").none(false));
  // The boost lowers the graph cost: with b 0.1, an arc whose phone differs from the alignment on
  // its frame becomes 0.1 cheaper, and a wrong silence phone with max_silence_error 0 keeps its
  // cost. Boosting makes paths with errors more likely, so training has to push harder against
  // them. alignment holds one transition-id per frame.
  m.def("LatticeBoost", &kaldi::LatticeBoost,
        "Boosts LM probabilities by b * [number of frame errors] against the "
        "alignment, as in boosted MMI: a frame error costs 1, or "
        "max_silence_error for the phones of silence_phones (sorted and "
        "unique). Returns true on success, false on a lattice/model "
        "mismatch.",
        py::arg("trans").none(false), py::arg("alignment"),
        py::arg("silence_phones"), py::arg("b"), py::arg("max_silence_error"),
        py::arg("lat").none(false));
  // The criterion decides what counts as a correct frame: \"mpfe\" compares phones and \"smbr\"
  // compares pdfs. num_ali needs one transition-id for each frame of the lattice. The posteriors
  // are signed, so code that expects probabilities cannot use them unchanged.
  m.def(
      "LatticeForwardBackwardMpeVariants",
      [](const kaldi::TransitionInformation &trans,
         const std::vector<int32> &silence_phones, const Lattice &lat,
         const std::vector<int32> &num_ali, std::string criterion,
         bool one_silence_class) {
        kaldi::Posterior post;
        BaseFloat value = kaldi::LatticeForwardBackwardMpeVariants(
            trans, silence_phones, lat, num_ali, criterion, one_silence_class,
            &post);
        return std::make_tuple(value, std::move(post));
      },
      "The MPFE (criterion \"mpfe\") or sMBR (\"smbr\") forward-backward of "
      "the denominator lattice against the numerator alignment: returns (the "
      "criterion of the utterance, the posteriors, positive or negative).",
      py::arg("trans").none(false), py::arg("silence_phones"),
      py::arg("lat").none(false), py::arg("num_ali"), py::arg("criterion"),
      py::arg("one_silence_class"));
  // The three lists run in parallel, one entry per arc, and the begin times are the running sum of
  // the lengths: words [12, 0, 7] with lengths [3, 2, 5] begin at [0, 3, 5]. Test the first result
  // before using them.
  m.def(
      "CompactLatticeToWordAlignment",
      [](const CompactLattice &clat) {
        std::vector<int32> words, begin_times, lengths;
        bool ok = kaldi::CompactLatticeToWordAlignment(clat, &words,
                                                       &begin_times, &lengths);
        return std::make_tuple(ok, std::move(words), std::move(begin_times),
                               std::move(lengths));
      },
      "Takes a linear, word-aligned CompactLattice (from lattice-1best and "
      "lattice-align-words, say) and returns (success, words, begin times, "
      "lengths in frames), zero words included; false when the lattice is "
      "empty or not linear.",
      py::arg("clat").none(false));
  // The output is a single linear path, the shape that CompactLatticeToWordAlignment needs. Its
  // word times are meaningful only if clat was word-aligned beforehand.
  m.def("CompactLatticeShortestPath", &kaldi::CompactLatticeShortestPath,
        "Writes the best path of an acyclic CompactLattice into "
        "shortest_path (a best-path algorithm written for CompactLattice).",
        py::arg("clat").none(false), py::arg("shortest_path").none(false));
  // epsilon is a posterior threshold here, not the empty label. With 0.5, an arc of posterior 0.7
  // leads to a state of its own, while the target of an arc of posterior 0.2 can be shared with
  // other histories. A smaller value therefore gives a larger lattice.
  m.def("ExpandCompactLattice", &kaldi::ExpandCompactLattice,
        "Writes into expand_clat an expansion of the CompactLattice in which "
        "high-probability paths have unique histories: arcs with posterior "
        "above epsilon get states of their own.",
        py::arg("clat").none(false), py::arg("epsilon"),
        py::arg("expand_clat").none(false));
  // Both lists are indexed by state and hold (cost, neighbouring state) pairs. The best path
  // through state s costs forward[s][0] + backward[s][0], for example 12 + 30 = 42. State s lies
  // on an overall best path when this equals the backward cost of the start state.
  m.def(
      "CompactLatticeBestCostsAndTracebacks",
      [](const CompactLattice &clat) {
        kaldi::CostTraceType forward, backward;
        kaldi::CompactLatticeBestCostsAndTracebacks(clat, &forward, &backward);
        return std::make_tuple(std::move(forward), std::move(backward));
      },
      "For each state, the forward and backward best (Viterbi) costs with "
      "traceback states: the cost of the best path from the start state and "
      "its predecessor, and the cost of the best path to a final weight and "
      "its successor. The lattice must be acyclic and sorted.",
      py::arg("clat").none(false));
  // The Python dict is copied into a C++ map for the call. Parallel arcs between the same two
  // states share one key and so get the same score. As the keys are state numbers, the lattice
  // must not be sorted, pruned or otherwise renumbered between computing the scores and adding
  // them.
  m.def("AddNnlmScoreToCompactLattice", &kaldi::AddNnlmScoreToCompactLattice,
        "Adds the neural language model scores of nnlm_scores, keyed by "
        "(state, next state) pairs, to the graph scores of the arcs with "
        "words (and the score of (s, s) to the final weight of s).",
        py::arg("nnlm_scores"), py::arg("clat").none(false));
  // Arcs without a word are left alone: a penalty of 0.5 makes a path with four words and two
  // epsilon arcs cost 2.0 more.
  m.def("AddWordInsPenToCompactLattice", &kaldi::AddWordInsPenToCompactLattice,
        "This function add the word insertion penalty to graph score of each "
        "word in the compact lattice",
        py::arg("word_ins_penalty"), py::arg("clat").none(false));
  // The new scores are added to what the arcs already hold. A log-likelihood of -3 adds a cost of
  // 3, so an arc with acoustic cost 40 ends at 43. To replace the old scores, scale the acoustic
  // part to 0 first.
  m.def("RescoreCompactLattice", &kaldi::RescoreCompactLattice,
        "Adds the negated scores of the decodable to the acoustic scores of "
        "the arcs. Returns true on success, false on error (mismatched "
        "inputs, as a rule).",
        py::arg("decodable").none(false), py::arg("clat").none(false));
  // LongestSentenceLength is an overloaded function, so its address alone is ambiguous;
  // overload_cast selects the version by its parameter type.
  m.def("LongestSentenceLength",
        py::overload_cast<const Lattice &>(&kaldi::LongestSentenceLength),
        kLongestDoc, py::arg("lat").none(false));
  m.def(
      "LongestSentenceLength",
      py::overload_cast<const CompactLattice &>(&kaldi::LongestSentenceLength),
      kLongestDoc, py::arg("lat").none(false));
  // With speedup_factor 4, a frame with a single pdf is scored with probability 0.25 and its score
  // is multiplied by 4, so the expected value is unchanged. Scores of one utterance are random and
  // can differ between runs, which makes this unsuitable where an exact lattice score matters.
  m.def("RescoreCompactLatticeSpeedup", &kaldi::RescoreCompactLatticeSpeedup,
        "Like RescoreCompactLattice, but frames whose arcs all share one pdf "
        "are scored only with probability 1 / speedup_factor (and then "
        "scaled by it), which keeps corpus-level figures about right; "
        "speedup_factor must be at least 1.",
        py::arg("tmodel").none(false), py::arg("speedup_factor"),
        py::arg("decodable").none(false), py::arg("clat").none(false));
  m.def("RescoreLattice", &kaldi::RescoreLattice,
        "Adds the negated scores of the decodable to the acoustic scores of "
        "the arcs, the input labels being the decodable's indices. Returns "
        "true on success, false on error (mismatched inputs, say).",
        py::arg("decodable").none(false), py::arg("lat").none(false));
  // A graph cost of 4.0 meeting an FST weight of 1.5 becomes 5.5, and the acoustic cost is left
  // unchanged. No beam or arc limit applies here, so the output can grow much larger than with
  // ComposeCompactLatticePruned.
  m.def("ComposeCompactLatticeDeterministic",
        &kaldi::ComposeCompactLatticeDeterministic,
        "Composes the CompactLattice with a deterministic on-demand FST on "
        "its words, adding the FST's weights to the graph part of the lattice "
        "weights, and writes the result into composed_clat.",
        py::arg("clat").none(false), py::arg("det_fst").none(false),
        py::arg("composed_clat").none(false));
  // Occurrences are counted next to the sum so that a mean can be formed later. Two arcs on frame
  // 3 with transition-id 17 and scores 2.0 and 4.0 give the entry (3, 17): (6.0, 2).
  m.def(
      "ComputeAcousticScoresMap",
      [](const Lattice &lat) {
        kaldi::AcousticScoresMap acoustic_scores;
        kaldi::ComputeAcousticScoresMap(lat, &acoustic_scores);
        return acoustic_scores;
      },
      "Returns a dict from (frame index, transition-id) to (sum of acoustic "
      "scores, number of occurrences) over the arcs of a topologically "
      "sorted lattice; ReplaceAcousticScoresFromMap restores scores from it "
      "(after determinization, for example).",
      py::arg("lat").none(false));
  // An entry of (6.0, 2) puts 3.0 on the matching arcs. Arcs are looked up by frame and
  // transition-id, so the lattice must come from the same utterance as the map and still carry its
  // transition-ids.
  m.def("ReplaceAcousticScoresFromMap", &kaldi::ReplaceAcousticScoresFromMap,
        "Restores into the lattice the acoustic scores of a map made by "
        "ComputeAcousticScoresMap (each arc gets the mean of its entry).",
        py::arg("acoustic_scores"), py::arg("lat").none(false));
}
