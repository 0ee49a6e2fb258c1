/*
 * Indexes a pronunciation lexicon, then rewrites a phone-aligned lattice so that words and
 * silences sit on arcs with the transition-ids of their pronunciations. The aligner expands a
 * stack of states: matching pending phones against the index puts out a word arc, while reading
 * one more input arc puts out an epsilon arc that carries just the weight. States at the final
 * input state are set aside and get final weights once the stack is empty. If none of them has
 * everything matched, the leftovers are forced out as partial words and the result is reported as
 * failed. The index must outlive the aligner.
 */
#include "lat/word-align-lattice-lexicon.h"

#include <fst/fstlib.h>

#include <algorithm>
#include <string>

#include "fstext/fstext-utils.h"
#include "fstext/pre-determinize.h"
#include "lat/lattice-aligner.h"
#include "lat/phone-align-lattice.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {
// Stands for "no word" on output arcs while aligning, so that removing
// epsilons keeps those arcs; replaced by 0 at the end.
const int32 kTemporaryEpsilon = -2;
// With max_expand, the output may have this many states more than
// max_expand times the phone-aligned lattice's.
const int32 kNumStatesOffset = 1000;
}  // namespace

bool ReadLexiconForWordAlign(std::istream &is,
                             std::vector<std::vector<int32>> *lexicon) {
  lexicon->clear();
  std::string line;
  while (std::getline(is, line)) {
    std::vector<int32> entry;
    // A blank line is invalid too, because it yields fewer than two integers. The entries read
    // before a bad line stay in *lexicon, so a caller has to look at the result and not at the
    // size.
    if (!SplitStringToIntegers(line, " \t\r", false, &entry) ||
        entry.size() < 2) {
      KALDI_WARN << "Lexicon line '" << line << "' is invalid";
      return false;
    }
    lexicon->push_back(entry);
  }
  return !lexicon->empty();
}

void WordAlignLatticeLexiconOpts::Register(OptionsItf *opts) {
  internal::RegisterAlignerLabels(opts, nullptr, &partial_word_label, &reorder);
  opts->Register("max-expand", &max_expand,
                 "If >0, the maximum amount by which this program will "
                 "expand lattices before refusing to continue.  E.g. 10.0 "
                 "means 10 times the original lattice size, plus 1000 "
                 "states.");
}

// Files the word under every proper prefix of its pronunciation, leaving out the full one: entry 5
// 5 10 11 12 adds word 5 under [10] and [10 11]. ViableIfAdvanced uses this to tell whether yet
// another phone could still help.
void WordAlignLatticeLexiconInfo::UpdateViabilityMap(
    const std::vector<int32> &entry) {
  int32 word = entry[0];
  int32 num_phones = static_cast<int32>(entry.size()) - 2;
  std::vector<int32> prefix;
  for (int32 n = 0; n + 1 < num_phones; n++) {
    prefix.push_back(entry[n + 2]);
    viability_map_[prefix].push_back(word);
  }
}

void WordAlignLatticeLexiconInfo::UpdateLexiconMap(
    const std::vector<int32> &entry) {
  std::vector<int32> key;
  key.reserve(entry.size() - 1);
  key.push_back(entry[0]);
  key.insert(key.end(), entry.begin() + 2, entry.end());
  // The placeholder makes an arc with output word 0 look labelled to RmEpsilon in AlignLattice;
  // with a plain 0 it would be folded away along with the weight-only arcs.
  int32 new_word = entry[1] == 0 ? kTemporaryEpsilon : entry[1];
  auto it = lexicon_map_.find(key);
  // An identical repeat does no harm and gets a warning, but two output words for one word and
  // pronunciation would leave TakeTransition without a unique label, so that raises.
  if (it != lexicon_map_.end()) {
    if (it->second == new_word)
      KALDI_WARN << "Duplicate entry in lexicon map for word " << entry[0];
    else
      KALDI_ERR << "Duplicate entry in lexicon map for word " << entry[0]
                << " with inconsistent to-word.";
  }
  lexicon_map_[key] = new_word;
  if (entry[0] != entry[1]) {
    // Filed under the output word so that IsValidEntry can look up what alignment produces: entry
    // 5 7 10 11 gives the key (7, 10, 11) with value 5.
    key[0] = entry[1];
    reverse_lexicon_map_[key] = entry[0];
  }
}

