/*
 * Groups the transition-ids along the paths of a lattice into words, silences and partial words,
 * going by the position in a word that is assigned to each phone. A WordBoundaryInfo holds that
 * assignment, filled from option lists or from a text of phones and types. WordAlignLattice hands
 * a policy object to the generic LatticeAligner; the policy decides from the pending words and
 * transition-ids when an arc can be put out, and what becomes of leftovers at the end. Trouble met
 * on the way sets the policy's error flag, which turns the result to false but does not discard
 * the lattice.
 */
#include "lat/word-align-lattice.h"

#include <fst/fstlib.h>

#include "fstext/fstext-utils.h"
#include "lat/lattice-aligner.h"
#include "util/kaldi-io.h"
#include "util/text-utils.h"

namespace kaldi {

void WordBoundaryInfoOpts::Register(OptionsItf *opts) {
  opts->Register("wbegin-phones", &wbegin_phones,
                 "Colon-separated list of numeric ids of phones that begin a "
                 "word");
  opts->Register("wend-phones", &wend_phones,
                 "Colon-separated list of numeric ids of phones that end a "
                 "word");
  opts->Register("winternal-phones", &winternal_phones,
                 "Colon-separated list of numeric ids of phones that are "
                 "internal to a word");
  opts->Register("wbegin-and-end-phones", &wbegin_and_end_phones,
                 "Colon-separated list of numeric ids of phones that are "
                 "used for single-phone words.");
  opts->Register("silence-phones", &silence_phones,
                 "Colon-separated list of numeric ids of phones that are "
                 "used for silence and other non-word events");
  internal::RegisterAlignerLabels(opts, &silence_label, &partial_word_label,
                                  &reorder);
  opts->Register("silence-may-be-word-internal", &silence_may_be_word_internal,
                 "If true, silence may appear inside words' pronunciations "
                 "(not at their begin or end)");
  opts->Register("silence-has-olabels", &silence_has_olabels,
                 "If true, silence phones have output labels in the lattice, "
                 "like regular words");
}

void WordBoundaryInfoNewOpts::Register(OptionsItf *opts) {
  internal::RegisterAlignerLabels(opts, &silence_label, &partial_word_label,
                                  &reorder);
}

void WordBoundaryInfo::SetType(int32 p, PhoneType type,
                               bool refuse_reassignment) {
  // p is used as an index and must not be negative, which both callers check. Gaps in the vector
  // hold kNoPhone, and high ids go to the map so that one of them does not make the vector huge.
  // table_size_ ends up one above the highest phone set, 0 meaning none.
  if (p < kDenseLimit) {
    if (dense_.size() <= static_cast<size_t>(p)) dense_.resize(p + 1, kNoPhone);
    // With refuse_reassignment even a repeat of the same type raises, so a phone can occur just
    // once across all the option lists.
    if (refuse_reassignment && dense_[p] != kNoPhone)
      KALDI_ERR << "Phone " << p << "was given two incompatible assignments.";
    dense_[p] = type;
  } else {
    auto ins = sparse_.emplace(p, type);
    if (!ins.second) {
      if (refuse_reassignment && ins.first->second != kNoPhone)
        KALDI_ERR << "Phone " << p << "was given two incompatible assignments.";
      ins.first->second = type;
    }
  }
  if (p >= table_size_) table_size_ = p + 1;
}

void WordBoundaryInfo::SetOptions(const std::string &int_list,
                                  PhoneType phone_type) {
  std::vector<int32> phones;
  if (!SplitStringToIntegers(int_list, ":", false, &phones) || phones.empty())
    KALDI_ERR << "Invalid argument to --*-phones option: " << int_list;
  for (int32 p : phones) {
    if (p < 0)
      KALDI_ERR << "Invalid argument to --*-phones option: " << int_list;
    SetType(p, phone_type, true);
  }
}

WordBoundaryInfo::WordBoundaryInfo(const WordBoundaryInfoOpts &opts)
    : silence_label(opts.silence_label),
      partial_word_label(opts.partial_word_label),
      reorder(opts.reorder) {
  SetOptions(opts.wbegin_phones, kWordBeginPhone);
  SetOptions(opts.wend_phones, kWordEndPhone);
  SetOptions(opts.wbegin_and_end_phones, kWordBeginAndEndPhone);
  SetOptions(opts.winternal_phones, kWordInternalPhone);
  // Silence with output labels is treated as a single-phone word: it waits for a pending word and
  // takes that label instead of silence_label.
  SetOptions(opts.silence_phones,
             opts.silence_has_olabels ? kWordBeginAndEndPhone : kNonWordPhone);
}

WordBoundaryInfo::WordBoundaryInfo(const WordBoundaryInfoNewOpts &opts)
    : silence_label(opts.silence_label),
      partial_word_label(opts.partial_word_label),
      reorder(opts.reorder) {}

WordBoundaryInfo::WordBoundaryInfo(const WordBoundaryInfoNewOpts &opts,
                                   std::string word_boundary_file)
    : WordBoundaryInfo(opts) {
  bool binary_in;
  Input ki(word_boundary_file, &binary_in);
  if (binary_in) KALDI_ERR << "Not expecting binary word-boundary file.";
  Init(ki.Stream());
}

void WordBoundaryInfo::Init(std::istream &stream) {
  // Parsed into a copy: a bad line leaves the object as it was.
  WordBoundaryInfo parsed(*this);
  std::string line;
  while (std::getline(stream, line)) {
    std::vector<std::string> fields;
    // Empty fields are skipped, so runs of blanks are allowed, but an empty line gives no fields
    // and raises below.
    SplitStringToVector(line, " \t\r", true, &fields);
    int32 p = 0;
    if (fields.size() != 2 || !ConvertStringToInteger(fields[0], &p))
      KALDI_ERR << "Invalid line in word-boundary file: " << line;
    if (p <= 0)
      KALDI_ERR << "Invalid line in word-boundary file (phones are "
                << "positive): " << line;
    const std::string &t = fields[1];
    PhoneType type;
    if (t == "nonword")
      type = kNonWordPhone;
    else if (t == "begin")
      type = kWordBeginPhone;
    else if (t == "singleton")
      type = kWordBeginAndEndPhone;
    else if (t == "end")
      type = kWordEndPhone;
    else if (t == "internal")
      type = kWordInternalPhone;
    else
      KALDI_ERR << "Invalid line in word-boundary file: " << line;
    // A later line for the same phone replaces the earlier one, unlike in the option lists.
    parsed.SetType(p, type, false);
  }
  if (parsed.table_size_ == 0) KALDI_ERR << "Empty word-boundary file";
  *this = std::move(parsed);
}

namespace {

using internal::AlignerPending;
using internal::EndOfPhone;

class WordAlignPolicy {
 public:
  WordAlignPolicy(const TransitionInformation &tmodel,
                  const WordBoundaryInfo &info)
      : tmodel_(tmodel), info_(info) {}

