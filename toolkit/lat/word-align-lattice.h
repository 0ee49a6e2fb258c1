// Word alignment of compact lattices: each output arc carries one word (or
// silence) together with exactly the transition-ids of that word, found
// from the word-position type of every phone.
#ifndef KALDI_LAT_WORD_ALIGN_LATTICE_H_
#define KALDI_LAT_WORD_ALIGN_LATTICE_H_

#include <istream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"
#include "lat/kaldi-lattice.h"

namespace kaldi {

// Phone lists given as options (colon-separated ids). Deprecated: newer
// code uses WordBoundaryInfoNewOpts with a word-boundary file.
struct WordBoundaryInfoOpts {
  std::string wbegin_phones;
  std::string wend_phones;
  std::string wbegin_and_end_phones;
  std::string winternal_phones;
  std::string silence_phones;
  int32 silence_label = 0;
  int32 partial_word_label = 0;
  bool reorder = true;
  bool silence_may_be_word_internal = false;
  bool silence_has_olabels = false;

  void Register(OptionsItf *opts);
};

// Options for word alignment with a word-boundary file.
struct WordBoundaryInfoNewOpts {
  int32 silence_label = 0;
  int32 partial_word_label = 0;
  bool reorder = true;

  void Register(OptionsItf *opts);
};

// The word-position type of each phone, with the labels word alignment
// gives to silence and to partial words.
struct WordBoundaryInfo {
  enum PhoneType {
    kNoPhone = 0,
    kWordBeginPhone,
    kWordEndPhone,
    kWordBeginAndEndPhone,
    kWordInternalPhone,
    kNonWordPhone
  };

  explicit WordBoundaryInfo(const WordBoundaryInfoOpts &opts);
  // Labels and reorder flag only; the phone types come from Init.
  explicit WordBoundaryInfo(const WordBoundaryInfoNewOpts &opts);
  // Reads the phone types from a word-boundary file (text: one
  // "<phone> <type>" line per phone, types nonword, begin, end, internal,
  // singleton).
  WordBoundaryInfo(const WordBoundaryInfoNewOpts &opts,
                   std::string word_boundary_file);

  // Adds the phone types of a word-boundary file's contents.
  void Init(std::istream &stream);

  // The type of phone p; raises for p < 0 or p beyond the highest phone
  // given.
  PhoneType TypeOfPhone(int32 p) const {
    if (p < 0 || p >= table_size_)
      KALDI_ERR << "Phone " << p
                << " was not specified in word-boundary file (or options)";
    if (static_cast<size_t>(p) < dense_.size()) return dense_[p];
    auto it = sparse_.find(p);
    return it == sparse_.end() ? kNoPhone : it->second;
  }
  // One more than the highest phone given (0 when none is).
  int32 TableSize() const { return table_size_; }

  int32 silence_label;
  int32 partial_word_label;
  bool reorder;

 private:
  void SetType(int32 p, PhoneType type, bool refuse_reassignment);
  void SetOptions(const std::string &int_list, PhoneType phone_type);

  // Phones below kDenseLimit are looked up in a table, higher ones (rare,
  // and a file could name any) in a map, so that a single large id does not
  // size a table.
  static constexpr int32 kDenseLimit = 1 << 16;
  std::vector<PhoneType> dense_;
  std::unordered_map<int32, PhoneType> sparse_;
  int32 table_size_ = 0;
};

// Word-aligns `lat` into `lat_out`: each output arc holds one word, or
// silence (silence_label), or a partial word at the end of an utterance
// that did not reach a final state (partial_word_label), with that word's
// transition-ids. Returns false if some word sequence did not fit the
// boundary information (the output is then still written), or, when
// max_states > 0, if the output would have more than max_states states (the
// output is then empty). A pending sequence that grows beyond everything
// the lattice holds (a cycle without a word end) raises.
bool WordAlignLattice(const CompactLattice &lat,
                      const TransitionInformation &tmodel,
                      const WordBoundaryInfo &info, int32 max_states,
                      CompactLattice *lat_out);

}  // namespace kaldi

#endif  // KALDI_LAT_WORD_ALIGN_LATTICE_H_
