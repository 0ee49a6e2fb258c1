/*
 * Loads, saves, validates and queries the table that gives each phone its HMM states. A text or
 * binary stream is parsed into a scratch object, put through Check() and then swapped into place,
 * so a read that throws leaves the earlier contents as they were. Queries go from the phone
 * through phone2idx_ to an entry that several phones may share, and TopologyForPhone() does the
 * bounds test for them. Write() asks IsHmm() which of two layouts to use and Read() accepts both,
 * so these two functions have to change together.
 */
#include "hmm/hmm-topology.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "util/stl-utils.h"
#include "util/text-utils.h"

namespace kaldi {

namespace {

// Phones above this are refused when reading a text topology: the table
// indexed by phone is allocated up to the largest one.
const int32 kMaxTopologyPhone = 1000000;

// Reads the phone list of a text <ForPhones> block (the opening token
// already read) up to </ForPhones>.
void ReadForPhones(std::istream &is, std::vector<int32> *phones) {
  // Tokens are split on white space alone, so the closing tag has to stand apart from the last
  // phone: "4</ForPhones>" would go to the integer conversion as one word and be refused. The list
  // may be unsorted or hold a phone twice; Read() sorts the phones and catches the repeat.
  std::string s;
  while (true) {
    is >> s;
    if (is.fail())
      KALDI_ERR << "Reading HmmTopology object, unexpected end of file "
                << "while expecting phones.";
    if (s == "</ForPhones>") break;
    int32 phone;
    if (!ConvertStringToInteger(s, &phone))
      KALDI_ERR << "Reading HmmTopology object, expected integer, got "
                << "instead " << s;
    // The bound has to be tested before the phone is used, since Read() resizes phone2idx_ to
    // phone + 1 and a stray large number would otherwise set the size of that allocation. Zero is
    // refused here as it is in Check().
    if (phone <= 0 || phone > kMaxTopologyPhone)
      KALDI_ERR << "Reading HmmTopology object, phone " << phone
                << " is out of range (1 to " << kMaxTopologyPhone << ")";
    phones->push_back(phone);
  }
}

// Reads the states of a text <TopologyEntry> up to </TopologyEntry>.
void ReadTextEntry(std::istream &is, HmmTopology::TopologyEntry *entry) {
  const bool binary = false;
  // The parser works with one token of lookahead: each branch below leaves in token the first word
  // it has not consumed, and the next test starts from it. A new branch has to keep to this, or
  // the tags after it are read out of step.
  std::string token;
  ReadToken(is, binary, &token);
  while (token != "</TopologyEntry>") {
    if (token != "<State>")
      KALDI_ERR << "Expected </TopologyEntry> or <State>, got instead "
                << token;
    int32 state;
    ReadBasicType(is, binary, &state);
    // A state's number is not stored; it is the position in the entry, and transitions name their
    // destinations by it. A gap or a swap in the numbering would therefore make transitions point
    // at other states than the text says.
    if (state != static_cast<int32>(entry->size()))
      KALDI_ERR << "States are expected to be in order from zero, expected "
                << entry->size() << ", got " << state;
    ReadToken(is, binary, &token);
    int32 forward_pdf_class = kNoPdf;
    if (token == "<PdfClass>") {
      ReadBasicType(is, binary, &forward_pdf_class);
      // The one-argument constructor copies the class to the self-loop as well, which is what lets
      // IsHmm() recognize such a state later.
      entry->push_back(HmmTopology::HmmState(forward_pdf_class));
      ReadToken(is, binary, &token);
      if (token == "<SelfLoopPdfClass>")
        KALDI_ERR << "pdf classes should be defined using <PdfClass> "
                  << "or <ForwardPdfClass>/<SelfLoopPdfClass> pair";
    } else if (token == "<ForwardPdfClass>") {
      int32 self_loop_pdf_class = kNoPdf;
      ReadBasicType(is, binary, &forward_pdf_class);
      ReadToken(is, binary, &token);
      if (token != "<SelfLoopPdfClass>")
        KALDI_ERR << "Expected <SelfLoopPdfClass>, got instead " << token;
      ReadBasicType(is, binary, &self_loop_pdf_class);
      entry->push_back(
          HmmTopology::HmmState(forward_pdf_class, self_loop_pdf_class));
      ReadToken(is, binary, &token);
    } else {
      // With neither pdf-class tag the state is non-emitting, both classes being kNoPdf. No token
      // is read here, because the current one is already the first <Transition> or the closing
      // </State>.
      entry->push_back(HmmTopology::HmmState(forward_pdf_class));
    }
    while (token == "<Transition>") {
      int32 dst_state;
      BaseFloat prob;
      ReadBasicType(is, binary, &dst_state);
      ReadBasicType(is, binary, &prob);
      // The destination may be a state that has not been read yet, such as 1 while reading state
      // 0, so its range cannot be tested here and is left to Check().
      entry->back().transitions.push_back(std::make_pair(dst_state, prob));
      ReadToken(is, binary, &token);
    }
    if (token == "<Final>")
      KALDI_ERR << "You are trying to read old-format topology with new "
                << "Kaldi.";
    if (token != "</State>")
      KALDI_ERR << "Expected </State>, got instead " << token;
    ReadToken(is, binary, &token);
  }
}

// Reads a binary count, refusing a negative one.
int32 ReadCount(std::istream &is, const char *what) {
  // The count has no upper limit, but the loops that use it append one element at a time instead
  // of reserving n. A count larger than the data thus ends in a failed read, not in one huge
  // allocation.
  int32 n;
  ReadBasicType(is, true, &n);
  if (n < 0)
    KALDI_ERR << "Reading HmmTopology object: negative " << what << " " << n;
  return n;
}

}  // namespace

void HmmTopology::GetPhoneToNumPdfClasses(
    std::vector<int32> *phone2num_pdf_classes) const {
  if (phones_.empty())
    KALDI_ERR << "GetPhoneToNumPdfClasses(): the topology has no phones.";
  // phones_ is sorted, so its last element is the largest phone and fixes the size. With phones 1
  // and 3 the result has four elements, of which 0 and 2 stay -1.
  phone2num_pdf_classes->assign(phones_.back() + 1, -1);
  for (int32 phone : phones_)
    (*phone2num_pdf_classes)[phone] = NumPdfClasses(phone);
}

void HmmTopology::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<Topology>");
  // Everything is built in this scratch object, since an error can be raised at nearly any point
  // below and must not leave a half-filled topology behind.
  HmmTopology read;
  if (!binary) {
    std::string token;
    while (true) {
      if ((is >> token).fail())
        KALDI_ERR << "Reading HmmTopology object, unexpected end of file "
                  << "while expecting </Topology> or <TopologyEntry>.";
      if (token == "</Topology>") break;
      if (token != "<TopologyEntry>")
        KALDI_ERR << "Reading HmmTopology object, expected </Topology> or "
                  << "<TopologyEntry>, got " << token;
      ExpectToken(is, binary, "<ForPhones>");
      std::vector<int32> entry_phones;
      ReadForPhones(is, &entry_phones);
      TopologyEntry entry;
      ReadTextEntry(is, &entry);
      int32 index = static_cast<int32>(read.entries_.size());
      read.entries_.push_back(entry);
      for (int32 phone : entry_phones) {
        // Growing fills the gap with -1, the mark of a phone without an entry: a first phone of 5
        // gives six elements. The same mark drives the duplicate test that follows, which also
        // catches a phone listed twice within one <ForPhones> block.
        if (static_cast<int32>(read.phone2idx_.size()) <= phone)
          read.phone2idx_.resize(phone + 1, -1);
        if (read.phone2idx_[phone] != -1)
          KALDI_ERR << "Phone with index " << phone
                    << " appears in multiple topology entries.";
        read.phone2idx_[phone] = index;
        read.phones_.push_back(phone);
      }
    }
    // Entries may list their phones in any order, but Check() requires a sorted list and
    // GetPhoneToNumPdfClasses() takes the last phone as the largest.
    std::sort(read.phones_.begin(), read.phones_.end());
  } else {
    ReadIntegerVector(is, binary, &read.phones_);
    ReadIntegerVector(is, binary, &read.phone2idx_);
    int32 num_entries;
    ReadBasicType(is, binary, &num_entries);
    // A leading -1 marks the format with separate self-loop pdf-classes.
    bool is_hmm = true;
    // A real count cannot be negative, so -1 is free to serve as a flag. The true count comes
    // right after it and decides the loop below; a second negative value is refused.
    if (num_entries == -1) {
      is_hmm = false;
      ReadBasicType(is, binary, &num_entries);
    }
    if (num_entries < 0)
      KALDI_ERR << "Reading HmmTopology object: negative entry count "
                << num_entries;
    for (int32 i = 0; i < num_entries; i++) {
      int32 num_states = ReadCount(is, "state count");
      TopologyEntry entry;
      for (int32 j = 0; j < num_states; j++) {
        HmmState state;
        ReadBasicType(is, binary, &state.forward_pdf_class);
        if (is_hmm)
          state.self_loop_pdf_class = state.forward_pdf_class;
        else
          ReadBasicType(is, binary, &state.self_loop_pdf_class);
        int32 num_transitions = ReadCount(is, "transition count");
        for (int32 k = 0; k < num_transitions; k++) {
          std::pair<int32, BaseFloat> t;
          ReadBasicType(is, binary, &t.first);
          ReadBasicType(is, binary, &t.second);
          state.transitions.push_back(t);
        }
        entry.push_back(state);
      }
      read.entries_.push_back(entry);
    }
    ExpectToken(is, binary, "</Topology>");
  }
  // Checking has to come before the swaps: the binary branch takes the phone list and the index
  // table from the stream as they are, and this is where their agreement with each other and with
  // the entries is established.
  read.Check();
  phones_.swap(read.phones_);
  phone2idx_.swap(read.phone2idx_);
  entries_.swap(read.entries_);
}