void WordAlignLatticeLexiconInfo::UpdateNumPhonesMap(
    const std::vector<int32> &entry) {
  int32 num_phones = static_cast<int32>(entry.size()) - 2;
  int32 word = entry[0];
  // emplace leaves an existing range alone, so the first entry of a word starts it at (n, n) and
  // later ones widen it: pronunciations of 2 and 4 phones give (2, 4). A length inside the range
  // need not exist; the lookup in TakeTransition settles that.
  auto ins =
      num_phones_map_.emplace(word, std::make_pair(num_phones, num_phones));
  std::pair<int32, int32> &range = ins.first->second;
  range.first = std::min(range.first, num_phones);
  range.second = std::max(range.second, num_phones);
  // Word 0 with no phones would match without using up a word or a phone, so it is refused.
  if (range.first == 0 && word == 0)
    KALDI_ERR << "Zero word with empty pronunciation is not allowed.";
}

void WordAlignLatticeLexiconInfo::UpdateEquivalenceMap(
    const std::vector<std::vector<int32>> &lexicon) {
  std::vector<std::pair<int32, int32>> pairs;
  for (const std::vector<int32> &entry : lexicon) {
    int32 w1 = entry[0], w2 = entry[1];
    if (w1 == w2) continue;
    if (w1 > w2) std::swap(w1, w2);
    pairs.emplace_back(w1, w2);
  }
  // Sorting puts the pairs that give a word its class before those in which it is the lower word.
  // With (2, 5) and (5, 9), 5 is mapped to 2 first, and 9 then gets the class of 5, which is 2.
  SortAndUniq(&pairs);
  equivalence_map_.clear();
  for (const auto &pr : pairs)
    equivalence_map_[pr.second] = EquivalenceClassOf(pr.first);
}

WordAlignLatticeLexiconInfo::WordAlignLatticeLexiconInfo(
    const std::vector<std::vector<int32>> &lexicon) {
  for (size_t i = 0; i < lexicon.size(); i++) {
    const std::vector<int32> &entry = lexicon[i];
    if (entry.size() < 2)
      KALDI_ERR << "Lexicon entry " << i << " has " << entry.size()
                << " ids; an entry needs a word, its output word and the "
                << "phones";
    // Refusing negative ids also keeps kTemporaryEpsilon free: no word of the lexicon can be
    // mistaken for it.
    for (int32 id : entry)
      if (id < 0)
        KALDI_ERR << "Lexicon entry " << i << " has a negative id " << id;
    UpdateViabilityMap(entry);
    UpdateLexiconMap(entry);
    UpdateNumPhonesMap(entry);
  }
  // Two pronunciations of a word can share a prefix and file it twice. ViableIfAdvanced also
  // relies on the order, for its binary search and for finding word 0 at the front.
  for (auto &kv : viability_map_) SortAndUniq(&kv.second);
  UpdateEquivalenceMap(lexicon);
}

bool WordAlignLatticeLexiconInfo::IsValidEntry(
    const std::vector<int32> &entry) const {
  if (entry.empty()) KALDI_ERR << "IsValidEntry: an entry needs an output word";
  // The first lookup accepts a word that is put out unchanged, the second a word that is the
  // output of another. With the single entry 5 7 10 11, (7, 10, 11) is valid and (5, 10, 11) is
  // not.
  auto it = lexicon_map_.find(entry);
  if (it != lexicon_map_.end()) {
    int32 target = it->second == kTemporaryEpsilon ? 0 : it->second;
    if (target == entry[0]) return true;
  }
  return reverse_lexicon_map_.count(entry) != 0;
}

int32 WordAlignLatticeLexiconInfo::EquivalenceClassOf(int32 word) const {
  auto it = equivalence_map_.find(word);
  return it == equivalence_map_.end() ? word : it->second;
}

// Matches, along each path of a phone-aligned lattice, the pending phones
// against the pronunciations of the first pending word (or of word 0, the
// optional silence). States are (input state, pending phones with their
// transition-ids, pending words, which of them are new); they are expanded
// last in, first out, as the toolkit does. A phone or word is "fresh" when
// the last step added it: only then can a match that was impossible before
// become possible, which keeps each path from being matched twice (as the
// epsilon filters of composition do).
class LatticeLexiconWordAligner {
 public:
  typedef CompactLatticeArc::StateId StateId;
  // For phones, kFresh means that just the last one is new, so a new match must use them all;
  // kAllFresh means that a match has changed what stands at the front, so each length has to be
  // tried again. For words, kFresh means that the first pending word has just become the first;
  // kAllFresh is not used for them.
  enum Freshness { kNotFresh, kFresh, kAllFresh };

