// Word alignment of compact lattices with a lexicon: the lattice is first
// aligned on phones, then phone sequences are matched against the
// pronunciations of the words pending along each path.
#ifndef KALDI_LAT_WORD_ALIGN_LATTICE_LEXICON_H_
#define KALDI_LAT_WORD_ALIGN_LATTICE_LEXICON_H_

#include <istream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/options-itf.h"
#include "itf/transition-information.h"
#include "lat/kaldi-lattice.h"
#include "util/stl-utils.h"

namespace kaldi {

// Reads a word-alignment lexicon: one entry per line, each
// "<word-in-lattice> <word-after-alignment> <phone> ..." (two integers or
// more). Returns false on a bad line or when nothing was read.
bool ReadLexiconForWordAlign(std::istream &is,
                             std::vector<std::vector<int32>> *lexicon);

// The lexicon indexed for alignment. Word id 0 in the first field stands
// for optional-silence arcs that carry no word in the lattice.
class WordAlignLatticeLexiconInfo {
 public:
  // Each entry has two ids or more, none negative; raises otherwise, and
  // for two entries of one word and pronunciation with different output
  // words, or an empty pronunciation of word 0.
  explicit WordAlignLatticeLexiconInfo(
      const std::vector<std::vector<int32>> &lexicon);

  // True if `entry` (output word, phone, phone, ...) can appear. Used in
  // testing.
  bool IsValidEntry(const std::vector<int32> &entry) const;

  // The lowest word of the class of words that the lexicon's two word
  // fields make equivalent (the word itself when none is).
  int32 EquivalenceClassOf(int32 word) const;

 private:
  friend class LatticeLexiconWordAligner;
  typedef std::unordered_map<std::vector<int32>, std::vector<int32>,
                             VectorHasher<int32>>
      ViabilityMap;
  typedef std::unordered_map<std::vector<int32>, int32, VectorHasher<int32>>
      LexiconMap;
  typedef std::unordered_map<int32, std::pair<int32, int32>> NumPhonesMap;

  void UpdateViabilityMap(const std::vector<int32> &entry);
  void UpdateLexiconMap(const std::vector<int32> &entry);
  void UpdateNumPhonesMap(const std::vector<int32> &entry);
  void UpdateEquivalenceMap(const std::vector<std::vector<int32>> &lexicon);

  // (word, phones...) -> output word (kTemporaryEpsilon for 0).
  LexiconMap lexicon_map_;
  // word -> (fewest, most) phones of its pronunciations.
  NumPhonesMap num_phones_map_;
  // Proper phone prefixes of pronunciations -> the sorted words having
  // them.
  ViabilityMap viability_map_;
  // (output word, phones...) -> input word, for entries whose two differ.
  LexiconMap reverse_lexicon_map_;
  std::unordered_map<int32, int32> equivalence_map_;
};

struct WordAlignLatticeLexiconOpts {
  int32 partial_word_label = 0;
  bool reorder = true;
  // If > 0, alignment stops (with an empty output) once the output has more
  // than 1000 + max_expand * (states of the phone-aligned lattice) states.
  BaseFloat max_expand = -1.0;

  void Register(OptionsItf *opts);
};

// Word-aligns `lat` with the lexicon into `lat_out`: each output arc holds
// a word of the lexicon's output words with the transition-ids of its
// pronunciation; optional silences become epsilon arcs with their
// transition-ids. Returns false if something did not fit (the lattice was
// forced out and ends in a partial word, a word sequence found no
// pronunciation) or the max_expand limit was reached (lat_out is then
// empty).
bool WordAlignLatticeLexicon(const CompactLattice &lat,
                             const TransitionInformation &tmodel,
                             const WordAlignLatticeLexiconInfo &lexicon_info,
                             const WordAlignLatticeLexiconOpts &opts,
                             CompactLattice *lat_out);

}  // namespace kaldi

#endif  // KALDI_LAT_WORD_ALIGN_LATTICE_LEXICON_H_
