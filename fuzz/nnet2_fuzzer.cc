// nnet2 components: the first byte chooses binary components
// (Component::ReadNew, one after another), text components, or initialiser
// lines (Component::NewFromString, one per line); what is read is written
// back in both forms, copied, and runs a few frames forwards and backwards.
#include <cctype>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "nnet2/nnet-component.h"

ZEMBA_FUZZ_DECLARE(nnet2)

namespace zemba_fuzz {
namespace nnet2 {

using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::nnet2::ChunkInfo;
using kaldi::nnet2::Component;

// Initialiser fields that name files: never followed here.
bool NamesFiles(const std::string &text) {
  for (const char *t : {"matrix=", "scales=", "bias="})
    if (text.find(t) != std::string::npos) return true;
  return false;
}

// Initialiser dimensions are bounded by no stream: lines with numbers whose
// components would not fit in memory are left out.
bool HasLargeNumbers(const std::string &text) {
  int64_t value = 0;
  int digits = 0;
  for (char ch : text) {
    if (std::isdigit(static_cast<unsigned char>(ch))) {
      if (++digits > 4) return true;
      value = value * 10 + (ch - '0');
      if (value > 512) return true;
    } else {
      value = 0;
      digits = 0;
    }
  }
  return false;
}

// Writes back, copies, and runs three frames through the component and back.
void Exercise(Component *c) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    Refusable([&] { c->Write(os, binary); });
  }
  Refusable([&] {
    std::unique_ptr<Component> copy(c->Copy());
    (void)copy->Info();
  });
  Refusable([&] {
    int32_t in_dim = c->InputDim(), out_dim = c->OutputDim();
    std::vector<int32_t> context = c->Context();
    if (in_dim <= 0 || out_dim <= 0 || in_dim > 4096 || out_dim > 4096 ||
        context.empty() || context.back() - context.front() > 64)
      return;
    int32_t left = -context.front(), right = context.back();
    ChunkInfo in_info(in_dim, 1, 0, 2 + left + right),
        out_info(out_dim, 1, left, left + 2);
    CuMatrix<BaseFloat> in(in_info.NumRows(), in_dim), out, in_deriv;
    in.SetRandn();
    c->Propagate(in_info, out_info, in, &out);
    CuMatrix<BaseFloat> out_deriv(out);
    c->Backprop(in_info, out_info, in, out, out_deriv, c, &in_deriv);
  });
}

}  // namespace nnet2
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(nnet2) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::nnet2;
  Setup();
  if (size < 1) return 0;
  int mode = data[0] % 3;
  std::string body = AsString(data + 1, size - 1);
  if (mode == 2) {
    if (NamesFiles(body) || HasLargeNumbers(body)) return 0;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
      std::unique_ptr<Component> c;
      if (Refusable([&] { c.reset(Component::NewFromString(line)); }))
        Exercise(c.get());
    }
    return 0;
  }
  bool binary = (mode == 0);
  std::istringstream is(body);
  for (int i = 0; i < 8 && is.good(); i++) {
    std::unique_ptr<Component> c;
    if (!Refusable([&] { c.reset(Component::ReadNew(is, binary)); })) break;
    Exercise(c.get());
  }
  return 0;
}
