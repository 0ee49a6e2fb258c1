// Ilabel info in both forms (the context FST's description of its input
// labels, as fstcomposecontext writes it), written back and named through a
// phone table.
#include <fst/symbol-table.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fstext/context-fst.h"
#include "fuzz/fuzz-common.h"

ZEMBA_FUZZ_DECLARE(ilabel_info)

ZEMBA_FUZZ_TARGET(ilabel_info) {
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  static const fst::SymbolTable phones = [] {
    fst::SymbolTable t("phones");
    t.AddSymbol("<eps>", 0);
    for (int p = 1; p <= 100; p++) t.AddSymbol("p" + std::to_string(p), p);
    return t;
  }();
  for (bool binary : {false, true}) {
    std::istringstream is(bytes);
    std::vector<std::vector<int32>> info;
    if (!zemba_fuzz::Refusable([&] { fst::ReadILabelInfo(is, binary, &info); }))
      continue;
    // A round trip in either form gives the same entries.
    for (bool out_binary : {false, true}) {
      std::ostringstream os;
      fst::WriteILabelInfo(os, out_binary, info);
      std::istringstream again(os.str());
      std::vector<std::vector<int32>> read;
      fst::ReadILabelInfo(again, out_binary, &read);
      if (read != info) __builtin_trap();
    }
    zemba_fuzz::Refusable([&] {
      std::unique_ptr<fst::SymbolTable> names(
          fst::CreateILabelInfoSymbolTable(info, phones, "/", "#-1"));
      if (names->NumSymbols() != info.size()) __builtin_trap();
    });
  }
  return 0;
}
