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
  ScalePosterior(-1.0, &den_post);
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
  words->clear();
  begin_times->clear();
  lengths->clear();
  prons->clear();
  phone_lengths->clear();
  CompactLattice::StateId state = clat.Start();
  if (state == fst::kNoStateId) {
    KALDI_WARN << "Empty lattice.";
    return false;
  }
  int32 cur_time = 0;
  // A linear lattice visits each state once; more steps mean a cycle.
  int64 steps_left = clat.NumStates();
  while (true) {
    if (steps_left-- <= 0) {
      KALDI_WARN << "Lattice is not linear: it has a cycle.";
      return false;
    }
    const CompactLatticeWeight &final = clat.Final(state);
    size_t num_arcs = clat.NumArcs(state);
    if (final != CompactLatticeWeight::Zero()) {
      if (num_arcs != 0) {
        KALDI_WARN << "Lattice is not linear.";
        return false;
      }
      if (!final.String().empty())
        KALDI_WARN << "Lattice has alignments on final-weight: probably "
                   << "was not word-aligned (alignments will be approximate)";
      return true;
    }
    if (num_arcs != 1) {
      KALDI_WARN << "Lattice is not linear: num-arcs = " << num_arcs;
      return false;
    }
    fst::ArcIterator<CompactLattice> aiter(clat, state);
    const CompactLatticeArc &arc = aiter.Value();
    const std::vector<int32> &tids = arc.weight.String();
    int32 length = tids.size();
    words->push_back(arc.ilabel);  // an acceptor: ilabel == olabel
    begin_times->push_back(cur_time);
    lengths->push_back(length);
    std::vector<std::vector<int32> > split;
    SplitToPhones(tmodel, tids, &split);
    std::vector<int32> phones, plengths;
    for (const std::vector<int32> &piece : split) {
      KALDI_ASSERT(!piece.empty());
      phones.push_back(tmodel.TransitionIdToPhone(piece[0]));
      plengths.push_back(piece.size());
    }
    prons->push_back(phones);
    phone_lengths->push_back(plengths);
    cur_time += length;
    state = arc.nextstate;
  }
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
