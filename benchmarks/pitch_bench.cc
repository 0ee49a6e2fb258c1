// Real-time factor of the pitch extractor on the test utterances.
// Built with the option ZEMBA_BUILD_BENCHMARKS (scripts/build.sh sets it):
//   cmake -S . -B build -DZEMBA_BUILD_BENCHMARKS=ON
//   cmake --build build --target pitch_bench
//   OPENBLAS_NUM_THREADS=1 build/benchmarks/pitch_bench tests/data/wav/*.wav
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <vector>

#include "feat/pitch-functions.h"
#include "feat/wave-reader.h"

int main(int argc, char *argv[]) {
  using namespace kaldi;
  std::vector<Vector<BaseFloat> > waves;
  double seconds_of_audio = 0.0;
  for (int i = 1; i < argc; i++) {
    std::ifstream is(argv[i], std::ios::binary);
    WaveData wave;
    wave.Read(is);
    waves.emplace_back(wave.Data().Row(0));
    seconds_of_audio += wave.Duration();
  }
  if (waves.empty()) {
    std::cerr << "usage: pitch_bench wave.wav...\n";
    return 1;
  }
  PitchExtractionOptions pitch_opts;
  ProcessPitchOptions process_opts;
  // Each run covers ten minutes of audio, the utterances repeated; the runs
  // of the two functions alternate. Min and median of the real-time factors
  // are printed (CPU time is the fairer figure on a loaded machine).
  const int repeats = static_cast<int>(std::ceil(600.0 / seconds_of_audio));
  const int runs = 5;
  std::vector<double> wall[2], cpu[2];
  for (int run = 0; run < runs; run++) {
    for (int which = 0; which < 2; which++) {
      auto start = std::chrono::steady_clock::now();
      std::clock_t cpu_start = std::clock();
      for (int r = 0; r < repeats; r++) {
        for (const Vector<BaseFloat> &wave : waves) {
          Matrix<BaseFloat> out;
          if (which == 0)
            ComputeKaldiPitch(pitch_opts, wave, &out);
          else
            ComputeAndProcessKaldiPitch(pitch_opts, process_opts, wave, &out);
        }
      }
      double elapsed = std::chrono::duration<double>(
                           std::chrono::steady_clock::now() - start)
                           .count();
      double cpu_time =
          static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
      wall[which].push_back(repeats * seconds_of_audio / elapsed);
      cpu[which].push_back(repeats * seconds_of_audio / cpu_time);
    }
  }
  for (int which = 0; which < 2; which++) {
    std::sort(wall[which].begin(), wall[which].end());
    std::sort(cpu[which].begin(), cpu[which].end());
    std::cout << (which == 0 ? "ComputeKaldiPitch"
                             : "ComputeAndProcessKaldiPitch")
              << " (" << repeats * seconds_of_audio << " s of audio, " << runs
              << " runs): CPU time " << cpu[which].front() << "x min, "
              << cpu[which][runs / 2] << "x median; wall clock "
              << wall[which].front() << "x min, " << wall[which][runs / 2]
              << "x median\n";
  }
  return 0;
}
