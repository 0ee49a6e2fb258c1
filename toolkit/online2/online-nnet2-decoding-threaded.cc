/*
 * Decodes one utterance while its audio still arrives, using two worker threads beside the
 * caller's. The caller queues waveform pieces; the network thread turns them into features and
 * scaled log-likelihoods, and the search thread feeds those to the lattice decoder.
 * num_frames_decoded_ flows back to limit how far the network runs ahead, size its batches and
 * drop old waveform. The order is AcceptWaveform, InputFinished or TerminateDecoding, Wait, then
 * optionally FinalizeDecoding; remaining waveform and speaker states need Wait first. A worker's
 * failure stops both workers and is raised in the caller. A separate lock, ThreadSynchronizer,
 * paces a producer against a consumer.
 */
#include "online2/online-nnet2-decoding-threaded.h"

#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "lat/determinize-lattice-pruned.h"
#include "nnet2/nnet-compute-online.h"

namespace kaldi {

ThreadSynchronizer::ThreadSynchronizer()
    : abort_(false), locked_(false), held_by_(kProducer), num_waiting_(0) {
  // Neither side starts stalled, so either may take the lock first.
  stalled_[kProducer] = stalled_[kConsumer] = false;
}

const char *ThreadSynchronizer::Side(ThreadType t) {
  return t == kProducer ? "producer" : "consumer";
}

// Call with mutex_ held: num_waiting_ changes only under it, so a side about to wait is either
// counted here or sees the new state.
void ThreadSynchronizer::Notify() {
  // Waking nobody costs a system call; most unlocks find no one waiting.
  if (num_waiting_ > 0) changed_.notify_all();
}

// Call with mutex_ held. Raises when side t unlocks without having locked, before any state is
// changed.
void ThreadSynchronizer::CheckHeldBy(ThreadType t,
                                     const char *operation) const {
  if (!locked_ || held_by_ != t)
    KALDI_ERR << "ThreadSynchronizer::" << operation << ": the " << Side(t)
              << " side does not hold the lock";
}

// Blocks until the lock is free and side t is not stalled, then takes it; returns false, without
// the lock, once aborted. For example, a consumer that finds no data calls UnlockFailure, and its
// next Lock then waits until the producer calls UnlockSuccess. Locking twice from one side raises,
// since the wait could not end by itself.
bool ThreadSynchronizer::Lock(ThreadType t) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (abort_) return false;
  if (locked_ && held_by_ == t)
    KALDI_ERR << "ThreadSynchronizer::Lock: the " << Side(t)
              << " side already holds the lock";
  if (!abort_ && (stalled_[t] || locked_)) {
    // The count is raised before the wait gives up mutex_, so whoever unlocks next knows it has
    // somebody to wake.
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
  // After an abort, a side whose Lock returned false may still call this and gets false rather
  // than an error; a side that does hold the lock goes on and releases it.
  if (abort_ && !(locked_ && held_by_ == t)) return false;
  CheckHeldBy(t, "UnlockSuccess");
  // The other side's stall ends; this side's next Lock will not stall.
  stalled_[t == kProducer ? kConsumer : kProducer] = false;
  locked_ = false;
  Notify();
  return !abort_;
}

// Releases the lock to say that side t could make no progress. Side t is then stalled: its next
// Lock waits for the other side's UnlockSuccess, which keeps it from spinning on an unchanged
// state.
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

// Wakes both sides for good: no method here clears abort_, so each later Lock returns false.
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
  // Zero is allowed: the search then fetches more log-likelihoods only when it has decoded all it
  // holds.
  if (max_loglikes_copy < 0)
    KALDI_ERR << "max_loglikes_copy must not be negative, not "
              << max_loglikes_copy;
  if (nnet_batch_size <= 0)
    KALDI_ERR << "nnet_batch_size must be positive, not " << nnet_batch_size;
  if (decode_batch_size < 1)
    KALDI_ERR << "decode_batch_size must be at least 1, not "
              << decode_batch_size;
}

// The options keep pointers to these fields, so this object must stay in place until the command
// line has been read.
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
  // Returning the argument lets the constructor validate the settings inside its initializer list,
  // as it stores them.
  config.Check();
  return config;
}

// The network's first batch, and its smallest towards the end of input.
const int32 kMinBatchFrames = 8;

