// Online decoding of one utterance with an nnet2 acoustic model in two
// worker threads of its own (features with the network, and the search),
// and the producer-consumer lock they share buffers through.
#ifndef KALDI_ONLINE2_ONLINE_NNET2_DECODING_THREADED_H_
#define KALDI_ONLINE2_ONLINE_NNET2_DECODING_THREADED_H_

#include <fst/fst.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cudamatrix/cu-matrix.h"
#include "cudamatrix/cu-vector.h"
#include "decoder/decodable-matrix.h"
#include "decoder/lattice-faster-online-decoder.h"
#include "feat/online-feature.h"
#include "hmm/transition-model.h"
#include "itf/options-itf.h"
#include "lat/kaldi-lattice.h"
#include "nnet2/am-nnet.h"
#include "online2/online-endpoint.h"
#include "online2/online-ivector-feature.h"
#include "online2/online-nnet2-feature-pipeline.h"

namespace kaldi {

// Guards a buffer between a producing and a consuming thread (the two
// sides behave alike). A side locks with Lock; if it finds nothing to do
// (the buffer empty for the consumer, full for the producer) it unlocks
// with UnlockFailure, and its next Lock then waits until the other side
// has locked and unlocked with UnlockSuccess; otherwise it unlocks with
// UnlockSuccess. Any thread may unlock for the side that holds the lock.
// Misuse raises: unlocking for a side that does not hold the lock, locking
// again for the side that holds it, and both sides unlocking with
// UnlockFailure in turn (each would wait for the other for ever; the lock
// is released before the error is raised).
class ThreadSynchronizer {
 public:
  enum ThreadType { kProducer, kConsumer };

  ThreadSynchronizer();

  // Locks for side t, waiting as described above; false (without locking)
  // once SetAbort has been called.
  bool Lock(ThreadType t);
  // Unlock; both return false once SetAbort has been called.
  bool UnlockSuccess(ThreadType t);
  bool UnlockFailure(ThreadType t);
  // Makes every waiting and later Lock return false at once, and every
  // later call return false.
  void SetAbort();

 private:
  static const char *Side(ThreadType t);
  // Raises unless side t holds the lock. Needs mutex_.
  void CheckHeldBy(ThreadType t, const char *operation) const;
  // Wakes the waiting Locks, if any. Needs mutex_.
  void Notify();

  std::mutex mutex_;  // guards the fields below, held only briefly
  std::condition_variable changed_;
  bool abort_;
  bool locked_;
  ThreadType held_by_;  // when locked_
  bool stalled_[2];     // side's next Lock waits for the other's success
  int32 num_waiting_;   // Locks waiting on changed_
  KALDI_DISALLOW_COPY_AND_ASSIGN(ThreadSynchronizer);
};

// The settings of SingleUtteranceNnet2DecoderThreaded (the feature
// pipeline and the endpoint rules have their own).
struct OnlineNnet2DecodingThreadedConfig {
  LatticeFasterDecoderConfig decoder_opts;
  BaseFloat acoustic_scale;     // scale of the acoustic log-likelihoods
  int32 max_buffered_features;  // most frames the network thread runs
                                // ahead of the search (> 1)
  int32 feature_batch_size;     // checked only (> 0)
  int32 max_loglikes_copy;      // most undecoded log-likelihood frames the
                                // search copies to take more (>= 0)
  int32 nnet_batch_size;        // frames per network call (> 0) while the
                                // search has as many to decode
  int32 decode_batch_size;      // frames the search decodes between looks
                                // at new input and abort (>= 1)

  OnlineNnet2DecodingThreadedConfig()
      : acoustic_scale(0.1),
        max_buffered_features(100),
        feature_batch_size(2),
        max_loglikes_copy(20),
        nnet_batch_size(32),
        decode_batch_size(2) {}

  // Raises for a value outside the ranges above.
  void Check() const;