  struct State {
    std::vector<int32> phones;
    std::vector<int32> words;
    Freshness phone_fresh = kNotFresh;
    Freshness word_fresh = kNotFresh;
    std::vector<std::vector<int32>> tids;  // one list per pending phone
    // Each step moves the weight onto its arc and leaves One here, so paths that differ in score
    // alone can meet in one state.
    LatticeWeight weight = LatticeWeight::One();

    bool IsEmpty() const { return tids.empty() && words.empty(); }
    bool operator==(const State &o) const {
      // phones is left out because each phone follows from the transition-ids at the same position
      // in tids.
      return tids == o.tids && words == o.words && weight == o.weight &&
             phone_fresh == o.phone_fresh && word_fresh == o.word_fresh;
    }
    size_t Hash() const {
      VectorHasher<int32> vh;
      size_t h = 0;
      for (const auto &t : tids) h = h * 11117 + vh(t);
      return h + 90647 * vh(words) + 3967 * static_cast<size_t>(word_fresh) +
             3557 * static_cast<size_t>(phone_fresh);
    }
  };
  typedef internal::AlignerStates<State>::Tuple Tuple;

  LatticeLexiconWordAligner(const CompactLattice &lat,
                            const TransitionInformation &tmodel,
                            const WordAlignLatticeLexiconInfo &info,
                            int32 max_states, int32 partial_word_label,
                            CompactLattice *lat_out)
      : lat_in_(lat),
        tmodel_(tmodel),
        info_(info),
        max_states_(max_states),
        lat_out_(lat_out),
        states_(lat_out),
        partial_word_label_(partial_word_label == 0 ? kTemporaryEpsilon
                                                    : partial_word_label) {
    // This leaves a single final state with unit weight and no arcs out, the old final weights
    // being on arcs into it. ProcessFinal can therefore ignore the input's final weight, and the
    // counts below include the new arcs.
    fst::CreateSuperFinal(&lat_in_);
    for (StateId s = 0; s < lat_in_.NumStates(); s++)
      for (fst::ArcIterator<CompactLattice> it(lat_in_, s); !it.Done();
           it.Next()) {
        // An acyclic path passes an arc at most once, so it cannot have more phones pending than
        // there are arcs with transition-ids, nor more words than arcs with words. Advance takes
        // anything beyond these counts as a sign of a cycle, which would otherwise create states
        // without end.
        if (!it.Value().weight.String().empty()) max_pending_phones_++;
        if (it.Value().ilabel != 0) max_pending_words_++;
      }
  }

  bool AlignLattice() {
    lat_out_->DeleteStates();
    if (lat_in_.Start() == fst::kNoStateId) {
      KALDI_WARN << "Trying to word-align empty lattice.";
      return false;
    }
    lat_out_->SetStart(states_.GetState(Tuple(lat_in_.Start(), State())));
    while (!states_.Empty()) {
      if (max_states_ > 0 && lat_out_->NumStates() > max_states_) {
        KALDI_WARN << "Number of states in lattice exceeded max-states of "
                   << max_states_ << ", original lattice had "
                   << lat_in_.NumStates()
                   << " states.  Returning empty lattice.";
        lat_out_->DeleteStates();
        return false;
      }
      ProcessQueueElement();
    }
    ProcessFinalWrapper();
    fst::Connect(lat_out_);
    // The arcs labelled 0 are now the weight-only ones from PossiblyAdvanceArc, so this step
    // merges weights and touches no transition-ids. Turning the placeholder into 0 has to come
    // later, or silences would be merged away as well. Project then copies the changed input
    // labels to the output side.
    fst::RmEpsilon(lat_out_, true);
    std::vector<int32> to_remove(1, kTemporaryEpsilon);
    fst::RemoveSomeInputSymbols(to_remove, lat_out_);
    fst::Project(lat_out_, fst::PROJECT_INPUT);
    return !error_;
  }

 private:
  void AddArc(StateId from, const CompactLatticeArc &arc, const Tuple &to) {
    states_.AddArc(from, arc, to);
  }

  static std::vector<int32> Concatenate(
      std::vector<std::vector<int32>>::const_iterator begin,
      std::vector<std::vector<int32>>::const_iterator end) {
    std::vector<int32> out;
    for (auto it = begin; it != end; ++it)
      out.insert(out.end(), it->begin(), it->end());
    return out;
  }