// How long the search looks for the next batch before it sleeps.
const std::chrono::microseconds kSearchSpin(50);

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
      features_waiting_(false),
      feature_pipeline_(feature_info),
      current_piece_offset_(0),
      num_samples_discarded_(0),
      silence_weighting_(tmodel, feature_info.silence_weighting_config),
      loglikes_finished_(false),
      search_waiting_(false),
      network_waiting_(false),
      num_frames_output_(0),
      num_frames_decoded_(0),
      decodable_(tmodel),
      decoder_(fst, config_.decoder_opts),
      workers_done_(true),
      search_idle_(false),
      search_exited_(false),
      search_task_(nullptr),
      search_task_done_(false),
      abort_(false),
      error_(false) {
  // The refusals below come before a thread is started, so raising here needs no cleanup. Each pdf
  // needs one network output and one prior, because ProcessLoglikes adds the prior vector to each
  // output row.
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
  // The decoder, like the speaker states above, must be ready before the threads start, because
  // both workers use these members without further setup.
  decoder_.InitDecoding();
  workers_done_ = false;
  // If the second thread cannot be started, the first is already running. The destructor does not
  // run for an object whose constructor throws, and destroying a joinable std::thread ends the
  // program, so the first is stopped and joined here.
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
  // Needed after a normal end too: the search thread stays in ServeWhenIdle, waiting for tasks,
  // until abort_ is set, and the join below would otherwise never return.
  if (!abort_) AbortAllThreads(false);
  JoinThreads();
}

// Sets the flags, then wakes the waiters of each condition under that condition's mutex. The
// caller must hold none of input_mutex_, loglikes_mutex_ and search_mutex_, which are taken one
// after another and never together.
void SingleUtteranceNnet2DecoderThreaded::AbortAllThreads(bool error) {
  // Set before abort_, so that a thread that sees the abort and then calls CheckNoError also sees
  // that it was an error.
  if (error) error_ = true;
  abort_ = true;
  // Each waiting worker checks abort_ under its mutex before it waits.
  {
    std::lock_guard<std::mutex> lock(input_mutex_);
    input_changed_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(loglikes_mutex_);
    loglikes_ready_.notify_all();
    frames_decoded_.notify_all();
  }
  std::lock_guard<std::mutex> lock(search_mutex_);
  search_changed_.notify_all();
}

void SingleUtteranceNnet2DecoderThreaded::JoinThreads() {
  // A thread may be unjoinable because it was never started (a failed constructor) or because Wait
  // has already joined it.
  for (std::thread &t : threads_)
    if (t.joinable()) t.join();
  workers_done_ = true;
}

// Called by a worker that cannot go on. Only the first message is kept, as the other worker may
// fail in turn, and it is stored before error_ is set so that CheckNoError finds it.
void SingleUtteranceNnet2DecoderThreaded::Fail(const std::string &message) {
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (error_message_.empty()) error_message_ = message;
  }
  AbortAllThreads(true);
}

// Raises a worker's failure in the calling thread. An abort through TerminateDecoding leaves
// error_ unset and passes.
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
  // workers_done_ means that the network thread has ended and the search thread is idle or gone,
  // not that both were joined. From then on the waveform queues can be read without their mutex.
  if (!workers_done_)
    KALDI_ERR << "It is an error to call " << what << " before Wait().";
}

void SingleUtteranceNnet2DecoderThreaded::AcceptWaveform(
    BaseFloat sampling_rate, const VectorBase<BaseFloat> &wave_part) {
  if (input_finished_)
    KALDI_ERR << "AcceptWaveform called after InputFinished() was called.";
  if (sampling_rate <= 0.0)
    KALDI_ERR << "AcceptWaveform: the sampling rate must be positive, not "
              << sampling_rate;
  // The first call fixes the rate for the utterance, even when its piece is empty. It is written
  // before a piece is queued, which is what lets the network thread read it after taking one.
  if (sampling_rate_ <= 0.0)
    sampling_rate_ = sampling_rate;
  else if (sampling_rate != sampling_rate_)
    KALDI_ERR << "AcceptWaveform: sampling rate " << sampling_rate
              << " differs from the rate " << sampling_rate_
              << " of the earlier waveform";
  if (wave_part.Dim() == 0) return;
  if (abort_) {
    CheckNoError();
    KALDI_ERR << "Failure locking mutex: decoding aborted.";
  }
  // The copy is made before the lock is taken, so the network thread is held up only for the push.
  auto part = std::make_unique<Vector<BaseFloat>>(wave_part);
  std::lock_guard<std::mutex> lock(input_mutex_);
  input_waveform_.push_back(std::move(part));
  num_samples_received_ += wave_part.Dim();
  // The queue has no bound: the caller never waits.
  if (features_waiting_) input_changed_.notify_one();
}

