// ARPA parsers written in Python: the trampoline whose ConsumeNGram calls
// the Python method of that name.
#ifndef ZEMBA_EXTENSIONS_LM_PY_ARPA_FILE_PARSER_H_
#define ZEMBA_EXTENSIONS_LM_PY_ARPA_FILE_PARSER_H_

#include <pybind11/pybind11.h>

#include "extensions/common/trampoline.h"
#include "lm/arpa-file-parser.h"

namespace zemba_lm {

class PyArpaFileParser : public kaldi::ArpaFileParser {
 public:
  using kaldi::ArpaFileParser::ArpaFileParser;

 protected:
  // Takes the interpreter lock (Read runs without it) and hands the Python
  // method a new NGram holding a copy of `ngram`.
  void ConsumeNGram(const kaldi::NGram &ngram) override {
    pybind11::gil_scoped_acquire gil;
    pybind11::function f =
        zemba::FindOverride(static_cast<const kaldi::ArpaFileParser *>(this),
                            "ArpaFileParser::ConsumeNGram", "ConsumeNGram");
    f(pybind11::cast(kaldi::NGram(ngram)));
  }
};

}  // namespace zemba_lm

#endif  // ZEMBA_EXTENSIONS_LM_PY_ARPA_FILE_PARSER_H_
