// A streaming wrapper around the Speex codec in wideband mode: the encoder
// turns waveform chunks into a stream of fixed-size encoded frames, the
// decoder turns such bytes, given in pieces of any size, back into samples.
#ifndef KALDI_ONLINE2_ONLINE_SPEEX_WRAPPER_H_
#define KALDI_ONLINE2_ONLINE_SPEEX_WRAPPER_H_

#include <speex/speex.h>

#include <vector>

#include "base/kaldi-common.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

struct SpeexOptions {
  // Sample frequency of the waveform (16 kHz for the wideband mode).
  BaseFloat sample_rate;
  // Speex quality, 0 to 10 (higher is better).
  int32 speex_quality;
  // Bytes of each encoded frame; follows from the quality (wideband: 70 at
  // quality 8, 86 at 9, 106 at 10).
  int32 speex_bits_frame_size;
  // Samples of each waveform frame: the codec's frame, 320 in wideband.
  int32 speex_wave_frame_size;

  SpeexOptions()
      : sample_rate(16000.0),
        speex_quality(10),
        speex_bits_frame_size(106),
        speex_wave_frame_size(320) {}
};

class OnlineSpeexEncoder {
 public:
  // Refuses frame sizes other than the codec's (samples) or below one
  // (bytes).
  explicit OnlineSpeexEncoder(const SpeexOptions &config);
  ~OnlineSpeexEncoder();
  OnlineSpeexEncoder(const OnlineSpeexEncoder &) = delete;
  OnlineSpeexEncoder &operator=(const OnlineSpeexEncoder &) = delete;

  // Encodes every complete frame of the samples kept from earlier calls
  // followed by waveform, and keeps the rest. The caller's samples are not
  // changed. An empty waveform does nothing.
  void AcceptWaveform(int32 sample_rate, const VectorBase<BaseFloat> &waveform);

  // Encodes the samples kept, padded with zeros to a frame.
  void InputFinished();

  // Moves the bytes encoded since the previous call into spx_bits.
  void GetSpeexBits(std::vector<char> *spx_bits) {
    spx_bits->swap(encoded_bits_);
    encoded_bits_.clear();
  }

 private:
  // Encodes frame_size_ samples from wave (copied first: the codec may
  // overwrite its input) and appends the frame's bytes.
  void EncodeFrame(const BaseFloat *wave);

  int32 bits_frame_size_;  // bytes of an encoded frame
  int32 frame_size_;       // samples of a frame
  void *state_;
  SpeexBits bits_;
  std::vector<float> frame_;          // the frame handed to the codec
  std::vector<char> frame_bits_;      // its encoded bytes
  std::vector<BaseFloat> remainder_;  // samples short of a frame
  std::vector<char> encoded_bits_;
  BaseFloat sample_rate_;
  bool input_finished_;
};

class OnlineSpeexDecoder {
 public:
  // Refuses the frame sizes the encoder refuses.
  explicit OnlineSpeexDecoder(const SpeexOptions &config);
  ~OnlineSpeexDecoder();
  OnlineSpeexDecoder(const OnlineSpeexDecoder &) = delete;
  OnlineSpeexDecoder &operator=(const OnlineSpeexDecoder &) = delete;

  // Decodes every complete frame of the bytes kept from earlier calls
  // followed by spx_enc_bits and keeps the rest for the next call. A frame
  // the codec cannot decode gives a frame of zeros.
  void AcceptSpeexBits(const std::vector<char> &spx_enc_bits);

  // Moves the samples decoded since the previous call into waveform
  // (resized to their number).
  void GetWaveform(Vector<BaseFloat> *waveform);

 private:
  int32 bits_frame_size_;  // bytes of an encoded frame
  int32 frame_size_;       // samples of a frame
  void *state_;
  SpeexBits bits_;
  std::vector<float> frame_;
  std::vector<char> remainder_;  // bytes short of a frame
  std::vector<BaseFloat> waveform_;
};

}  // namespace kaldi

#endif  // KALDI_ONLINE2_ONLINE_SPEEX_WRAPPER_H_
