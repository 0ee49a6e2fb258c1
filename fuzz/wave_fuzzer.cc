// RIFF/WAVE reading: the header alone (WaveInfo) and the whole file.
#include <sstream>
#include <string>

#include "feat/wave-reader.h"
#include "fuzz/fuzz-common.h"

ZEMBA_FUZZ_DECLARE(wave)

ZEMBA_FUZZ_TARGET(wave) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  {
    // Each block wraps the same bytes in a stream of its own, so a read that stops midway does not
    // move the next reader's starting point.
    std::istringstream is(bytes);
    WaveInfo info;
    zemba_fuzz::Refusable([&] { info.Read(is); });
  }
  {
    std::istringstream is(bytes);
    WaveData wave;
    // Sum and Write need a wave that Read has accepted.
    if (zemba_fuzz::Refusable([&] { wave.Read(is); })) {
      wave.Data().Sum();
      std::ostringstream os;
      zemba_fuzz::Refusable([&] { wave.Write(os); });
    }
  }
  {
    std::istringstream is(bytes);
    WaveHolder holder;
    holder.Read(is);
  }
  return 0;
}
