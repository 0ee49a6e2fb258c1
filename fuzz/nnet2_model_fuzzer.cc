// nnet2 networks and acoustic models: the first byte chooses what the rest
// is read as, binary or text (even or odd): a network (0, 1), or a model
// file, a transition model followed by an acoustic model (2, 3). What reads
// passes Check and gives its Info; its binary form reads again to the same
// bytes and its text form is written too.
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "hmm/transition-model.h"
#include "nnet2/am-nnet.h"
#include "nnet2/nnet-nnet.h"

ZEMBA_FUZZ_DECLARE(nnet2_model)

namespace zemba_fuzz {
namespace nnet2_model {

template <class T>
void WriteBack(const T &x) {
  std::ostringstream text;
  x.Write(text, false);
  std::ostringstream os;
  x.Write(os, true);
  std::istringstream is(os.str());
  T again;
  again.Read(is, true);
  std::ostringstream os2;
  again.Write(os2, true);
  if (os2.str() != os.str()) __builtin_trap();
}

}  // namespace nnet2_model
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(nnet2_model) {
  using namespace kaldi;
  using namespace kaldi::nnet2;
  using zemba_fuzz::Refusable;
  using zemba_fuzz::nnet2_model::WriteBack;
  zemba_fuzz::Setup();
  if (size < 1) return 0;
  int mode = data[0] % 4;
  bool binary = (mode % 2 == 0);
  std::istringstream is(zemba_fuzz::AsString(data + 1, size - 1));
  if (mode < 2) {
    Nnet nnet;
    if (!Refusable([&] { nnet.Read(is, binary); })) {
      if (nnet.NumComponents() != 0) __builtin_trap();
      return 0;
    }
    nnet.Check();
    Refusable([&] { (void)nnet.Info(); });
    Refusable([&] { WriteBack(nnet); });
    Refusable([&] { Nnet copy(nnet); });
    return 0;
  }
  TransitionModel trans_model;
  if (!Refusable([&] { trans_model.Read(is, binary); })) return 0;
  AmNnet am_nnet;
  if (!Refusable([&] { am_nnet.Read(is, binary); })) return 0;
  am_nnet.GetNnet().Check();
  Refusable([&] { (void)am_nnet.Info(); });
  Refusable([&] { WriteBack(am_nnet); });
  return 0;
}
