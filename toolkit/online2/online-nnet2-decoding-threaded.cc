#include "online2/online-nnet2-decoding-threaded.h"

#include <limits>
#include <utility>
#include <vector>

#include "lat/determinize-lattice-pruned.h"
#include "nnet2/nnet-compute-online.h"

namespace kaldi {

ThreadSynchronizer::ThreadSynchronizer()
    : abort_(false), locked_(false), held_by_(kProducer), num_waiting_(0) {
  stalled_[kProducer] = stalled_[kConsumer] = false;
}

const char *ThreadSynchronizer::Side(ThreadType t) {
  return t == kProducer ? "producer" : "consumer";
}

void ThreadSynchronizer::Notify() {
  // Waking nobody costs a system call; most unlocks find no one waiting.
  if (num_waiting_ > 0) changed_.notify_all();
}

void ThreadSynchronizer::CheckHeldBy(ThreadType t,
                                     const char *operation) const {
  if (!locked_ || held_by_ != t)
    KALDI_ERR << "ThreadSynchronizer::" << operation << ": the " << Side(t)
              << " side does not hold the lock";
}

bool ThreadSynchronizer::Lock(ThreadType t) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (abort_) return false;
  if (locked_ && held_by_ == t)
    KALDI_ERR << "ThreadSynchronizer::Lock: the " << Side(t)
              << " side already holds the lock";
  if (!abort_ && (stalled_[t] || locked_)) {
    num_waiting_++;
    changed_.wait(lock,
                  [this, t] { return abort_ || (!stalled_[t] && !locked_); });
    num_waiting_--;
  }
  if (abort_) return false;
  locked_ = true;
  held_by_ = t;
  return true;
}

bool ThreadSynchronizer::UnlockSuccess(ThreadType t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abort_ && !(locked_ && held_by_ == t)) return false;
  CheckHeldBy(t, "UnlockSuccess");
  // The other side's stall ends; this side's next Lock will not stall.
  stalled_[t == kProducer ? kConsumer : kProducer] = false;
  locked_ = false;
  Notify();
  return !abort_;
}

bool ThreadSynchronizer::UnlockFailure(ThreadType t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (abort_ && !(locked_ && held_by_ == t)) return false;
  CheckHeldBy(t, "UnlockFailure");
  ThreadType other = t == kProducer ? kConsumer : kProducer;
  locked_ = false;
  if (stalled_[other]) {
    // Each side would wait for the other: release both and refuse.
    stalled_[other] = false;
    Notify();
    KALDI_ERR << "ThreadSynchronizer::UnlockFailure: the producer and the "
              << "consumer both unlocked with UnlockFailure in turn; each "
              << "would wait for the other for ever";
  }
  stalled_[t] = true;
  Notify();
  return !abort_;
}

void ThreadSynchronizer::SetAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = true;
  changed_.notify_all();
}

void OnlineNnet2DecodingThreadedConfig::Check() const {
  if (max_buffered_features <= 1)
    KALDI_ERR << "max_buffered_features must be greater than 1, not "
              << max_buffered_features;
  if (feature_batch_size <= 0)
    KALDI_ERR << "feature_batch_size must be positive, not "
              << feature_batch_size;
  if (max_loglikes_copy < 0)
    KALDI_ERR << "max_loglikes_copy must not be negative, not "
              << max_loglikes_copy;
  if (nnet_batch_size <= 0)
    KALDI_ERR << "nnet_batch_size must be positive, not " << nnet_batch_size;
  if (decode_batch_size < 1)
    KALDI_ERR << "decode_batch_size must be at least 1, not "
              << decode_batch_size;
}

void OnlineNnet2DecodingThreadedConfig::Register(OptionsItf *opts) {
  decoder_opts.Register(opts);
  opts->Register("acoustic-scale", &acoustic_scale,
                 "Scale of the acoustic log-likelihoods");
  opts->Register("max-buffered-features", &max_buffered_features,
                 "Most feature frames held in multi-threaded decoding");
  opts->Register("feature-batch-size", &feature_batch_size,
                 "Frames per feature step in multi-threaded decoding");
  opts->Register("nnet-batch-size", &nnet_batch_size,
                 "Most frames per neural-network evaluation");
  opts->Register("max-loglikes-copy", &max_loglikes_copy,
                 "Most undecoded log-likelihood frames copied when more "
                 "arrive, in multi-threaded decoding");
  opts->Register("decode-batch-size", &decode_batch_size,
                 "Frames decoded per step in multi-threaded decoding");
}