  // Puts out word_id (the first pending word, or 0 for silence) with the
  // first num_phones pending phones, if the lexicon has that
  // pronunciation.
  bool TakeTransition(const State &s, int32 word_id, int32 num_phones,
                      State *next, CompactLatticeArc *arc) const {
    // With phones [10 11 12], words [5 6] and a pronunciation [10 11] of word 5, taking two phones
    // puts out the output word of 5 with the transition-ids of 10 and 11. It leaves phones [12],
    // all fresh, and words [6], fresh.
    std::vector<int32> key;
    key.reserve(1 + num_phones);
    key.push_back(word_id);
    key.insert(key.end(), s.phones.begin(), s.phones.begin() + num_phones);
    auto it = info_.lexicon_map_.find(key);
    if (it == info_.lexicon_map_.end()) return false;
    next->phones.assign(s.phones.begin() + num_phones, s.phones.end());
    next->words.assign(s.words.begin() + (word_id == 0 ? 0 : 1), s.words.end());
    next->tids.assign(s.tids.begin() + num_phones, s.tids.end());
    next->word_fresh =
        (word_id != 0 && !next->words.empty()) ? kFresh : kNotFresh;
    next->phone_fresh =
        (next->phones.empty() || num_phones == 0) ? kNotFresh : kAllFresh;
    // A word with no phones leaves the phones as they were. They are marked fresh again because
    // ProcessEpsilonTransitions looks at phone_fresh alone, and optional silence may follow that
    // word.
    if (num_phones == 0 && word_id != 0 && !next->phones.empty())
      next->phone_fresh = kAllFresh;
    next->weight = LatticeWeight::One();
    int32 out_word = it->second;
    *arc = CompactLatticeArc(
        out_word, out_word,
        CompactLatticeWeight(
            s.weight, Concatenate(s.tids.begin(), s.tids.begin() + num_phones)),
        fst::kNoStateId);
    return true;
  }

  void TryPronunciations(const Tuple &tuple, StateId out_state, int32 word,
                         int32 min_phones, int32 max_phones) {
    // max_phones must not exceed the number of pending phones, as TakeTransition cuts the lists
    // without a check. Each length that matches gives an arc of its own; with fewer phones pending
    // than min_phones the loop does nothing.
    for (int32 n = min_phones; n <= max_phones; n++) {
      Tuple next;
      next.first = tuple.first;
      CompactLatticeArc arc;
      if (TakeTransition(tuple.second, word, n, &next.second, &arc))
        AddArc(out_state, arc, next);
    }
  }

  void ProcessEpsilonTransitions(const Tuple &tuple, StateId out_state) {
    const State &s = tuple.second;
    auto it = info_.num_phones_map_.find(0);
    if (it == info_.num_phones_map_.end()) return;
    int32 min_phones, max_phones;
    // After a match each length in the range is open. After one new phone just the full length is:
    // with one-phone silences and three phones pending, n is 3 and nothing is tried, since length
    // 1 had its turn earlier.
    if (s.phone_fresh == kAllFresh) {
      min_phones = it->second.first;
      max_phones = std::min<int32>(it->second.second, s.phones.size());
    } else if (s.phone_fresh == kFresh) {
      int32 n = s.phones.size();
      if (n < it->second.first || n > it->second.second) return;
      min_phones = max_phones = n;
    } else {
      return;
    }
    TryPronunciations(tuple, out_state, 0, min_phones, max_phones);
  }

  void ProcessWordTransitions(const Tuple &tuple, StateId out_state) {
    const State &s = tuple.second;
    if (s.words.empty()) return;
    int32 word = s.words[0];
    int32 min_phones, max_phones;
    // A new first word has not been tried with any length. Otherwise, if word 5 has pronunciations
    // of 2 and 3 phones and the third phone has just come in, length 3 alone is tried: length 2
    // was tried in an earlier state, and repeating it would put the same path out twice.
    if (s.word_fresh == kFresh || s.phone_fresh == kAllFresh) {
      auto it = info_.num_phones_map_.find(word);
      if (it == info_.num_phones_map_.end())
        KALDI_ERR << "Word " << word << " is not present in the lexicon.";
      min_phones = it->second.first;
      max_phones = std::min<int32>(it->second.second, s.phones.size());
    } else if (s.phone_fresh == kFresh) {
      min_phones = max_phones = s.phones.size();
    } else {
      return;
    }
    TryPronunciations(tuple, out_state, word, min_phones, max_phones);
  }

