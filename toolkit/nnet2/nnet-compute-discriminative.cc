/*
 * Computes the sequence-discriminative objective (MMI, MPFE or SMBR) of one example and, given a
 * network to update, its gradient. A temporary updater runs three steps in fixed order. The
 * forward pass leaves the network's output, which is turned into scaled likelihoods that replace
 * the acoustic costs of the denominator lattice. Forward-backward over that lattice then yields
 * signed posteriors, whose derivative at the output is carried back through the components.
 * Statistics are weighted sums over examples, so those from several threads can be added in any
 * order and are divided by the weighted frame count only when printed.
 */
#include "nnet2/nnet-compute-discriminative.h"

#include <fst/topsort.h>

#include <vector>

#include "cudamatrix/cu-matrix.h"
#include "fstext/lattice-utils.h"
#include "hmm/posterior.h"
#include "lat/lattice-functions-transition-model.h"
#include "lat/lattice-functions.h"
#include "util/text-utils.h"

namespace kaldi {
namespace nnet2 {

namespace {

// One discriminative update: forward pass, lattice computations, and the
// backward pass when there is a network to update.
class DiscriminativeUpdater {
 public:
  // Rejects bad options and mismatched networks before any computation. The example, options and
  // networks are held by reference or pointer, so they must outlive this object.
  DiscriminativeUpdater(const AmNnet &am_nnet, const TransitionModel &tmodel,
                        const NnetDiscriminativeUpdateOptions &opts,
                        const DiscriminativeNnetExample &eg,
                        Nnet *nnet_to_update, NnetDiscriminativeStats *stats)
      : am_nnet_(am_nnet),
        nnet_(am_nnet.GetNnet()),
        tmodel_(tmodel),
        opts_(opts),
        eg_(eg),
        nnet_to_update_(nnet_to_update),
        stats_(stats) {
    // The list is colon-separated, so "1:2:3" gives phones 1, 2 and 3; with false as the third
    // argument an empty field between colons is an error, not skipped.
    if (!SplitStringToIntegers(opts.silence_phones_str, ":", false,
                               &silence_phones_))
      KALDI_ERR << "Bad value for --silence-phones option: "
                << opts.silence_phones_str;
    if (opts.criterion != "mmi" && opts.criterion != "mpfe" &&
        opts.criterion != "smbr")
      KALDI_ERR << "Unknown criterion " << opts.criterion
                << " (expected mmi, mpfe or smbr)";
    if (nnet_.NumComponents() == 0)
      KALDI_ERR << "Cannot compute with an empty neural net";
    if (nnet_to_update != NULL) {
      if (nnet_to_update->NumComponents() != nnet_.NumComponents())
        KALDI_ERR << "Neural net to update has "
                  << nnet_to_update->NumComponents() << " components, not "
                  << nnet_.NumComponents();
      // Backprop pairs the components of the two networks by index, so the type and both
      // dimensions must agree at each position; the parameter values may differ, as in a zeroed
      // gradient copy.
      for (int32 c = 0; c < nnet_.NumComponents(); c++) {
        const Component &a = nnet_.GetComponent(c),
                        &b = nnet_to_update->GetComponent(c);
        if (a.Type() != b.Type() || a.InputDim() != b.InputDim() ||
            a.OutputDim() != b.OutputDim())
          KALDI_ERR << "Neural net to update differs at component " << c << " ("
                    << b.Type() << " for " << a.Type() << ")";
      }
    }
  }

  void Update() {
    Propagate();
    LatticeComputations();
    if (nnet_to_update_ != NULL) Backprop();
  }

 private:
  // The input rows the network's context needs around the alignment.
  SubMatrix<BaseFloat> InputFeatures() const {
    // Right context is whatever remains after the left context and the aligned frames. With 110
    // rows, 100 aligned frames and eg_left 6, eg_right is 4.
    int32 num_frames = eg_.num_ali.size(), eg_left = eg_.left_context,
          eg_right = eg_.input_frames.NumRows() - num_frames - eg_left;
    int32 left = nnet_.LeftContext(), right = nnet_.RightContext();
    if (num_frames == 0)
      KALDI_ERR << "Discriminative example with an empty alignment";
    if (eg_left < left || eg_right < right)
      KALDI_ERR << "Example has context (" << eg_left << ", " << eg_right
                << ") but the neural net needs (" << left << ", " << right
                << ")";
    // Drops context beyond what the network needs, so that the output has one row per aligned
    // frame. In the case above, a network needing (4, 3) gets 107 rows starting at row 2.
    return SubMatrix<BaseFloat>(eg_.input_frames, eg_left - left,
                                num_frames + left + right, 0,
                                eg_.input_frames.NumCols());
  }