namespace {

// Refuses a model that the transition model and the pipeline cannot use.
const OnlineNnet2DecodingThreadedConfig &CheckedConfig(
    const OnlineNnet2DecodingThreadedConfig &config) {
  config.Check();
  return config;
}

}  // namespace

SingleUtteranceNnet2DecoderThreaded::SingleUtteranceNnet2DecoderThreaded(
    const OnlineNnet2DecodingThreadedConfig &config,
    const TransitionModel &tmodel, const nnet2::AmNnet &am_nnet,
    const fst::Fst<fst::StdArc> &fst,
    const OnlineNnet2FeaturePipelineInfo &feature_info,
    const OnlineIvectorExtractorAdaptationState &adaptation_state,
    const OnlineCmvnState &cmvn_state)
    : config_(CheckedConfig(config)),
      am_nnet_(am_nnet),
      tmodel_(tmodel),
      sampling_rate_(0.0),
      num_samples_received_(0),
      input_finished_(false),
      feature_pipeline_(feature_info),
      num_samples_discarded_(0),
      silence_weighting_(tmodel, feature_info.silence_weighting_config),
      decodable_(tmodel),
      num_frames_decoded_(0),
      decoder_(fst, config_.decoder_opts),
      joined_(true),
      abort_(false),
      error_(false) {
  const nnet2::Nnet &nnet = am_nnet.GetNnet();
  if (nnet.NumComponents() == 0)
    KALDI_ERR << "Cannot compute with an empty neural net";
  if (am_nnet.Priors().Dim() != tmodel.NumPdfs())
    KALDI_ERR << "Priors in neural network not set up (or mismatch with "
              << "transition model).";
  if (nnet.OutputDim() != tmodel.NumPdfs())
    KALDI_ERR << "Neural net has " << nnet.OutputDim()
              << " outputs but the transition model has " << tmodel.NumPdfs()
              << " pdfs";
  if (feature_pipeline_.Dim() != nnet.InputDim())
    KALDI_ERR << "Feature dimension is " << feature_pipeline_.Dim()
              << ", but network expects " << nnet.InputDim();
  // A speaker's earlier utterances may have left these states.
  feature_pipeline_.SetAdaptationState(adaptation_state);
  feature_pipeline_.SetCmvnState(cmvn_state);
  decoder_.InitDecoding();
  joined_ = false;
  try {
    threads_[0] = std::thread(RunNnetEvaluation, this);
    threads_[1] = std::thread(RunDecoderSearch, this);
  } catch (...) {
    AbortAllThreads(true);
    JoinThreads();
    throw;
  }
}

SingleUtteranceNnet2DecoderThreaded::~SingleUtteranceNnet2DecoderThreaded() {
  if (!abort_) AbortAllThreads(false);
  JoinThreads();
}

void SingleUtteranceNnet2DecoderThreaded::AbortAllThreads(bool error) {
  if (error) error_ = true;
  abort_ = true;
  waveform_synchronizer_.SetAbort();
  decodable_synchronizer_.SetAbort();
}

void SingleUtteranceNnet2DecoderThreaded::JoinThreads() {
  for (std::thread &t : threads_)
    if (t.joinable()) t.join();
  joined_ = true;
}

void SingleUtteranceNnet2DecoderThreaded::Fail(const std::string &message) {
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (error_message_.empty()) error_message_ = message;
  }
  AbortAllThreads(true);
}

void SingleUtteranceNnet2DecoderThreaded::CheckNoError() const {
  if (!error_) return;
  std::string message;
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    message = error_message_;
  }
  KALDI_ERR << "Error encountered during decoding: " << message;
}

void SingleUtteranceNnet2DecoderThreaded::CheckJoined(const char *what) const {
  if (!joined_)
    KALDI_ERR << "It is an error to call " << what << " before Wait().";
}