  // Whether any transition could ever leave the state once more is read:
  // the pending phones must begin a pronunciation of the pending word (or
  // of optional silence).
  bool ViableIfAdvanced(const State &s) const {
    // With no word pending, one may still come for these phones. With both pending, phones that
    // begin no longer pronunciation of the word or of silence make reading on pointless, so the
    // branch ends here; matches of what is already pending were tried before.
    if (s.phones.empty() || s.words.empty()) return true;
    auto it = info_.viability_map_.find(s.phones);
    if (it == info_.viability_map_.end()) return false;
    const std::vector<int32> &words = it->second;
    return words.front() == 0 ||
           std::binary_search(words.begin(), words.end(), s.words[0]);
  }

  void Advance(const CompactLatticeArc &arc, State *s, LatticeWeight *w) {
    const std::vector<int32> &tids = arc.weight.String();
    int32 phone = 0;
    if (!tids.empty()) {
      phone = tmodel_.TransitionIdToPhone(tids.front());
      if (phone != tmodel_.TransitionIdToPhone(tids.back()))
        KALDI_ERR << "Error: lattice is not phone-aligned.";
    }
    if (arc.ilabel != 0) {
      s->words.push_back(arc.ilabel);
      // A word behind others cannot be matched yet, so it counts as fresh just when it lands at
      // the front.
      s->word_fresh = s->words.size() == 1 ? kFresh : kNotFresh;
    } else {
      s->word_fresh = kNotFresh;
    }
    if (phone != 0) {
      s->phones.push_back(phone);
      s->tids.push_back(tids);
      s->phone_fresh = kFresh;
    } else {
      s->phone_fresh = kNotFresh;
    }
    if (s->phones.size() > max_pending_phones_ ||
        s->words.size() > max_pending_words_)
      KALDI_ERR << "Word-aligning lattice: the phones waiting for a word "
                << "grow without bound (a cycle that never completes a "
                << "pronunciation)";
    *w = Times(s->weight, arc.weight.Weight());
    s->weight = LatticeWeight::One();
  }

  void PossiblyAdvanceArc(const Tuple &tuple, StateId out_state) {
    if (!ViableIfAdvanced(tuple.second)) return;
    for (fst::ArcIterator<CompactLattice> it(lat_in_, tuple.first); !it.Done();
         it.Next()) {
      const CompactLatticeArc &in_arc = it.Value();
      Tuple next(in_arc.nextstate, tuple.second);
      LatticeWeight w;
      Advance(in_arc, &next.second, &w);
      AddArc(
          out_state,
          CompactLatticeArc(0, 0, CompactLatticeWeight(w, std::vector<int32>()),
                            fst::kNoStateId),
          next);
    }
  }

  void ProcessQueueElement() {
    std::pair<Tuple, StateId> popped = states_.Pop();
    const Tuple &tuple = popped.first;
    StateId out_state = popped.second;
    ProcessEpsilonTransitions(tuple, out_state);
    ProcessWordTransitions(tuple, out_state);
    PossiblyAdvanceArc(tuple, out_state);
    // A match leads to another state at the same input state, so that one also lands here in its
    // turn, until one has nothing pending.
    if (lat_in_.Final(tuple.first) != CompactLatticeWeight::Zero())
      final_queue_.emplace_back(tuple, out_state);
  }

  // Final weights for the states at final input states with nothing
  // pending; false if there is none.
  bool ProcessFinal() {
    bool saw_final = false;
    for (const auto &entry : final_queue_) {
      const State &s = entry.first.second;
      if (s.IsEmpty()) {
        lat_out_->SetFinal(
            entry.second, CompactLatticeWeight(s.weight, std::vector<int32>()));
        saw_final = true;
      }
    }
    return saw_final;
  }

  bool HasNonEpsArcsOut(StateId s) const {
    for (fst::ArcIterator<CompactLattice> it(*lat_out_, s); !it.Done();
         it.Next()) {
      const CompactLatticeArc &arc = it.Value();
      if (arc.ilabel != 0 || arc.olabel != 0 || !arc.weight.String().empty())
        return true;
    }
    return false;
  }

