/*
 * Turns network outputs and targets into training derivatives while adding up loss totals for
 * later reports. The matrix Eval of Xent and Mse checks shapes and finiteness, fills the caller's
 * diff, then adds to running sums held in the object; the posterior overloads expand sparse
 * targets into tgt_mat_ and take the same path. MultiTaskLoss needs InitFromString before Eval and
 * gives each loss it owns one column range and its own frame weights. Reporting does not clear the
 * totals, so they cover all calls since construction, while separate progress counters restart
 * after each periodic log line.
 */
#include "nnet/nnet-loss.h"

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <memory>
#include <sstream>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-utils.h"
#include "util/text-utils.h"

namespace kaldi {
namespace nnet1 {

namespace {

// correct(ref[i]) += weights(i) where hyp[i] == ref[i].
void CountCorrectFramesWeighted(const CuArray<int32> &hyp,
                                const CuArray<int32> &ref,
                                const CuVectorBase<BaseFloat> &weights,
                                Vector<double> *correct) {
  KALDI_ASSERT(hyp.Dim() == ref.Dim());
  KALDI_ASSERT(hyp.Dim() == weights.Dim());
  const int32 *h = hyp.Data(), *r = ref.Data();
  for (int32 i = 0; i < hyp.Dim(); i++) {
    // The reference class indexes the accumulator directly, so it must lie inside it. With ref {2,
    // 0}, hyp {2, 1} and weights {0.5, 1}, class 2 gains 0.5 and class 0 gains 0.
    KALDI_ASSERT(r[i] >= 0 && r[i] < correct->Dim());
    (*correct)(r[i]) += weights(i) * (h[i] == r[i] ? 1.0 : 0.0);
  }
}

}  // namespace

void Xent::Eval(const VectorBase<BaseFloat> &frame_weights,
                const CuMatrixBase<BaseFloat> &net_out,
                const CuMatrixBase<BaseFloat> &targets,
                CuMatrix<BaseFloat> *diff) {
  KALDI_ASSERT(diff != NULL);
  KALDI_ASSERT(net_out.NumCols() == targets.NumCols());
  KALDI_ASSERT(net_out.NumRows() == targets.NumRows());
  KALDI_ASSERT(net_out.NumRows() == frame_weights.Dim());
  // One NaN or infinite element makes the whole sum non-finite, so these three sums check every
  // value before any total is touched.
  KALDI_ASSERT(KALDI_ISFINITE(frame_weights.Sum()));
  KALDI_ASSERT(KALDI_ISFINITE(net_out.Sum()));
  KALDI_ASSERT(KALDI_ISFINITE(targets.Sum()));
  int32 num_classes = targets.NumCols();
  // With no columns frames_ would stay at dimension 0, which the next test takes to mean that no
  // call has come yet.
  if (num_classes == 0)
    KALDI_ERR << "Xent::Eval: the network output has no columns";
  // The first call fixes the number of classes for the life of the object; the per-class totals
  // start at zero here.
  if (frames_.Dim() == 0) {
    frames_.Resize(num_classes);
    xentropy_.Resize(num_classes);
    entropy_.Resize(num_classes);
    correct_.Resize(num_classes);
  }
  if (frames_.Dim() != num_classes)
    KALDI_ERR << "Xent::Eval: " << num_classes << " classes, earlier calls "
              << "had " << frames_.Dim();

  // Frames whose targets sum to 0 weigh nothing.
  frame_weights_ = frame_weights;
  // Sums each row of the targets, then scales the frame's weight by it: weight 2 with targets
  // summing to 0.5 counts as 1 frame. All statistics and the derivative below use this product,
  // not the caller's weight.
  target_sum_.Resize(targets.NumRows());
  target_sum_.AddColSumMat(1.0, targets, 0.0);
  frame_weights_.MulElements(target_sum_);

  // The derivative (y - t) * w.
  *diff = net_out;
  // For y = 0.7, t = 1 and w = 0.5 the derivative is (0.7 - 1) * 0.5 = -0.15.
  diff->AddMat(-1.0, targets);
  diff->MulRowsVec(frame_weights_);

  // Accuracy compares the arg-max of the output with the arg-max of the target, so a soft target
  // counts as its strongest class. A frame with an all-zero target has weight 0 and adds nothing.
  net_out.FindRowMaxId(&max_id_out_);
  targets.FindRowMaxId(&max_id_tgt_);
  CountCorrectFramesWeighted(max_id_out_, max_id_tgt_, frame_weights_,
                             &correct_);

  // Per class: the weighted frames, -sum t log y and -sum t log t. Where a
  // target is 0 all three terms are 0, so only the targets that are not are
  // visited (posterior targets have one or a few per frame).
  double *frames = frames_.Data(), *xent = xentropy_.Data(),
         *ent = entropy_.Data();
  double xent_sum = 0.0, ent_sum = 0.0;
  const int32 num_rows = targets.NumRows();
  for (int32 r = 0; r < num_rows; r++) {
    const BaseFloat w = frame_weights_(r);
    const BaseFloat *t = targets.RowData(r), *y = net_out.RowData(r);
    for (int32 c = 0; c < num_classes; c++) {
      if (t[c] == 0.0) continue;
      const BaseFloat f = t[c] * w;
      // The 1e-20 keeps the logarithm finite when an output is exactly 0: the term is then about
      // -46 * t * w instead of minus infinity.
      const BaseFloat x = Log(y[c] + BaseFloat(1e-20)) * t[c] * w;
      const BaseFloat e = Log(t[c] + BaseFloat(1e-20)) * t[c] * w;
      frames[c] += f;
      xent[c] -= x;
      ent[c] -= e;
      // The totals of this call are kept apart from the per-class ones, because the progress
      // counters need only what this call added. For t = {0.5, 0.5}, y = {0.8, 0.2}, w = 1 they
      // are about 0.916 and 0.693, a loss of 0.223.
      xent_sum -= x;
      ent_sum -= e;
    }
  }

  if (opts_.loss_report_frames > 0) {
    frames_progress_ += frame_weights_.Sum();
    xentropy_progress_ += xent_sum;
    entropy_progress_ += ent_sum;
    KALDI_ASSERT(KALDI_ISFINITE(xentropy_progress_));
    KALDI_ASSERT(KALDI_ISFINITE(entropy_progress_));
    // Reports come at the first call that takes the count past the limit, so a block may be longer
    // than loss_report_frames by part of a batch.
    if (frames_progress_ > opts_.loss_report_frames) {
      double progress_value =
          (xentropy_progress_ - entropy_progress_) / frames_progress_;
      double time_now = timer_.Elapsed();
      // The speed covers only the time since the previous report, which is why elapsed_seconds_ is
      // moved forward right after it.
      double fps = frames_progress_ / (time_now - elapsed_seconds_);
      double elapsed_hours = time_now / 3600;
      elapsed_seconds_ = time_now;
      // Hours are computed at 100 frames per second, so 360000 weighted frames print as 1h; the
      // casts drop fractions of an hour.
      KALDI_LOG << "ProgressLoss[last "
                << static_cast<int>(frames_progress_ / 100 / 3600) << "h of "
                << static_cast<int>(frames_.Sum() / 100 / 3600)
                << "h]: " << progress_value << " (Xent)"
                << ", fps=" << fps << std::setprecision(3) << ", elapsed "
                << elapsed_hours << "h";
      // Keeps the block's value for the progress list in Report, then starts a new block.
      loss_vec_.push_back(progress_value);
      frames_progress_ = 0;
      xentropy_progress_ = 0.0;
      entropy_progress_ = 0.0;
    }
  }
}

void Xent::Eval(const VectorBase<BaseFloat> &frame_weights,
                const CuMatrixBase<BaseFloat> &net_out, const Posterior &post,
                CuMatrix<BaseFloat> *diff) {
  int32 num_frames = net_out.NumRows(), num_pdf = net_out.NumCols();
  KALDI_ASSERT(static_cast<size_t>(num_frames) == post.size());
  // Gives a dense matrix with one row per frame and one column per output. Being a matrix, it
  // selects the other Eval overload in the call below.
  PosteriorToMatrix(post, num_pdf, &tgt_mat_);
  Eval(frame_weights, net_out, tgt_mat_, diff);
}

std::string Xent::Report() {
  // Cross-entropy minus target entropy is the Kullback-Leibler divergence, which reaches 0 when
  // the outputs equal the targets. For one-hot targets the entropy is 0 and the loss is the plain
  // cross-entropy.
  double loss_value = (xentropy_.Sum() - entropy_.Sum()) / frames_.Sum();
  std::ostringstream oss;
  oss << "AvgLoss: " << loss_value << " (Xent), "
      << "[AvgXent: " << xentropy_.Sum() / frames_.Sum()
      << ", AvgTargetEnt: " << entropy_.Sum() / frames_.Sum() << "]"
      << std::endl;
  oss << "progress: [";
  std::copy(loss_vec_.begin(), loss_vec_.end(),
            std::ostream_iterator<float>(oss, " "));
  oss << "]" << std::endl;
  double frame_accuracy = 100.0 * correct_.Sum() / frames_.Sum();
  oss << "FRAME_ACCURACY >> " << frame_accuracy << "% <<" << std::endl;
  return oss.str();
}

std::string Xent::ReportPerClass() {
  std::ostringstream oss;
  oss << "PER-CLASS PERFORMANCE:" << std::endl;
  oss << "@@@ Frames per-class:" << frames_;
  // Divided by frames + 0.5, so that classes without frames give 0.
  CuVector<double> inv_frames(frames_);
  // The offset also lowers the figures of rare classes: 4 frames, all correct, show as 4 / 4.5, or
  // 88.9%. The work is done on copies, so the running totals stay as they were.
  inv_frames.Add(0.5);
  inv_frames.ApplyPow(-1.0);
  CuVector<double> loss(xentropy_);
  loss.AddVec(-1.0, entropy_);
  loss.MulElements(inv_frames);
  oss << "@@@ Loss per-class:" << loss;
  CuVector<double> frm_accu(correct_);
  frm_accu.MulElements(inv_frames);
  frm_accu.Scale(100.0);
  oss << "@@@ Frame-accuracy per-class:" << frm_accu;
  return oss.str();
}

void Mse::Eval(const VectorBase<BaseFloat> &frame_weights,
               const CuMatrixBase<BaseFloat> &net_out,
               const CuMatrixBase<BaseFloat> &target,
               CuMatrix<BaseFloat> *diff) {
  KALDI_ASSERT(diff != NULL);
  KALDI_ASSERT(net_out.NumCols() == target.NumCols());
  KALDI_ASSERT(net_out.NumRows() == target.NumRows());
  KALDI_ASSERT(net_out.NumRows() == frame_weights.Dim());
  KALDI_ASSERT(KALDI_ISFINITE(frame_weights.Sum()));
  KALDI_ASSERT(KALDI_ISFINITE(net_out.Sum()));
  KALDI_ASSERT(KALDI_ISFINITE(target.Sum()));
  // The toolkit counts frames as the integer part of the weight sum.
  int32 num_frames = frame_weights.Sum();
  // Fractions are dropped per call: weights {0.5, 0.5, 0.7} sum to 1.7 and count as 1 frame.
  KALDI_ASSERT(num_frames >= 0.0);
  frame_weights_ = frame_weights;
  *diff = net_out;
  diff->AddMat(-1.0, target);
  diff->MulRowsVec(frame_weights_);
  diff_pow_2_ = *diff;
  diff_pow_2_.MulElements(diff_pow_2_);
  diff_pow_2_.MulRowsVec(frame_weights_);
  // The factor 0.5 is what makes y - t the derivative, without a 2. One frame of weight 1 with
  // differences {1, -2} gives 0.5 * (1 + 4) = 2.5.
  double mean_square_error = 0.5 * diff_pow_2_.Sum();
  KALDI_ASSERT(KALDI_ISFINITE(mean_square_error));
  loss_ += mean_square_error;
  frames_ += num_frames;
  if (opts_.loss_report_frames > 0) {
    frames_progress_ += num_frames;
    loss_progress_ += mean_square_error;
    if (frames_progress_ > opts_.loss_report_frames) {
      KALDI_LOG << "ProgressLoss[last "
                << static_cast<int>(frames_progress_ / 100 / 3600) << "h of "
                << static_cast<int>(frames_ / 100 / 3600)
                << "h]: " << loss_progress_ / frames_progress_ << " (Mse)";
      loss_vec_.push_back(loss_progress_ / frames_progress_);
      frames_progress_ = 0;
      loss_progress_ = 0.0;
    }
  }
}

void Mse::Eval(const VectorBase<BaseFloat> &frame_weights,
               const CuMatrixBase<BaseFloat> &net_out, const Posterior &post,
               CuMatrix<BaseFloat> *diff) {
  int32 num_frames = net_out.NumRows(), num_nn_outputs = net_out.NumCols();
  KALDI_ASSERT(static_cast<size_t>(num_frames) == post.size());
  PosteriorToMatrix(post, num_nn_outputs, &tgt_mat_);
  Eval(frame_weights, net_out, tgt_mat_, diff);
}

std::string Mse::Report() {
  // The output width is taken from the buffer left by the last Eval, so it is known only after one
  // has run.
  int32 num_tgt = diff_pow_2_.NumCols();
  BaseFloat root_mean_square = sqrt(loss_ / frames_ / num_tgt);
  std::ostringstream oss;
  oss << "AvgLoss: " << loss_ / frames_ << " (Mse), "
      << "[RMS " << root_mean_square << ", frames " << frames_ << "]"
      << std::endl;
  oss << "progress: [";
  std::copy(loss_vec_.begin(), loss_vec_.end(),
            std::ostream_iterator<float>(oss, " "));
  oss << "]" << std::endl;
  return oss.str();
}

void MultiTaskLoss::InitFromString(const std::string &s) {
  std::vector<std::string> v;
  // Empty fields are kept, so a missing value shows up as a bad field rather than shifting later
  // ones. "multitask,xent,2000,1.0,mse,40,0.5" gives 7 fields: the keyword and two triples.
  SplitStringToVector(s, ",:", false, &v);
  KALDI_ASSERT(v.size() >= 1 && (v.size() - 1) % 3 == 0);
  KALDI_ASSERT(v[0] == "multitask");
  // Parsing fills local lists and the members change only after it succeeds, so a bad string
  // leaves the object as it was.
  std::vector<LossItf *> losses;
  std::vector<int32> dims;
  std::vector<BaseFloat> weights;
  try {
    for (size_t i = 1; i < v.size(); i += 3) {
      if (v[i] == "xent") {
        losses.push_back(new Xent(opts_));
      } else if (v[i] == "mse") {
        losses.push_back(new Mse(opts_));
      } else {
        KALDI_ERR << "Unknown objective function code : " << v[i];
      }
      int32 dim;
      if (!ConvertStringToInteger(v[i + 1], &dim)) {
        KALDI_ERR << "Cannot convert 'dim' " << v[i + 1] << " to integer!";
      }
      if (dim < 1)
        KALDI_ERR << "MultiTaskLoss: task dimension " << dim
                  << " must be at least 1";
      dims.push_back(dim);
      BaseFloat weight;
      if (!ConvertStringToReal(v[i + 2], &weight)) {
        KALDI_ERR << "Cannot convert 'weight' " << v[i + 2] << " to integer!";
      }
      KALDI_ASSERT(weight >= 0.0);
      weights.push_back(weight);
    }
    KALDI_ASSERT(losses.size() > 0);
  } catch (...) {
    // The new losses are still owned by the local list here, so they are deleted before the
    // exception goes on.
    for (size_t i = 0; i < losses.size(); i++) delete losses[i];
    throw;
  }
  // Ownership passes to loss_vec_, whose elements the destructor deletes. A second call appends
  // its tasks to the earlier ones.
  loss_vec_.insert(loss_vec_.end(), losses.begin(), losses.end());
  loss_dim_.insert(loss_dim_.end(), dims.begin(), dims.end());
  loss_weights_.insert(loss_weights_.end(), weights.begin(), weights.end());
  // Offsets are rebuilt over all tasks with one extra entry: dimensions {2000, 40} give {0, 2000,
  // 2040}, so task l ends at entry l + 1 and back() is the total width.
  loss_dim_offset_.assign(loss_dim_.size() + 1, 0);
  for (size_t i = 1; i <= loss_dim_.size(); i++)
    loss_dim_offset_[i] = loss_dim_offset_[i - 1] + loss_dim_[i - 1];
  KALDI_ASSERT(loss_vec_.size() == loss_dim_.size());
  KALDI_ASSERT(loss_vec_.size() == loss_weights_.size());
}

void MultiTaskLoss::Eval(const VectorBase<BaseFloat> &frame_weights,
                         const CuMatrixBase<BaseFloat> &net_out,
                         const Posterior &post, CuMatrix<BaseFloat> *diff) {
  KALDI_ASSERT(diff != NULL);
  if (loss_vec_.empty())
    KALDI_ERR << "MultiTaskLoss::Eval before InitFromString";
  int32 num_frames = net_out.NumRows(), num_output = net_out.NumCols();
  KALDI_ASSERT(static_cast<size_t>(num_frames) == post.size());
  // The ranges must cover the output exactly, since each task fills only its own columns of diff.
  KALDI_ASSERT(num_output == loss_dim_offset_.back());
  KALDI_ASSERT(frame_weights.Dim() == num_frames);
  PosteriorToMatrix(post, num_output, &tgt_mat_);
  diff->Resize(num_frames, num_output);
  // Per task, frames without a target id in its range weigh 0.
  std::vector<Vector<BaseFloat> > frmwei_have_tgt;
  for (size_t l = 0; l < loss_vec_.size(); l++) {
    frmwei_have_tgt.push_back(Vector<BaseFloat>(frame_weights));
    int32 loss_beg = loss_dim_offset_[l], loss_end = loss_dim_offset_[l + 1];
    for (int32 f = 0; f < num_frames; f++) {
      bool tgt_defined = false;
      for (size_t p = 0; p < post[f].size(); p++) {
        if (post[f][p].first >= loss_beg && post[f][p].first < loss_end) {
          tgt_defined = true;
          break;
        }
      }
      // Without this a frame that has no target for the task would look like a target of zeros,
      // and Mse would pull its outputs towards 0. With ranges [0, 3) and [3, 5), a frame whose
      // only id is 4 counts in the second task alone.
      if (!tgt_defined) frmwei_have_tgt[l](f) = 0.0;
    }
  }
  CuMatrix<BaseFloat> diff_aux;
  for (size_t l = 0; l < loss_vec_.size(); l++) {
    loss_vec_[l]->Eval(
        frmwei_have_tgt[l], net_out.ColRange(loss_dim_offset_[l], loss_dim_[l]),
        tgt_mat_.ColRange(loss_dim_offset_[l], loss_dim_[l]), &diff_aux);
    // The weight scales only the derivative here; each loss keeps unweighted totals, and AvgLoss
    // applies the weight to them.
    diff_aux.Scale(loss_weights_[l]);
    diff->ColRange(loss_dim_offset_[l], loss_dim_[l]).CopyFromMat(diff_aux);
  }
}

std::string MultiTaskLoss::Report() {
  BaseFloat overall_loss = AvgLoss();
  std::vector<BaseFloat> loss_values;
  for (size_t i = 0; i < loss_vec_.size(); i++)
    loss_values.push_back(loss_vec_[i]->AvgLoss());
  std::ostringstream oss;
  oss << "MultiTaskLoss, with " << loss_vec_.size()
      << " parallel loss functions." << std::endl;
  for (size_t i = 0; i < loss_vec_.size(); i++)
    oss << "Loss " << i + 1 << ", " << loss_vec_[i]->Report() << std::endl;
  oss << "Loss (OVERALL), "
      << "AvgLoss: " << overall_loss << " (MultiTaskLoss), "
      << "weights " << loss_weights_ << ", "
      << "values " << loss_values << std::endl;
  return oss.str();
}

BaseFloat MultiTaskLoss::AvgLoss() {
  BaseFloat ans(0.0);
  for (size_t i = 0; i < loss_vec_.size(); i++) {
    BaseFloat val = loss_weights_[i] * loss_vec_[i]->AvgLoss();
    // A bad value is replaced so that one task cannot spoil the sum. Weights {1, 0.5} with losses
    // {2, 3} give 3.5, or 2 if the second is NaN.
    if (!KALDI_ISFINITE(val)) {
      KALDI_WARN << "Loss " << i + 1 << ", has bad objective function value '"
                 << val << "', using 0.0 instead.";
      val = 0.0;
    }
    ans += val;
  }
  return ans;
}

}  // namespace nnet1
}  // namespace kaldi
