// nnet2 training examples: the first byte chooses binary (even) or text
// (odd) examples, read one after another. What reads is written back in
// both forms, its binary form reads again to the same bytes, and a
// sub-range of it is cut out and written.
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "nnet2/nnet-example.h"

ZEMBA_FUZZ_DECLARE(nnet2_example)

ZEMBA_FUZZ_TARGET(nnet2_example) {
  using namespace kaldi;
  using namespace kaldi::nnet2;
  using zemba_fuzz::Refusable;
  zemba_fuzz::Setup();
  if (size < 1) return 0;
  bool binary = (data[0] % 2 == 0);
  std::istringstream is(zemba_fuzz::AsString(data + 1, size - 1));
  for (int i = 0; i < 4 && is.good(); i++) {
    NnetExample eg;
    if (!Refusable([&] { eg.Read(is, binary); })) break;
    std::ostringstream text;
    eg.Write(text, false);
    std::ostringstream os;
    eg.Write(os, true);
    std::istringstream again_is(os.str());
    NnetExample again;
    again.Read(again_is, true);
    std::ostringstream os2;
    again.Write(os2, true);
    if (os2.str() != os.str()) __builtin_trap();
    Refusable([&] {
      NnetExample part(eg, 0, 1, 0, 0);
      std::ostringstream part_os;
      part.Write(part_os, true);
    });
  }
  return 0;
}
