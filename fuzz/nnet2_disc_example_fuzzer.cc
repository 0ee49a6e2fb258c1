// nnet2 discriminative examples: the first byte chooses binary (even) or
// text (odd) examples, read one after another. Whatever reads passes
// Check; it is written in both forms and its binary form reads again.
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "nnet2/nnet-example.h"

ZEMBA_FUZZ_DECLARE(nnet2_disc_example)

ZEMBA_FUZZ_TARGET(nnet2_disc_example) {
  using namespace kaldi;
  using namespace kaldi::nnet2;
  using zemba_fuzz::Refusable;
  zemba_fuzz::Setup();
  if (size < 1) return 0;
  bool binary = (data[0] % 2 == 0);
  std::istringstream is(zemba_fuzz::AsString(data + 1, size - 1));
  for (int i = 0; i < 4 && is.good(); i++) {
    DiscriminativeNnetExample eg;
    if (!Refusable([&] { eg.Read(is, binary); })) break;
    if (!Refusable([&] { eg.Check(); })) __builtin_trap();
    std::ostringstream text, os;
    if (!Refusable([&] {
          eg.Write(text, false);
          eg.Write(os, true);
        }))
      __builtin_trap();
    std::istringstream again_is(os.str());
    DiscriminativeNnetExample again;
    if (!Refusable([&] { again.Read(again_is, true); })) __builtin_trap();
    if (again.num_ali != eg.num_ali || again.left_context != eg.left_context)
      __builtin_trap();
    std::istringstream text_is(text.str());
    DiscriminativeNnetExample from_text;
    Refusable([&] { from_text.Read(text_is, false); });
  }
  return 0;
}
