// nnet3 and chain data: the first byte chooses what the rest is read as,
// binary or text (even or odd): examples (0, 1), index vectors (2, 3),
// cindex vectors (4, 5), chain supervision (6, 7), chain examples (8, 9) or
// networks and model files (10, 11).
// What reads is written back in both forms, the binary form reads again to the
// same bytes, and examples are compressed; networks read pass Check, give
// their Info, read again to the same structure and propagate a few rows
// through every component (through their indexes where components need
// them).
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chain/chain-supervision.h"
#include "fuzz/fuzz-common.h"
#include "nnet3/nnet-chain-example.h"
#include "nnet3/nnet-common.h"
#include "nnet3/nnet-example.h"
#include "nnet3/nnet-general-component.h"
#include "nnet3/nnet-nnet.h"

ZEMBA_FUZZ_DECLARE(nnet3)

namespace zemba_fuzz {
namespace nnet3 {

// Writes x in binary, reads it back into a fresh T and checks that the
// bytes repeat; writes the text form too.
template <class T, class W, class R>
void WriteBack(const T &x, W write, R read) {
  std::ostringstream text;
  write(text, false, x);
  std::ostringstream os;
  write(os, true, x);
  std::istringstream is(os.str());
  T again;
  read(is, true, &again);
  std::ostringstream os2;
  write(os2, true, again);
  if (os2.str() != os.str()) __builtin_trap();
}

}  // namespace nnet3
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(nnet3) {
  using namespace kaldi;
  using namespace kaldi::nnet3;
  using zemba_fuzz::nnet3::WriteBack;
  zemba_fuzz::Setup();
  if (size < 1) return 0;
  int mode = data[0] % 12;
  bool binary = (mode % 2 == 0);
  std::istringstream is(zemba_fuzz::AsString(data + 1, size - 1));
  if (mode < 2) {
    for (int i = 0; i < 4 && is.good(); i++) {
      NnetExample eg;
      if (!zemba_fuzz::Refusable([&] { eg.Read(is, binary); })) break;
      auto write = [](std::ostream &os, bool b, const NnetExample &e) {
        e.Write(os, b);
      };
      auto read = [](std::istream &s, bool b, NnetExample *e) {
        e->Read(s, b);
      };
      WriteBack(eg, write, read);
      (void)NnetExampleStructureHasher()(eg);
      NnetExample copy(eg);
      copy.Compress();
      std::ostringstream os;
      copy.Write(os, true);
      if (!(copy == copy)) __builtin_trap();
    }
  } else if (mode < 4) {
    std::vector<Index> v;
    if (zemba_fuzz::Refusable([&] { ReadIndexVector(is, binary, &v); })) {
      WriteBack(v, WriteIndexVector, ReadIndexVector);
      std::ostringstream os;
      PrintIndexes(os, v);
      (void)IndexVectorHasher()(v);
    }
  } else if (mode >= 10) {
    Nnet nnet;
    if (zemba_fuzz::Refusable([&] { nnet.Read(is, binary); })) {
      nnet.Check();
      (void)nnet.Info();
      // Statistics are stored as averages, so the bytes need not repeat:
      // what is written reads again to the same structure. (The text form
      // of statistics that overflow single precision holds "-inf", which
      // no matrix reader takes, the toolkit's included.)
      for (bool b : {true, false}) {
        std::ostringstream os;
        nnet.Write(os, b);
        std::istringstream again_is(os.str());
        Nnet again;
        if (b) {
          again.Read(again_is, b);
        } else if (!zemba_fuzz::Refusable([&] { again.Read(again_is, b); })) {
          continue;
        }
        std::vector<std::string> lines, again_lines;
        nnet.GetConfigLines(true, &lines);
        again.GetConfigLines(true, &again_lines);
        if (lines != again_lines ||
            nnet.GetComponentNames() != again.GetComponentNames())
          __builtin_trap();
      }
      SetBatchnormTestMode(true, &nnet);
      for (int32 c = 0; c < nnet.NumComponents(); c++) {
        const Component *comp = nnet.GetComponent(c);
        if (static_cast<int64>(comp->InputDim()) + comp->OutputDim() > 100000)
          continue;
        CuMatrix<BaseFloat> in(2, comp->InputDim()), out(2, comp->OutputDim());
        in.Set(0.5);
        zemba_fuzz::Refusable([&] { comp->Propagate(in, &out); });
        // Components that compute from row indexes: six frames of one
        // sequence in, every other one out.
        if (const IndexedComponent *ic =
                dynamic_cast<const IndexedComponent *>(comp)) {
          std::vector<Index> in_ix, out_ix;
          for (int32 t = 0; t < 6; t++) in_ix.push_back(Index(0, t));
          for (int32 t = 0; t < 6; t += 2) out_ix.push_back(Index(0, t));
          for (const std::vector<Index> *o : {&in_ix, &out_ix})
            zemba_fuzz::Refusable([&] {
              std::unique_ptr<ComponentPrecomputedIndexes> pre =
                  ic->PrecomputeIndexes(in_ix, *o);
              CuMatrix<BaseFloat> rows_in(in_ix.size(), comp->InputDim()),
                  rows_out(o->size(), comp->OutputDim());
              rows_in.Set(0.5);
              ic->PropagateIndexed(*pre, rows_in, &rows_out);
            });
        }
      }
    }
  } else if (mode >= 8) {
    for (int i = 0; i < 2 && is.good(); i++) {
      NnetChainExample eg;
      if (!zemba_fuzz::Refusable([&] { eg.Read(is, binary); })) break;
      auto write = [](std::ostream &os, bool b, const NnetChainExample &e) {
        e.Write(os, b);
      };
      auto read = [](std::istream &s, bool b, NnetChainExample *e) {
        e->Read(s, b);
      };
      zemba_fuzz::Refusable([&] { WriteBack(eg, write, read); });
      NnetChainExample copy(eg);
      copy.Compress();
    }
  } else if (mode >= 6) {
    kaldi::chain::Supervision sup;
    if (zemba_fuzz::Refusable([&] { sup.Read(is, binary); })) {
      auto write = [](std::ostream &os, bool b,
                      const kaldi::chain::Supervision &x) { x.Write(os, b); };
      auto read = [](std::istream &s, bool b, kaldi::chain::Supervision *x) {
        x->Read(s, b);
      };
      zemba_fuzz::Refusable([&] { WriteBack(sup, write, read); });
      std::vector<int32> times;
      zemba_fuzz::Refusable(
          [&] { kaldi::chain::ComputeFstStateTimes(sup.fst, &times); });
    }
  } else {
    std::vector<Cindex> v;
    if (zemba_fuzz::Refusable([&] { ReadCindexVector(is, binary, &v); })) {
      WriteBack(v, WriteCindexVector, ReadCindexVector);
      // Text written is read back to the same vector.
      std::ostringstream text;
      WriteCindexVector(text, false, v);
      std::istringstream tis(text.str());
      std::vector<Cindex> again;
      ReadCindexVector(tis, false, &again);
      if (again != v) __builtin_trap();
      (void)CindexVectorHasher()(v);
    }
  }
  return 0;
}
