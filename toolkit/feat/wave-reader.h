// Reading and writing RIFF/RIFX wave files of 16-bit PCM samples (plain or
// WAVE_FORMAT_EXTENSIBLE headers, any number of channels), and the table
// holders for waves and wave headers.
#ifndef KALDI_FEAT_WAVE_READER_H_
#define KALDI_FEAT_WAVE_READER_H_

#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include "base/kaldi-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

// Samples keep their integer values, so they lie in [-32768, 32767].
const BaseFloat kWaveSampleMax = 32768.0;

// The header of a wave file.
class WaveInfo {
 public:
  WaveInfo()
      : samp_freq_(0),
        samp_count_(0),
        num_channels_(0),
        reverse_bytes_(false) {}

  // True if the header gives no usable length (the data runs to the end of
  // the stream); SampleCount, Duration and DataBytes are then meaningless.
  bool IsStreamed() const { return samp_count_ < 0; }
  BaseFloat SampFreq() const { return samp_freq_; }
  uint32 SampleCount() const { return samp_count_; }
  BaseFloat Duration() const { return samp_count_ / samp_freq_; }
  int32 NumChannels() const { return num_channels_; }
  // Bytes per sample frame (all channels).
  size_t BlockAlign() const { return 2 * num_channels_; }
  size_t DataBytes() const { return samp_count_ * BlockAlign(); }
  // True if the file's byte order is not this machine's.
  bool ReverseBytes() const { return reverse_bytes_; }

  // Reads the header from a binary stream and leaves it at the first sample;
  // throws KaldiFatalError on a malformed or unsupported header.
  void Read(std::istream &is);

 private:
  BaseFloat samp_freq_;
  int32 samp_count_;  // 0 if empty, -1 if streamed
  int32 num_channels_;
  bool reverse_bytes_;
};

// A waveform: one matrix row per channel, one column per sample, and its
// sampling frequency.
class WaveData {
 public:
  WaveData(BaseFloat samp_freq, const MatrixBase<BaseFloat> &data)
      : data_(data), samp_freq_(samp_freq) {}
  WaveData() : samp_freq_(0.0) {}

  // Reads a whole wave file from a binary stream, replacing the contents.
  // A file with fewer samples than its header announces keeps those it has
  // (with a warning).  Throws KaldiFatalError on error.
  void Read(std::istream &is);

  // Writes a 16-bit PCM wave file (samples truncated towards zero and
  // clipped to the 16-bit range).  Throws on an empty wave or write error.
  void Write(std::ostream &os) const;

  const Matrix<BaseFloat> &Data() const { return data_; }
  BaseFloat SampFreq() const { return samp_freq_; }
  BaseFloat Duration() const { return data_.NumCols() / samp_freq_; }

  void CopyFrom(const WaveData &other) {
    samp_freq_ = other.samp_freq_;
    data_.Resize(other.data_.NumRows(), other.data_.NumCols(), kUndefined);
    data_.CopyFromMat(other.data_);
  }
  void Clear() {
    data_.Resize(0, 0);
    samp_freq_ = 0.0;
  }
  void Swap(WaveData *other) {
    data_.Swap(&(other->data_));
    std::swap(samp_freq_, other->samp_freq_);
  }

 private:
  Matrix<BaseFloat> data_;
  BaseFloat samp_freq_;
};

// Table holder for whole waves; waves are always binary and have no binary
// header marker.
class WaveHolder {
 public:
  typedef WaveData T;

  static bool Write(std::ostream &os, bool binary, const T &t) {
    if (!binary) KALDI_ERR << "Wave data can only be written in binary mode.";
    try {
      t.Write(os);
      return true;
    } catch (const std::exception &e) {
      KALDI_WARN << "Exception caught in WaveHolder object (writing). "
                 << e.what();
      return false;
    }
  }
  void Copy(const T &t) { t_.CopyFrom(t); }
  static bool IsReadInBinary() { return true; }
  void Clear() { t_.Clear(); }
  T &Value() { return t_; }
  WaveHolder &operator=(const WaveHolder &other) {
    t_.CopyFrom(other.t_);
    return *this;
  }
  WaveHolder(const WaveHolder &other) : t_(other.t_) {}
  WaveHolder() {}

  bool Read(std::istream &is) {
    try {
      t_.Read(is);
      return true;
    } catch (const std::exception &e) {
      KALDI_WARN << "Exception caught in WaveHolder::Read(). " << e.what();
      return false;
    }
  }
  void Swap(WaveHolder *other) { t_.Swap(&(other->t_)); }
  bool ExtractRange(const WaveHolder &other, const std::string &range) {
    KALDI_ERR << "ExtractRange is not defined for this type of holder.";
    return false;
  }

 private:
  T t_;
};

// Table holder that reads only the header of each wave.
class WaveInfoHolder {
 public:
  typedef WaveInfo T;

  static bool Write(std::ostream &os, bool binary, const T &t) {
    KALDI_ERR << "WaveInfoHolder: wave headers cannot be written.";
    return false;
  }
  void Copy(const T &t) { info_ = t; }
  void Clear() { info_ = WaveInfo(); }
  void Swap(WaveInfoHolder *other) { std::swap(info_, other->info_); }
  T &Value() { return info_; }
  static bool IsReadInBinary() { return true; }

  bool Read(std::istream &is) {
    try {
      info_.Read(is);
      return true;
    } catch (const std::exception &e) {
      KALDI_WARN << "Exception caught in WaveInfoHolder::Read(). " << e.what();
      return false;
    }
  }
  bool ExtractRange(const WaveInfoHolder &other, const std::string &range) {
    KALDI_ERR << "ExtractRange is not defined for this type of holder.";
    return false;
  }

 private:
  WaveInfo info_;
};

}  // namespace kaldi

#endif  // KALDI_FEAT_WAVE_READER_H_
