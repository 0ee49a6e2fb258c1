// The Speex wrapper on ten minutes of 16 kHz audio (the test waves
// repeated): encoding in chunks of 1600 samples and decoding in pieces of
// 1000 bytes, against libspeex called frame by frame on the same audio in
// the same run. One thread, CPU time, runs alternating.
//   build/benchmarks/speex_bench tests/data/wav/*.wav
#include <speex/speex.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <vector>

#include "feat/wave-reader.h"
#include "online2/online-speex-wrapper.h"

namespace {

// Processor time since `start`; the encoder and decoder are timed separately by resetting `start`
// between them.
double CpuSeconds(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char *argv[]) {
  using namespace kaldi;
  std::vector<float> one;
  for (int i = 1; i < argc; i++) {
    std::ifstream is(argv[i], std::ios::binary);
    WaveData wave;
    wave.Read(is);
    // Row 0 is the first channel; other channels are ignored. The waves are joined end to end and
    // taken as 16 kHz, whatever their headers say.
    SubVector<BaseFloat> row(wave.Data(), 0);
    one.insert(one.end(), row.Data(), row.Data() + row.Dim());
  }
  if (one.empty()) {
    std::cerr << "usage: speex_bench wave.wav...\n";
    return 1;
  }
  const int32 total = 600 * 16000;
  Vector<BaseFloat> audio(total);
  // The index wraps, so short input is repeated and input beyond 9,600,000 samples is cut.
  for (int32 i = 0; i < total; i++) audio(i) = one[i % one.size()];
  const double seconds = total / 16000.0;
  const int runs = 3;
  std::vector<double> enc_t[2], dec_t[2];
  std::vector<char> bits;
  for (int run = 0; run < runs; run++) {
    // The wrapper.
    {
      std::clock_t start = std::clock();
      OnlineSpeexEncoder enc{SpeexOptions()};
      bits.clear();
      std::vector<char> part;
      // A chunk is five frames of 320 samples, and 6,000 chunks make up the total exactly.
      for (int32 s = 0; s < total; s += 1600) {
        enc.AcceptWaveform(16000, audio.Range(s, std::min(1600, total - s)));
        enc.GetSpeexBits(&part);
        bits.insert(bits.end(), part.begin(), part.end());
      }
      // The end of input is signalled before the last fetch, so that this fetch can collect
      // whatever the encoder still had to deliver.
      enc.InputFinished();
      enc.GetSpeexBits(&part);
      bits.insert(bits.end(), part.begin(), part.end());
      enc_t[0].push_back(CpuSeconds(start));
      start = std::clock();
      OnlineSpeexDecoder dec{SpeexOptions()};
      Vector<BaseFloat> out;
      size_t samples = 0;
      // Pieces do not end on frame borders: with frames of 106 bytes, the first 1000 bytes hold
      // nine frames (954 bytes) and 46 bytes of the tenth, so the decoder must carry the rest
      // over.
      for (size_t b = 0; b < bits.size(); b += 1000) {
        dec.AcceptSpeexBits(std::vector<char>(
            bits.begin() + b, bits.begin() + std::min(bits.size(), b + 1000)));
        dec.GetWaveform(&out);
        samples += out.Dim();
      }
      dec_t[0].push_back(CpuSeconds(start));
      if (samples != static_cast<size_t>(total)) std::cerr << "lost samples\n";
    }
    // libspeex frame by frame.
    {
      std::clock_t start = std::clock();
      void *state = speex_encoder_init(&speex_wb_mode);
      // Quality and rate have to match what the wrapper uses with default options, or the byte
      // comparison at the end reports a difference.
      int tmp = 10;
      speex_encoder_ctl(state, SPEEX_SET_QUALITY, &tmp);
      tmp = 16000;
      speex_encoder_ctl(state, SPEEX_SET_SAMPLING_RATE, &tmp);
      SpeexBits sb;
      speex_bits_init(&sb);
      std::vector<char> raw;
      raw.reserve(bits.size());
      float frame[320];
      char cbits[200];
      for (int32 s = 0; s < total; s += 320) {
        // speex_encode may overwrite its input, so it gets a copy; `audio` is needed again in the
        // next run.
        std::copy(audio.Data() + s, audio.Data() + s + 320, frame);
        // Without the reset, each write would also contain the bits of earlier frames.
        speex_bits_reset(&sb);
        speex_encode(state, frame, &sb);
        int n = speex_bits_write(&sb, cbits, 200);
        raw.insert(raw.end(), cbits, cbits + n);
      }
      speex_encoder_destroy(state);
      enc_t[1].push_back(CpuSeconds(start));
      start = std::clock();
      state = speex_decoder_init(&speex_wb_mode);
      std::vector<float> out(total);
      // Every frame takes 106 bytes here, so frame f starts at byte 106 * f and sample 320 * f;
      // 30,000 frames fill `out` exactly.
      for (size_t f = 0; f * 106 < raw.size(); f++) {
        speex_bits_read_from(&sb, &raw[f * 106], 106);
        speex_decode(state, &sb, &out[f * 320]);
      }
      speex_decoder_destroy(state);
      speex_bits_destroy(&sb);
      dec_t[1].push_back(CpuSeconds(start));
      if (raw != bits) std::cerr << "the bytes differ\n";
    }
  }
  // After sorting, element 0 is the fastest run; the four minima printed may come from different
  // runs.
  for (auto *v : {&enc_t[0], &enc_t[1], &dec_t[0], &dec_t[1]})
    std::sort(v->begin(), v->end());
  std::cout << "audio: " << seconds << " s\n";
  std::cout << "encoding: wrapper " << enc_t[0][0] << " s (real-time factor "
            << enc_t[0][0] / seconds << "), libspeex " << enc_t[1][0]
            << " s, ratio " << enc_t[0][0] / enc_t[1][0] << "\n";
  std::cout << "decoding: wrapper " << dec_t[0][0] << " s (real-time factor "
            << dec_t[0][0] / seconds << "), libspeex " << dec_t[1][0]
            << " s, ratio " << dec_t[0][0] / dec_t[1][0] << "\n";
  return 0;
}