  void Propagate() {
    SubMatrix<BaseFloat> feats = InputFeatures();
    int32 feat_dim = feats.NumCols(), spk_dim = eg_.spk_info.Dim();
    if (feat_dim + spk_dim != nnet_.InputDim())
      KALDI_ERR << "Feature dimension is " << feat_dim << " plus speaker "
                << "dimension " << spk_dim << " but network expects "
                << nnet_.InputDim();
    int32 n = nnet_.NumComponents();
    forward_data_.resize(n + 1);
    // Can be left uninitialized because the features and the speaker vector together fill every
    // column.
    forward_data_[0].Resize(feats.NumRows(), feat_dim + spk_dim, kUndefined);
    forward_data_[0].Range(0, feats.NumRows(), 0, feat_dim).CopyFromMat(feats);
    // The one speaker vector is repeated on each row, to the right of the features.
    if (spk_dim != 0)
      forward_data_[0]
          .Range(0, feats.NumRows(), feat_dim, spk_dim)
          .CopyRowsFromVec(eg_.spk_info);
    // The whole example is treated as a single chunk.
    nnet_.ComputeChunkInfo(feats.NumRows(), 1, &chunk_info_);
    bool backprop = (nnet_to_update_ != NULL);
    for (int32 c = 0; c < n; c++) {
      const Component &component = nnet_.GetComponent(c);
      component.Propagate(chunk_info_[c], chunk_info_[c + 1], forward_data_[c],
                          &forward_data_[c + 1]);
      // forward_data_[c] is both the output of component c - 1 and the input of component c, so it
      // is kept if either needs it in the backward pass. Otherwise it is freed to save memory, but
      // only now that component c has read it. The final output is outside this loop and always
      // survives.
      bool keep = backprop &&
                  ((c > 0 && nnet_.GetComponent(c - 1).BackpropNeedsOutput()) ||
                   component.BackpropNeedsInput());
      if (!keep) forward_data_[c].Resize(0, 0);
    }
  }