int32 SingleUtteranceNnet2DecoderThreaded::NumWaveformPiecesPending() {
  if (abort_) {
    CheckNoError();
    KALDI_ERR << "Failure locking mutex: decoding aborted.";
  }
  std::lock_guard<std::mutex> lock(input_mutex_);
  return input_waveform_.size();
}

int32 SingleUtteranceNnet2DecoderThreaded::NumFramesReceivedApprox() const {
  // Before the first piece the rate is unknown, and dividing by it would be dividing by zero.
  // Afterwards this counts whole frame shifts, ignoring the window length: 16000 samples at 16000
  // Hz with a 0.01 s shift give 100.
  if (sampling_rate_ <= 0.0) return 0;
  return num_samples_received_ /
         (sampling_rate_ * feature_pipeline_.FrameShiftInSeconds());
}

void SingleUtteranceNnet2DecoderThreaded::InputFinished() {
  if (input_finished_) KALDI_ERR << "InputFinished called twice";
  if (abort_) {
    CheckNoError();
    KALDI_ERR << "Failure locking mutex: decoding aborted.";
  }
  // The flag is set under the mutex so that the network thread cannot test it, miss the change and
  // then go to sleep.
  std::lock_guard<std::mutex> lock(input_mutex_);
  input_finished_ = true;
  if (features_waiting_) input_changed_.notify_one();
}

void SingleUtteranceNnet2DecoderThreaded::TerminateDecoding() {
  // Stops without an error, so Wait succeeds afterwards and the frames decoded so far can still be
  // turned into a lattice or best path.
  AbortAllThreads(false);
}

// Returns when the network thread has ended and the search thread has decoded everything or
// exited, then raises a worker's error if there was one. It may be called again, as
// FinalizeDecoding does; the joinable test below allows for that.
void SingleUtteranceNnet2DecoderThreaded::Wait() {
  if (!input_finished_ && !abort_)
    KALDI_ERR << "You cannot call Wait() before calling either "
              << "InputFinished() or TerminateDecoding().";
  if (threads_[0].joinable()) threads_[0].join();
  {
    // The search thread, its decoding done, may wait for FinalizeDecoding.
    std::unique_lock<std::mutex> lock(search_mutex_);
    while (!search_idle_ && !search_exited_) search_changed_.wait(lock);
  }
  workers_done_ = true;
  CheckNoError();
}

// Wait comes first because no frame may be decoded after the decoder is finalized. Following
// TerminateDecoding the search thread is gone, and the task runs in the caller.
void SingleUtteranceNnet2DecoderThreaded::FinalizeDecoding() {
  Wait();
  RunNearTheTokens([this] {
    std::lock_guard<std::mutex> lock(decoder_mutex_);
    decoder_.FinalizeDecoding();
  });
}

// Lends `task` to the idle search thread and blocks until it is done, so a pointer to the caller's
// object is enough. Returns false, with the task not run, when that thread is still decoding, has
// exited or is being stopped. An exception of the task is rethrown here. A task must not call this
// itself: the search thread would wait for its own completion.
bool SingleUtteranceNnet2DecoderThreaded::RunInSearchThread(
    const std::function<void()> &task) const {
  std::unique_lock<std::mutex> lock(search_mutex_);
  if (!search_idle_ || search_exited_ || abort_) return false;
  search_task_ = &task;
  search_task_done_ = false;
  search_changed_.notify_all();
  // Nothing else stops the search thread meanwhile: the caller is the main
  // thread and the network thread has ended.
  while (!search_task_done_) search_changed_.wait(lock);
  std::exception_ptr error = search_task_error_;
  search_task_error_ = nullptr;
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return true;
}

void SingleUtteranceNnet2DecoderThreaded::RunNearTheTokens(
    const std::function<void()> &task) const {
  // While decoding is going on, the task runs in the caller beside the search thread, so each task
  // must lock decoder_mutex_ itself. The caller must not hold that mutex, or the task would block.
  if (!RunInSearchThread(task)) task();
}

