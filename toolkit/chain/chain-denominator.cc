/*
 * Sums the probability of all paths through the denominator graph for each sequence, and
 * differentiates the log of that sum by the network output. The constructor prepares the
 * exponentiated outputs, Forward fills alpha_ from the first frame up, and Backward reads it from
 * the last frame down, so Forward must run first. AlphaDash and BetaFromBetaDash apply the same
 * leaky jump, one to each direction. The sums kept at the end of the alpha_ rows link the passes,
 * since both must divide by the same values.
 */
#include "chain/chain-denominator.h"

#include <algorithm>
#include <cmath>

#include "chain/chain-training.h"

namespace kaldi {
namespace chain {

DenominatorComputation::DenominatorComputation(
    const ChainTrainingOptions &opts, const DenominatorGraph &den_graph,
    int32 num_sequences, const CuMatrixBase<BaseFloat> &nnet_output)
    : opts_(opts),
      den_graph_(den_graph),
      num_sequences_(num_sequences),
      num_frames_(0),
      num_pdfs_(den_graph.NumPdfs()),
      num_cols_(nnet_output.NumCols()),
      ok_(true) {
  KALDI_ASSERT(opts_.leaky_hmm_coefficient > 0.0 &&
               opts_.leaky_hmm_coefficient < 1.0);
  if (num_sequences <= 0 || nnet_output.NumRows() % num_sequences != 0)
    KALDI_ERR << "Network output has " << nnet_output.NumRows()
              << " rows, not a positive multiple of num_sequences "
              << num_sequences;
  // Extra columns are allowed: no arc refers to them, so their derivative stays zero.
  if (num_cols_ < num_pdfs_)
    KALDI_ERR << "Network output has " << num_cols_
              << " columns, the denominator graph has " << num_pdfs_ << " pdfs";
  num_frames_ = nnet_output.NumRows() / num_sequences;
  if (num_frames_ == 0) KALDI_ERR << "Network output has no frames";

  // The toolkit draws here (and checks the range one time in a hundred);
  // the draw keeps later random numbers the same as its.
  if (RandInt(0, 99) == 0) {
    BaseFloat max_val = nnet_output.Max(), min_val = nnet_output.Min();
    if (max_val > 30.0 || min_val < -30.0)
      KALDI_WARN << "Nnet outputs " << min_val << ", " << max_val
                 << " outside the range [-30,30], derivs may be inaccurate.";
  }

  const int32 S = num_sequences_;
  exp_output_.Resize(num_frames_, num_cols_ * S, kUndefined);
  for (int32 t = 0; t < num_frames_; t++) {
    BaseFloat *dst = exp_output_.RowData(t);
    for (int32 s = 0; s < S; s++) {
      const BaseFloat *src = nnet_output.RowData(t * S + s);
      for (int32 p = 0; p < num_cols_; p++) {
        // The clipping bounds the exponential at about 1e13, which leaves room in single precision
        // for the products formed later.
        BaseFloat x =
            std::min<BaseFloat>(std::max<BaseFloat>(src[p], -30.0), 30.0);
        // Puts one pdf's values for all sequences next to each other. With S = 2, pdf 3 of
        // sequence 1 goes to element 3 * 2 + 1 = 7.
        dst[p * S + s] = std::exp(x);
      }
    }
  }
  int32 num_states = den_graph_.NumStates();
  // One more row than there are frames, since row t describes the states after t frames. The extra
  // S columns hold the sums, and nothing here is valid until Forward writes it.
  alpha_.Resize(num_frames_ + 1, (num_states + 1) * S, kUndefined);
}

// Lets a small share of each sequence's mass jump to any state, in proportion to the initial
// probabilities. The sums must be complete before any state is changed, and they are stored
// without the leaky share because the scaling expects them so. With a coefficient of 0.1, an
// initial probability of 0.5 and a sum of 2, a state gains 0.1.
void DenominatorComputation::AlphaDash(int32 t) {
  const int32 S = num_sequences_, H = den_graph_.NumStates();
  const BaseFloat *init = den_graph_.InitialProbs().Data();
  BaseFloat leaky = opts_.leaky_hmm_coefficient;
  BaseFloat *alpha = alpha_.RowData(t), *sum = alpha + H * S;
  std::fill(sum, sum + S, 0.0f);
  for (int32 h = 0; h < H; h++) {
    const BaseFloat *a = alpha + h * S;
    for (int32 s = 0; s < S; s++) sum[s] += a[s];
  }
  for (int32 h = 0; h < H; h++) {
    BaseFloat *a = alpha + h * S, f = leaky * init[h];
    for (int32 s = 0; s < S; s++) a[s] += f * sum[s];
  }
}

BaseFloat DenominatorComputation::Forward() {
  const int32 S = num_sequences_, H = den_graph_.NumStates();
  const BaseFloat *init = den_graph_.InitialProbs().Data();
  const DenominatorGraphTransition *trans = den_graph_.Transitions();
  {
    BaseFloat *alpha = alpha_.RowData(0);
    for (int32 h = 0; h < H; h++)
      for (int32 s = 0; s < S; s++) alpha[h * S + s] = init[h];
  }
  AlphaDash(0);
  std::vector<BaseFloat> scale(S);
  for (int32 t = 1; t <= num_frames_; t++) {
    // The arcs into row t consume the outputs of frame t - 1, so the two row numbers belong
    // together.
    const BaseFloat *prev = alpha_.RowData(t - 1),
                    *probs = exp_output_.RowData(t - 1);
    BaseFloat *alpha = alpha_.RowData(t);
    // Each frame is scaled by the inverse of the previous frame's sum, to
    // keep the probabilities in range; the log-likelihood adds it back.
    for (int32 s = 0; s < S; s++) scale[s] = 1.0 / prev[H * S + s];
    for (int32 h = 0; h < H; h++) {
      BaseFloat *a = alpha + h * S;
      std::fill(a, a + S, 0.0f);
      // Collecting over incoming arcs completes one state's S values at a time, which can then be
      // scaled in place.
      const std::pair<int32, int32> &r = den_graph_.BackwardRange(h);
      for (int32 i = r.first; i < r.second; i++) {
        const BaseFloat tp = trans[i].transition_prob;
        const BaseFloat *pa = prev + trans[i].hmm_state * S,
                        *pp = probs + trans[i].pdf_id * S;
        for (int32 s = 0; s < S; s++) a[s] += pa[s] * tp * pp[s];
      }
      for (int32 s = 0; s < S; s++) a[s] *= scale[s];
    }
    AlphaDash(t);
  }

  const BaseFloat *last = alpha_.RowData(num_frames_);
  // AlphaDash has already run on the last row, so this total includes the leaky share, unlike the
  // sums stored beside it.
  tot_prob_.assign(S, 0.0);
  for (int32 h = 0; h < H; h++)
    for (int32 s = 0; s < S; s++) tot_prob_[s] += last[h * S + s];
  for (int32 s = 0; s < S; s++)
    tot_prob_[s] = static_cast<BaseFloat>(tot_prob_[s]);
  double tot_log_prob = 0.0;
  for (int32 s = 0; s < S; s++) tot_log_prob += std::log(tot_prob_[s]);
  // Rows 0 to num_frames_ - 1 each supplied the divisor of the following row. The last row's sum
  // divided nothing, so it is left out.
  double log_scales = 0.0;
  for (int32 t = 0; t < num_frames_; t++) {
    const BaseFloat *sum = alpha_.RowData(t) + H * S;
    for (int32 s = 0; s < S; s++) log_scales += std::log(sum[s]);
  }
  return static_cast<BaseFloat>(tot_log_prob + log_scales);
}

// The counterpart of AlphaDash with the roles turned round: the initial probabilities now weight
// the states being summed, and every state of a sequence gains the same amount, because a jump can
// start anywhere. The last S elements of the buffer are scratch space, so it must hold (H + 1) * S
// values.
void DenominatorComputation::BetaFromBetaDash(BaseFloat *beta) {
  const int32 S = num_sequences_, H = den_graph_.NumStates();
  const BaseFloat *init = den_graph_.InitialProbs().Data();
  BaseFloat leaky = opts_.leaky_hmm_coefficient;
  BaseFloat *add = beta + H * S;
  std::fill(add, add + S, 0.0f);
  for (int32 h = 0; h < H; h++) {
    const BaseFloat *b = beta + h * S, f = leaky * init[h];
    for (int32 s = 0; s < S; s++) add[s] += f * b[s];
  }
  for (int32 h = 0; h < H; h++) {
    BaseFloat *b = beta + h * S;
    for (int32 s = 0; s < S; s++) b[s] += add[s];
  }
}

bool DenominatorComputation::Backward(
    BaseFloat deriv_weight, CuMatrixBase<BaseFloat> *nnet_output_deriv) {
  const int32 S = num_sequences_, H = den_graph_.NumStates(), P = num_cols_;
  KALDI_ASSERT(nnet_output_deriv->NumRows() == num_frames_ * S &&
               nnet_output_deriv->NumCols() == P);
  // tot_prob_ is empty until Forward has run, so this catches a call in the wrong order.
  KALDI_ASSERT(static_cast<int32>(tot_prob_.size()) == S);
  const DenominatorGraphTransition *trans = den_graph_.Transitions();
  std::vector<BaseFloat> next((H + 1) * S), cur((H + 1) * S), deriv(P * S);
  // Beyond the last frame every state ends with probability one; the betas
  // carry the factor 1 / (total probability) of their sequence.
  for (int32 h = 0; h < H; h++)
    for (int32 s = 0; s < S; s++) next[h * S + s] = 1.0 / tot_prob_[s];
  BetaFromBetaDash(next.data());
  std::vector<BaseFloat> occ(S);
  for (int32 t = num_frames_ - 1; t >= 0; t--) {
    const BaseFloat *alpha = alpha_.RowData(t), *probs = exp_output_.RowData(t),
                    *inv_scale = alpha + H * S;
    std::fill(deriv.begin(), deriv.end(), 0.0f);
    for (int32 h = 0; h < H; h++) {
      const BaseFloat *a = alpha + h * S;
      BaseFloat *b = cur.data() + h * S;
      for (int32 s = 0; s < S; s++) {
        // Forward divided the next row by this same sum. Repeating the division here makes the
        // product with the arc and the next beta an occupation probability.
        occ[s] = a[s] / inv_scale[s];
        b[s] = 0.0f;
      }
      const std::pair<int32, int32> &r = den_graph_.ForwardRange(h);
      for (int32 i = r.first; i < r.second; i++) {
        const BaseFloat tp = trans[i].transition_prob;
        const BaseFloat *nb = next.data() + trans[i].hmm_state * S,
                        *pp = probs + trans[i].pdf_id * S;
        BaseFloat *d = deriv.data() + trans[i].pdf_id * S;
        for (int32 s = 0; s < S; s++) {
          BaseFloat f = tp * nb[s] * pp[s];
          b[s] += f;
          // Several arcs can carry the same pdf, so their occupations add up in one element.
          d[s] += f * occ[s];
        }
      }
      // The beta gets the same division, so that its product with the alpha of this frame keeps
      // summing to one.
      for (int32 s = 0; s < S; s++) b[s] /= inv_scale[s];
    }
    // The check has to come before BetaFromBetaDash changes cur, since the identity pairs
    // alpha-dash with beta-dash.
    if (t == 0) {
      // alpha-dash times beta-dash sums to one per sequence, and so do the
      // occupation probabilities; far off means the minibatch is unusable.
      double product = 0.0, deriv_sum = 0.0;
      for (int32 i = 0; i < H * S; i++) product += alpha[i] * cur[i];
      for (int32 i = 0; i < P * S; i++) deriv_sum += deriv[i];
      if (!ApproxEqual(product, S))
        KALDI_WARN << "On time " << t << ", alpha-beta product " << product
                   << " != " << S;
      // The negated test also catches NaN. With S = 64, a product of 65.5 is accepted but 67
      // clears ok_.
      if (!(std::fabs(product - S) <= 2.0)) ok_ = false;
      if (!ApproxEqual(deriv_sum, S, 0.01))
        KALDI_WARN << "On time " << t << ", log-prob-deriv sum " << deriv_sum
                   << " != " << S;
      if (!(std::fabs(deriv_sum - S) <= 2.0)) ok_ = false;
      if (!ok_)
        KALDI_WARN << "Excessive error detected, will abandon this minibatch";
    }
    BetaFromBetaDash(cur.data());
    // Derivatives are written frame by frame, the later frames before the check at frame 0. When
    // the result is false, the matrix therefore already holds this minibatch's contributions.
    for (int32 s = 0; s < S; s++) {
      BaseFloat *out = nnet_output_deriv->RowData(t * S + s);
      for (int32 p = 0; p < P; p++) out[p] += deriv_weight * deriv[p * S + s];
    }
    // This frame's beta becomes next for the frame before it; the old buffer can be reused as it
    // is, because its states are zeroed before being added to.
    next.swap(cur);
  }
  return ok_;
}

}  // namespace chain
}  // namespace kaldi
