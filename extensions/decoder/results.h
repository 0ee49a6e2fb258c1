// What the decoder bindings share: the (flag, lattice) results of the
// best-path and lattice getters, and keeping Python objects alive from
// objects that hold references into them.
#ifndef ZEMBA_EXTENSIONS_DECODER_RESULTS_H_
#define ZEMBA_EXTENSIONS_DECODER_RESULTS_H_

#include <pybind11/pybind11.h>

#include <utility>

#include "lat/kaldi-lattice.h"

namespace zemba {

// The tuple (flag, new Lattice owning `lat`'s states).
inline pybind11::tuple FlagAndLattice(bool flag, kaldi::Lattice &&lat) {
  return pybind11::make_tuple(flag, pybind11::cast(std::move(lat)));
}

// Runs `get(&lattice)` on a new, empty lattice, without the interpreter
// lock when `release` is true, and returns (its result, the lattice).
template <typename Get>
pybind11::tuple LatticeResult(bool release, Get get) {
  kaldi::Lattice lat;
  bool flag;
  if (release) {
    pybind11::gil_scoped_release unlocked;
    flag = get(&lat);
  } else {
    flag = get(&lat);
  }
  return FlagAndLattice(flag, std::move(lat));
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_DECODER_RESULTS_H_
