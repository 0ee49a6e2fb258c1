// Frame-level losses of nnet1 training: cross-entropy, mean square error
// and a weighted sum of losses over column ranges.
#ifndef KALDI_NNET_NNET_LOSS_H_
#define KALDI_NNET_NNET_LOSS_H_

#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "base/timer.h"
#include "cudamatrix/cu-array.h"
#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "hmm/posterior.h"
#include "itf/options-itf.h"

namespace kaldi {
namespace nnet1 {

struct LossOptions {
  int32 loss_report_frames;  // frames per progress report (0: none)

  LossOptions() : loss_report_frames(5 * 3600 * 100) {}

  void Register(OptionsItf *opts) {
    opts->Register("loss-report-frames", &loss_report_frames,
                   "Report loss per blocks of N frames (0 = no reports)");
  }
};

class LossItf {
 public:
  explicit LossItf(LossOptions &opts) { opts_ = opts; }
  virtual ~LossItf() {}

  // Accumulates the loss of net_out against target (weighted per frame)
  // and sets *diff to the derivative with respect to the network output.
  virtual void Eval(const VectorBase<BaseFloat> &frame_weights,
                    const CuMatrixBase<BaseFloat> &net_out,
                    const CuMatrixBase<BaseFloat> &target,
                    CuMatrix<BaseFloat> *diff) = 0;
  virtual void Eval(const VectorBase<BaseFloat> &frame_weights,
                    const CuMatrixBase<BaseFloat> &net_out,
                    const Posterior &target, CuMatrix<BaseFloat> *diff) = 0;

  virtual std::string Report() = 0;
  virtual BaseFloat AvgLoss() = 0;

 protected:
  LossOptions opts_;
  Timer timer_;
};

// Cross-entropy against soft targets; the derivative (y - t) * w is taken
// with respect to the softmax input. AvgLoss is the cross-entropy minus the
// target entropy per frame.
class Xent : public LossItf {
 public:
  explicit Xent(LossOptions &opts)
      : LossItf(opts),
        frames_progress_(0.0),
        xentropy_progress_(0.0),
        entropy_progress_(0.0),
        elapsed_seconds_(0.0) {}
  ~Xent() {}

  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out,
            const CuMatrixBase<BaseFloat> &target, CuMatrix<BaseFloat> *diff);
  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out, const Posterior &target,
            CuMatrix<BaseFloat> *diff);

  std::string Report();
  // Frames, loss and accuracy per class.
  std::string ReportPerClass();

  BaseFloat AvgLoss() {
    if (frames_.Sum() == 0) return 0.0;
    return (xentropy_.Sum() - entropy_.Sum()) / frames_.Sum();
  }

 private:
  CuVector<double> frames_;
  Vector<double> correct_;
  CuVector<double> xentropy_;
  CuVector<double> entropy_;

  double frames_progress_;
  double xentropy_progress_;
  double entropy_progress_;
  std::vector<float> loss_vec_;
  double elapsed_seconds_;

  CuVector<BaseFloat> frame_weights_;
  CuVector<BaseFloat> target_sum_;
  CuMatrix<BaseFloat> tgt_mat_;
  CuArray<int32> max_id_out_;
  CuArray<int32> max_id_tgt_;
};

// Half the squared error per frame; the derivative is (y - t) * w.
class Mse : public LossItf {
 public:
  explicit Mse(LossOptions &opts)
      : LossItf(opts),
        frames_(0.0),
        loss_(0.0),
        frames_progress_(0.0),
        loss_progress_(0.0) {}
  ~Mse() {}

  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out,
            const CuMatrixBase<BaseFloat> &target, CuMatrix<BaseFloat> *diff);
  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out, const Posterior &target,
            CuMatrix<BaseFloat> *diff);

  std::string Report();

  BaseFloat AvgLoss() {
    if (frames_ == 0) return 0.0;
    return loss_ / frames_;
  }

 private:
  double frames_;
  double loss_;
  double frames_progress_;
  double loss_progress_;
  std::vector<float> loss_vec_;

  CuVector<BaseFloat> frame_weights_;
  CuMatrix<BaseFloat> tgt_mat_;
  CuMatrix<BaseFloat> diff_pow_2_;
};

// Several losses over consecutive column ranges of the output, configured
// by "multitask,<xent|mse>,<dim>,<weight>,...": the derivative of each range
// is its loss's derivative times its weight, frames without a target in a
// range weigh 0 there.
class MultiTaskLoss : public LossItf {
 public:
  explicit MultiTaskLoss(LossOptions &opts) : LossItf(opts) {}
  MultiTaskLoss(const MultiTaskLoss &) = delete;
  MultiTaskLoss &operator=(const MultiTaskLoss &) = delete;
  ~MultiTaskLoss() {
    for (size_t i = 0; i < loss_vec_.size(); i++) delete loss_vec_[i];
  }

  void InitFromString(const std::string &s);

  // Matrix targets are not supported (raises).
  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out,
            const CuMatrixBase<BaseFloat> &target, CuMatrix<BaseFloat> *diff) {
    KALDI_ERR << "This is not supposed to be called!";
  }
  void Eval(const VectorBase<BaseFloat> &frame_weights,
            const CuMatrixBase<BaseFloat> &net_out, const Posterior &target,
            CuMatrix<BaseFloat> *diff);

  std::string Report();
  // The weighted sum of the losses' AvgLoss (non-finite ones count 0).
  BaseFloat AvgLoss();

 private:
  std::vector<LossItf *> loss_vec_;
  std::vector<int32> loss_dim_;
  std::vector<BaseFloat> loss_weights_;
  std::vector<int32> loss_dim_offset_;
  CuMatrix<BaseFloat> tgt_mat_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_LOSS_H_