  bool KeepWord() const { return true; }
  bool error() const { return error_; }

  bool Output(AlignerPending *p, CompactLatticeArc *arc) {
    // Each of the three wants a different type of first phone, so at most one can succeed and
    // their order does not matter. If all fail, *p is left as it was.
    return OutputNormalWord(p, arc) || OutputSilence(p, arc) ||
           OutputOnePhoneWord(p, arc);
  }

  void Force(AlignerPending *p, CompactLatticeArc *arc) {
    // An intact last word or silence also ends up here, because the Output functions hold a phone
    // back until something follows it. It gets no warning; one that is cut short does.
    KALDI_ASSERT(!p->IsEmpty());
    if (!p->words.empty() && !p->tids.empty()) {
      if (!IsPlausibleWord(p->tids))
        Warn("Invalid word at end of lattice [partial lattice, forced out?]");
      // One word takes all the transition-ids. Any words left over then have none, which is the
      // case of the next branch.
      int32 word = p->TakeWord();
      std::vector<int32> tids = p->TakeTids(p->tids.size());
      *arc = MakeArc(word, p->TakeWeight(), std::move(tids));
    } else if (!p->words.empty()) {
      Warn(
          "Discarding word-ids at the end of a sentence, that don't have "
          "alignments.");
      // The words are lost, but the arc still carries the weight, so the score of the path is
      // kept.
      p->words.clear();
      *arc = MakeArc(0, p->TakeWeight(), std::vector<int32>());
    } else {
      int32 first_phone = tmodel_.TransitionIdToPhone(p->tids.front());
      int32 label;
      if (info_.TypeOfPhone(first_phone) == WordBoundaryInfo::kNonWordPhone) {
        // OutputSilence takes off a non-word phone once another phone follows it, so the
        // transition-ids here should belong to one phone. A change of phone with no earlier error
        // is therefore raised, not just warned about.
        if (first_phone != tmodel_.TransitionIdToPhone(p->tids.back()) &&
            !error_)
          KALDI_ERR << "Broken silence arc at end of utterance (the phone "
                    << "changed); code error";
        if (!EndsPhone(p->tids))
          Warn(
              "Broken silence arc at end of utterance (does not reach end "
              "of silence)");
        label = info_.silence_label;
      } else {
        Warn("Partial word detected at end of utterance");
        label = info_.partial_word_label;
      }
      std::vector<int32> tids = p->TakeTids(p->tids.size());
      *arc = MakeArc(label, p->TakeWeight(), std::move(tids));
    }
  }