  void Register(OptionsItf *opts);
};

// Decodes one utterance from waveform: a thread of its own extracts the
// features (with a pipeline of its own, made from `feature_info`) and
// evaluates the network, another searches, with silence weighting of the
// i-vector statistics when the info asks for it. Its public members are
// to be called from one thread. The transition model, model, graph and
// info must outlive it; it refuses a configuration that fails Check and a
// model that does not fit the transition model and the pipeline. An error
// in a worker stops both; the next Wait, FinalizeDecoding, GetLattice or
// GetBestPath raises it. Destruction stops and joins the workers and never
// raises.
class SingleUtteranceNnet2DecoderThreaded {
 public:
  SingleUtteranceNnet2DecoderThreaded(
      const OnlineNnet2DecodingThreadedConfig &config,
      const TransitionModel &tmodel, const nnet2::AmNnet &am_nnet,
      const fst::Fst<fst::StdArc> &fst,
      const OnlineNnet2FeaturePipelineInfo &feature_info,
      const OnlineIvectorExtractorAdaptationState &adaptation_state,
      const OnlineCmvnState &cmvn_state);
  ~SingleUtteranceNnet2DecoderThreaded();

  // Queues a copy of `wave_part` and returns. Every piece must have the
  // sampling rate of the first; raises after InputFinished.
  void AcceptWaveform(BaseFloat samp_freq,
                      const VectorBase<BaseFloat> &wave_part);

  // Pieces of waveform not yet taken by the feature thread.
  int32 NumWaveformPiecesPending();

  // No more waveform will come: the last frames are flushed out. Raises
  // when called twice.
  void InputFinished();

  // Stops the decoding (a few more frames may still be decoded); what was
  // decoded stays available.
  void TerminateDecoding();

  // Waits until the workers have finished; only after InputFinished or
  // TerminateDecoding. Raises a worker's error.
  void Wait();

  // Waits as Wait does, then prunes the remaining tokens so that the final
  // lattice is faster to obtain.
  void FinalizeDecoding();

  // Frames expected from the waveform received so far (0 before any).
  int32 NumFramesReceivedApprox() const;

  // Frames decoded so far (it may grow until the workers have finished).
  int32 NumFramesDecoded() const;

  // The lattice decoded so far, determinized (acoustic scale included;
  // final probabilities with end_of_utterance); a single final state of
  // unit weight before any frame. *final_relative_cost (if not NULL) gets
  // the final relative cost, >= 0.
  void GetLattice(bool end_of_utterance, CompactLattice *clat,
                  BaseFloat *final_relative_cost) const;

  // The best path so far; a single final state of unit weight before any
  // frame (final relative cost infinity).
  void GetBestPath(bool end_of_utterance, Lattice *best_path,
                   BaseFloat *final_relative_cost) const;

  // EndpointDetected of online-endpoint.h over this decoder's state.
  bool EndpointDetected(const OnlineEndpointConfig &config);

  // The pipeline's adaptation and CMVN states, for the speaker's next
  // utterance; only after Wait.
  void GetAdaptationState(
      OnlineIvectorExtractorAdaptationState *adaptation_state);
  void GetCmvnState(OnlineCmvnState *cmvn_state);

  // The waveform whose frames were not decoded (after TerminateDecoding),
  // and its sampling rate; only after Wait.
  BaseFloat GetRemainingWaveform(Vector<BaseFloat> *waveform_out) const;

 private:
  // Tells the workers to stop as soon as they can; `error` marks a failure.
  void AbortAllThreads(bool error);
  // Joins the workers (again is no error); an idle search thread must have
  // been aborted or asked to finalize. Never raises.
  void JoinThreads();
  // Raises the first worker error, if any.
  void CheckNoError() const;
  // Raises unless the workers have been joined.
  void CheckJoined(const char *what) const;
  // Records a worker's error and stops the workers.
  void Fail(const std::string &message);

