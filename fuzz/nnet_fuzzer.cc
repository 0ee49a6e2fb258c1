// nnet1 networks and prototypes: the first byte chooses a binary network
// (Nnet::Read), a text network, or prototype lines (Component::Init, one
// per line); what is read is written back in both forms and propagates one
// frame.
#include <cctype>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-nnet.h"

ZEMBA_FUZZ_DECLARE(nnet)

namespace zemba_fuzz {
namespace nnet {

using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::nnet1::Component;
using kaldi::nnet1::Nnet;

// Prototype options that name files (or pipes): never followed here.
bool NamesFiles(const std::string &text) {
  static const char *const kTokens[] = {"<ReadMatrix>",
                                        "<NestedNnet>",
                                        "<NestedNnetFilename>",
                                        "<NestedNnetProto>",
                                        "<VisibleBiasCmvnFilename>",
                                        "<SelectorProto>",
                                        "<SelectorFilename>",
                                        "<BasisProto>",
                                        "<BasisFilename>",
                                        "<BasisFilenameVector>"};
  for (const char *t : kTokens)
    if (text.find(t) != std::string::npos) return true;
  return false;
}

// Prototype dimensions are not bounded by any stream: inputs with numbers
// whose layers would not fit in memory are left out.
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

// Writes back and runs one frame (and its derivative) through the network.
void Exercise(Nnet *nnet) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    kaldi::InitKaldiOutputStream(os, binary);
    Refusable([&] { nnet->Write(os, binary); });
  }
  if (nnet->NumComponents() == 0) return;
  for (int32_t c = 0; c < nnet->NumComponents(); c++) {
    const Component &comp = nnet->GetComponent(c);
    if (comp.InputDim() > (1 << 16) || comp.OutputDim() > (1 << 16)) return;
  }
  Refusable([&] {
    int32_t dim = nnet->InputDim();
    if (dim == 0) return;
    CuMatrix<BaseFloat> in(1, dim), out, in_diff;
    in.Set(0.5);
    nnet->Propagate(in, &out);
    nnet->Backpropagate(out, &in_diff);
  });
}

}  // namespace nnet
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(nnet) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::nnet;
  Setup();
  if (size < 1) return 0;
  int mode = data[0] % 3;
  std::string body = AsString(data + 1, size - 1);
  if (mode == 2) {
    if (NamesFiles(body) || HasLargeNumbers(body)) return 0;
    std::istringstream lines(body);
    std::string line;
    Nnet nnet;
    while (std::getline(lines, line)) {
      Refusable([&] {
        Component *c = Component::Init(line + "\n");
        Nnet one;
        one.AppendComponentPointer(c);
        Exercise(&one);
        nnet.AppendNnet(one);
      });
    }
    Exercise(&nnet);
    return 0;
  }
  bool binary = (mode == 0);
  std::istringstream is(body);
  Nnet nnet;
  if (Refusable([&] { nnet.Read(is, binary); })) Exercise(&nnet);
  return 0;
}
