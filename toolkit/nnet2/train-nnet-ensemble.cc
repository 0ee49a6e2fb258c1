/*
 * Trains several networks on the same minibatches, pulling each towards the labels and towards the
 * ensemble's mean output. Examples collect in buffer_ until TrainOneMinibatch() takes them; it
 * runs all networks forward before any is updated, because the shared target needs every output.
 * Progress sums build up over a phase and are logged and cleared by BeginNewPhase(). Finish(),
 * also called on destruction, trains on what remains in the buffer.
 */
#include "nnet2/train-nnet-ensemble.h"

#include <memory>
#include <numeric>

#include "nnet2/nnet-update.h"

namespace kaldi {
namespace nnet2 {

NnetEnsembleTrainer::NnetEnsembleTrainer(
    const NnetEnsembleTrainerConfig &config, std::vector<Nnet *> nnet_ensemble)
    : config_(config), nnet_ensemble_(nnet_ensemble), beta_(config.beta) {
  if (nnet_ensemble_.empty())
    KALDI_ERR << "NnetEnsembleTrainer: empty ensemble of neural nets";
  if (config_.minibatch_size <= 0)
    KALDI_ERR << "NnetEnsembleTrainer: minibatch size "
              << config_.minibatch_size << " is not positive";
  for (size_t i = 0; i < nnet_ensemble_.size(); i++) {
    if (nnet_ensemble_[i] == NULL || nnet_ensemble_[i]->NumComponents() == 0)
      KALDI_ERR << "NnetEnsembleTrainer: neural net " << i << " is empty";
    // The outputs are summed into one matrix, which needs equal dimensions.
    if (nnet_ensemble_[i]->OutputDim() != nnet_ensemble_[0]->OutputDim())
      KALDI_ERR << "NnetEnsembleTrainer: neural net " << i << " has "
                << nnet_ensemble_[i]->OutputDim() << " outputs, net 0 "
                << nnet_ensemble_[0]->OutputDim();
  }
  BeginNewPhase(true);
}

void NnetEnsembleTrainer::TrainOnExample(const NnetExample &value) {
  buffer_.push_back(value);
  if (static_cast<int32>(buffer_.size()) >= config_.minibatch_size)
    TrainOneMinibatch();
}

void NnetEnsembleTrainer::TrainOneMinibatch() {
  KALDI_ASSERT(!buffer_.empty());
  std::vector<NnetExample> batch;
  batch.swap(buffer_);  // an error below drops the minibatch
  int32 num_nets = nnet_ensemble_.size(), num_egs = batch.size();
  int32 num_pdfs = nnet_ensemble_[0]->OutputDim();
  std::vector<MatrixElement<BaseFloat> > labels;
  std::vector<Int32Pair> label_index;
  // All labels are checked before a network is touched, so a bad one raises with the whole
  // ensemble unchanged.
  for (int32 m = 0; m < num_egs; m++) {
    if (batch[m].labels.size() != 1)
      KALDI_ERR << "Training code currently does not support multi-frame egs";
    for (const auto &label : batch[m].labels[0]) {
      if (label.first < 0 || label.first >= num_pdfs)
        KALDI_ERR << "Label " << label.first << " out of range for a neural "
                  << "net of " << num_pdfs << " outputs";
      // Row, column and weight of the label, added to the target matrix below.
      MatrixElement<BaseFloat> e = {m, label.first, label.second};
      labels.push_back(e);
      Int32Pair p;
      p.first = m;
      p.second = label.first;
      label_index.push_back(p);
    }
  }
  // The updaters live for this minibatch only.
  std::vector<std::unique_ptr<NnetUpdater> > updaters;
  std::vector<CuMatrix<BaseFloat> > post(num_nets);
  CuMatrix<BaseFloat> post_avg(num_egs, num_pdfs);
  for (int32 i = 0; i < num_nets; i++) {
    // Passing the same network twice makes Backprop() update it in place. The updater also keeps
    // the forward activations that Backprop() needs, so it must survive until the second loop.
    updaters.emplace_back(
        new NnetUpdater(*nnet_ensemble_[i], nnet_ensemble_[i]));
    updaters[i]->FormatInput(batch);
    updaters[i]->Propagate();
    updaters[i]->GetOutput(&post[i]);
    post_avg.AddMat(1.0, post[i]);
  }
  // The target: the labels plus beta times the averaged posteriors.
  post_avg.Scale(1.0 / num_nets);
  // With beta 0.5 and posteriors 0.6 and 0.2 from two networks, the mean 0.4 gives a target of
  // 0.2, or 1.2 where a label of weight 1 is added.
  post_avg.Scale(beta_);
  post_avg.AddElements(1.0, labels);
  for (int32 i = 0; i < num_nets; i++) {
    // Copied first, since ApplyLog() overwrites the posteriors that the derivative is made from.
    CuMatrix<BaseFloat> deriv(post[i]);
    post[i].ApplyLog();
    std::vector<BaseFloat> log_post(label_index.size());
    if (!label_index.empty()) post[i].Lookup(label_index, log_post.data());
    avg_logprob_this_phase_ += std::accumulate(log_post.begin(), log_post.end(),
                                               static_cast<BaseFloat>(0));
    // The derivative of target * log(y) is target / y: a target of 1.2 gives 2 at y = 0.6 and 6 at
    // y = 0.2. The averaged posteriors count as constants here.
    deriv.InvertElements();
    deriv.MulElements(post_avg);
    updaters[i]->Backprop(&deriv);
  }
  count_this_phase_ += num_egs;
  minibatches_seen_this_phase_++;
  if (minibatches_seen_this_phase_ == config_.minibatches_per_phase) {
    // The sum ran over all networks, so this leaves the mean per network.
    avg_logprob_this_phase_ /= static_cast<BaseFloat>(num_nets);
    BeginNewPhase(false);
  }
}

void NnetEnsembleTrainer::BeginNewPhase(bool first_time) {
  // The constructor's call has no frames yet, and the division would be 0 / 0.
  if (!first_time)
    KALDI_LOG << "Averaged cross-entropy between the supervision labels and "
              << "the output is " << avg_logprob_this_phase_ / count_this_phase_
              << " over " << count_this_phase_ << " frames, during this phase";
  avg_logprob_this_phase_ = 0.0;
  count_this_phase_ = 0.0;
  minibatches_seen_this_phase_ = 0;
  num_phases_++;
}

void NnetEnsembleTrainer::Finish() {
  // The buffer is emptied by training, even when that fails, so a repeated call, such as the
  // destructor's after an explicit Finish(), does nothing.
  if (buffer_.empty()) return;
  KALDI_LOG << "Doing partial minibatch of size " << buffer_.size();
  TrainOneMinibatch();
  if (minibatches_seen_this_phase_ != 0) BeginNewPhase(false);
}

NnetEnsembleTrainer::~NnetEnsembleTrainer() {
  // An exception leaving a destructor would end the program. The networks must still exist here,
  // as this can update them.
  try {
    Finish();
  } catch (const KaldiFatalError &e) {
    KALDI_WARN << "Training the last partial minibatch failed: "
               << e.KaldiMessage();
  } catch (const std::exception &e) {
    KALDI_WARN << "Training the last partial minibatch failed: " << e.what();
  }
}

}  // namespace nnet2
}  // namespace kaldi
