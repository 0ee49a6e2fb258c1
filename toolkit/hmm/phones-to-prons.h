// Word pronunciations from the phones and words of an utterance, through a
// lexicon whose input side marks the start and end of every word.
#ifndef KALDI_HMM_PHONES_TO_PRONS_H_
#define KALDI_HMM_PHONES_TO_PRONS_H_

#include <fst/arc.h>
#include <fst/vector-fst.h>

#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// Finds which phones make up which word: the best path (under the
// lexicon's weights) of the phone sequence, with word-start and word-end
// symbols allowed before, between and after its phones, composed with the
// lexicon and the word sequence; its input labels are then split by
// ConvertPhnxToProns into one entry per word (the word id, then its phones)
// and per stretch of phones outside words (0, then the phones).
//
// `lexicon` has phones and the two symbols on its input side and words on
// its output side; its arcs are sorted in place by output label (then input
// label) first, and stay so.  Returns false with *prons empty, after a
// warning in the log, when no path reads these phones and yields these
// words, or when the best path's symbols do not split into the words.  A
// best path that is not linear or yields other words raises.
bool PhonesToProns(const std::vector<int32> &phones,
                   const std::vector<int32> &words, int32 word_start_sym,
                   int32 word_end_sym, fst::VectorFst<fst::StdArc> *lexicon,
                   std::vector<std::vector<int32> > *prons);

}  // namespace kaldi

#endif  // KALDI_HMM_PHONES_TO_PRONS_H_
