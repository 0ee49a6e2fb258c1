// Lattice reading: binary lattices of the four lattice arc types (as
// Lattice and as CompactLattice), the toolkit's text lattice format and
// lattice FST images (as the module's from_string reads them), then used:
// properties tested, topologically sorted, connected, converted and
// written.
#include <fst/fstlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "fstext/fst-image.h"
#include "fstext/lattice-utils.h"
#include "fuzz/fuzz-common.h"
#include "lat/kaldi-lattice.h"

ZEMBA_FUZZ_DECLARE(lattice)

namespace zemba_fuzz {
namespace latfuzz {

template <class L>
void Use(L *lat) {
  Refusable([&] {
    fst::TestedProperties(*lat, fst::kFstProperties, true);
    fst::Connect(lat);
    fst::TopSort(lat);
    std::ostringstream os;
    lat->Write(os, fst::FstWriteOptions());
  });
}

}  // namespace latfuzz
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(lattice) {
  using namespace kaldi;
  using zemba_fuzz::Refusable;
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  Refusable([&] {
    zemba_fuzz::latfuzz::Use(
        fst::ReadFstImage<Lattice>(bytes.data(), bytes.size()).get());
  });
  Refusable([&] {
    zemba_fuzz::latfuzz::Use(
        fst::ReadFstImage<CompactLattice>(bytes.data(), bytes.size()).get());
  });
  for (bool binary : {true, false}) {
    {
      std::istringstream is(bytes);
      Lattice *lat = nullptr;
      Refusable([&] { ReadLattice(is, binary, &lat); });
      std::unique_ptr<Lattice> owned(lat);
      if (owned) {
        zemba_fuzz::latfuzz::Use(owned.get());
        CompactLattice clat;
        Refusable([&] { fst::ConvertLattice(*owned, &clat); });
        std::ostringstream os;
        Refusable([&] { WriteCompactLattice(os, binary, clat); });
      }
    }
    {
      std::istringstream is(bytes);
      CompactLattice *clat = nullptr;
      Refusable([&] { ReadCompactLattice(is, binary, &clat); });
      std::unique_ptr<CompactLattice> owned(clat);
      if (owned) {
        zemba_fuzz::latfuzz::Use(owned.get());
        Lattice lat;
        Refusable([&] { fst::ConvertLattice(*owned, &lat); });
        std::ostringstream os;
        Refusable([&] { WriteLattice(os, binary, lat); });
      }
    }
  }
  return 0;
}