BaseFloat SingleUtteranceNnet2DecoderThreaded::GetRemainingWaveform(
    Vector<BaseFloat> *waveform) const {
  CheckJoined("GetRemainingWaveform");
  // The waveform not yet dropped, in order: pieces the pipeline has had,
  // the rest of the piece it was having, and the queue.
  std::vector<SubVector<BaseFloat>> pieces;
  for (const auto &p : processed_waveform_)
    pieces.emplace_back(p->Data(), p->Dim());
  if (current_piece_ != nullptr)
    pieces.emplace_back(*current_piece_, current_piece_offset_,
                        current_piece_->Dim() - current_piece_offset_);
  for (const auto &p : input_waveform_)
    pieces.emplace_back(p->Data(), p->Dim());
  int64 num_samples_stored = 0;
  for (const SubVector<BaseFloat> &p : pieces) num_samples_stored += p.Dim();
  int64 samples_per_frame =
      sampling_rate_ * feature_pipeline_.FrameShiftInSeconds();
  // num_samples_discarded_ counts samples already dropped from the front of the stored waveform,
  // so only the difference is still to be skipped. With 160 samples per frame, 30 decoded frames
  // and 3200 samples dropped, 4800 - 3200 = 1600 remain to be skipped.
  int64 to_discard =
      samples_per_frame * num_frames_decoded_ - num_samples_discarded_;
  KALDI_ASSERT(to_discard >= 0 && to_discard <= num_samples_stored);
  int64 keep = num_samples_stored - to_discard;
  waveform->Resize(keep, kUndefined);
  int64 offset = 0;
  for (const SubVector<BaseFloat> &p : pieces) {
    int64 dim = p.Dim();
    // Continuing with 1600 to skip and pieces of 1000 and 2000 samples: the first is skipped
    // whole, leaving 600; the second gives its last 1400, which equals keep = 3000 - 1600.
    if (to_discard >= dim) {
      to_discard -= dim;
      continue;
    }
    int64 kept = dim - to_discard;
    waveform->Range(offset, kept).CopyFromVec(p.Range(to_discard, kept));
    offset += kept;
    to_discard = 0;
  }
  KALDI_ASSERT(offset == keep);
  return sampling_rate_;
}