  void LatticeComputations() {
    // Expands the compact lattice so that each arc carries at most one transition-id. The result
    // is sorted because LatticeStateTimes needs topological order.
    fst::ConvertLattice(eg_.den_lat, &lat_);
    fst::TopSort(&lat_);
    bool mmi = (opts_.criterion == "mmi");
    // Boosting lowers the graph cost of arcs whose phone disagrees with the alignment, so it
    // survives the later overwriting of the acoustic costs. A maximum silence error of zero means
    // silence arcs get no boost.
    if (mmi && opts_.boost != 0.0) {
      BaseFloat max_silence_error = 0.0;
      if (!LatticeBoost(tmodel_, eg_.num_ali, silence_phones_, opts_.boost,
                        max_silence_error, &lat_))
        KALDI_ERR << "Failed to boost the lattice";
    }
    int32 num_frames = eg_.num_ali.size();
    stats_->tot_t += num_frames;
    stats_->tot_t_weighted += num_frames * eg_.weight;

    const VectorBase<BaseFloat> &priors = am_nnet_.Priors();
    const CuMatrix<BaseFloat> &output = forward_data_.back();
    int32 num_pdfs = output.NumCols();
    if (priors.Dim() == 0) KALDI_ERR << "Priors in neural network not set up.";
    if (priors.Dim() != num_pdfs)
      KALDI_ERR << "Priors of dimension " << priors.Dim() << " for a neural "
                << "net of " << num_pdfs << " outputs";
    if (output.NumRows() != num_frames)
      KALDI_ERR << "Neural net gave " << output.NumRows() << " frames for an "
                << "alignment of " << num_frames;

    // The (frame, pdf) pairs whose scores are needed: the numerator's (for
    // MMI), then those of every labelled arc in state order.
    std::vector<Int32Pair> wanted;
    if (mmi) {
      for (int32 t = 0; t < num_frames; t++) {
        Int32Pair p;
        p.first = t;
        p.second = tmodel_.TransitionIdToPdf(eg_.num_ali[t]);
        wanted.push_back(p);
      }
    }
    // The time of a state is the frame that its labelled arcs consume, hence the row of the output
    // to look up.
    std::vector<int32> state_times;
    int32 lat_frames = LatticeStateTimes(lat_, &state_times);
    if (lat_frames != num_frames)
      KALDI_ERR << "The denominator lattice has " << lat_frames
                << " frames, the alignment " << num_frames;
    int32 num_states = lat_.NumStates();
    for (int32 s = 0; s < num_states; s++) {
      for (fst::ArcIterator<Lattice> aiter(lat_, s); !aiter.Done();
           aiter.Next()) {
        const LatticeArc &arc = aiter.Value();
        // Epsilon arcs consume no frame and have no score. The loop that writes the scores back
        // must skip the same arcs.
        if (arc.ilabel == 0) continue;
        Int32Pair p;
        p.first = state_times[s];
        p.second = tmodel_.TransitionIdToPdf(arc.ilabel);
        wanted.push_back(p);
      }
    }
    // Checked before these pairs are used as indexes into the output and the priors.
    for (const Int32Pair &p : wanted)
      if (p.first < 0 || p.first >= num_frames || p.second < 0 ||
          p.second >= num_pdfs)
        KALDI_ERR << "Lattice or alignment refers to frame " << p.first
                  << " and pdf " << p.second << " outside the neural net's "
                  << num_frames << " frames and " << num_pdfs << " outputs";
    std::vector<BaseFloat> scores(wanted.size());
    if (!wanted.empty()) output.Lookup(wanted, scores.data());
    const BaseFloat floor = 1.0e-20;
    int32 num_floored = 0;
    for (size_t i = 0; i < scores.size(); i++) {
      BaseFloat post = scores[i];
      if (post < floor) {
        post = floor;
        num_floored++;
      }
      // Dividing by the prior turns a posterior into a likelihood up to a constant. For example,
      // posterior 0.5, prior 0.25 and scale 0.1 give 0.1 * log(2), about 0.069.
      BaseFloat loglike =
          Log(post / priors(wanted[i].second)) * opts_.acoustic_scale;
      // Catches a zero prior, and also a NaN output, which passes the floor test because
      // comparisons with NaN are false.
      if (KALDI_ISINF(loglike) || KALDI_ISNAN(loglike))
        KALDI_ERR << "Non-finite log-likelihood " << loglike << " for pdf "
                  << wanted[i].second << " (prior " << priors(wanted[i].second)
                  << ")";
      scores[i] = loglike;
    }
    if (num_floored > 0)
      KALDI_WARN << "Floored " << num_floored << " probabilities from nnet.";

    // Scores are matched to arcs by position alone, so both passes must visit them in the same
    // order. For MMI with 100 frames, the first arc's score is at index 100; for the other
    // criteria it is at 0.
    size_t index = 0;
    if (mmi) {
      double num_like = 0.0;
      for (; index < eg_.num_ali.size(); index++) num_like += scores[index];
      stats_->tot_num_objf += eg_.weight * num_like;
    }
    // The scaled acoustic log-likelihoods go into the lattice, replacing
    // whatever acoustic costs it held (final weights get none).
    for (int32 s = 0; s < num_states; s++) {
      for (fst::MutableArcIterator<Lattice> aiter(&lat_, s); !aiter.Done();
           aiter.Next()) {
        LatticeArc arc = aiter.Value();
        if (arc.ilabel == 0) continue;
        // Lattice weights are costs, so the log-likelihood is negated.
        arc.weight.SetValue2(-scores[index++]);
        aiter.SetValue(arc);
      }
      LatticeWeight final = lat_.Final(s);
      // Non-final states are left alone, since changing one half of Zero() would make an invalid
      // weight.
      if (final != LatticeWeight::Zero()) {
        final.SetValue2(0.0);
        lat_.SetFinal(s, final);
      }
    }

    Posterior post;
    stats_->tot_den_objf += eg_.weight * DiscriminativePosteriors(&post);
    // Scaling here carries the example's weight into both the count and the derivative.
    ScalePosterior(eg_.weight, &post);
    double tot_num_post = 0.0;
    std::vector<MatrixElement<BaseFloat> > elements;
    elements.reserve(scores.size());
    for (int32 t = 0; t < static_cast<int32>(post.size()); t++) {
      for (const auto &p : post[t]) {
        // Only the positive part is counted. If a frame has numerator 1 on one pdf and denominator
        // 0.7 there and 0.3 on another, cancelling leaves +0.3 and -0.3, and 0.3 is added at
        // weight 1.
        if (p.second > 0.0) tot_num_post += p.second;
        MatrixElement<BaseFloat> e = {t, p.first, p.second};
        elements.push_back(e);
      }
    }
    stats_->tot_num_count += tot_num_post;
    deriv_.Resize(output.NumRows(), output.NumCols());
    BaseFloat tot_objf, tot_weight;
    // Each element contributes its posterior divided by the network's output at that place: 0.3
    // over an output of 0.5 gives a derivative of 0.6.
    deriv_.CompObjfAndDeriv(elements, output, &tot_objf, &tot_weight);
  }