 private:
  static CompactLatticeArc MakeArc(int32 label, LatticeWeight w,
                                   std::vector<int32> tids) {
    return CompactLatticeArc(label, label,
                             CompactLatticeWeight(w, std::move(tids)),
                             fst::kNoStateId);
  }

  void Warn(const char *what) {
    // Just the first problem is logged, so a bad lattice does not flood the log; the flag stays
    // set until WordAlignLattice reads it.
    if (!error_) {
      error_ = true;
      KALDI_WARN << what;
    }
  }

  WordBoundaryInfo::PhoneType TypeOfTid(int32 tid) const {
    return info_.TypeOfPhone(tmodel_.TransitionIdToPhone(tid));
  }

  // Whether tids ends at the final transition of its last phone (and, with
  // reorder, the self-loops after it).
  bool EndsPhone(const std::vector<int32> &tids) const {
    // tids must not be empty, or the index wraps around. With reorder, self-loops come after the
    // final transition: for four ids of which the last two are self-loops, i steps from 3 to 1 and
    // that id is tested.
    size_t i = tids.size() - 1;
    if (info_.reorder)
      while (i > 0 && tmodel_.IsSelfLoop(tids[i])) i--;
    return tmodel_.IsFinal(tids[i]);
  }

  bool IsPlausibleWord(const std::vector<int32> &tids) const {
    int32 first = tmodel_.TransitionIdToPhone(tids.front()),
          last = tmodel_.TransitionIdToPhone(tids.back());
    WordBoundaryInfo::PhoneType tf = info_.TypeOfPhone(first);
    // Just the two ends are looked at: the same singleton phone at both, or a begin phone first
    // and an end phone last.
    bool shape =
        (tf == WordBoundaryInfo::kWordBeginAndEndPhone && first == last) ||
        (tf == WordBoundaryInfo::kWordBeginPhone &&
         info_.TypeOfPhone(last) == WordBoundaryInfo::kWordEndPhone);
    if (!shape) return false;
    if (!info_.reorder) return tmodel_.IsFinal(tids.back());
    return EndsPhone(tids);
  }

