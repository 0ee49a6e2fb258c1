/*
 * Combines numerator and denominator into the chain objective of a minibatch and accumulates its
 * derivatives. After the arguments are checked, supervisions with per-sequence FSTs take an
 * end-to-end path and the rest are handled by the main function itself. In both, the derivative
 * matrix is zeroed once, then the denominator subtracts its part, the numerator adds its own and
 * the penalties are mixed in. A result that is not finite or a failed pass is replaced by a fixed
 * poor objective, and the l2 term is worked out after that. The two paths take their random draws
 * in different orders, so moving a step changes the results for a given seed.
 */
#include "chain/chain-training.h"

#include <memory>

#include "chain/chain-denominator.h"
#include "chain/chain-numerator.h"

namespace kaldi {
namespace chain {

namespace {

// Adds to *deriv the derivative of a penalty that is zero inside
// [-limit, limit] and scale/2 times the squared distance outside it.
void PenalizeOutOfRange(const CuMatrixBase<BaseFloat> &value, BaseFloat limit,
                        BaseFloat scale, CuMatrixBase<BaseFloat> *deriv) {
  // Saves walking the whole matrix when the penalty is switched off.
  if (scale == 0) return;
  for (int32 r = 0; r < value.NumRows(); r++) {
    const BaseFloat *in = value.RowData(r);
    BaseFloat *out = deriv->RowData(r);
    for (int32 c = 0; c < value.NumCols(); c++) {
      BaseFloat v = in[c];
      // The penalty lowers the objective, so its derivative is subtracted and pushes the output
      // back towards the range. With limit 30 and scale 0.02, an output of -32 adds 0.04 and an
      // output of 33 subtracts 0.06; exactly 30 changes nothing.
      if (v < -limit)
        out[c] -= scale * (v + limit);
      else if (v > limit)
        out[c] -= scale * (v - limit);
    }
  }
}

// What both forms check before anything is computed or written.
void CheckArguments(const ChainTrainingOptions &opts,
                    const DenominatorGraph &den_graph,
                    const Supervision &supervision,
                    const CuMatrixBase<BaseFloat> &nnet_output,
                    const CuMatrixBase<BaseFloat> *nnet_output_deriv) {
  // Phrased as the negation of the valid range so that a NaN, for which every comparison is false,
  // is refused too.
  if (!(opts.leaky_hmm_coefficient > 0.0 && opts.leaky_hmm_coefficient < 1.0))
    KALDI_ERR << "Assertion failed: (opts_.leaky_hmm_coefficient > 0.0 && "
                 "opts_.leaky_hmm_coefficient < 1.0)";
  if (supervision.num_sequences <= 0)
    KALDI_ERR << "Invalid num_sequences: " << supervision.num_sequences;
  if (supervision.frames_per_sequence <= 0)
    KALDI_ERR << "Invalid frames_per_sequence: "
              << supervision.frames_per_sequence;
  // The product is formed in 64 bits, so it cannot overflow and happen to equal the row count.
  if (static_cast<int64>(supervision.num_sequences) *
          supervision.frames_per_sequence !=
      static_cast<int64>(nnet_output.NumRows()))
    KALDI_ERR << "Network output has " << nnet_output.NumRows()
              << " rows, the supervision has " << supervision.num_sequences
              << " sequences of " << supervision.frames_per_sequence
              << " frames";
  // Extra columns are allowed; too few would leave some pdfs of the graph without an output.
  if (nnet_output.NumCols() < den_graph.NumPdfs())
    KALDI_ERR << "Network output has " << nnet_output.NumCols()
              << " columns, the denominator graph has " << den_graph.NumPdfs()
              << " pdfs";
  // Shape matters here because this matrix is used as the caller sized it. The cross-entropy
  // matrix is not passed in, since it is resized later.
  if (nnet_output_deriv != NULL &&
      (nnet_output_deriv->NumRows() != nnet_output.NumRows() ||
       nnet_output_deriv->NumCols() != nnet_output.NumCols()))
    KALDI_ERR << "Derivative matrix is " << nnet_output_deriv->NumRows()
              << " x " << nnet_output_deriv->NumCols()
              << ", the network output " << nnet_output.NumRows() << " x "
              << nnet_output.NumCols();
}

// The failure path: -10 per frame, no derivatives.
void SetDefaultObjf(BaseFloat weight, BaseFloat *objf,
                    CuMatrixBase<BaseFloat> *nnet_output_deriv,
                    CuMatrix<BaseFloat> *xent_output_deriv, bool den_ok,
                    bool num_ok) {
  // Drops whatever the passes had already accumulated, so a failed minibatch does not push the
  // network with a partial derivative.
  if (nnet_output_deriv) nnet_output_deriv->SetZero();
  if (xent_output_deriv) xent_output_deriv->SetZero();
  BaseFloat default_objf = -10;
  // Logged before *objf is overwritten, so the message shows the value that caused the failure.
  KALDI_WARN << "Objective function is " << *objf
             << " and denominator computation (if done) returned "
             << std::boolalpha << den_ok
             << " and numerator computation returned " << num_ok
             << ", setting objective function to " << default_objf
             << " per frame.";
  *objf = default_objf * weight;
}

void ComputeE2e(const ChainTrainingOptions &opts,
                const DenominatorGraph &den_graph,
                const Supervision &supervision,
                const CuMatrixBase<BaseFloat> &nnet_output, BaseFloat *objf,
                BaseFloat *l2_term, BaseFloat *weight,
                CuMatrixBase<BaseFloat> *nnet_output_deriv,
                CuMatrix<BaseFloat> *xent_output_deriv) {
  GenericNumeratorComputation numerator(opts.numerator_opts, supervision,
                                        nnet_output);
  // The weight is a float and comes first, so the whole product is computed in floating point and
  // the integer counts are never multiplied together.
  BaseFloat tot_weight = supervision.weight * supervision.num_sequences *
                         supervision.frames_per_sequence;
  // Needed because the steps below add to the matrix instead of setting it.
  if (nnet_output_deriv != NULL) nnet_output_deriv->SetZero();
  // In this form the toolkit draws for the penalty before the denominator
  // draws.
  if (nnet_output_deriv != NULL && RandInt(0, 1) == 0)
    PenalizeOutOfRange(nnet_output, 30.0, 2.0 * opts.out_of_range_regularize,
                       nnet_output_deriv);
  BaseFloat den_logprob_weighted;
  bool den_ok = true, num_ok = true;
  {
    // The enclosing block destroys the denominator computation before the numerator pass starts,
    // so the two passes' working storage need not exist together.
    DenominatorComputation denominator(opts, den_graph,
                                       supervision.num_sequences, nnet_output);
    den_logprob_weighted = supervision.weight * denominator.Forward();
    // Negative because the denominator is subtracted in the objective. The extra scale affects the
    // derivative and not the value: with weight 1 and lwf_den_scale 0.5, the derivative is scaled
    // by -1.5 while the log-likelihood above keeps scale 1.
    if (nnet_output_deriv != NULL)
      den_ok = denominator.Backward(
          -supervision.weight * (1.0f + opts.lwf_den_scale), nnet_output_deriv);
  }
  if (xent_output_deriv != NULL)
    xent_output_deriv->Resize(nnet_output.NumRows(), nnet_output.NumCols(),
                              kSetZero);
  BaseFloat num_logprob;
  if (xent_output_deriv != NULL) {
    // The occupation probabilities are collected in the cross-entropy matrix and then added to the
    // other derivative, so one pass serves both. On failure the addition is skipped.
    num_ok = numerator.ForwardBackward(&num_logprob, xent_output_deriv);
    if (num_ok && nnet_output_deriv != NULL)
      nnet_output_deriv->AddMat(1.0, *xent_output_deriv);
  } else if (nnet_output_deriv != NULL) {
    num_ok = numerator.ForwardBackward(&num_logprob, nnet_output_deriv);
  } else {
    // Without derivatives there is no status to return; a bad value is caught by the finiteness
    // test below.
    num_logprob = numerator.ComputeObjf();
  }
  if (!num_ok) KALDI_WARN << "Numerator forward-backward failed.";
  // x - x is 0 for a finite x but NaN for an infinity or a NaN, so this comparison is true for
  // finite values only.
  num_ok = num_ok && (num_logprob - num_logprob == 0);
  *weight = tot_weight;
  *objf = num_logprob - den_logprob_weighted;
  // The same test on the difference also catches a denominator value that is not finite.
  if (!((*objf) - (*objf) == 0) || !den_ok || !num_ok)
    SetDefaultObjf(*weight, objf, nnet_output_deriv, xent_output_deriv, den_ok,
                   num_ok);
  *l2_term = 0.0;
  // Skipped when the numerator failed, which leaves the term at 0 and the derivatives at zero.
  if (opts.l2_regularize != 0.0 && num_ok) {
    BaseFloat scale = supervision.weight * opts.l2_regularize;
    *l2_term = -0.5 * scale * TraceMatMat(nnet_output, nnet_output, kTrans);
    if (nnet_output_deriv) nnet_output_deriv->AddMat(-1.0 * scale, nnet_output);
  }
}

}  // namespace

// Order matters throughout: the checks and the numerator's constructor can raise, so they precede
// the first write to an output, and Forward has to run before Backward.
void ComputeChainObjfAndDeriv(const ChainTrainingOptions &opts,
                              const DenominatorGraph &den_graph,
                              const Supervision &supervision,
                              const CuMatrixBase<BaseFloat> &nnet_output,
                              BaseFloat *objf, BaseFloat *l2_term,
                              BaseFloat *weight,
                              CuMatrixBase<BaseFloat> *nnet_output_deriv,
                              CuMatrix<BaseFloat> *xent_output_deriv) {
  // These three are written unconditionally, while the two derivative pointers may each be NULL to
  // skip that work.
  KALDI_ASSERT(objf != NULL && l2_term != NULL && weight != NULL);
  CheckArguments(opts, den_graph, supervision, nnet_output, nnet_output_deriv);
  // The presence of per-sequence FSTs alone selects the form; 'fst' is not consulted in that case.
  if (!supervision.e2e_fsts.empty()) {
    ComputeE2e(opts, den_graph, supervision, nnet_output, objf, l2_term, weight,
               nnet_output_deriv, xent_output_deriv);
    return;
  }
  // Built first: it checks the supervision against the output.
  NumeratorComputation numerator(supervision, nnet_output);
  // Placed after the numerator is built, so that a refused supervision leaves the caller's matrix
  // untouched.
  if (nnet_output_deriv != NULL) nnet_output_deriv->SetZero();
  BaseFloat den_logprob_weighted;
  bool ok = true;
  {
    DenominatorComputation denominator(opts, den_graph,
                                       supervision.num_sequences, nnet_output);
    // Scaled here because the numerator's Forward already includes the weight; both sides of the
    // subtraction must carry it.
    den_logprob_weighted = supervision.weight * denominator.Forward();
    // Adds minus the weighted denominator occupation, so that together with the numerator's part
    // the matrix holds the derivative of the difference.
    if (nnet_output_deriv != NULL)
      ok = denominator.Backward(-supervision.weight, nnet_output_deriv);
  }
  // The penalty is applied one time in two, at twice the scale.
  if (nnet_output_deriv != NULL && RandInt(0, 1) == 0)
    PenalizeOutOfRange(nnet_output, 30.0, 2.0 * opts.out_of_range_regularize,
                       nnet_output_deriv);
  // Cleared on resizing because the numerator's Backward adds to what it finds.
  if (xent_output_deriv != NULL)
    xent_output_deriv->Resize(nnet_output.NumRows(), nnet_output.NumCols(),
                              kSetZero);
  BaseFloat num_logprob_weighted = numerator.Forward();
  if (xent_output_deriv != NULL) {
    // Run once into the cleared matrix, which then holds the numerator part alone; the sum for the
    // main derivative is taken from there.
    numerator.Backward(xent_output_deriv);
    if (nnet_output_deriv != NULL)
      nnet_output_deriv->AddMat(1.0, *xent_output_deriv);
  } else if (nnet_output_deriv != NULL) {
    // With no cross-entropy matrix wanted, the numerator adds straight onto the denominator part
    // and no temporary matrix is needed.
    numerator.Backward(nnet_output_deriv);
  }
  *objf = num_logprob_weighted - den_logprob_weighted;
  *weight = supervision.weight * supervision.num_sequences *
            supervision.frames_per_sequence;
  // The numerator reports no status in this form, hence the fixed true: trouble there shows up as
  // an *objf that is not finite.
  if (!((*objf) - (*objf) == 0) || !ok)
    SetDefaultObjf(*weight, objf, nnet_output_deriv, xent_output_deriv, ok,
                   true);
  if (opts.l2_regularize == 0.0) {
    *l2_term = 0.0;
  } else {
    // TraceMatMat of a matrix with its own transpose is the sum of its squared elements. Outputs
    // 1, 2 and 3 give 14, so a scale of 0.1 yields a term of -0.7.
    BaseFloat scale = supervision.weight * opts.l2_regularize;
    *l2_term = -0.5 * scale * TraceMatMat(nnet_output, nnet_output, kTrans);
    // The derivative of -0.5 * scale * x * x is -scale * x. It is added after the default
    // objective has been set, so it also goes into a matrix that was just zeroed.
    if (nnet_output_deriv) nnet_output_deriv->AddMat(-1.0 * scale, nnet_output);
  }
}

}  // namespace chain
}  // namespace kaldi
