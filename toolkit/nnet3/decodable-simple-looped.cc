/*
 * Evaluates a network over an utterance in chunks of fixed size and turns its output into scaled
 * log-likelihoods. DecodableNnetSimpleLoopedInfo holds the setup: Init derives the contexts, the
 * chunk size and the computer, ChunkInputRange says which frames a chunk reads, and ComputeChunk
 * runs it. DecodableNnetSimpleLooped keeps the progress through one utterance: a request for a
 * frame goes to EnsureFrameIsComputed, which calls AdvanceChunk until the frame lies in the held
 * chunk. Chunks only move forward, so frames before the held one can no longer be read.
 */
#include "nnet3/decodable-simple-looped.h"

#include "nnet3/nnet-utils.h"

namespace kaldi {
namespace nnet3 {

void NnetSimpleLoopedComputationOptions::Check() const {
  // The scale test is negated so that a NaN, for which every comparison is false, is refused too.
  if (extra_left_context_initial < 0 || frame_subsampling_factor <= 0 ||
      frames_per_chunk <= 0 || !(acoustic_scale > 0.0))
    KALDI_ERR << "Invalid looped computation options: "
              << "extra-left-context-initial=" << extra_left_context_initial
              << " frame-subsampling-factor=" << frame_subsampling_factor
              << " frames-per-chunk=" << frames_per_chunk
              << " acoustic-scale=" << acoustic_scale;
}

void NnetSimpleLoopedComputationOptions::Register(OptionsItf *opts) {
  opts->Register("extra-left-context-initial", &extra_left_context_initial,
                 "Extra left context to use at the first frame of an "
                 "utterance (copies of the first frame)");
  opts->Register("frame-subsampling-factor", &frame_subsampling_factor,
                 "Required if the frame-rate of the output (e.g. in 'chain' "
                 "models) is less than the frame-rate of the original "
                 "alignment.");
  opts->Register("acoustic-scale", &acoustic_scale,
                 "Scaling factor for acoustic log-likelihoods");
  opts->Register("frames-per-chunk", &frames_per_chunk,
                 "Number of frames in each chunk that is separately evaluated "
                 "by the neural net (input frames, rounded up if needed)");
  opts->Register("debug-computation", &debug_computation,
                 "If true, turn on debug for the actual computation");
}

DecodableNnetSimpleLoopedInfo::DecodableNnetSimpleLoopedInfo(
    const NnetSimpleLoopedComputationOptions &opts, Nnet *nnet)
    : opts(opts), nnet(*nnet) {
  Init(nnet);
}

DecodableNnetSimpleLoopedInfo::DecodableNnetSimpleLoopedInfo(
    const NnetSimpleLoopedComputationOptions &opts, AmNnetSimple *am_nnet)
    : opts(opts), nnet(am_nnet->GetNnet()), log_priors(am_nnet->Priors()) {
  // The log is taken once here and subtracted by ComputeChunk for each chunk. An empty vector
  // means that no priors are applied.
  if (log_priors.Dim() != 0) log_priors.ApplyLog();
  Init(&am_nnet->GetNnet());
}

DecodableNnetSimpleLoopedInfo::DecodableNnetSimpleLoopedInfo(
    const NnetSimpleLoopedComputationOptions &opts,
    const Vector<BaseFloat> &priors, Nnet *nnet)
    : opts(opts), nnet(*nnet), log_priors(priors) {
  if (log_priors.Dim() != 0) log_priors.ApplyLog();
  Init(nnet);
}

// The order matters: the options are checked before the subsampling factor goes into the chunk
// size, and the i-vector period, which needs that chunk size, is changed before the computer is
// built. With an i-vector input this modifies the caller's network.
void DecodableNnetSimpleLoopedInfo::Init(Nnet *nnet) {
  opts.Check();
  if (!IsSimpleNnet(*nnet))
    KALDI_ERR << "The network is not a simple network (an input and an "
                 "output, optionally an ivector input)";
  has_ivectors = nnet->InputDim("ivector") > 0;
  int32 left, right;
  ComputeSimpleNnetContext(*nnet, &left, &right);
  frames_left_context = left + opts.extra_left_context_initial;
  frames_right_context = right;
  frames_per_chunk =
      GetChunkSize(*nnet, opts.frame_subsampling_factor, opts.frames_per_chunk);
  output_dim = nnet->OutputDim("output");
  if (output_dim <= 0) KALDI_ERR << "The network has no output";
  if (log_priors.Dim() != 0 && log_priors.Dim() != output_dim)
    KALDI_ERR << "Priors of dimension " << log_priors.Dim()
              << " for a network output of dimension " << output_dim;
  if (has_ivectors) ModifyNnetIvectorPeriod(frames_per_chunk, nnet);
  computer.reset(new SimpleNnetComputer(*nnet, "output"));
}

void DecodableNnetSimpleLoopedInfo::ChunkInputRange(int32 chunk, int32 *begin,
                                                    int32 *end) const {
  // The ranges join without overlap, so a later chunk gets its left context from the state, not
  // from its input. With left context 15, chunk size 21 and right context 10, chunk 0 reads [-15,
  // 31), chunk 1 [31, 52) and chunk 2 [52, 73).
  if (chunk == 0) {
    *begin = -frames_left_context;
    *end = frames_per_chunk + frames_right_context;
  } else {
    *begin = chunk * frames_per_chunk + frames_right_context;
    *end = *begin + frames_per_chunk;
  }
}

void DecodableNnetSimpleLoopedInfo::ComputeChunk(
    int32 chunk, const MatrixBase<BaseFloat> &input,
    const VectorBase<BaseFloat> *ivector, SimpleNnetComputer::ChunkState *state,
    Matrix<BaseFloat> *log_post) const {
  int32 begin, end;
  ChunkInputRange(chunk, &begin, &end);
  KALDI_ASSERT(input.NumRows() == end - begin);
  // Chunk 0 starts an utterance, so whatever an earlier one left in the state is dropped; a later
  // chunk needs the state of the chunk just before it.
  if (chunk == 0) state->Clear();
  Matrix<BaseFloat> out;
  computer->ComputeChunk(input, begin, has_ivectors ? ivector : NULL,
                         chunk * frames_per_chunk, frames_per_chunk, state,
                         &out);
  int32 sf = opts.frame_subsampling_factor, rows = frames_per_chunk / sf;
  if (sf == 1) {
    log_post->Swap(&out);
  } else {
    // The computer is asked for every frame and the rows in between are dropped: 21 frames at
    // factor 3 keep rows 0, 3, ..., 18, which makes 7.
    log_post->Resize(rows, output_dim, kUndefined);
    for (int32 i = 0; i < rows; i++)
      log_post->Row(i).CopyFromVec(out.Row(i * sf));
  }
  if (log_priors.Dim() != 0) log_post->AddVecToRows(-1.0, log_priors);
  // Scaling comes last and so covers the prior as well: an output of -2, a log prior of -3 and a
  // scale of 0.1 give (-2 + 3) * 0.1 = 0.1.
  log_post->Scale(opts.acoustic_scale);
}

DecodableNnetSimpleLooped::DecodableNnetSimpleLooped(
    const DecodableNnetSimpleLoopedInfo &info,
    const MatrixBase<BaseFloat> &feats, const VectorBase<BaseFloat> *ivector,
    const MatrixBase<BaseFloat> *online_ivectors, int32 online_ivector_period)
    : info_(info),
      feats_(feats),
      ivector_(ivector),
      online_ivector_feats_(online_ivectors),
      online_ivector_period_(online_ivector_period),
      num_chunks_computed_(0),
      current_log_post_subsampled_offset_(-1) {
  int32 sf = info.opts.frame_subsampling_factor;
  // Rounds up, so that a partial group at the end still gets an output: 100 frames at factor 3
  // make 34.
  num_subsampled_frames_ = (feats.NumRows() + sf - 1) / sf;
  if (ivector != NULL && online_ivectors != NULL)
    KALDI_ERR << "Both an i-vector and online i-vectors given";
  // The period is a divisor in GetCurrentIvector.
  if (online_ivectors != NULL && online_ivector_period <= 0)
    KALDI_ERR << "You need to set the --online-ivector-period option!";
  if (feats.NumCols() != info.nnet.InputDim("input"))
    KALDI_ERR << "Neural net expects 'input' features with dimension "
              << info.nnet.InputDim("input") << " but you provided "
              << feats.NumCols();
  int32 ivector_dim = ivector != NULL           ? ivector->Dim()
                      : online_ivectors != NULL ? online_ivectors->NumCols()
                                                : 0;
  // With neither kind of i-vector the dimension is 0, so a network that wants one fails here and
  // not in the middle of decoding. I-vectors for a network without that input are ignored.
  if (info.has_ivectors &&
      ivector_dim != std::max<int32>(0, info.nnet.InputDim("ivector")))
    KALDI_ERR << "Neural net expects 'ivector' features with dimension "
              << info.nnet.InputDim("ivector") << " but you provided "
              << ivector_dim;
  if (info.has_ivectors && online_ivectors != NULL &&
      online_ivectors->NumRows() == 0)
    KALDI_ERR << "ivector matrix cannot be empty.";
}

void DecodableNnetSimpleLooped::EnsureFrameIsComputed(int32 subsampled_frame) {
  // The last chunk can hold rows past the end, such as 5 chunks of 7 rows for 34 frames; this test
  // keeps the 35th out of reach. It also refuses every frame of an empty utterance, before
  // AdvanceChunk would look for a row to copy.
  if (subsampled_frame < 0 || subsampled_frame >= num_subsampled_frames_)
    KALDI_ERR << "Frame " << subsampled_frame << " outside the "
              << num_subsampled_frames_ << " frames of the utterance";
  if (subsampled_frame < current_log_post_subsampled_offset_)
    KALDI_ERR << "Frames must be accessed in order.";
  while (subsampled_frame >=
         current_log_post_subsampled_offset_ + current_log_post_.NumRows())
    AdvanceChunk();
}

void DecodableNnetSimpleLooped::GetOutputForFrame(
    int32 subsampled_frame, VectorBase<BaseFloat> *output) {
  if (output->Dim() != info_.output_dim)
    KALDI_ERR << "Output of dimension " << output->Dim() << ", expected "
              << info_.output_dim;
  EnsureFrameIsComputed(subsampled_frame);
  output->CopyFromVec(current_log_post_.Row(
      subsampled_frame - current_log_post_subsampled_offset_));
}

BaseFloat DecodableNnetSimpleLooped::GetOutput(int32 subsampled_frame,
                                               int32 pdf_id) {
  if (pdf_id < 0 || pdf_id >= info_.output_dim)
    KALDI_ERR << "Pdf " << pdf_id << " outside the " << info_.output_dim
              << " outputs";
  EnsureFrameIsComputed(subsampled_frame);
  return current_log_post_(
      subsampled_frame - current_log_post_subsampled_offset_, pdf_id);
}

void DecodableNnetSimpleLooped::GetCurrentIvector(
    int32 input_frame, Vector<BaseFloat> *ivector) const {
  // Leaves the vector as it was; AdvanceChunk passes an empty one and takes that to mean no
  // i-vector.
  if (!info_.has_ivectors) return;
  if (ivector_ != NULL) {
    *ivector = *ivector_;
    return;
  }
  if (online_ivector_feats_ == NULL)
    KALDI_ERR << "Neural net expects iVectors but none provided.";
  // One row serves online_ivector_period_ input frames. At period 10, frame 52 picks row 5; with
  // 10 rows, frame 115 asks for row 11 and gets the last one, 9.
  int32 row = std::max(0, input_frame) / online_ivector_period_;
  row = std::min(row, online_ivector_feats_->NumRows() - 1);
  *ivector = online_ivector_feats_->Row(row);
}

void DecodableNnetSimpleLooped::AdvanceChunk() {
  int32 begin, end, num_features = feats_.NumRows();
  info_.ChunkInputRange(num_chunks_computed_, &begin, &end);
  Matrix<BaseFloat> input(end - begin, feats_.NumCols(), kUndefined);
  // Frames before the start repeat the first row and frames past the end the last, so every chunk
  // has its full size.
  for (int32 t = begin; t < end; t++)
    input.Row(t - begin).CopyFromVec(
        feats_.Row(std::min(std::max(t, 0), num_features - 1)));
  Vector<BaseFloat> ivector;
  // Passing the exclusive end of the input range picks the online i-vector from the end of the
  // chunk, right context included.
  GetCurrentIvector(end, &ivector);
  info_.ComputeChunk(num_chunks_computed_, input,
                     ivector.Dim() != 0 ? &ivector : NULL, &state_,
                     &current_log_post_);
  // Uses the counter before it is incremented, so that the offset belongs to the chunk now held.
  current_log_post_subsampled_offset_ =
      num_chunks_computed_ *
      (info_.frames_per_chunk / info_.opts.frame_subsampling_factor);
  num_chunks_computed_++;
}

}  // namespace nnet3
}  // namespace kaldi