void HmmTopology::Write(std::ostream &os, bool binary) const {
  // IsHmm() throws on an empty topology, and calling it first means that nothing has reached the
  // stream by then.
  bool is_hmm = IsHmm();
  WriteToken(os, binary, "<Topology>");
  if (!binary) {
    os << "\n";
    for (size_t i = 0; i < entries_.size(); i++) {
      WriteToken(os, binary, "<TopologyEntry>");
      os << "\n";
      WriteToken(os, binary, "<ForPhones>");
      os << "\n";
      // An entry does not know its phones, so the table is searched for those that map to it. This
      // also puts them out in ascending order, whatever the order was when they were read.
      for (size_t phone = 0; phone < phone2idx_.size(); phone++)
        if (phone2idx_[phone] == static_cast<int32>(i)) os << phone << " ";
      os << "\n";
      WriteToken(os, binary, "</ForPhones>");
      os << "\n";
      const TopologyEntry &entry = entries_[i];
      for (size_t j = 0; j < entry.size(); j++) {
        const HmmState &state = entry[j];
        WriteToken(os, binary, "<State>");
        WriteBasicType(os, binary, static_cast<int32>(j));
        if (state.forward_pdf_class != kNoPdf) {
          if (is_hmm) {
            WriteToken(os, binary, "<PdfClass>");
            WriteBasicType(os, binary, state.forward_pdf_class);
          } else {
            WriteToken(os, binary, "<ForwardPdfClass>");
            WriteBasicType(os, binary, state.forward_pdf_class);
            WriteToken(os, binary, "<SelfLoopPdfClass>");
            WriteBasicType(os, binary, state.self_loop_pdf_class);
          }
        }
        for (const auto &t : state.transitions) {
          WriteToken(os, binary, "<Transition>");
          WriteBasicType(os, binary, t.first);
          WriteBasicType(os, binary, t.second);
        }
        WriteToken(os, binary, "</State>");
        os << "\n";
      }
      WriteToken(os, binary, "</TopologyEntry>");
      os << "\n";
    }
  } else {
    WriteIntegerVector(os, binary, phones_);
    WriteIntegerVector(os, binary, phone2idx_);
    // The flag goes before the entry count and is written only if some state has two different
    // classes. Read() then expects a self-loop class after each forward class, so this test and
    // the one inside the state loop must agree.
    if (!is_hmm) WriteBasicType(os, binary, static_cast<int32>(-1));
    WriteBasicType(os, binary, static_cast<int32>(entries_.size()));
    for (const TopologyEntry &entry : entries_) {
      WriteBasicType(os, binary, static_cast<int32>(entry.size()));
      for (const HmmState &state : entry) {
        WriteBasicType(os, binary, state.forward_pdf_class);
        if (!is_hmm) WriteBasicType(os, binary, state.self_loop_pdf_class);
        WriteBasicType(os, binary,
                       static_cast<int32>(state.transitions.size()));
        for (const auto &t : state.transitions) {
          WriteBasicType(os, binary, t.first);
          WriteBasicType(os, binary, t.second);
        }
      }
    }
  }
  WriteToken(os, binary, "</Topology>");
  if (!binary) os << "\n";
}

