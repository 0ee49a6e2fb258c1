// Lattice reading: binary lattices of the four lattice arc types (as
// Lattice and as CompactLattice) and the toolkit's text lattice format,
// then used: topologically sorted, connected, converted and written.
#include <fst/fstlib.h>

#include <memory>
#include <sstream>
#include <string>

#include "fstext/lattice-utils.h"
#include "fuzz/fuzz-common.h"
#include "lat/kaldi-lattice.h"

ZEMBA_FUZZ_DECLARE(lattice)

namespace zemba_fuzz {
namespace latfuzz {

template <class L>
void Use(L *lat) {
  Refusable([&] {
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