void SingleUtteranceNnet2DecoderThreaded::GetAdaptationState(
    OnlineIvectorExtractorAdaptationState *adaptation_state) {
  // The state fetched here, with the one from GetCmvnState, is what the constructor takes for the
  // speaker's next utterance.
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

// May be called during decoding, for the frames decoded so far. The raw lattice is copied out
// under decoder_mutex_, but determinized after the mutex is released, so that the search can go on
// meanwhile.
void SingleUtteranceNnet2DecoderThreaded::GetLattice(
    bool end_of_utterance, CompactLattice *clat,
    BaseFloat *final_relative_cost) const {
  CheckNoError();
  if (!config_.decoder_opts.determinize_lattice)
    KALDI_ERR << "--determinize-lattice=false option is not supported at the "
                 "moment";
  RunNearTheTokens([&] {
    Lattice raw_lat;
    {
      std::lock_guard<std::mutex> lock(decoder_mutex_);
      if (decoder_.NumFramesDecoded() == 0) {
        // With nothing decoded the result is a single state, both start and final with weight One,
        // and an infinite cost says that no final state was reached.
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
  });
}

void SingleUtteranceNnet2DecoderThreaded::GetBestPath(
    bool end_of_utterance, Lattice *best_path,
    BaseFloat *final_relative_cost) const {
  CheckNoError();
  RunNearTheTokens([&] {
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
  });
}

bool SingleUtteranceNnet2DecoderThreaded::EndpointDetected(
    const OnlineEndpointConfig &config) {
  // The mutex lets this in between two steps of the search, so the answer holds for the frames
  // decoded by then.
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
  // An exception that left a thread's function would end the program, so each is turned into Fail.
  // A false return is normal after an abort and a failure otherwise.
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
    if (me->RunDecoderSearchInternal())
      me->ServeWhenIdle();
    else if (!me->abort_)
      me->Fail("the search thread stopped without an abort");
  } catch (const KaldiFatalError &e) {
    me->Fail(e.KaldiMessage());
  } catch (const std::exception &e) {
    me->Fail(e.what());
  } catch (...) {
    me->Fail("unknown error in the search thread");
  }
  // Reached on each path, including after an exception; without it, Wait would sleep for ever when
  // the search thread ends before becoming idle.
  std::lock_guard<std::mutex> lock(me->search_mutex_);
  me->search_exited_ = true;
  me->search_changed_.notify_all();
}

// Turns the network's output probabilities into scaled log-likelihoods by dividing by the priors
// in the log domain. For an output of 0.5, a prior of 0.1 and an acoustic scale of 0.1: log 0.5 -
// log 0.1 = 1.609, scaled to 0.161. The floor keeps a zero output from becoming minus infinity.
void SingleUtteranceNnet2DecoderThreaded::ProcessLoglikes(
    const CuVector<BaseFloat> &log_inv_prior,
    CuMatrixBase<BaseFloat> *loglikes) const {
  if (loglikes->NumRows() == 0) return;
  loglikes->ApplyFloor(1.0e-20);
  loglikes->ApplyLog();
  loglikes->AddVecToRows(1.0, log_inv_prior);
  loglikes->Scale(config_.acoustic_scale);
}

// Feeds waveform to the pipeline until num_frames_wanted frames beyond those consumed are ready,
// the input ends, or the queue is empty with at least one frame usable. It sleeps only when there
// is no usable frame, and returns false only on an abort. The caller holds
// feature_pipeline_mutex_.
bool SingleUtteranceNnet2DecoderThreaded::FeatureComputation(
    int32 num_frames_consumed, int32 num_frames_wanted) {
  // sampling_rate_ is set before the first piece is queued: it may be read
  // once a piece has been taken.
  int64 samples_per_frame = 0;
  if (!processed_waveform_.empty() || current_piece_ != nullptr)
    samples_per_frame =
        sampling_rate_ * feature_pipeline_.FrameShiftInSeconds();
  // Drop pieces whose frames are all decoded; the rest are kept for
  // GetRemainingWaveform.
  while (!processed_waveform_.empty() &&
         num_samples_discarded_ + processed_waveform_.front()->Dim() <
             samples_per_frame * num_frames_decoded_) {
    // The strict comparison keeps the dropped total below the decoded samples, so to_discard in
    // GetRemainingWaveform cannot go negative. At 160 samples per frame, a first piece of 1600
    // samples stays at 10 decoded frames and is dropped at 11.
    num_samples_discarded_ += processed_waveform_.front()->Dim();
    processed_waveform_.pop_front();
  }
  while (true) {
    int32 num_frames_ready = feature_pipeline_.NumFramesReady(),
          num_frames_usable = num_frames_ready - num_frames_consumed;
    KALDI_ASSERT(num_frames_usable >= 0);
    if (feature_pipeline_.IsLastFrame(num_frames_ready - 1) ||
        num_frames_usable >= num_frames_wanted)
      return true;
    if (current_piece_ == nullptr) {
      std::unique_lock<std::mutex> lock(input_mutex_);
      while (input_waveform_.empty() && !input_finished_ && !abort_) {
        // The network had better evaluate what there is than wait.
        if (num_frames_usable > 0) return true;
        features_waiting_ = true;
        input_changed_.wait(lock);
        features_waiting_ = false;
      }
      if (abort_) return false;
      if (input_waveform_.empty()) {
        // The end of input is news: the last frames come out.
        lock.unlock();
        // Called without input_mutex_, so the pipeline's work does not hold up the main thread.
        feature_pipeline_.InputFinished();
        return true;
      }
      current_piece_ = std::move(input_waveform_.front());
      input_waveform_.pop_front();
      current_piece_offset_ = 0;
      samples_per_frame =
          sampling_rate_ * feature_pipeline_.FrameShiftInSeconds();
    }
    // Give the pipeline about the frames wanted: a long piece goes in
    // slices, so that the first frames of it reach the network early.
    int64 num_samples_left = current_piece_->Dim() - current_piece_offset_,
          num_samples_wanted = std::max<int64>(
              1, (num_frames_wanted - num_frames_usable) * samples_per_frame);
    // With 20 frames wanted, 5 usable and 160 samples per frame, 15 * 160 = 2400 samples are
    // wanted. A fresh piece of up to 2400 goes in whole and is moved, not copied; one of 16000
    // gives a slice of 2400 and keeps its place in current_piece_offset_.
    if (current_piece_offset_ == 0 && num_samples_left <= num_samples_wanted) {
      feature_pipeline_.AcceptWaveform(sampling_rate_, *current_piece_);
      processed_waveform_.push_back(std::move(current_piece_));
    } else {
      int32 num_samples = std::min(num_samples_left, num_samples_wanted);
      SubVector<BaseFloat> slice(*current_piece_, current_piece_offset_,
                                 num_samples);
      feature_pipeline_.AcceptWaveform(sampling_rate_, slice);
      // The slice is stored as a piece of its own, so it can be dropped once decoded while the
      // rest of current_piece_ is still in use. The order of processed_waveform_, current_piece_
      // and the queue is the order of the audio.
      processed_waveform_.push_back(std::make_unique<Vector<BaseFloat>>(slice));
      current_piece_offset_ += num_samples;
      if (current_piece_offset_ == current_piece_->Dim())
        current_piece_.reset();
    }
  }
}

// Estimates the frames still to be given to the network, or returns -1 while the end of input is
// unknown. For 48000 samples in all, 160 per frame and 280 frames consumed: 300 - 280 = 20.
int32 SingleUtteranceNnet2DecoderThreaded::NumFramesLeft(
    int32 num_frames_consumed) {
  std::lock_guard<std::mutex> lock(input_mutex_);
  // Once the input is finished, the main thread no longer writes
  // sampling_rate_.
  if (!input_finished_ || sampling_rate_ <= 0.0) return -1;
  int64 samples_per_frame =
      sampling_rate_ * feature_pipeline_.FrameShiftInSeconds();
  return std::max<int64>(
      0, num_samples_received_ / samples_per_frame - num_frames_consumed);
}

bool SingleUtteranceNnet2DecoderThreaded::WaitForSearch() {
  int32 limit = config_.max_buffered_features;
  // The usual case passes without the mutex. The backlog is tested before a batch is evaluated, so
  // it can pass the limit by what that one evaluation yields.
  if (num_frames_output_ - num_frames_decoded_ < limit) return !abort_;
  std::unique_lock<std::mutex> lock(loglikes_mutex_);
  // The search looks at network_waiting_ after each step it decodes.
  network_waiting_ = true;
  while (!abort_ && num_frames_output_ - num_frames_decoded_ >= limit)
    frames_decoded_.wait(lock);
  network_waiting_ = false;
  return !abort_;
}

void SingleUtteranceNnet2DecoderThreaded::HandOverLoglikes(
    Matrix<BaseFloat> *loglikes, bool last) {
  // Batches are swapped into the queue, not copied. The search sets search_waiting_ under this
  // same mutex, so when the flag is unset it will see the batch before it sleeps. The last call
  // may bring no rows and only set loglikes_finished_.
  std::lock_guard<std::mutex> lock(loglikes_mutex_);
  if (loglikes->NumRows() != 0) {
    num_frames_output_ += loglikes->NumRows();
    pending_loglikes_.emplace_back();
    pending_loglikes_.back().Swap(loglikes);
  }
  if (last) loglikes_finished_ = true;
  if (search_waiting_) loglikes_ready_.notify_one();
}

// Moves the queued batches into decodable_, dropping the frames already decoded. With `wait` it
// sleeps until there is a batch or the end; it returns false on an abort. `finished` then tells
// that no further batch will come.
bool SingleUtteranceNnet2DecoderThreaded::TakeLoglikes(int32 num_frames_decoded,
                                                       bool wait,
                                                       bool *finished) {
  std::deque<Matrix<BaseFloat>> taken;
  if (wait) {
    // The next batch is often close: look for it for a short while before
    // sleeping, since being woken can take far longer than that.
    int32 num_frames_ready = decodable_.NumFramesReady();
    auto until = std::chrono::steady_clock::now() + kSearchSpin;
    while (num_frames_output_ == num_frames_ready && !abort_ &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  {
    std::unique_lock<std::mutex> lock(loglikes_mutex_);
    if (wait) {
      search_waiting_ = true;
      while (!abort_ && pending_loglikes_.empty() && !loglikes_finished_)
        loglikes_ready_.wait(lock);
      search_waiting_ = false;
    }
    if (abort_) return false;
    // Queue and end flag are read under one lock, so a true `finished` means that the last batch
    // is among those taken. The swap leaves the slower copying for after the lock.
    taken.swap(pending_loglikes_);
    *finished = loglikes_finished_;
  }
  if (!taken.empty()) {
    // If decodable_ starts at frame 100 and 130 frames are decoded, its first 30 rows are no
    // longer needed.
    int32 frames_to_discard =
        num_frames_decoded - decodable_.FirstAvailableFrame();
    if (taken.size() == 1) {
      decodable_.AcceptLoglikes(&taken.front(), frames_to_discard);
    } else {
      int32 num_rows = 0;
      // Several batches are joined first so that decodable_ accepts them in one call, and the
      // undecoded frames it holds are carried over once rather than once per batch.
      for (const Matrix<BaseFloat> &m : taken) num_rows += m.NumRows();
      Matrix<BaseFloat> all(num_rows, taken.front().NumCols(), kUndefined);
      int32 row = 0;
      for (const Matrix<BaseFloat> &m : taken) {
        all.RowRange(row, m.NumRows()).CopyFromMat(m);
        row += m.NumRows();
      }
      decodable_.AcceptLoglikes(&all, frames_to_discard);
    }
  }
  if (*finished) decodable_.InputIsFinished();
  return true;
}

// Repeats: wait until the search is near enough, choose a batch size, compute features, evaluate
// them and hand the result over. Returns true only after the network has been flushed at the end
// of input, and false on an abort.
bool SingleUtteranceNnet2DecoderThreaded::RunNnetEvaluationInternal() {
  nnet2::NnetOnlineComputer computer(am_nnet_.GetNnet(), true);
  CuVector<BaseFloat> log_inv_prior(am_nnet_.Priors());
  // Flooring before the logarithm keeps a zero prior from giving an infinite value; the negated
  // log is what ProcessLoglikes adds.
  log_inv_prior.ApplyFloor(1.0e-20);
  log_inv_prior.ApplyLog();
  log_inv_prior.Scale(-1.0);
  // Frames given to the network, and log-likelihood frames it produced
  // (fewer while the right context is missing).
  int32 num_frames_consumed = 0, num_frames_output = 0;
  while (true) {
    if (!WaitForSearch()) return false;
    // Full batches, but smaller ones at first, so that the search starts
    // early and is kept fed (a batch the size of what the search has left
    // is ready before the search runs dry when the network is the faster,
    // and the batches grow with the frames produced when it is not), and
    // towards the end of the input, so that little is left to search once
    // the network is done.
    int32 num_frames_left = NumFramesLeft(num_frames_consumed),
          num_frames_wanted = std::max(num_frames_output - num_frames_decoded_,
                                       num_frames_output / 2);
    if (num_frames_left >= 0)
      num_frames_wanted = std::min(num_frames_wanted, num_frames_left / 2);
    // With 100 frames produced and 30 decoded, max(70, 50) = 70 are wanted; if only 40 are left,
    // 20. At the start the value is 0 and kMinBatchFrames applies. nnet_batch_size is applied
    // last, so it holds even when it is below that minimum.
    num_frames_wanted = std::min(config_.nnet_batch_size,
                                 std::max(kMinBatchFrames, num_frames_wanted));
    Matrix<BaseFloat> feats;
    bool features_done;
    {
      std::lock_guard<std::mutex> lock(feature_pipeline_mutex_);
      if (!FeatureComputation(num_frames_consumed, num_frames_wanted))
        return false;
      OnlineIvectorFeature *ivector = feature_pipeline_.IvectorFeature();
      // The weight changes must reach the i-vector feature before the GetFrame calls below, which
      // read i-vectors estimated from the weighted statistics. The inner mutex is needed because
      // the search thread updates the traceback meanwhile.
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
          num_frames_ready - num_frames_consumed, num_frames_wanted);
      if (num_frames_evaluate > 0) {
        feats.Resize(num_frames_evaluate, feature_pipeline_.Dim(), kUndefined);
        for (int32 i = 0; i < num_frames_evaluate; i++) {
          SubVector<BaseFloat> row(feats, i);
          feature_pipeline_.GetFrame(num_frames_consumed + i, &row);
        }
      }
    }
    bool last_time = false;
    CuMatrix<BaseFloat> cu_loglikes;
    // An empty batch at the end means that each frame has been evaluated. Flush then gives the
    // outputs that were still held back for lack of right context.
    if (feats.NumRows() == 0) {
      if (!features_done) continue;
      last_time = true;
      computer.Flush(&cu_loglikes);
    } else {
      CuMatrix<BaseFloat> cu_feats;
      cu_feats.Swap(&feats);
      computer.Compute(cu_feats, &cu_loglikes);
      num_frames_consumed += cu_feats.NumRows();
    }
    ProcessLoglikes(log_inv_prior, &cu_loglikes);
    Matrix<BaseFloat> loglikes;
    cu_loglikes.Swap(&loglikes);
    num_frames_output += loglikes.NumRows();
    // The first batches may yield no output while right context is missing; there is then nothing
    // to hand over. The last call is made even without rows, because the search needs the end flag
    // to finish.
    if (loglikes.NumRows() != 0 || last_time)
      HandOverLoglikes(&loglikes, last_time);
    if (last_time) {
      // Outputs lag behind the inputs during decoding, but after the flush there must be exactly
      // one row for each input frame, or the search's frame count would not match the audio.
      KALDI_ASSERT(num_frames_consumed == num_frames_output);
      return true;
    }
  }
}

// Keeps the search thread alive after decoding to run the tasks of RunInSearchThread, one at a
// time, until an abort. Setting search_idle_ is what lets Wait return.
void SingleUtteranceNnet2DecoderThreaded::ServeWhenIdle() {
  std::unique_lock<std::mutex> lock(search_mutex_);
  search_idle_ = true;
  search_changed_.notify_all();
  while (true) {
    // A task given is run even if an abort comes with it.
    while (search_task_ == nullptr && !abort_) search_changed_.wait(lock);
    if (search_task_ == nullptr) return;
    const std::function<void()> *task = search_task_;
    search_task_ = nullptr;
    // The task runs unlocked, so AbortAllThreads is not blocked by a long one; its caller sleeps
    // until search_task_done_ is set.
    lock.unlock();
    std::exception_ptr error;
    try {
      (*task)();
    } catch (...) {
      // Kept for the caller to rethrow: a failed task is not a decoding failure, and the thread
      // goes on serving.
      error = std::current_exception();
    }
    lock.lock();
    search_task_error_ = error;
    search_task_done_ = true;
    search_changed_.notify_all();
  }
}

// Alternates between fetching log-likelihoods and decoding a step of decode_batch_size frames.
// Returns true when all have been decoded and no more will come, false on an abort.
bool SingleUtteranceNnet2DecoderThreaded::RunDecoderSearchInternal() {
  int32 num_frames_decoded = 0;
  bool finished = false;  // all log-likelihoods taken
  while (true) {
    int32 num_frames_ready = decodable_.NumFramesReady();
    if (!finished) {
      bool starved = num_frames_ready == num_frames_decoded;
      // Fetches when out of frames, or early when little would have to be copied. With
      // max_loglikes_copy at 20, 100 frames ready and 150 handed over, it fetches at 90 decoded
      // (10 left) but goes on decoding at 50. Only the first case waits.
      if (starved ||
          (num_frames_ready - num_frames_decoded <= config_.max_loglikes_copy &&
           num_frames_output_ > num_frames_ready)) {
        if (!TakeLoglikes(num_frames_decoded, starved, &finished)) return false;
        num_frames_ready = decodable_.NumFramesReady();
      }
    }
    if (num_frames_ready == num_frames_decoded) {
      if (finished) return true;
      continue;
    }
    {
      // Held for one step at a time, so the main thread can ask for a partial result or an
      // endpoint between steps. silence_weighting_mutex_ is taken inside it and no other mutex is
      // taken under that one, which rules out a deadlock with the network thread.
      std::lock_guard<std::mutex> lock(decoder_mutex_);
      decoder_.AdvanceDecoding(&decodable_, config_.decode_batch_size);
      num_frames_decoded = decoder_.NumFramesDecoded();
      if (silence_weighting_.Active()) {
        std::lock_guard<std::mutex> weighting(silence_weighting_mutex_);
        silence_weighting_.ComputeCurrentTraceback(decoder_);
      }
    }
    // Must be stored before network_waiting_ is read below. In the other order, the network thread
    // could see the old count and go to sleep without being woken.
    num_frames_decoded_ = num_frames_decoded;
    // Seen set, the network thread may be waiting for this progress (it
    // sets the flag before it looks at num_frames_decoded_).
    if (network_waiting_) {
      std::lock_guard<std::mutex> lock(loglikes_mutex_);
      if (num_frames_output_ - num_frames_decoded <
          config_.max_buffered_features)
        frames_decoded_.notify_one();
    }
    if (abort_) return false;
  }
}

}  // namespace kaldi