// The steps build on each other: the phone list is proved sorted and positive first, as the cast
// to an index and the binary search rely on it. After that the index table, the use of each entry
// and the states are examined. The first violation throws.
void HmmTopology::Check() {
  if (entries_.empty() || phones_.empty() || phone2idx_.empty())
    KALDI_ERR << "HmmTopology::Check(), empty object.";
  if (!IsSortedAndUniq(phones_) || phones_.front() <= 0)
    KALDI_ERR << "HmmTopology::Check(), phones must be positive, sorted and "
              << "unique.";
  std::vector<bool> is_seen(entries_.size(), false);
  for (int32 phone : phones_) {
    if (static_cast<size_t>(phone) >= phone2idx_.size() ||
        phone2idx_[phone] < 0 ||
        static_cast<size_t>(phone2idx_[phone]) >= entries_.size())
      KALDI_ERR << "HmmTopology::Check(), phone " << phone
                << " has no valid index.";
    is_seen[phone2idx_[phone]] = true;
  }
  // Every phone the index table names must be in the phone list.
  for (size_t phone = 0; phone < phone2idx_.size(); phone++) {
    if (phone2idx_[phone] == -1) continue;
    if (!std::binary_search(phones_.begin(), phones_.end(),
                            static_cast<int32>(phone)))
      KALDI_ERR << "HmmTopology::Check(), phone " << phone
                << " has an entry but is not in the phone list.";
  }
  for (size_t i = 0; i < entries_.size(); i++) {
    if (!is_seen[i])
      KALDI_ERR << "HmmTopoloy::Check(), entry with no corresponding phones.";
    const TopologyEntry &entry = entries_[i];
    int32 num_states = static_cast<int32>(entry.size());
    if (num_states <= 1)
      KALDI_ERR << "HmmTopology::Check(), cannot only have one state (i.e., "
                << "must have at least one emitting state).";
    if (!entry[num_states - 1].transitions.empty())
      KALDI_ERR << "HmmTopology::Check(), last state must have no "
                << "transitions.";
    if (entry[num_states - 1].forward_pdf_class != kNoPdf)
      KALDI_ERR << "HmmTopology::Check(), last state must not be emitting.";
    // State 0 is exempt from the test on this vector, being the start state, which needs no arc
    // into it.
    std::vector<bool> has_trans_in(num_states, false);
    std::vector<int32> seen_pdf_classes;
    for (int32 j = 0; j < num_states; j++) {
      const HmmState &state = entry[j];
      BaseFloat tot_prob = 0.0;
      if (state.forward_pdf_class != kNoPdf) {
        seen_pdf_classes.push_back(state.forward_pdf_class);
        seen_pdf_classes.push_back(state.self_loop_pdf_class);
      }
      std::set<int32> seen_transition;
      for (const auto &t : state.transitions) {
        tot_prob += t.second;
        // Written as a negated comparison so that a NaN, for which every ordered comparison is
        // false, is refused together with zero and negative values. The test on tot_prob below has
        // the same form.
        if (!(t.second > 0.0))
          KALDI_ERR << "HmmTopology::Check(), negative or zero transition "
                    << "prob.";
        int32 dst_state = t.first;
        if (dst_state == num_states - 1 && state.forward_pdf_class == kNoPdf)
          KALDI_ERR << "We do not allow any state to be nonemitting and have "
                    << "a transition to the final-state (this would stop the "
                    << "SplitToPhones function from identifying the last "
                    << "state of a phone.";
        if (dst_state < 0 || dst_state >= num_states)
          KALDI_ERR << "HmmTopology::Check(), invalid dest state " << dst_state;
        if (seen_transition.count(dst_state) != 0)
          KALDI_ERR << "HmmTopology::Check(), duplicate transition found.";
        seen_transition.insert(dst_state);
        has_trans_in[dst_state] = true;
      }
      if (j + 1 < num_states) {
        if (!(tot_prob > 0.0))
          KALDI_ERR << "HmmTopology::Check(), non-final state " << j
                    << " must have transitions out (with nonzero "
                    << "probability).";
        // A sum that is off only gives a warning: 0.75 and 0.25 pass silently, while 0.75 and 0.2
        // are reported and still accepted.
        if (std::fabs(tot_prob - 1.0) > 0.01)
          KALDI_WARN << "Total probability for state " << j
                     << " in topology entry is " << tot_prob;
      }
    }
    for (int32 j = 1; j < num_states; j++)
      if (!has_trans_in[j])
        KALDI_ERR << "HmmTopology::Check, state " << j
                  << " has no input transitions.";
    // Once sorted and unique, classes that start at 0 are contiguous exactly when the last equals
    // the count minus one. The set 0, 1, 2 passes with 2 = 3 - 1; 0, 2 fails as 2 is not 1. The
    // classes can then index a vector of NumPdfClasses() elements.
    SortAndUniq(&seen_pdf_classes);
    if (seen_pdf_classes.empty() || seen_pdf_classes.front() != 0 ||
        seen_pdf_classes.back() !=
            static_cast<int32>(seen_pdf_classes.size()) - 1)
      KALDI_ERR << "HmmTopology::Check(), pdf_classes are expected to be "
                << "contiguous and start from zero.";
  }
}

