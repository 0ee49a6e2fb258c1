// Posteriors and Gaussian posteriors in both forms, through the readers and
// the table holders.
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "hmm/posterior.h"

// Parses the same bytes four times, each from a fresh stream, so that one reader's position or
// failure cannot affect the next. A posterior parsed directly must keep a stable binary form and
// is then turned into a matrix. The holders take no form flag, and their values are written
// without comparison.
ZEMBA_FUZZ_DECLARE(posterior)

ZEMBA_FUZZ_TARGET(posterior) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  for (bool binary : {false, true}) {
    std::istringstream is(bytes);
    Posterior post;
    if (!zemba_fuzz::Refusable([&] { ReadPosterior(is, binary, &post); }))
      continue;
    TotalPosterior(post);
    std::ostringstream os;
    // Binary is used here even after a text read. The check below compares two writes, not the
    // input, so bytes that parse but differ from the writer's layout still pass.
    WritePosterior(os, true, post);
    Posterior again;
    std::istringstream is2(os.str());
    ReadPosterior(is2, true, &again);
    std::ostringstream os2;
    WritePosterior(os2, true, again);
    if (os2.str() != os.str()) __builtin_trap();
    Matrix<BaseFloat> mat;
    zemba_fuzz::Refusable([&] { PosteriorToMatrix(post, 16, &mat); });
  }
  {
    std::istringstream is(bytes);
    PosteriorHolder holder;
    if (holder.Read(is)) {
      std::ostringstream os;
      PosteriorHolder::Write(os, false, holder.Value());
    }
  }
  {
    std::istringstream is(bytes);
    GaussPostHolder holder;
    if (holder.Read(is)) {
      std::ostringstream os;
      GaussPostHolder::Write(os, true, holder.Value());
    }
  }
  return 0;
}
