// FST bytes: OpenFst's binary image (vector and const FSTs, read by
// ReadFstImage as the module's from_string and Read do, and by
// ReadFstKaldiGeneric), the toolkit's binary and text FST streams. What was
// read is then connected, sorted and written, which follows every arc; an
// image also has its properties tested and is packed, as the module's
// Properties and ConstFst do. The bytes are also read as a language model
// for composition and star- and lattice-determinised.
#include <fst/fstlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "fstext/determinize-lattice.h"
#include "fstext/determinize-star.h"
#include "fstext/fst-image.h"
#include "fstext/kaldi-fst-io.h"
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

template <class F>
void FromImage(const std::string &bytes) {
  Refusable([&] {
    std::unique_ptr<F> f = fst::ReadFstImage<F>(bytes.data(), bytes.size());
    fst::TestedProperties(*f, fst::kFstProperties, true);
    fst::CheckPackable(*f);
    fst::ConstFst<typename F::Arc> packed(*f);
    Use(packed);
  });
}

}  // namespace fstfuzz
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(fst) {
  using namespace zemba_fuzz::fstfuzz;
  using zemba_fuzz::Refusable;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  FromImage<fst::VectorFst<fst::StdArc> >(bytes);
  FromImage<fst::ConstFst<fst::StdArc> >(bytes);
  for (bool binary : {true, false}) {
    std::istringstream is(bytes);
    fst::VectorFst<fst::StdArc> f;
    if (Refusable([&] { fst::ReadFstKaldi(is, binary, &f); })) Use(f);
  }
  std::string path = zemba_fuzz::WriteScratch("fst", bytes);
  Refusable(
      [&] { Use(*fst::ReadFstImageFile<fst::VectorFst<fst::StdArc> >(path)); });
  Refusable([&] {
    std::unique_ptr<fst::Fst<fst::StdArc> > f(
        fst::ReadFstKaldiGeneric(path, true));
    if (f) Use(*f);
  });
  // A language model read for composition, and the determinisers on what
  // was read (bounded output; a closure that cannot settle is refused).
  Refusable([&] {
    std::unique_ptr<fst::VectorFst<fst::StdArc> > g(
        fst::ReadAndPrepareLmFst(path));
    Use(*g);
    fst::VectorFst<fst::StdArc> det;
    fst::DeterminizeStar(*g, &det, fst::kDelta, nullptr, 200, true);
    Use(det);
    fst::DeterminizeLatticeOptions opts;
    opts.max_mem = 50000;
    if (fst::DeterminizeLattice<fst::TropicalWeight, int32>(*g, &det, opts))
      Use(det);
  });
  return 0;
}
