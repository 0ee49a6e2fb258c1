// Online GMM decoding: the schedule of basis-fMLLR re-estimation during an
// utterance, the decoding configuration, the models it loads, the state a
// speaker carries from one utterance to the next, and the decoder of one
// utterance (a first pass with the online-CMN alignment model, then fMLLR
// on its schedule and a final rescoring with the adapted features).
#ifndef KALDI_ONLINE2_ONLINE_GMM_DECODING_H_
#define KALDI_ONLINE2_ONLINE_GMM_DECODING_H_

#include <fst/fst.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "decoder/lattice-faster-online-decoder.h"
#include "feat/online-feature.h"
#include "gmm/am-diag-gmm.h"
#include "gmm/diag-gmm-stack.h"
#include "hmm/posterior.h"
#include "hmm/transition-model.h"
#include "itf/options-itf.h"
#include "lat/kaldi-lattice.h"
#include "matrix/kaldi-matrix.h"
#include "online2/online-endpoint.h"
#include "online2/online-feature-pipeline.h"
#include "online2/online-gmm-decodable.h"
#include "transform/basis-fmllr-diag-gmm.h"
#include "transform/fmllr-diag-gmm.h"

namespace kaldi {

// When fMLLR is estimated during an utterance: at the delay, then each time
// the time so far has grown by the ratio (the first utterance of a speaker
// has its own, earlier schedule).
struct OnlineGmmDecodingAdaptationPolicyConfig {
  BaseFloat adaptation_first_utt_delay;  // seconds before the first estimate
  BaseFloat adaptation_first_utt_ratio;  // growth of the interval after it
  BaseFloat adaptation_delay;            // the same for later utterances
  BaseFloat adaptation_ratio;

  OnlineGmmDecodingAdaptationPolicyConfig()
      : adaptation_first_utt_delay(2.0),
        adaptation_first_utt_ratio(1.5),
        adaptation_delay(5.0),
        adaptation_ratio(2.0) {}

  void Register(OptionsItf *opts) {
    opts->Register("adaptation-first-utt-delay", &adaptation_first_utt_delay,
                   "Delay before first basis-fMLLR adaptation for first "
                   "utterance of each speaker");
    opts->Register("adaptation-first-utt-ratio", &adaptation_first_utt_ratio,
                   "Ratio that controls frequency of fMLLR adaptation for "
                   "first utterance of each speaker");
    opts->Register("adaptation-delay", &adaptation_delay,
                   "Delay before first basis-fMLLR adaptation for not-first "
                   "utterances of each speaker");
    opts->Register("adaptation-ratio", &adaptation_ratio,
                   "Ratio that controls frequency of fMLLR adaptation for "
                   "not-first utterances of each speaker");
  }

  // Raises unless both delays are positive and both ratios above one.
  void Check() const;

  // True if a time of the schedule (delay * ratio^n, n = 0, 1, ...) lies in
  // [chunk_begin_secs, chunk_end_secs). Runs Check first.
  bool DoAdapt(BaseFloat chunk_begin_secs, BaseFloat chunk_end_secs,
               bool is_first_utterance) const;
};

struct OnlineGmmDecodingConfig {
  BaseFloat fmllr_lattice_beam;  // lattice beam of the fMLLR posteriors
  BasisFmllrOptions basis_opts;  // options for basis-fMLLR adaptation.
  LatticeFasterDecoderConfig faster_decoder_opts;
  OnlineGmmDecodingAdaptationPolicyConfig adaptation_policy_opts;
  // Model trained on online-CMN features (if not the --model one).
  std::string online_alimdl_rxfilename;
  // Model for estimating fMLLR transforms.
  std::string model_rxfilename;
  // Model for rescoring, e.g. discriminatively trained (if not --model).
  std::string rescore_model_rxfilename;
  // The BasisFmllrEstimate of basis-fMLLR.
  std::string fmllr_basis_rxfilename;
  BaseFloat acoustic_scale;
  std::string silence_phones;  // colon-separated integer phone ids
  BaseFloat silence_weight;    // weight of silence frames in fMLLR

  OnlineGmmDecodingConfig()
      : fmllr_lattice_beam(3.0), acoustic_scale(0.1), silence_weight(0.1) {}
};

// The models of decoding, read once from the files a configuration names;
// a model not named falls back to --model. Shared read-only by decoders.
class OnlineGmmDecodingModels {
 public:
  // Raises when --model is not given, a file does not read, or a model's
  // transitions differ from --model's.
  explicit OnlineGmmDecodingModels(const OnlineGmmDecodingConfig &config);

