/*
 * Turns a byte stream holding a wave file into a matrix of samples and back. Reading goes in two
 * steps: WaveInfo::Read walks the chunks through a HeaderReader, checks the format and stops at
 * the first sample byte, and WaveData::Read then takes the samples from the same stream, guided by
 * the length, channel count and byte order found there. Writing emits a fixed header and one data
 * chunk, little-endian on either kind of machine. Errors are raised with KALDI_ERR, while a size
 * mismatch or a short file brings a warning.
 */
#include "feat/wave-reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/kaldi-utils.h"

namespace kaldi {

namespace {

// Reads the little- (or, for RIFX, big-) endian fields of a header.
class HeaderReader {
 public:
  // The fifth byte of tag_ stays zero from here on, since the reads fill four, and that is what
  // lets strcmp and the error messages treat a tag as a string.
  explicit HeaderReader(std::istream &is) : is_(is), swap_(false) {
    std::memset(tag_, 0, sizeof(tag_));
  }
  // Affects the integer reads that follow, not tags, so it must be called once the first tag is
  // known and before the first size is read.
  void SetSwap(bool swap) { swap_ = swap; }
  const char *Tag() const { return tag_; }

  void ReadTag() {
    is_.read(tag_, 4);
    if (is_.fail())
      KALDI_ERR << "WaveData: expected 4-byte chunk-name, got read error";
  }
  void ExpectTag(const char *expected) {
    is_.read(tag_, 4);
    if (is_.fail())
      KALDI_ERR << "WaveData: expected " << expected
                << ", failed to read anything";
    if (std::strcmp(tag_, expected) != 0)
      KALDI_ERR << "WaveData: expected " << expected << ", got " << tag_;
  }
  uint32 ReadUint32() {
    char b[4];
    is_.read(b, 4);
    if (is_.fail())
      KALDI_ERR << "WaveData: unexpected end of file or read error";
    // Swapping works on the raw bytes before they become an integer: on a little-endian machine
    // the RIFX bytes 00 00 00 10 turn into 10 00 00 00, which memcpy reads as 16.
    if (swap_) KALDI_SWAP4(b);
    uint32 ans;
    std::memcpy(&ans, b, 4);
    return ans;
  }
  uint16 ReadUint16() {
    char b[2];
    is_.read(b, 2);
    if (is_.fail())
      KALDI_ERR << "WaveData: unexpected end of file or read error";
    if (swap_) KALDI_SWAP2(b);
    uint16 ans;
    std::memcpy(&ans, b, 2);
    return ans;
  }
  // Skips n bytes (fewer at the end of the stream; the next read fails).
  void Skip(uint32 n) {
    if (n > 0) is_.ignore(n);
  }