  static void RunNnetEvaluation(SingleUtteranceNnet2DecoderThreaded *me);
  static void RunDecoderSearch(SingleUtteranceNnet2DecoderThreaded *me);
  bool RunNnetEvaluationInternal();
  bool RunDecoderSearchInternal();
  // The search thread, its decoding done: runs the tasks the main thread
  // gives it until an abort.
  void ServeWhenIdle();
  // Runs `task` in the search thread, waiting for it, if that thread is
  // idle in ServeWhenIdle (its error is raised here); false otherwise.
  bool RunInSearchThread(const std::function<void()> &task) const;
  // Runs `task` in the idle search thread, where the decoder's tokens were
  // made and are in cache, or else here.
  void RunNearTheTokens(const std::function<void()> &task) const;
  // Feeds the pipeline waveform until `num_frames_wanted` frames past
  // `num_frames_consumed` are ready, or the input runs dry with some frames
  // ready, or the features are complete; waits for waveform only when no
  // frame is usable. False when aborted. Needs feature_pipeline_mutex_.
  bool FeatureComputation(int32 num_frames_consumed, int32 num_frames_wanted);
  // Frames of the input the network has still to evaluate, roughly, once
  // the input is finished; -1 before.
  int32 NumFramesLeft(int32 num_frames_consumed);
  // Waits while the network thread is max_buffered_features frames ahead of
  // the search; false when aborted.
  bool WaitForSearch();
  // Hands log-likelihoods (possibly none) to the search thread, with the
  // end of them when `last`.
  void HandOverLoglikes(Matrix<BaseFloat> *loglikes, bool last);
  // Takes what the network thread has handed over into decodable_, waiting
  // for it if `wait`; sets *finished at the end of the log-likelihoods.
  // False when aborted.
  bool TakeLoglikes(int32 num_frames_decoded, bool wait, bool *finished);
  // Turns network outputs into scaled log-likelihoods in place.
  void ProcessLoglikes(const CuVector<BaseFloat> &log_inv_prior,
                       CuMatrixBase<BaseFloat> *loglikes) const;

  OnlineNnet2DecodingThreadedConfig config_;
  const nnet2::AmNnet &am_nnet_;
  const TransitionModel &tmodel_;

  BaseFloat sampling_rate_;     // of the first waveform; 0 before
  int64 num_samples_received_;  // by AcceptWaveform

  // Guarded by input_mutex_: the waveform queued by the main thread, the
  // end of input, and whether the network thread waits for either.
  std::mutex input_mutex_;
  std::condition_variable input_changed_;
  bool input_finished_;
  bool features_waiting_;
  std::deque<std::unique_ptr<Vector<BaseFloat>>> input_waveform_;

  // Guarded by feature_pipeline_mutex_ (used by the network thread, and
  // by the main thread once the workers are joined): the pipeline, the
  // piece taken from the queue and how much of it the pipeline has had,
  // and the waveform it has taken whose frames are not yet known to be
  // decoded (kept for GetRemainingWaveform).
  OnlineNnet2FeaturePipeline feature_pipeline_;
  std::mutex feature_pipeline_mutex_;
  std::unique_ptr<Vector<BaseFloat>> current_piece_;
  int32 current_piece_offset_;
  std::deque<std::unique_ptr<Vector<BaseFloat>>> processed_waveform_;
  int64 num_samples_discarded_;

  OnlineSilenceWeighting silence_weighting_;
  std::mutex silence_weighting_mutex_;

  // Guarded by loglikes_mutex_: log-likelihoods handed over by the network
  // thread and not yet taken by the search, their end, and which thread
  // waits for the other. The frame counts are also read without it.
  std::mutex loglikes_mutex_;
  std::condition_variable loglikes_ready_;  // the search waits on it
  std::condition_variable frames_decoded_;  // the network thread waits on it
  std::deque<Matrix<BaseFloat>> pending_loglikes_;
  bool loglikes_finished_;
  bool search_waiting_;
  std::atomic<bool> network_waiting_;
  std::atomic<int32> num_frames_output_;   // handed over so far
  std::atomic<int32> num_frames_decoded_;  // by the search

  // The search thread's own: the log-likelihoods it has taken.
  DecodableMatrixMappedOffset decodable_;

  // Guarded by decoder_mutex_, which the search thread holds while it
  // advances.
  LatticeFasterOnlineDecoder decoder_;
  mutable std::mutex decoder_mutex_;

  std::thread threads_[2];
  // The workers have stopped working: joined, or the search thread idle in
  // ServeWhenIdle (or never started).
  bool workers_done_;
  // Guarded by search_mutex_: the search thread's state once its decoding
  // is done, and the task given to it, its end and its error.
  mutable std::mutex search_mutex_;
  mutable std::condition_variable search_changed_;
  bool search_idle_;
  bool search_exited_;
  mutable const std::function<void()> *search_task_;
  mutable bool search_task_done_;
  mutable std::exception_ptr search_task_error_;
  std::atomic<bool> abort_;
  std::atomic<bool> error_;
  mutable std::mutex error_mutex_;
  std::string error_message_;  // the first worker error
  KALDI_DISALLOW_COPY_AND_ASSIGN(SingleUtteranceNnet2DecoderThreaded);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_NNET2_DECODING_THREADED_H_
