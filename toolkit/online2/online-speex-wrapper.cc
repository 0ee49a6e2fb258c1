/*
 * Converts between waveform and Speex wideband packets, in pieces of any length. Both directions
 * work on whole frames and keep the leftover samples or bytes in remainder_ until a later call
 * completes them. Packets are stored back to back with no length field, so encoder and decoder
 * must be set to the same packet size. The encoder needs InputFinished to push out its last
 * partial frame.
 */
#include "online2/online-speex-wrapper.h"

#include <algorithm>

namespace kaldi {

namespace {

// The codec's frame in wideband mode, from a state of that mode.
int32 WidebandFrameSize(void *state, bool encoder) {
  int frame_size = 0;
  if (encoder)
    speex_encoder_ctl(state, SPEEX_GET_FRAME_SIZE, &frame_size);
  else
    speex_decoder_ctl(state, SPEEX_GET_FRAME_SIZE, &frame_size);
  return frame_size;
}

// Refuses options whose frames the codec cannot take: a waveform frame other
// than the codec's made it read and write past the buffers, and sizes below
// one never advanced.
void CheckFrameSizes(const SpeexOptions &config, int32 codec_frame) {
  if (config.speex_wave_frame_size != codec_frame)
    KALDI_ERR << "speex_wave_frame_size must be the Speex wideband frame of "
              << codec_frame << " samples, got "
              << config.speex_wave_frame_size;
  if (config.speex_bits_frame_size < 1)
    KALDI_ERR << "speex_bits_frame_size must be at least 1 byte, got "
              << config.speex_bits_frame_size;
}

}  // namespace

OnlineSpeexEncoder::OnlineSpeexEncoder(const SpeexOptions &config)
    : bits_frame_size_(config.speex_bits_frame_size),
      frame_size_(config.speex_wave_frame_size),
      state_(speex_encoder_init(&speex_wb_mode)),
      sample_rate_(config.sample_rate),
      input_finished_(false) {
  if (state_ == NULL) KALDI_ERR << "Cannot create a Speex wideband encoder.";
  // A destructor does not run for an object whose constructor throws, so the codec state must be
  // released here before the error goes on. bits_ is not yet initialised at this point and needs
  // no release.
  try {
    CheckFrameSizes(config, WidebandFrameSize(state_, true));
  } catch (...) {
    speex_encoder_destroy(state_);
    throw;
  }
  int tmp = config.speex_quality;
  speex_encoder_ctl(state_, SPEEX_SET_QUALITY, &tmp);
  tmp = static_cast<int>(sample_rate_);
  speex_encoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &tmp);
  speex_bits_init(&bits_);
  frame_.resize(frame_size_);
  remainder_.reserve(frame_size_);
}

OnlineSpeexEncoder::~OnlineSpeexEncoder() {
  speex_bits_destroy(&bits_);
  speex_encoder_destroy(state_);
}

void OnlineSpeexEncoder::EncodeFrame(const BaseFloat *wave) {
  std::copy(wave, wave + frame_size_, frame_.begin());
  speex_bits_reset(&bits_);
  speex_encode(state_, frame_.data(), &bits_);
  int32 nbytes = speex_bits_nbytes(&bits_);
  // The decoder cuts the stream at multiples of the configured size, so a single packet of another
  // length would shift every packet after it. The size that comes out depends on the quality
  // setting, hence the check on the real output.
  if (nbytes != bits_frame_size_)
    KALDI_ERR << "The number of bytes of Speex encoded frame mismatch,"
              << "expected " << bits_frame_size_ << ", got " << nbytes;
  frame_bits_.resize(nbytes);
  speex_bits_write(&bits_, frame_bits_.data(), nbytes);
  encoded_bits_.insert(encoded_bits_.end(), frame_bits_.begin(),
                       frame_bits_.end());
}