void SingleUtteranceNnet2DecoderThreaded::AcceptWaveform(
    BaseFloat sampling_rate, const VectorBase<BaseFloat> &wave_part) {
  if (input_finished_)
    KALDI_ERR << "AcceptWaveform called after InputFinished() was called.";
  if (sampling_rate <= 0.0)
    KALDI_ERR << "AcceptWaveform: the sampling rate must be positive, not "
              << sampling_rate;
  if (sampling_rate_ <= 0.0)
    sampling_rate_ = sampling_rate;
  else if (sampling_rate != sampling_rate_)
    KALDI_ERR << "AcceptWaveform: sampling rate " << sampling_rate
              << " differs from the rate " << sampling_rate_
              << " of the earlier waveform";
  if (wave_part.Dim() == 0) return;
  auto part = std::make_unique<Vector<BaseFloat>>(wave_part);
  if (!waveform_synchronizer_.Lock(ThreadSynchronizer::kProducer)) {
    CheckNoError();
    KALDI_ERR << "Failure locking mutex: decoding aborted.";
  }
  input_waveform_.push_back(std::move(part));
  num_samples_received_ += wave_part.Dim();
  // The queue has no bound: the producer never has to wait.
  waveform_synchronizer_.UnlockSuccess(ThreadSynchronizer::kProducer);
}

int32 SingleUtteranceNnet2DecoderThreaded::NumWaveformPiecesPending() {
  if (!waveform_synchronizer_.Lock(ThreadSynchronizer::kProducer)) {
    CheckNoError();
    KALDI_ERR << "Failure locking mutex: decoding aborted.";
  }
  int32 ans = input_waveform_.size();
  waveform_synchronizer_.UnlockSuccess(ThreadSynchronizer::kProducer);
  return ans;
}

int32 SingleUtteranceNnet2DecoderThreaded::NumFramesReceivedApprox() const {
  if (sampling_rate_ <= 0.0) return 0;
  return num_samples_received_ /
         (sampling_rate_ * feature_pipeline_.FrameShiftInSeconds());
}

void SingleUtteranceNnet2DecoderThreaded::InputFinished() {
  if (input_finished_) KALDI_ERR << "InputFinished called twice";
  if (!waveform_synchronizer_.Lock(ThreadSynchronizer::kProducer)) {
    CheckNoError();
    KALDI_ERR << "Failure locking mutex: decoding aborted.";
  }
  input_finished_ = true;
  waveform_synchronizer_.UnlockSuccess(ThreadSynchronizer::kProducer);
}

void SingleUtteranceNnet2DecoderThreaded::TerminateDecoding() {
  AbortAllThreads(false);
}

void SingleUtteranceNnet2DecoderThreaded::Wait() {
  if (!input_finished_ && !abort_)
    KALDI_ERR << "You cannot call Wait() before calling either "
              << "InputFinished() or TerminateDecoding().";
  JoinThreads();
  CheckNoError();
}

void SingleUtteranceNnet2DecoderThreaded::FinalizeDecoding() {
  Wait();
  decoder_.FinalizeDecoding();
}

BaseFloat SingleUtteranceNnet2DecoderThreaded::GetRemainingWaveform(
    Vector<BaseFloat> *waveform) const {
  CheckJoined("GetRemainingWaveform");
  std::vector<const Vector<BaseFloat> *> pieces;
  int64 num_samples_stored = 0;
  for (const auto &p : processed_waveform_) {
    num_samples_stored += p->Dim();
    pieces.push_back(p.get());
  }
  for (const auto &p : input_waveform_) {
    num_samples_stored += p->Dim();
    pieces.push_back(p.get());
  }
  int64 samples_per_frame =
      sampling_rate_ * feature_pipeline_.FrameShiftInSeconds();
  int64 to_discard =
      samples_per_frame * num_frames_decoded_ - num_samples_discarded_;
  KALDI_ASSERT(to_discard >= 0 && to_discard <= num_samples_stored);
  int64 keep = num_samples_stored - to_discard;
  waveform->Resize(keep, kUndefined);
  int64 offset = 0;
  for (const Vector<BaseFloat> *p : pieces) {
    int64 dim = p->Dim();
    if (to_discard >= dim) {
      to_discard -= dim;
      continue;
    }
    int64 kept = dim - to_discard;
    waveform->Range(offset, kept).CopyFromVec(p->Range(to_discard, kept));
    offset += kept;
    to_discard = 0;
  }
  KALDI_ASSERT(offset == keep);
  return sampling_rate_;
}

