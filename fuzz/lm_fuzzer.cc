// Language models: ARPA text through the FST compiler (integer ids, and
// words of a small table under each OOV mode) and through the constant ARPA
// builder, whose model is written, read back and written as ARPA again; the
// constant ARPA reader on the raw bytes, whose model is then queried.
#include <fst/symbol-table.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "lm/arpa-file-parser.h"
#include "lm/arpa-lm-compiler.h"
#include "lm/const-arpa-lm.h"
#include "util/kaldi-io.h"

ZEMBA_FUZZ_DECLARE(lm)

namespace {

// The words of the digits model, with the ids of its word table.
std::unique_ptr<fst::SymbolTable> DigitWords() {
  std::unique_ptr<fst::SymbolTable> t(new fst::SymbolTable);
  for (const char *w :
       {"<eps>", "!SIL", "<UNK>", "EIGHT", "FIVE", "FOUR", "NINE", "OH", "ONE",
        "SEVEN", "SIX", "THREE", "TWO", "ZERO", "#0", "<s>", "</s>"})
    t->AddSymbol(w);
  return t;
}

void Query(const kaldi::ConstArpaLm &lm) {
  // The on-demand FST along a few sentences.
  zemba_fuzz::Refusable([&] {
    kaldi::ConstArpaLmDeterministicFst f(lm);
    fst::StdArc arc;
    for (int32 first : {3, 7, 15, 100}) {
      int s = f.Start();
      for (int32 w : {first, 8, 12, 11, first, 5})
        if (f.GetArc(s, w, &arc)) s = arc.nextstate;
      f.Final(s);
    }
  });
  const int32 words[] = {0, 1, 3, 7, 15, 16, 100, 1 << 20};
  for (int32 a : words)
    for (int32 b : words) {
      zemba_fuzz::Refusable([&] {
        lm.GetNgramLogprob(b, {});
        lm.GetNgramLogprob(b, {a});
        lm.GetNgramLogprob(b, {lm.BosSymbol(), a});
        lm.GetNgramLogprob(b, {a, a, b});
        lm.HistoryStateExists({a, b});
      });
    }
}

void Compile(const std::string &text, kaldi::ArpaParseOptions opts,
             fst::SymbolTable *symbols, int sub_eps) {
  kaldi::ArpaLmCompiler compiler(opts, sub_eps, symbols);
  std::istringstream is(text);
  if (zemba_fuzz::Refusable([&] { compiler.Read(is); }))
    compiler.Fst().NumStates();
}

void Build(const std::string &text, const kaldi::ArpaParseOptions &opts) {
  using namespace kaldi;
  ConstArpaLmBuilder builder(opts);
  std::istringstream is(text);
  if (!zemba_fuzz::Refusable([&] { builder.Read(is); })) return;
  std::ostringstream os;
  builder.Write(os, true);
  ConstArpaLm lm;
  std::istringstream again(os.str());
  lm.Read(again, true);  // what the builder wrote always reads
  std::ostringstream os2;
  lm.Write(os2, true);
  if (os.str() != os2.str()) __builtin_trap();
  Query(lm);
  std::ostringstream arpa;
  lm.WriteArpa(arpa);
  // The ARPA text it prints is read again (a file with repeated n-grams of
  // the highest order builds a model whose text the builder refuses).
  ConstArpaLmBuilder rebuilt(opts);
  std::istringstream ris(arpa.str());
  zemba_fuzz::Refusable([&] { rebuilt.Read(ris); });
}

}  // namespace

ZEMBA_FUZZ_TARGET(lm) {
  using namespace kaldi;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  // The constant ARPA reader.
  {
    std::istringstream is(bytes);
    bool binary;
    if (InitKaldiInputStream(is, &binary)) {
      ConstArpaLm lm;
      if (zemba_fuzz::Refusable([&] { lm.Read(is, binary); })) Query(lm);
    }
  }
  // ARPA text.
  if (bytes.find("\\data\\") == std::string::npos) return 0;
  ArpaParseOptions opts;
  opts.bos_symbol = 15;
  opts.eos_symbol = 16;
  opts.max_warnings = 5;
  Compile(bytes, opts, nullptr, 0);
  Compile(bytes, opts, nullptr, 14);
  for (auto mode :
       {ArpaParseOptions::kRaiseError, ArpaParseOptions::kAddToSymbols,
        ArpaParseOptions::kReplaceWithUnk, ArpaParseOptions::kSkipNGram}) {
    ArpaParseOptions o = opts;
    o.oov_handling = mode;
    o.unk_symbol = 2;
    std::unique_ptr<fst::SymbolTable> words = DigitWords();
    Compile(bytes, o, words.get(), 14);
  }
  Build(bytes, opts);
  ArpaParseOptions with_unk = opts;
  with_unk.unk_symbol = 2;
  Build(bytes, with_unk);
  return 0;
}