void OnlineSpeexEncoder::AcceptWaveform(int32 sample_rate,
                                        const VectorBase<BaseFloat> &waveform) {
  // Empty input is accepted even after InputFinished(), since this return comes before that check.
  if (waveform.Dim() == 0) return;
  if (input_finished_)
    KALDI_ERR << "AcceptWaveform called after InputFinished() was called.";
  if (sample_rate != sample_rate_)
    KALDI_ERR << "Sampling frequency mismatch, expected " << sample_rate_
              << ", got " << sample_rate;
  const BaseFloat *data = waveform.Data();
  int32 left = waveform.Dim();
  // With 320-sample frames, 100 samples kept and 700 arriving, 220 complete the first frame, 320
  // make a second and 160 are kept for the next call.
  if (!remainder_.empty()) {
    // Complete the frame kept from the previous call first.
    int32 take = std::min<int32>(frame_size_ - remainder_.size(), left);
    remainder_.insert(remainder_.end(), data, data + take);
    data += take;
    left -= take;
    // Still short of a frame: everything new is already in remainder_, and going on would replace
    // it with the empty rest.
    if (static_cast<int32>(remainder_.size()) < frame_size_) return;
    EncodeFrame(remainder_.data());
    remainder_.clear();
  }
  for (; left >= frame_size_; data += frame_size_, left -= frame_size_)
    EncodeFrame(data);
  remainder_.assign(data, data + left);
}

void OnlineSpeexEncoder::InputFinished() {
  input_finished_ = true;
  if (remainder_.empty()) return;
  // The last partial frame is padded with zeros, as the codec takes only full ones. A second call
  // finds remainder_ empty and adds nothing.
  remainder_.resize(frame_size_, 0.0);
  EncodeFrame(remainder_.data());
  remainder_.clear();
}

OnlineSpeexDecoder::OnlineSpeexDecoder(const SpeexOptions &config)
    : bits_frame_size_(config.speex_bits_frame_size),
      frame_size_(config.speex_wave_frame_size),
      state_(speex_decoder_init(&speex_wb_mode)) {
  if (state_ == NULL) KALDI_ERR << "Cannot create a Speex wideband decoder.";
  // As in the encoder, the state is released by hand because the destructor will not run.
  try {
    CheckFrameSizes(config, WidebandFrameSize(state_, false));
  } catch (...) {
    speex_decoder_destroy(state_);
    throw;
  }
  int tmp = config.speex_quality;
  speex_decoder_ctl(state_, SPEEX_SET_QUALITY, &tmp);
  tmp = static_cast<int>(config.sample_rate);
  speex_decoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &tmp);
  speex_bits_init(&bits_);
  frame_.resize(frame_size_);
}

OnlineSpeexDecoder::~OnlineSpeexDecoder() {
  speex_decoder_destroy(state_);
  speex_bits_destroy(&bits_);
}

void OnlineSpeexDecoder::AcceptSpeexBits(
    const std::vector<char> &spx_enc_bits) {
  remainder_.insert(remainder_.end(), spx_enc_bits.begin(), spx_enc_bits.end());
  // With 70-byte packets, 150 bytes give 2 frames and leave 10 bytes for the next call.
  size_t num_frames = remainder_.size() / bits_frame_size_;
  if (num_frames == 0) return;
  waveform_.reserve(waveform_.size() + num_frames * frame_size_);
  for (size_t f = 0; f < num_frames; f++) {
    // speex_bits_read_from copies the bytes; it takes a non-const pointer.
    speex_bits_read_from(&bits_, &remainder_[f * bits_frame_size_],
                         bits_frame_size_);
    // A packet that fails to decode becomes a frame of silence, so the samples after it keep their
    // place in time.
    if (speex_decode(state_, &bits_, frame_.data()) != 0)
      std::fill(frame_.begin(), frame_.end(), 0.0f);
    waveform_.insert(waveform_.end(), frame_.begin(), frame_.end());
  }
  // Removed once after the loop, because the loop indexes packets from the start of remainder_.
  remainder_.erase(remainder_.begin(),
                   remainder_.begin() + num_frames * bits_frame_size_);
}

// Hands over all samples decoded since the last call and clears them, so each is returned once.
// With nothing decoded the output is resized to zero. Contents can start undefined because the
// copy fills the whole vector.
void OnlineSpeexDecoder::GetWaveform(Vector<BaseFloat> *waveform) {
  waveform->Resize(waveform_.size(), kUndefined);
  if (!waveform_.empty())
    std::copy(waveform_.begin(), waveform_.end(), waveform->Data());
  waveform_.clear();
}

}  // namespace kaldi
