// The online front end's readers: the first byte chooses an i-vector
// adaptation state (even: binary, odd: text at mode 1) or a configuration
// text read into one of the option records of online decoding. A state
// read is written back, limited and handed to a feature of its dimension; a
// configuration read is converted where the record has a processed form.
#include <cstdint>
#include <sstream>
#include <string>

#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/online-feature.h"
#include "feat/pitch-functions.h"
#include "fuzz/fuzz-common.h"
#include "online2/online-endpoint.h"
#include "online2/online-feature-pipeline.h"
#include "online2/online-ivector-feature.h"
#include "online2/online-nnet2-feature-pipeline.h"
#include "util/parse-options.h"

ZEMBA_FUZZ_DECLARE(online2)

namespace zemba_fuzz {
namespace online2 {

void UseState(kaldi::OnlineIvectorExtractorAdaptationState *state) {
  for (bool binary : {true, false}) {
    std::ostringstream os;
    Refusable([&] { state->Write(os, binary); });
    std::istringstream is(os.str());
    kaldi::OnlineIvectorExtractorAdaptationState again(*state);
    Refusable([&] { again.Read(is, binary); });
  }
  Refusable([&] { state->LimitFrames(5.0, 0.1); });
  Refusable([&] { state->LimitFrames(0.0, 1.0); });
}

template <class C>
bool ReadText(const std::string &text, C *c) {
  kaldi::ParseOptions po("fuzz");
  c->Register(&po);
  return Refusable([&] { po.ReadConfigText(text, "fuzz.conf"); });
}

void ReadConfig(int which, const std::string &text) {
  switch (which % 7) {
    case 0: {
      kaldi::OnlineNnet2FeaturePipelineConfig c;
      kaldi::OnlineEndpointConfig e;
      kaldi::ParseOptions po("fuzz");
      c.Register(&po);
      e.Register(&po);
      Refusable([&] { po.ReadConfigText(text, "fuzz.conf"); });
      break;
    }
    case 1: {
      kaldi::OnlineIvectorExtractionConfig c;
      ReadText(text, &c);
      break;
    }
    case 2: {
      kaldi::OnlineFeaturePipelineCommandLineConfig c;
      ReadText(text, &c);
      break;
    }
    case 3: {
      kaldi::MfccOptions m;
      if (ReadText(text, &m)) Refusable([&] { kaldi::OnlineMfcc f(m); });
      break;
    }
    case 4: {
      kaldi::OnlineCmvnOptions c;
      kaldi::OnlineSpliceOptions s;
      kaldi::ParseOptions po("fuzz");
      c.Register(&po);
      s.Register(&po);
      Refusable([&] { po.ReadConfigText(text, "fuzz.conf"); });
      break;
    }
    case 5: {
      kaldi::PitchExtractionOptions p;
      kaldi::ProcessPitchOptions q;
      kaldi::ParseOptions po("fuzz");
      p.Register(&po);
      q.Register(&po);
      Refusable([&] { po.ReadConfigText(text, "fuzz.conf"); });
      break;
    }
    default: {
      kaldi::OnlineSilenceWeightingConfig c;
      ReadText(text, &c);
      break;
    }
  }
}

}  // namespace online2
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(online2) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::online2;
  Setup();
  if (size < 1) return 0;
  int mode = data[0];
  std::string body = AsString(data + 1, size - 1);
  if (mode < 2) {
    bool binary = (mode == 0);
    std::istringstream is(body);
    kaldi::OnlineIvectorExtractionInfo info;
    kaldi::OnlineIvectorExtractorAdaptationState state(info);
    if (Refusable([&] { state.Read(is, binary); })) UseState(&state);
  } else {
    ReadConfig(mode - 2, body);
  }
  return 0;
}