void SingleUtteranceNnet2DecoderThreaded::GetAdaptationState(
    OnlineIvectorExtractorAdaptationState *adaptation_state) {
  CheckJoined("GetAdaptationState");
  std::lock_guard<std::mutex> lock(feature_pipeline_mutex_);
  feature_pipeline_.GetAdaptationState(adaptation_state);
}

void SingleUtteranceNnet2DecoderThreaded::GetCmvnState(
    OnlineCmvnState *cmvn_state) {
  CheckJoined("GetCmvnState");
  std::lock_guard<std::mutex> lock(feature_pipeline_mutex_);
  feature_pipeline_.GetCmvnState(cmvn_state);
}

void SingleUtteranceNnet2DecoderThreaded::GetLattice(
    bool end_of_utterance, CompactLattice *clat,
    BaseFloat *final_relative_cost) const {
  CheckNoError();
  if (!config_.decoder_opts.determinize_lattice)
    KALDI_ERR << "--determinize-lattice=false option is not supported at the "
                 "moment";
  Lattice raw_lat;
  {
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    if (decoder_.NumFramesDecoded() == 0) {
      if (final_relative_cost != NULL)
        *final_relative_cost = std::numeric_limits<BaseFloat>::infinity();
      clat->DeleteStates();
      clat->SetFinal(clat->AddState(), CompactLatticeWeight::One());
      clat->SetStart(0);
      return;
    }
    if (final_relative_cost != NULL)
      *final_relative_cost = decoder_.FinalRelativeCost();
    decoder_.GetRawLattice(&raw_lat, end_of_utterance);
  }
  fst::DeterminizeLatticePhonePrunedWrapper(
      tmodel_, &raw_lat, config_.decoder_opts.lattice_beam, clat,
      config_.decoder_opts.det_opts);
}

void SingleUtteranceNnet2DecoderThreaded::GetBestPath(
    bool end_of_utterance, Lattice *best_path,
    BaseFloat *final_relative_cost) const {
  CheckNoError();
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  if (decoder_.NumFramesDecoded() == 0) {
    best_path->DeleteStates();
    best_path->SetFinal(best_path->AddState(), LatticeWeight::One());
    best_path->SetStart(0);
    if (final_relative_cost != NULL)
      *final_relative_cost = std::numeric_limits<BaseFloat>::infinity();
    return;
  }
  decoder_.GetBestPath(best_path, end_of_utterance);
  if (final_relative_cost != NULL)
    *final_relative_cost = decoder_.FinalRelativeCost();
}

bool SingleUtteranceNnet2DecoderThreaded::EndpointDetected(
    const OnlineEndpointConfig &config) {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return kaldi::EndpointDetected(
      config, tmodel_, feature_pipeline_.FrameShiftInSeconds(), decoder_);
}

int32 SingleUtteranceNnet2DecoderThreaded::NumFramesDecoded() const {
  std::lock_guard<std::mutex> lock(decoder_mutex_);
  return decoder_.NumFramesDecoded();
}

void SingleUtteranceNnet2DecoderThreaded::RunNnetEvaluation(
    SingleUtteranceNnet2DecoderThreaded *me) {
  try {
    if (!me->RunNnetEvaluationInternal() && !me->abort_)
      me->Fail("the network thread stopped without an abort");
  } catch (const KaldiFatalError &e) {
    me->Fail(e.KaldiMessage());
  } catch (const std::exception &e) {
    me->Fail(e.what());
  } catch (...) {
    me->Fail("unknown error in the network thread");
  }
}

void SingleUtteranceNnet2DecoderThreaded::RunDecoderSearch(
    SingleUtteranceNnet2DecoderThreaded *me) {
  try {
    if (!me->RunDecoderSearchInternal() && !me->abort_)
      me->Fail("the search thread stopped without an abort");
  } catch (const KaldiFatalError &e) {
    me->Fail(e.KaldiMessage());
  } catch (const std::exception &e) {
    me->Fail(e.what());
  } catch (...) {
    me->Fail("unknown error in the search thread");
  }
}

