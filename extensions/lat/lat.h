// The submodule `lat`.
#ifndef ZEMBA_EXTENSIONS_LAT_LAT_H_
#define ZEMBA_EXTENSIONS_LAT_LAT_H_

#include <pybind11/pybind11.h>

// Creates the submodule `lat` of `root` and registers its contents.
void init_lat(pybind11::module &root);

#endif  // ZEMBA_EXTENSIONS_LAT_LAT_H_
