// Recurrent-model files (text and binary) through the library's reader;
// a network that reads scores words after a few histories.
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "lm/mikolov-rnnlm-lib.h"

ZEMBA_FUZZ_DECLARE(rnnlm)

ZEMBA_FUZZ_TARGET(rnnlm) {
  zemba_fuzz::Setup();
  std::string path =
      zemba_fuzz::WriteScratch("rnnlm", zemba_fuzz::AsString(data, size));
  rnnlm::CRnnLM net;
  net.setRnnLMFile(path);
  net.setUnkSym("<RNN_UNK>");
  if (!zemba_fuzz::Refusable([&] { net.restoreNet(); })) return 0;
  std::vector<float> context(net.getHiddenLayerSize(), 1.0f);
  const char *words[] = {"</s>", "hello", "world", "<RNN_UNK>", "zebra"};
  for (const char *w : words) {
    std::vector<float> out;
    net.computeConditionalLogprob(w, {}, context, &out);
    net.computeConditionalLogprob(w, {"hello", w}, out, &out);
    net.computeConditionalLogprob(w, {"zebra"}, out, nullptr);
  }
  zemba_fuzz::Refusable([&] { net.computeNet(0, 0); });
  return 0;
}