 private:
  std::istream &is_;
  bool swap_;
  char tag_[5];
};

void WriteUint32(std::ostream &os, int32 i) {
  char buf[4];
  std::memcpy(buf, &i, 4);
#ifdef __BIG_ENDIAN__
  KALDI_SWAP4(buf);
#endif
  os.write(buf, 4);
  if (os.fail()) KALDI_ERR << "WaveData: error writing to stream.";
}

void WriteUint16(std::ostream &os, int16 i) {
  char buf[2];
  std::memcpy(buf, &i, 2);
#ifdef __BIG_ENDIAN__
  KALDI_SWAP2(buf);
#endif
  os.write(buf, 2);
  if (os.fail()) KALDI_ERR << "WaveData: error writing to stream.";
}

}  // namespace

void WaveInfo::Read(std::istream &is) {
  HeaderReader reader(is);
  reader.ReadTag();
  if (std::strcmp(reader.Tag(), "RIFF") == 0)
    reverse_bytes_ = false;
  else if (std::strcmp(reader.Tag(), "RIFX") == 0)
    reverse_bytes_ = true;
  else
    KALDI_ERR << "WaveData: expected RIFF or RIFX, got " << reader.Tag();
#ifdef __BIG_ENDIAN__
  reverse_bytes_ = !reverse_bytes_;
#endif
  reader.SetSwap(reverse_bytes_);

  uint32 riff_chunk_size = reader.ReadUint32();
  reader.ExpectTag("WAVE");
  uint32 riff_chunk_read = 4;  // "WAVE" counts in the RIFF size

  // Chunks before "fmt " (such as Apple's "JUNK" padding) are skipped.
  reader.ReadTag();
  riff_chunk_read += 4;
  // A stream without "fmt " ends this loop by exception, when ReadTag or ReadUint32 finds nothing
  // left to read.
  while (std::strcmp(reader.Tag(), "fmt ") != 0) {
    uint32 filler_size = reader.ReadUint32();
    riff_chunk_read += 4;
    reader.Skip(filler_size);
    riff_chunk_read += filler_size;
    reader.ReadTag();
    riff_chunk_read += 4;
  }

  uint32 subchunk1_size = reader.ReadUint32();
  uint16 audio_format = reader.ReadUint16();
  uint16 num_channels = reader.ReadUint16();
  // The initialisers of one declaration run from left to right, so these reads follow the order of
  // the fields in the stream.
  uint32 sample_rate = reader.ReadUint32(), byte_rate = reader.ReadUint32(),
         block_align = reader.ReadUint16(),
         bits_per_sample = reader.ReadUint16();
  num_channels_ = num_channels;
  samp_freq_ = static_cast<BaseFloat>(sample_rate);
  // Bytes of the chunk consumed so far: 2 + 2 + 4 + 4 + 2 + 2. It decides how much of a longer
  // chunk is skipped below; a size of 18 leaves 2 bytes.
  uint32 fmt_chunk_read = 16;
  if (audio_format == 1) {
    if (subchunk1_size < 16)
      KALDI_ERR << "WaveData: expect PCM format data to have fmt chunk "
                << "of at least size 16.";
  } else if (audio_format == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE
    uint16 extra_size = reader.ReadUint16();
    if (subchunk1_size < 40 || extra_size < 22)
      KALDI_ERR << "WaveData: malformed WAVE_FORMAT_EXTENSIBLE format data.";
    reader.ReadUint16();  // valid bits per sample
    reader.ReadUint32();  // channel mask
    uint32 guid1 = reader.ReadUint32(), guid2 = reader.ReadUint32(),
           guid3 = reader.ReadUint32(), guid4 = reader.ReadUint32();
    fmt_chunk_read = 40;
    // Only the PCM subformat, 00000001-0000-0010-8000-00aa00389b71.
    if (guid1 != 0x00000001 || guid2 != 0x00100000 || guid3 != 0xAA000080 ||
        guid4 != 0x719B3800)
      KALDI_ERR << "WaveData: unsupported WAVE_FORMAT_EXTENSIBLE format.";
  } else {
    KALDI_ERR << "WaveData: can read only PCM data, format id in file is: "
              << audio_format;
  }
  if (subchunk1_size > fmt_chunk_read)
    reader.Skip(subchunk1_size - fmt_chunk_read);

  // Together with the block_align check below this makes block_align at least 2, so the division
  // that gives samp_count_ cannot be by zero.
  if (num_channels_ == 0) KALDI_ERR << "WaveData: no channels present";
  // WaveInfo::BlockAlign and the sample loop in WaveData::Read take two bytes per channel for
  // granted, so other widths must stop here.
  if (bits_per_sample != 16)
    KALDI_ERR << "WaveData: unsupported bits_per_sample = " << bits_per_sample;
  if (byte_rate != sample_rate * bits_per_sample / 8 * num_channels_)
    KALDI_ERR << "Unexpected byte rate " << byte_rate << " vs. " << sample_rate
              << " * " << (bits_per_sample / 8) << " * " << num_channels_;
  if (block_align != num_channels_ * bits_per_sample / 8)
    KALDI_ERR << "Unexpected block_align: " << block_align << " vs. "
              << num_channels_ << " * " << (bits_per_sample / 8);
  riff_chunk_read += 4 + subchunk1_size;

  // Chunks between "fmt " and "data" ("fact", "LIST", ...) are skipped.
  reader.ReadTag();
  riff_chunk_read += 4;
  while (std::strcmp(reader.Tag(), "data") != 0) {
    uint32 chunk_size = reader.ReadUint32();
    if (chunk_size != 4 && std::strcmp(reader.Tag(), "fact") == 0)
      KALDI_WARN << "Expected fact chunk to be 4 bytes long.";
    reader.Skip(chunk_size);
    riff_chunk_read += 4 + chunk_size;
    reader.ReadTag();
    riff_chunk_read += 4;
  }
  uint32 data_chunk_size = reader.ReadUint32();
  riff_chunk_read += 4;

  // Sizes that writers use when they do not know the length: read to EOF.
  bool is_stream_mode = riff_chunk_size == 0 || riff_chunk_size == 0xFFFFFFFF ||
                        data_chunk_size == 0 || data_chunk_size == 0xFFFFFFFF ||
                        data_chunk_size == 0x7FFFF000;  // SoX's value
  if (is_stream_mode)
    KALDI_VLOG(1) << "Read in RIFF chunk size: " << riff_chunk_size
                  << ", data chunk size: " << data_chunk_size
                  << ". Assume 'stream mode' (reading data to EOF).";
  // A header with 16 format bytes and no extra chunks reaches riff_chunk_read = 4 + 4 + 4 + 16 + 4
  // + 4 = 36, so 32000 data bytes match a RIFF size of 32036. The difference is taken in int64
  // because it can be negative. After a mismatch data_chunk_size still sets the sample count.
  if (!is_stream_mode && std::abs(static_cast<int64>(riff_chunk_read) +
                                  static_cast<int64>(data_chunk_size) -
                                  static_cast<int64>(riff_chunk_size)) > 1) {
    // One byte of slack: RIFF chunks are padded to even sizes.
    KALDI_WARN << "Expected " << riff_chunk_size << " bytes in RIFF chunk, but "
               << "after first data block there will be " << riff_chunk_read
               << " + " << data_chunk_size << " bytes "
               << "(we do not support reading multiple data chunks).";
  }
  // IsStreamed tests for the negative value. Otherwise block_align is at least 2, so even a data
  // size of 0xFFFFFFFE gives 2147483647 and fits int32; a last partial frame is dropped.
  if (is_stream_mode)
    samp_count_ = -1;
  else
    samp_count_ = static_cast<int32>(data_chunk_size / block_align);
}

void WaveData::Read(std::istream &is) {
  const uint32 kBlockSize = 1024 * 1024;
  WaveInfo header;
  header.Read(is);
  // The old samples go after the header has been accepted: a bad header leaves the object as it
  // was, a later error leaves it without samples.
  data_.Resize(0, 0);
  samp_freq_ = header.SampFreq();

  std::vector<char> buffer;
  // For a streamed file this stays at kBlockSize and the loop ends when a short read puts the
  // stream into a failed state; for a known length it counts down to zero.
  uint64 bytes_to_go = header.IsStreamed() ? kBlockSize : header.DataBytes();
  // A header may announce more data than there is: read what the stream has.
  while (is && bytes_to_go > 0) {
    uint64 block_bytes = std::min<uint64>(bytes_to_go, kBlockSize);
    size_t offset = buffer.size();
    // Grows block by block, so memory follows the bytes that arrive and not the length that the
    // header claims.
    buffer.resize(offset + block_bytes);
    is.read(&buffer[offset], block_bytes);
    size_t bytes_read = is.gcount();
    buffer.resize(offset + bytes_read);
    if (!header.IsStreamed()) bytes_to_go -= bytes_read;
  }
  // Running into the end of the stream sets eofbit and failbit but not badbit, so a short file
  // passes this test.
  if (is.bad()) KALDI_ERR << "WaveData: file read error";
  if (buffer.empty()) KALDI_ERR << "WaveData: empty file (no data)";
  if (!header.IsStreamed() && buffer.size() < header.DataBytes())
    KALDI_WARN << "Expected " << header.DataBytes() << " bytes of wave data, "
               << "but read only " << buffer.size() << " bytes. "
               << "Truncated file?";

  int32 num_channels = header.NumChannels();
  // Rounds down to whole frames: 10 bytes of stereo data give 2 samples per channel and the last 2
  // bytes are ignored.
  size_t num_samples = buffer.size() / header.BlockAlign();
  data_.Resize(num_channels, num_samples, kUndefined);
  const char *p = buffer.data();
  bool reverse = header.ReverseBytes();
  for (size_t i = 0; i < num_samples; i++) {
    for (int32 c = 0; c < num_channels; c++, p += 2) {
      char b[2] = {p[0], p[1]};
      if (reverse) KALDI_SWAP2(b);
      int16 k;
      std::memcpy(&k, b, 2);
      data_(c, i) = k;
    }
  }
}

void WaveData::Write(std::ostream &os) const {
  if (data_.NumRows() == 0)
    KALDI_ERR << "Error: attempting to write empty WAVE file";
  os << "RIFF";
  int32 num_chan = data_.NumRows(), num_samp = data_.NumCols(),
        bytes_per_samp = 2;
  // The header's 32-bit fields must hold the sizes and the byte rate.
  if (!(samp_freq_ >= 1 &&
        samp_freq_ * num_chan * bytes_per_samp < 4294967296.0) ||
      num_chan > 65535 ||
      static_cast<int64>(num_chan) * num_samp * bytes_per_samp > 2147483600)
    KALDI_ERR << "Cannot write a WAVE file of " << num_chan << " channels, "
              << num_samp << " samples at " << samp_freq_ << " Hz";
  // Cannot overflow after the limit above: at most 2147483600, and 2147483636 with the 36 header
  // bytes.
  int32 subchunk2size = num_chan * num_samp * bytes_per_samp;
  // The 36 is 4 for "WAVE", 8 + 16 for the format chunk and 8 for the tag and size of the data
  // chunk; 16000 mono samples give 32000 and 32036.
  int32 chunk_size = 36 + subchunk2size;
  WriteUint32(os, chunk_size);
  os << "WAVE";
  os << "fmt ";
  WriteUint32(os, 16);
  WriteUint16(os, 1);
  WriteUint16(os, num_chan);
  KALDI_ASSERT(samp_freq_ > 0);
  WriteUint32(os, static_cast<int32>(static_cast<uint32>(samp_freq_)));
  // The fraction of the frequency is dropped before multiplying, so the byte rate agrees with the
  // rate field, as WaveInfo::Read demands.
  WriteUint32(os, static_cast<int32>(static_cast<uint32>(samp_freq_) *
                                     num_chan * bytes_per_samp));
  WriteUint16(os, num_chan * bytes_per_samp);
  WriteUint16(os, 8 * bytes_per_samp);
  os << "data";
  WriteUint32(os, subchunk2size);

  std::vector<char> out(static_cast<size_t>(subchunk2size));
  char *q = out.data();
  int64 num_clipped = 0;
  for (int32 i = 0; i < num_samp; i++) {
    for (int32 c = 0; c < num_chan; c++, q += 2) {
      // Truncating first means that 32767.9 becomes 32767 and is not counted as clipped, while
      // 32768 is.
      double v = std::trunc(static_cast<double>(data_(c, i)));
      int16 s;
      if (v < std::numeric_limits<int16>::min()) {
        s = std::numeric_limits<int16>::min();
        ++num_clipped;
      } else if (v > std::numeric_limits<int16>::max()) {
        s = std::numeric_limits<int16>::max();
        ++num_clipped;
      } else {
        s = static_cast<int16>(v);
      }
      char b[2];
      std::memcpy(b, &s, 2);
#ifdef __BIG_ENDIAN__
      KALDI_SWAP2(b);
#endif
      q[0] = b[0];
      q[1] = b[1];
    }
  }
  os.write(out.data(), out.size());
  if (os.fail()) KALDI_ERR << "Error writing wave data to stream.";
  if (num_clipped > 0)
    KALDI_WARN << "WARNING: clipped " << num_clipped << " samples out of total "
               << num_chan * num_samp << ". Reduce volume?";
}

}  // namespace kaldi