void SingleUtteranceNnet2DecoderThreaded::ProcessLoglikes(
    const CuVector<BaseFloat> &log_inv_prior,
    CuMatrixBase<BaseFloat> *loglikes) const {
  if (loglikes->NumRows() == 0) return;
  loglikes->ApplyFloor(1.0e-20);
  loglikes->ApplyLog();
  loglikes->AddVecToRows(1.0, log_inv_prior);
  loglikes->Scale(config_.acoustic_scale);
}

bool SingleUtteranceNnet2DecoderThreaded::FeatureComputation(
    int32 num_frames_consumed) {
  int32 num_frames_ready = feature_pipeline_.NumFramesReady(),
        num_frames_usable = num_frames_ready - num_frames_consumed;
  KALDI_ASSERT(num_frames_usable >= 0);
  if (feature_pipeline_.IsLastFrame(num_frames_ready - 1)) return true;
  // Enough frames for the next network batch already.
  if (num_frames_usable >= config_.nnet_batch_size) return true;
  if (!waveform_synchronizer_.Lock(ThreadSynchronizer::kConsumer)) return false;
  if (input_waveform_.empty()) {
    if (input_finished_ && !feature_pipeline_.IsLastFrame(
                               feature_pipeline_.NumFramesReady() - 1)) {
      // The end of input is news: progress.
      feature_pipeline_.InputFinished();
      return waveform_synchronizer_.UnlockSuccess(
          ThreadSynchronizer::kConsumer);
    }
    // Nothing to take: the next Lock waits for more.
    return waveform_synchronizer_.UnlockFailure(ThreadSynchronizer::kConsumer);
  }
  // Take pieces until a network batch of frames is available.
  while (num_frames_usable < config_.nnet_batch_size &&
         !input_waveform_.empty()) {
    feature_pipeline_.AcceptWaveform(sampling_rate_, *input_waveform_.front());
    processed_waveform_.push_back(std::move(input_waveform_.front()));
    input_waveform_.pop_front();
    num_frames_ready = feature_pipeline_.NumFramesReady();
    num_frames_usable = num_frames_ready - num_frames_consumed;
  }
  // Drop pieces whose frames are all decoded; the rest are kept for
  // GetRemainingWaveform.
  int64 samples_per_frame =
      sampling_rate_ * feature_pipeline_.FrameShiftInSeconds();
  while (!processed_waveform_.empty() &&
         num_samples_discarded_ + processed_waveform_.front()->Dim() <
             samples_per_frame * num_frames_decoded_) {
    num_samples_discarded_ += processed_waveform_.front()->Dim();
    processed_waveform_.pop_front();
  }
  return waveform_synchronizer_.UnlockSuccess(ThreadSynchronizer::kConsumer);
}

