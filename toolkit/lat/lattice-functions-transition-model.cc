/*
 * Wraps the generic lattice functions with a TransitionModel, which maps transition-ids to pdfs
 * and phones. Two functions take the posterior from LatticeForwardBackward and reshape it: one
 * merges it, negated, with the numerator alignment, the other scales and sorts the lattice first
 * and weights silence afterwards. The third walks a linear compact lattice twice, for words and
 * times and then for the phones in each word.
 */
#include "lat/lattice-functions-transition-model.h"

#include <fst/fstlib.h>

#include "fstext/lattice-utils.h"
#include "hmm/hmm-utils.h"
#include "lat/lattice-functions.h"

namespace kaldi {

BaseFloat LatticeForwardBackwardMmi(const TransitionModel &trans,
                                    const Lattice &lat,
                                    const std::vector<int32> &num_ali,
                                    bool drop_frames, bool convert_to_pdf_ids,
                                    bool cancel, Posterior *arc_post) {
  Posterior den_post;
  BaseFloat ans = LatticeForwardBackward(lat, &den_post, nullptr);
  if (den_post.size() != num_ali.size())
    KALDI_ERR << "LatticeForwardBackwardMmi: the lattice has "
              << den_post.size() << " frames but the numerator alignment "
              << num_ali.size() << ".";
  Posterior num_post;
  AlignmentToPosterior(num_ali, &num_post);
  // Negation turns the merge below into a subtraction: with cancel, numerator weight 1 and
  // denominator posterior 0.3 for one id leave 0.7.
  ScalePosterior(-1.0, &den_post);
  // Both sides are converted before the merge, so that different transition-ids of one pdf can
  // meet and cancel.
  if (convert_to_pdf_ids) {
    Posterior tmp;
    ConvertPosteriorToPdfs(trans, num_post, &tmp);
    num_post.swap(tmp);
    ConvertPosteriorToPdfs(trans, den_post, &tmp);
    den_post.swap(tmp);
  }
  MergePosteriors(num_post, den_post, cancel, drop_frames, arc_post);
  return ans;
}

bool CompactLatticeToWordProns(
    const TransitionModel &tmodel, const CompactLattice &clat,
    std::vector<int32> *words, std::vector<int32> *begin_times,
    std::vector<int32> *lengths, std::vector<std::vector<int32> > *prons,
    std::vector<std::vector<int32> > *phone_lengths) {
  prons->clear();
  phone_lengths->clear();
  // This call refuses empty, branching and cyclic lattices, so the walk below may read the first
  // arc of each state without testing Done(). On failure words, begin_times and lengths can still
  // hold the entries gathered so far.
  if (!CompactLatticeToWordAlignment(clat, words, begin_times, lengths))
    return false;
  // The lattice is linear: one more walk over its arcs for their phones.
  CompactLattice::StateId state = clat.Start();
  for (size_t i = 0; i < words->size(); i++) {
    fst::ArcIterator<CompactLattice> aiter(clat, state);
    const CompactLatticeArc &arc = aiter.Value();
    std::vector<std::vector<int32> > split;
    SplitToPhones(tmodel, arc.weight.String(), &split);
    std::vector<int32> phones, plengths;
    for (const std::vector<int32> &piece : split) {
      KALDI_ASSERT(!piece.empty());
      phones.push_back(tmodel.TransitionIdToPhone(piece[0]));
      plengths.push_back(piece.size());
    }
    prons->push_back(phones);
    phone_lengths->push_back(plengths);
    state = arc.nextstate;
  }
  return true;
}

void LatticeToPdfPosterior(const TransitionModel &trans_model,
                           const ConstIntegerSet<int32> &silence_set,
                           BaseFloat silence_scale, BaseFloat lm_scale,
                           BaseFloat acoustic_scale, bool distributed,
                           Lattice *lat, Posterior *pdf_post) {
  if (acoustic_scale != 1.0 || lm_scale != 1.0)
    fst::ScaleLattice(fst::LatticeScale(lm_scale, acoustic_scale), lat);
  if (!(lat->Properties(fst::kFstProperties, false) & fst::kTopSorted) &&
      !fst::TopSort(lat))
    KALDI_ERR << "Cycles detected in lattice.";
  Posterior post;
  LatticeForwardBackward(*lat, &post);
  WeightSilencePostToPdfs(trans_model, silence_set, silence_scale, distributed,
                          &post, pdf_post);
}

}  // namespace kaldi
