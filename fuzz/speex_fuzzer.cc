// The Speex wrapper: bytes of any kind decoded in pieces (the codec's error
// returns give frames of zeros), and the same bytes as 16-bit samples
// encoded in chunks. The first byte picks the piece and chunk sizes.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "matrix/kaldi-vector.h"
#include "online2/online-speex-wrapper.h"

ZEMBA_FUZZ_DECLARE(speex)

ZEMBA_FUZZ_TARGET(speex) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  if (size == 0) return 0;
  size_t piece = 1 + data[0] * 4;
  const char *bytes = reinterpret_cast<const char *>(data + 1);
  size_t n = size - 1;
  {
    OnlineSpeexDecoder dec{SpeexOptions()};
    Vector<BaseFloat> wave;
    size_t samples = 0;
    for (size_t start = 0; start < n; start += piece) {
      size_t end = std::min(n, start + piece);
      dec.AcceptSpeexBits(std::vector<char>(bytes + start, bytes + end));
      dec.GetWaveform(&wave);
      samples += wave.Dim();
    }
    if (samples != n / 106 * 320) __builtin_trap();
  }
  {
    OnlineSpeexEncoder enc{SpeexOptions()};
    Vector<BaseFloat> wave(n / 2);
    for (size_t i = 0; i < n / 2; i++)
      wave(i) = static_cast<int16_t>(data[1 + 2 * i] | data[2 + 2 * i] << 8);
    std::vector<char> bits;
    size_t total = 0;
    for (int32 start = 0; start < wave.Dim(); start += piece) {
      int32 len = std::min<int32>(piece, wave.Dim() - start);
      enc.AcceptWaveform(16000, SubVector<BaseFloat>(wave, start, len));
      enc.GetSpeexBits(&bits);
      total += bits.size();
    }
    enc.InputFinished();
    enc.GetSpeexBits(&bits);
    total += bits.size();
    if (total != (wave.Dim() + 319) / 320 * 106) __builtin_trap();
  }
  return 0;
}