  // Puts out what is pending at each final state as one (partial) word.
  void ProcessFinalForceOut() {
    std::vector<std::pair<Tuple, StateId>> forced;
    for (const auto &entry : final_queue_) {
      const State &s = entry.first.second;
      // A labelled arc out of this state means that a match went on from it, so what is pending is
      // dealt with further along and must not be forced out here as well.
      if (HasNonEpsArcsOut(entry.second) || s.IsEmpty()) continue;
      int32 word;
      if (!s.words.empty()) {
        word = s.words[0];
        if (s.words.size() > 1)
          KALDI_WARN << "Word-aligning lattice: discarding extra word at end "
                     << "of lattice(forced-out).";
      } else {
        word = partial_word_label_;
      }
      Tuple next;
      next.first = entry.first.first;
      // Normal expansion makes no empty state with these flags set, so forced arcs go to a state
      // of their own, shared by all of them as the input has one final state. Being empty, it
      // passes the second ProcessFinal.
      next.second.word_fresh = kFresh;
      next.second.phone_fresh = kFresh;
      CompactLatticeArc arc(
          word, word,
          CompactLatticeWeight(s.weight,
                               Concatenate(s.tids.begin(), s.tids.end())),
          fst::kNoStateId);
      StateId dest = states_.GetState(next);
      arc.nextstate = dest;
      lat_out_->AddArc(entry.second, arc);
      forced.emplace_back(next, dest);
    }
    // The forced state is an end point and must not be expanded, so whatever is queued is dropped.
    // After the swap, ProcessFinal looks at forced states alone.
    states_.ClearQueue();
    final_queue_.swap(forced);
  }

  void ProcessFinalWrapper() {
    if (final_queue_.empty()) {
      KALDI_WARN << "No final-probs to process.";
      error_ = true;
      return;
    }
    if (ProcessFinal()) return;
    // Set before forcing, so that AlignLattice returns false even when forcing succeeds.
    error_ = true;
    KALDI_WARN << "Word-aligning lattice: lattice was forced out, will have "
               << "partial words at end.";
    ProcessFinalForceOut();
    if (ProcessFinal()) return;
    KALDI_WARN << "Word-aligning lattice: had no final-states even after "
               << "forcing out (result will be empty).  This probably "
               << "indicates wrong input.";
  }

  CompactLattice lat_in_;
  const TransitionInformation &tmodel_;
  const WordAlignLatticeLexiconInfo &info_;
  int32 max_states_;
  CompactLattice *lat_out_;
  internal::AlignerStates<State> states_;
  int32 partial_word_label_;
  size_t max_pending_phones_ = 0;
  size_t max_pending_words_ = 0;
  bool error_ = false;
  std::vector<std::pair<Tuple, StateId>> final_queue_;
};

bool WordAlignLatticeLexicon(const CompactLattice &lat,
                             const TransitionInformation &tmodel,
                             const WordAlignLatticeLexiconInfo &lexicon_info,
                             const WordAlignLatticeLexiconOpts &opts,
                             CompactLattice *lat_out) {
  KALDI_ASSERT(lat_out != nullptr);
  PhoneAlignLatticeOptions phone_opts;
  phone_opts.reorder = opts.reorder;
  phone_opts.replace_output_symbols = false;
  phone_opts.remove_epsilon = false;
  uint64 props = lat.Properties(fst::kIDeterministic | fst::kIEpsilons, true);
  if (props != fst::kIDeterministic)
    KALDI_WARN << "[Lattice has input epsilons and/or is not "
               << "input-deterministic (in Mohri sense)]-- i.e. lattice is "
               << "not deterministic.  Word-alignment may be slow and-or "
               << "blow up in memory.";
  CompactLattice phone_aligned;
  bool ans = PhoneAlignLattice(lat, tmodel, phone_opts, &phone_aligned);
  int32 max_states = -1;
  // With max_expand 10 and 200 phone-aligned states the limit is 1000 + 2000 = 3000. Otherwise -1
  // stays, which AlignLattice takes as no limit.
  if (opts.max_expand > 0)
    max_states =
        kNumStatesOffset +
        static_cast<int32>(opts.max_expand * phone_aligned.NumStates());
  LatticeLexiconWordAligner aligner(phone_aligned, tmodel, lexicon_info,
                                    max_states, opts.partial_word_label,
                                    lat_out);
  // AlignLattice stands first so that it runs even if phone alignment reported a problem; lat_out
  // may then be filled although the result is false.
  return aligner.AlignLattice() && ans;
}

}  // namespace kaldi