  const TransitionModel &GetTransitionModel() const { return tmodel_; }
  // The model for the first pass, on online-CMN features.
  const AmDiagGmm &GetOnlineAlignmentModel() const;
  // The model for estimating fMLLR.
  const AmDiagGmm &GetModel() const { return model_; }
  // The model for rescoring with the adapted features.
  const AmDiagGmm &GetFinalModel() const;
  // Of dimension 0 when no basis was named.
  const BasisFmllrEstimate &GetFmllrBasis() const { return fmllr_basis_; }

 private:
  TransitionModel tmodel_;
  AmDiagGmm online_alignment_model_;
  AmDiagGmm model_;
  AmDiagGmm rescore_model_;
  BasisFmllrEstimate fmllr_basis_;
};

// What one speaker's utterances hand on to the next one.
struct OnlineGmmAdaptationState {
  OnlineCmvnState cmvn_state;
  FmllrDiagGmmAccs spk_stats;   // the speaker's fMLLR statistics so far
  Matrix<BaseFloat> transform;  // empty before the first estimate

  void Write(std::ostream &out_stream, bool binary) const;
  // Replaces the contents; on an error the state is left unchanged.
  void Read(std::istream &in_stream, bool binary);
};

// Decodes one utterance with the online setup: the caller feeds waveform to
// FeaturePipeline() and calls AdvanceDecoding, then FinalizeDecoding,
// EstimateFmllr(true) and GetLattice.
class SingleUtteranceGmmDecoder {
 public:
  // Refers to models, fst and adaptation_state, which must outlive it;
  // copies config and starts the search. Raises for bad --silence-phones.
  SingleUtteranceGmmDecoder(const OnlineGmmDecodingConfig &config,
                            const OnlineGmmDecodingModels &models,
                            const OnlineFeaturePipeline &feature_prototype,
                            const fst::Fst<fst::StdArc> &fst,
                            const OnlineGmmAdaptationState &adaptation_state);

  OnlineFeaturePipeline &FeaturePipeline() { return *feature_pipeline_; }

  // Decodes every frame ready; estimates fMLLR when the schedule says so.
  void AdvanceDecoding();

  // Prunes the remaining tokens, so that the final result is quicker.
  void FinalizeDecoding();

  bool HaveTransform() const;

  // Estimates the basis-fMLLR transform from the lattice so far, adds the
  // utterance's statistics to the speaker's (once, however often it is
  // called) and applies the transform to the features. Raises without a
  // basis.
  void EstimateFmllr(bool end_of_utterance);

  void GetAdaptationState(OnlineGmmAdaptationState *adaptation_state) const;

  // The determinised lattice, rescored with the final model on the adapted
  // features if rescore_if_needed and the features or model changed since
  // the first pass.
  void GetLattice(bool rescore_if_needed, bool end_of_utterance,
                  CompactLattice *clat) const;

  // The single best path through the current lattice.
  void GetBestPath(bool end_of_utterance, Lattice *best_path) const;

  // The decoder's final relative cost.
  BaseFloat FinalRelativeCost() { return decoder_.FinalRelativeCost(); }

  bool EndpointDetected(const OnlineEndpointConfig &config);

 private:
  // Gaussian-level posteriors (by pdf-id) of the lattice so far, silence
  // down-weighted; false when there is none.
  bool GetGaussianPosteriors(bool end_of_utterance, GaussPost *gpost);

  bool RescoringIsNeeded() const;

  // The Gaussians of `am` stacked for block evaluation, made at first use
  // in this utterance.
  const DiagGmmStack &StackOf(const AmDiagGmm &am) const;

  OnlineGmmDecodingConfig config_;
  std::vector<int32> silence_phones_;  // sorted, unique
  const OnlineGmmDecodingModels &models_;
  std::unique_ptr<OnlineFeaturePipeline> feature_pipeline_;
  const OnlineGmmAdaptationState &orig_adaptation_state_;
  OnlineGmmAdaptationState adaptation_state_;
  LatticeFasterOnlineDecoder decoder_;
  mutable std::vector<
      std::pair<const AmDiagGmm *, std::unique_ptr<DiagGmmStack> > >
      stacks_;

  KALDI_DISALLOW_COPY_AND_ASSIGN(SingleUtteranceGmmDecoder);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_GMM_DECODING_H_