  // A single phone of type `type` at the start, put out with `label`.
  bool OutputOnePhone(AlignerPending *p, CompactLatticeArc *arc,
                      WordBoundaryInfo::PhoneType type, bool is_word) {
    // Silence needs no pending word and can go out before one is read; a single-phone word has to
    // wait for its label.
    if (p->tids.empty() || (is_word && p->words.empty())) return false;
    int32 phone = tmodel_.TransitionIdToPhone(p->tids[0]);
    if (info_.TypeOfPhone(phone) != type) return false;
    bool changed = false;
    size_t n = EndOfPhone(tmodel_, p->tids, 0, info_.reorder, &changed);
    if (changed)
      Warn(
          "Phone changed before final transition-id found [broken lattice "
          "or mismatched model or wrong --reorder option?]");
    // If the phone reaches the end of what is pending, it may be unfinished or more of its
    // self-loops may follow, so nothing is taken until a later id is there. The last phone of a
    // path is thus left to Force.
    if (n == p->tids.size()) return false;
    if (tmodel_.TransitionIdToPhone(p->tids[n - 1]) != phone)
      Warn(
          "Phone changed unexpectedly in lattice [broken lattice or "
          "mismatched model?]");
    int32 label = is_word ? p->TakeWord() : info_.silence_label;
    std::vector<int32> tids = p->TakeTids(n);
    *arc = MakeArc(label, p->TakeWeight(), std::move(tids));
    return true;
  }

  bool OutputSilence(AlignerPending *p, CompactLatticeArc *arc) {
    return OutputOnePhone(p, arc, WordBoundaryInfo::kNonWordPhone, false);
  }
  bool OutputOnePhoneWord(AlignerPending *p, CompactLatticeArc *arc) {
    return OutputOnePhone(p, arc, WordBoundaryInfo::kWordBeginAndEndPhone,
                          true);
  }

  // A word of two or more phones: begin, internal ones, end.
  bool OutputNormalWord(AlignerPending *p, CompactLatticeArc *arc) {
    // t refers to p->tids, so it is not read after TakeTids. With reorder, take three ids each for
    // a begin and an end phone, the second of each final and the third a self-loop, then one id of
    // the next phone: i passes the begin phone and stops at 3, n becomes 6, and as 6 is less than
    // 7 the first six go out with the word.
    const std::vector<int32> &t = p->tids;
    if (t.empty() || p->words.empty()) return false;
    int32 begin_phone = tmodel_.TransitionIdToPhone(t[0]);
    if (info_.TypeOfPhone(begin_phone) != WordBoundaryInfo::kWordBeginPhone)
      return false;
    size_t len = t.size(), i = 0;
    while (i < len && !tmodel_.IsFinal(t[i])) i++;
    if (i == len) return false;
    i++;
    if (info_.reorder)
      while (i < len && tmodel_.IsSelfLoop(t[i])) i++;
    // The begin phone may still get self-loops, or the rest of the word is yet to come. Nothing
    // has been taken from *p, so the attempt can be repeated with more pending.
    if (i == len) return false;
    if (tmodel_.TransitionIdToPhone(t[i - 1]) != begin_phone)
      Warn(
          "Phone changed unexpectedly in lattice [broken lattice or "
          "mismatched model?]");
    // Ids of internal phones are passed one by one, without a test that each phone is complete. An
    // unexpected type sets the error flag, but the search for the end phone goes on, so the word
    // can still be put out in one piece.
    for (; i < len; i++) {
      WordBoundaryInfo::PhoneType type = TypeOfTid(t[i]);
      if (type == WordBoundaryInfo::kWordEndPhone) break;
      if (type != WordBoundaryInfo::kWordInternalPhone && !error_) {
        error_ = true;
        KALDI_WARN << "Unexpected phone " << tmodel_.TransitionIdToPhone(t[i])
                   << " found inside a word.";
      }
    }
    if (i == len) return false;
    int32 final_phone = tmodel_.TransitionIdToPhone(t[i]);
    bool changed = false;
    size_t n = EndOfPhone(tmodel_, t, i, info_.reorder, &changed);
    if (changed)
      Warn(
          "Phone changed before final transition-id found [broken lattice "
          "or mismatched model or wrong --reorder option?]");
    if (n == len) return false;
    if (tmodel_.TransitionIdToPhone(t[n - 1]) != final_phone)
      Warn(
          "Phone changed while following final self-loop [broken lattice or "
          "mismatched model or wrong --reorder option?]");
    int32 word = p->TakeWord();
    std::vector<int32> tids = p->TakeTids(n);
    *arc = MakeArc(word, p->TakeWeight(), std::move(tids));
    return true;
  }

