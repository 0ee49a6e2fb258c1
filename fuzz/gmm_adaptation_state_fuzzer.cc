// The speaker adaptation state of online GMM decoding: the first byte
// chooses binary (even) or text (odd). A state read is written in both
// modes and read back (in binary that must give the same bytes again), and
// its transform is applied to a frame of its input dimension.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "online2/online-gmm-decoding.h"

ZEMBA_FUZZ_DECLARE(gmm_adaptation_state)

ZEMBA_FUZZ_TARGET(gmm_adaptation_state) {
  using namespace zemba_fuzz;
  Setup();
  if (size < 1) return 0;
  bool binary = (data[0] % 2) == 0;
  std::istringstream is(AsString(data + 1, size - 1));
  kaldi::OnlineGmmAdaptationState state;
  if (!Refusable([&] { state.Read(is, binary); })) return 0;
  for (bool out_binary : {true, false}) {
    std::ostringstream os;
    state.Write(os, out_binary);
    std::istringstream again(os.str());
    kaldi::OnlineGmmAdaptationState back;
    // Text may hold values (nan) that text reading refuses.
    if (!Refusable([&] { back.Read(again, out_binary); })) continue;
    std::ostringstream os2;
    back.Write(os2, out_binary);
    if (out_binary && os2.str() != os.str()) __builtin_trap();
  }
  const kaldi::Matrix<kaldi::BaseFloat> &t = state.transform;
  if (t.NumRows() > 0 && t.NumCols() == t.NumRows() + 1 && t.NumRows() < 200) {
    kaldi::Vector<kaldi::BaseFloat> in(t.NumCols()), out(t.NumRows());
    in.Set(1.0);
    out.AddMatVec(1.0, t, kaldi::kNoTrans, in, 0.0);
  }
  return 0;
}
