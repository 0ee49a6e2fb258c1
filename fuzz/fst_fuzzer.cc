// FST bytes: OpenFst's binary image (vector and const FSTs, as the module's
// from_string and ReadFstKaldiGeneric read it), the toolkit's binary and text
// FST streams. What was read is then connected, sorted and written, which
// follows every arc.
#include <fst/fstlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "fstext/kaldi-fst-io.h"
#ifndef ZEMBA_FUZZ_REGRESSION
#include "fstext/fst-bytes.h"  // The module's reader (pybind11 headers).
#endif
#include "fuzz/fuzz-common.h"

ZEMBA_FUZZ_DECLARE(fst)

namespace zemba_fuzz {
namespace fstfuzz {

template <class Arc>
void Use(const fst::Fst<Arc> &in) {
  fst::VectorFst<Arc> f(in);
  int64_t arcs = 0;
  for (fst::StateIterator<fst::VectorFst<Arc> > s(f); !s.Done(); s.Next()) {
    f.Final(s.Value());
    for (fst::ArcIterator<fst::VectorFst<Arc> > a(f, s.Value()); !a.Done();
         a.Next())
      arcs += a.Value().nextstate;
  }
  fst::ArcSort(&f, fst::ILabelCompare<Arc>());
  fst::Connect(&f);
  std::ostringstream os;
  f.Write(os, fst::FstWriteOptions());
}

#ifndef ZEMBA_FUZZ_REGRESSION
template <class F>
void FromBytes(const char *data, size_t size) {
  Refusable([&] {
    std::unique_ptr<F> f = zemba::FstFromBytes<F>(data, size);
    if (f) Use(*f);
  });
}
#endif

}  // namespace fstfuzz
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(fst) {
  using namespace zemba_fuzz::fstfuzz;
  using zemba_fuzz::Refusable;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
#ifndef ZEMBA_FUZZ_REGRESSION
  // In the normal build the same bytes reach this reader through the
  // module's from_string (tests/python/test_fuzz_regression.py).
  FromBytes<fst::VectorFst<fst::StdArc> >(bytes.data(), bytes.size());
  FromBytes<fst::ConstFst<fst::StdArc> >(bytes.data(), bytes.size());
#endif
  for (bool binary : {true, false}) {
    std::istringstream is(bytes);
    fst::VectorFst<fst::StdArc> f;
    if (Refusable([&] { fst::ReadFstKaldi(is, binary, &f); })) Use(f);
  }
  std::string path = zemba_fuzz::WriteScratch("fst", bytes);
  Refusable([&] {
    std::unique_ptr<fst::Fst<fst::StdArc> > f(
        fst::ReadFstKaldiGeneric(path, true));
    if (f) Use(*f);
  });
  return 0;
}