bool HmmTopology::IsHmm() const {
  if (phones_.empty()) KALDI_ERR << "HmmTopology::IsHmm(), empty topology.";
  for (int32 phone : phones_) {
    for (const HmmState &state : TopologyForPhone(phone))
      if (state.forward_pdf_class != state.self_loop_pdf_class) return false;
  }
  return true;
}

const HmmTopology::TopologyEntry &HmmTopology::TopologyForPhone(
    int32 phone) const {
  // The index is tested again on each lookup, so a phone that is out of range or has no entry
  // raises an error instead of reading outside a vector. The reference returned points into
  // entries_ and does not outlast a later Read().
  if (phone < 0 || static_cast<size_t>(phone) >= phone2idx_.size() ||
      phone2idx_[phone] < 0 ||
      static_cast<size_t>(phone2idx_[phone]) >= entries_.size())
    KALDI_ERR << "TopologyForPhone(), phone " << phone << " not covered.";
  return entries_[phone2idx_[phone]];
}

HmmTopology::TopologyEntry &HmmTopology::MutableTopologyForPhone(int32 phone) {
  const HmmTopology &self = *this;
  // Only the const added through self is cast away, which lets both accessors share one bounds
  // test.
  return const_cast<TopologyEntry &>(self.TopologyForPhone(phone));
}