  // The signed posteriors of the criterion; returns the MPFE/SMBR
  // objective or, for MMI, the denominator log-likelihood.
  double DiscriminativePosteriors(Posterior *post) {
    // The two true arguments ask for pdf-ids instead of transition-ids and for numerator and
    // denominator to cancel where they share a pdf.
    if (opts_.criterion == "mmi")
      return LatticeForwardBackwardMmi(tmodel_, lat_, eg_.num_ali,
                                       opts_.drop_frames, true, true, post);
    Posterior tid_post;
    double ans = LatticeForwardBackwardMpeVariants(
        tmodel_, silence_phones_, lat_, eg_.num_ali, opts_.criterion,
        opts_.one_silence_class, &tid_post);
    // This path yields transition-ids, while the derivative is indexed by pdf; ids that share a
    // pdf are summed.
    ConvertPosteriorToPdfs(tmodel_, tid_post, post);
    return ans;
  }

  // Runs from the last component down to the first updatable one, as nothing below that has
  // parameters to train. Derivatives pass through the model's own components, while the parameter
  // changes go to the network being updated.
  void Backprop() {
    for (int32 c = nnet_.NumComponents() - 1;
         c >= nnet_.FirstUpdatableComponent(); c--) {
      const Component &component = nnet_.GetComponent(c);
      Component *to_update = &nnet_to_update_->GetComponent(c);
      CuMatrix<BaseFloat> input_deriv;
      component.Backprop(chunk_info_[c], chunk_info_[c + 1], forward_data_[c],
                         forward_data_[c + 1], deriv_, to_update, &input_deriv);
      // The derivative at this component's input is the one at the output of the component below.
      deriv_.Swap(&input_deriv);
    }
  }

  const AmNnet &am_nnet_;
  const Nnet &nnet_;
  const TransitionModel &tmodel_;
  const NnetDiscriminativeUpdateOptions &opts_;
  const DiscriminativeNnetExample &eg_;
  Nnet *nnet_to_update_;
  NnetDiscriminativeStats *stats_;
  std::vector<int32> silence_phones_;
  // Entries c and c + 1 describe the input and output of component c.
  std::vector<ChunkInfo> chunk_info_;
  // forward_data_[c] is the input of component c.
  std::vector<CuMatrix<BaseFloat> > forward_data_;
  // Derivative of the objective at the output of the component that Backprop handles next.
  CuMatrix<BaseFloat> deriv_;
  Lattice lat_;
};

}  // namespace

void NnetDiscriminativeUpdate(const AmNnet &am_nnet,
                              const TransitionModel &tmodel,
                              const NnetDiscriminativeUpdateOptions &opts,
                              const DiscriminativeNnetExample &eg,
                              Nnet *nnet_to_update,
                              NnetDiscriminativeStats *stats) {
  DiscriminativeUpdater(am_nnet, tmodel, opts, eg, nnet_to_update, stats)
      .Update();
}

void NnetDiscriminativeStats::Add(const NnetDiscriminativeStats &other) {
  tot_t += other.tot_t;
  tot_t_weighted += other.tot_t_weighted;
  tot_num_count += other.tot_num_count;
  tot_num_objf += other.tot_num_objf;
  tot_den_objf += other.tot_den_objf;
}

void NnetDiscriminativeStats::Print(std::string criterion) {
  if (criterion != "mmi" && criterion != "smbr" && criterion != "mpfe")
    KALDI_ERR << "Unknown criterion " << criterion
              << " (expected mmi, mpfe or smbr)";
  KALDI_LOG << "Number of frames is " << tot_t
            << " (weighted: " << tot_t_weighted
            << "), average (num or den) posterior per frame is "
            << tot_num_count / tot_t_weighted;
  // MMI is the difference of two log-likelihoods: totals of -200 and -210 over 100 weighted frames
  // print -2 - -2.1 = 0.1. For the other criteria the objective itself was accumulated in
  // tot_den_objf, and tot_num_objf stays untouched.
  if (criterion == "mmi") {
    double num = tot_num_objf / tot_t_weighted,
           den = tot_den_objf / tot_t_weighted;
    KALDI_LOG << "MMI objective function is " << num << " - " << den << " = "
              << num - den << " per frame, over " << tot_t_weighted
              << " frames.";
  } else {
    KALDI_LOG << (criterion == "mpfe" ? "MPFE" : "SMBR")
              << " objective function is " << tot_den_objf / tot_t_weighted
              << " per frame, over " << tot_t_weighted << " frames.";
  }
}

}  // namespace nnet2
}  // namespace kaldi