  const TransitionInformation &tmodel_;
  const WordBoundaryInfo &info_;
  bool error_ = false;
};

}  // namespace

bool WordAlignLattice(const CompactLattice &lat,
                      const TransitionInformation &tmodel,
                      const WordBoundaryInfo &info_in, int32 max_states,
                      CompactLattice *lat_out) {
  KALDI_ASSERT(lat_out != nullptr);
  if (lat.Start() == fst::kNoStateId) {
    lat_out->DeleteStates();
    KALDI_WARN << "Trying to word-align empty lattice.";
    return false;
  }
  uint64 props = lat.Properties(fst::kIDeterministic | fst::kIEpsilons, true);
  if (props != fst::kIDeterministic)
    KALDI_WARN << "[Lattice has input epsilons and/or is not "
               << "input-deterministic (in Mohri sense)]-- i.e. lattice is "
               << "not deterministic.  Word-alignment may be slow and-or "
               << "blow up in memory.";
  // Silence and partial words get labels of their own while aligning, so
  // that removing epsilons keeps their arcs; labels asked to be 0 become 0
  // afterwards.
  WordBoundaryInfo info(info_in);
  if (info.partial_word_label == 0 || info.silence_label == 0) {
    // Numbering starts above the highest label in the lattice and above a label set by the caller,
    // so the new ones cannot clash. With a highest label of 100 and both labels 0, partial words
    // get 101 and silence 102.
    int32 unused = 1 + fst::HighestNumberedOutputSymbol(lat);
    if (info.partial_word_label >= unused) unused = info.partial_word_label + 1;
    if (info.silence_label >= unused) unused = info.silence_label + 1;
    if (info.partial_word_label == 0) info.partial_word_label = unused++;
    if (info.silence_label == 0) info.silence_label = unused;
  }
  // The policy keeps a reference to info, so the labels are settled first and info has to live as
  // long as the policy.
  WordAlignPolicy policy(tmodel, info);
  CompactLattice out;
  internal::LatticeAligner<WordAlignPolicy> aligner(lat, tmodel, &policy, &out);
  if (!aligner.Expand(max_states)) {
    KALDI_WARN << "Number of states in lattice exceeded max-states of "
               << max_states << ", original lattice had " << lat.NumStates()
               << " states.";
    lat_out->DeleteStates();
    return false;
  }
  fst::RmEpsilon(&out, true);
  std::vector<int32> to_remove;
  // info_in is asked because info no longer holds a 0 here. The labels become 0 after RmEpsilon
  // has run, so these arcs keep their transition-ids; Project then copies the input labels to the
  // output side.
  if (info_in.partial_word_label == 0)
    to_remove.push_back(info.partial_word_label);
  if (info_in.silence_label == 0) to_remove.push_back(info.silence_label);
  if (!to_remove.empty()) {
    fst::RemoveSomeInputSymbols(to_remove, &out);
    fst::Project(&out, fst::PROJECT_INPUT);
  }
  *lat_out = std::move(out);
  // lat_out has been assigned even when this is false, so a caller can still use a lattice that
  // has partial or odd words.
  return !policy.error();
}

}  // namespace kaldi