bool SingleUtteranceNnet2DecoderThreaded::RunNnetEvaluationInternal() {
  nnet2::NnetOnlineComputer computer(am_nnet_.GetNnet(), true);
  CuVector<BaseFloat> log_inv_prior(am_nnet_.Priors());
  log_inv_prior.ApplyFloor(1.0e-20);
  log_inv_prior.ApplyLog();
  log_inv_prior.Scale(-1.0);
  // Frames given to the network, and log-likelihood frames it produced
  // (fewer while the right context is missing).
  int32 num_frames_consumed = 0, num_frames_output = 0;
  while (true) {
    bool last_time = false;
    Matrix<BaseFloat> feats;
    bool features_done;
    {
      std::lock_guard<std::mutex> lock(feature_pipeline_mutex_);
      if (!FeatureComputation(num_frames_consumed)) return false;
      OnlineIvectorFeature *ivector = feature_pipeline_.IvectorFeature();
      if (silence_weighting_.Active() && ivector != NULL) {
        std::vector<std::pair<int32, BaseFloat>> delta_weights;
        {
          std::lock_guard<std::mutex> weighting(silence_weighting_mutex_);
          silence_weighting_.GetDeltaWeights(ivector->NumFramesReady(),
                                             &delta_weights);
        }
        ivector->UpdateFrameWeights(delta_weights);
      }
      int32 num_frames_ready = feature_pipeline_.NumFramesReady();
      features_done = feature_pipeline_.IsLastFrame(num_frames_ready - 1);
      int32 num_frames_evaluate = std::min<int32>(
          num_frames_ready - num_frames_consumed, config_.nnet_batch_size);
      if (num_frames_evaluate > 0) {
        feats.Resize(num_frames_evaluate, feature_pipeline_.Dim(), kUndefined);
        for (int32 i = 0; i < num_frames_evaluate; i++) {
          SubVector<BaseFloat> row(feats, i);
          feature_pipeline_.GetFrame(num_frames_consumed + i, &row);
        }
      }
    }
    CuMatrix<BaseFloat> cu_loglikes;
    if (feats.NumRows() == 0) {
      if (features_done) {
        // Only reached once: the loop ends below.
        last_time = true;
        computer.Flush(&cu_loglikes);
        ProcessLoglikes(log_inv_prior, &cu_loglikes);
      }
    } else {
      CuMatrix<BaseFloat> cu_feats;
      cu_feats.Swap(&feats);
      computer.Compute(cu_feats, &cu_loglikes);
      num_frames_consumed += cu_feats.NumRows();
      ProcessLoglikes(log_inv_prior, &cu_loglikes);
    }
    Matrix<BaseFloat> loglikes;
    cu_loglikes.Swap(&loglikes);
    if (loglikes.NumRows() != 0) {
      while (true) {
        if (!decodable_synchronizer_.Lock(ThreadSynchronizer::kProducer))
          return false;
        int32 num_frames_decoded = num_frames_decoded_;
        KALDI_ASSERT(num_frames_output >= num_frames_decoded);
        if (num_frames_output - num_frames_decoded <=
            config_.max_loglikes_copy) {
          // Few enough undecoded frames to copy: hand the new ones over.
          int32 frames_to_discard =
              num_frames_decoded - decodable_.FirstAvailableFrame();
          KALDI_ASSERT(frames_to_discard >= 0);
          num_frames_output += loglikes.NumRows();
          decodable_.AcceptLoglikes(&loglikes, frames_to_discard);
          if (!decodable_synchronizer_.UnlockSuccess(
                  ThreadSynchronizer::kProducer))
            return false;
          break;
        }
        // Wait until the search has used more of what it has.
        if (!decodable_synchronizer_.UnlockFailure(
                ThreadSynchronizer::kProducer))
          return false;
      }
    }
    if (last_time) {
      if (!decodable_synchronizer_.Lock(ThreadSynchronizer::kProducer))
        return false;
      decodable_.InputIsFinished();
      if (!decodable_synchronizer_.UnlockSuccess(ThreadSynchronizer::kProducer))
        return false;
      KALDI_ASSERT(num_frames_consumed == num_frames_output);
      return true;
    }
  }
}

bool SingleUtteranceNnet2DecoderThreaded::RunDecoderSearchInternal() {
  int32 num_frames_decoded = 0;
  while (true) {
    if (!decodable_synchronizer_.Lock(ThreadSynchronizer::kConsumer))
      return false;
    if (decodable_.NumFramesReady() <= num_frames_decoded) {
      KALDI_ASSERT(decodable_.NumFramesReady() == num_frames_decoded);
      if (decodable_.IsLastFrame(num_frames_decoded - 1)) {
        decodable_synchronizer_.UnlockSuccess(ThreadSynchronizer::kConsumer);
        return true;
      }
      // Nothing to decode: the next Lock waits for the network thread.
      if (!decodable_synchronizer_.UnlockFailure(ThreadSynchronizer::kConsumer))
        return false;
    } else {
      {
        std::lock_guard<std::mutex> lock(decoder_mutex_);
        decoder_.AdvanceDecoding(&decodable_, config_.decode_batch_size);
        num_frames_decoded = decoder_.NumFramesDecoded();
        if (silence_weighting_.Active()) {
          std::lock_guard<std::mutex> weighting(silence_weighting_mutex_);
          silence_weighting_.ComputeCurrentTraceback(decoder_);
        }
      }
      num_frames_decoded_ = num_frames_decoded;
      if (!decodable_synchronizer_.UnlockSuccess(ThreadSynchronizer::kConsumer))
        return false;
    }
  }
}

}  // namespace kaldi
