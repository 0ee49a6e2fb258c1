/*
 * Recovers which phones belong to which word by composing finite-state transducers. The lexicon is
 * first restricted to the given word sequence, then the phones, padded with optional boundary
 * symbols, are composed onto its input side. The best path through that result fixes where the
 * boundaries fall, and its input labels go to ConvertPhnxToProns to be cut into entries. Each
 * composition relies on a label sort made just before it, and trimming afterwards lets a missing
 * start state stand for "no path".
 */
#include "hmm/phones-to-prons.h"

#include <fst/arcsort.h>
#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/shortest-path.h>

#include <sstream>

#include "fstext/fst-error.h"
#include "fstext/fstext-utils.h"
#include "hmm/hmm-utils.h"

namespace kaldi {

namespace {

typedef fst::StdArc Arc;
typedef fst::VectorFst<Arc> StdVectorFst;

// The acceptor of `phones` with a word-end and a word-start self-loop on
// every state, so that word boundaries may fall anywhere.
void MakePhonesWithBoundaries(const std::vector<int32> &phones,
                              int32 word_start_sym, int32 word_end_sym,
                              StdVectorFst *ofst) {
  fst::MakeLinearAcceptor(phones, ofst);
  // A sequence of n phones gives n + 1 states, so for phones {5, 7} the loops sit before 5,
  // between 5 and 7, and after 7. The loops add no states, so NumStates() is stable while arcs are
  // added.
  for (int32 s = 0; s < ofst->NumStates(); s++) {
    ofst->AddArc(s, Arc(word_end_sym, word_end_sym, Arc::Weight::One(), s));
    ofst->AddArc(s, Arc(word_start_sym, word_start_sym, Arc::Weight::One(), s));
  }
  // Composition needs sorted labels on one of the two matching sides; the new loops broke the
  // order, and the transducer composed with this one is not sorted on its input.
  fst::ArcSort(ofst, fst::OLabelCompare<Arc>());
}

// One state of `fst` as text: a line per arc (source, destination, input,
// output and, unless One, cost) and one if it is final (state and, unless
// One, cost), tab-separated.
void WriteStateAsText(const StdVectorFst &fst, int32 s, std::ostream &os) {
  for (fst::ArcIterator<StdVectorFst> aiter(fst, s); !aiter.Done();
       aiter.Next()) {
    const Arc &arc = aiter.Value();
    os << s << '\t' << arc.nextstate << '\t' << arc.ilabel << '\t'
       << arc.olabel;
    if (arc.weight != Arc::Weight::One()) os << '\t' << arc.weight.Value();
    os << '\n';
  }
  const Arc::Weight final_weight = fst.Final(s);
  // A final weight of Zero is how the library marks a state that is not final.
  if (final_weight != Arc::Weight::Zero()) {
    os << s;
    if (final_weight != Arc::Weight::One()) os << '\t' << final_weight.Value();
    os << '\n';
  }
}

// `fst` as text, the start state first (as fstprint writes it).
std::string FstAsText(const StdVectorFst &fst) {
  std::ostringstream os;
  const int32 start = fst.Start();
  // Text readers take the source state of the first line as the start state, so it must lead even
  // when its number is not 0. An empty FST has no start state and yields an empty string.
  if (start != fst::kNoStateId) WriteStateAsText(fst, start, os);
  for (int32 s = 0; s < fst.NumStates(); s++)
    if (s != start) WriteStateAsText(fst, s, os);
  return os.str();
}

}  // namespace

bool PhonesToProns(const std::vector<int32> &phones,
                   const std::vector<int32> &words, int32 word_start_sym,
                   int32 word_end_sym, StdVectorFst *lexicon,
                   std::vector<std::vector<int32> > *prons) {
  KALDI_ASSERT(lexicon != nullptr && prons != nullptr);
  prons->clear();
  fst::ArcSort(lexicon, fst::OLabelCompare<Arc>());

  // Phones and word boundaries in, the words out.
  StdVectorFst words_acceptor, phn2word;
  fst::MakeLinearAcceptor(words, &words_acceptor);
  fst::Compose(*lexicon, words_acceptor, &phn2word);
  fst::CheckFstError(phn2word, "phones_to_prons: composing the lexicon");
  // Removes states that lie on no complete path, which keeps the next composition and the dump in
  // the warning small.
  fst::Connect(&phn2word);

  StdVectorFst phones_acceptor, phnx2word;
  MakePhonesWithBoundaries(phones, word_start_sym, word_end_sym,
                           &phones_acceptor);
  fst::Compose(phones_acceptor, phn2word, &phnx2word);
  fst::CheckFstError(phnx2word, "phones_to_prons: composing the phones");
  fst::Connect(&phnx2word);
  // After Connect, a missing start state means that no complete path exists.
  if (phnx2word.Start() == fst::kNoStateId) {
    KALDI_WARN << "phnx2word FST "
               << "is empty (either decoding for this utterance did "
               << "not reach end-state, or mismatched lexicon.)";
    KALDI_LOG << "phn2word FST is below:\n" << FstAsText(phn2word);
    return false;
  }

  StdVectorFst best;
  fst::ShortestPath(phnx2word, &best);
  fst::CheckFstError(best, "phones_to_prons: the best path");
  std::vector<int32> phnx, best_words;
  if (!fst::GetLinearSymbolSequence(best, &phnx, &best_words,
                                    static_cast<Arc::Weight *>(nullptr)))
    KALDI_ERR << "phnx2word is not a linear transducer (code error?)";
  // The output side was built from words alone, so any difference here is an internal
  // inconsistency and not bad input; hence an error and not a false return.
  if (best_words != words) KALDI_ERR << "words have changed! (code error?)";
  if (!ConvertPhnxToProns(phnx, words, word_start_sym, word_end_sym, prons)) {
    KALDI_WARN << "Error converting phones and words to prons "
               << " (mismatched or non-marked lexicon or partial "
               << " alignment?)";
    // The conversion may have added entries before it failed, and callers are promised an empty
    // result.
    prons->clear();
    return false;
  }
  return true;
}

}  // namespace kaldi