int32 HmmTopology::NumPdfClasses(int32 phone) const {
  // Starting from 0 rather than kNoPdf means that an entry whose states are all non-emitting still
  // yields 1. Classes 0, 1 and 2 yield 3.
  int32 max_pdf_class = 0;
  for (const HmmState &state : TopologyForPhone(phone)) {
    max_pdf_class = std::max(max_pdf_class, state.forward_pdf_class);
    max_pdf_class = std::max(max_pdf_class, state.self_loop_pdf_class);
  }
  return max_pdf_class + 1;
}

int32 HmmTopology::MinLength(int32 phone) const {
  // Each state costs 1 if it emits and 0 if not, charged on entry. For emitting states 0, 1, 2 in
  // a chain and a final state 3 the lengths become 1, 2, 3, 3 and the result is 3; an extra arc
  // from 0 to 2 lowers it to 2.
  const TopologyEntry &entry = TopologyForPhone(phone);
  const int32 kUnreached = std::numeric_limits<int32>::max();
  int32 num_states = static_cast<int32>(entry.size());
  if (num_states == 0)
    KALDI_ERR << "MinLength(), phone " << phone << " has no states.";
  // min_length[s]: fewest emitting states on a path up to and including s.
  std::vector<int32> min_length(num_states, kUnreached);
  min_length[0] = (entry[0].forward_pdf_class == kNoPdf ? 0 : 1);
  // Relaxation over all transitions until nothing shrinks; at most
  // num_states rounds, since shortest paths have fewer edges than states.
  for (int32 round = 0; round <= num_states; round++) {
    bool changed = false;
    for (int32 s = 0; s < num_states; s++) {
      // Besides saving work, this keeps the largest int32 out of the addition below, where adding
      // 1 would overflow. The state gets its turn in a later round if a path to it turns up.
      if (min_length[s] == kUnreached) continue;
      for (const auto &t : entry[s].transitions) {
        int32 next = t.first;
        if (next < 0 || next >= num_states)
          KALDI_ERR << "MinLength(), invalid destination state " << next;
        int32 len =
            min_length[s] + (entry[next].forward_pdf_class == kNoPdf ? 0 : 1);
        // The strict comparison matters for the stop test: a self-loop or an equally long path
        // changes nothing, so the rounds settle.
        if (len < min_length[next]) {
          min_length[next] = len;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  if (min_length.back() == kUnreached)
    KALDI_ERR << "MinLength(), the final state of phone " << phone
              << " cannot be reached.";
  return min_length.back();
}

}  // namespace kaldi
