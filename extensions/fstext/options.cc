// The composition, cache and arc-map option classes.
#include <fst/arc-map.h>
#include <fst/cache.h>
#include <pybind11/pybind11.h>

#include "extensions/common/unconstructed.h"
#include "extensions/fstext/fstext.h"
#include "fstext/lattice-utils.h"
#include "fstext/lattice-weight.h"
#include "fstext/table-compose-options.h"

namespace py = pybind11;

namespace {
// Registers the option structs for table matching, caching, arc mapping and table composition,
// along with a type for a lazily mapped language model. Derived option classes inherit their
// base's Python attributes, so each base is registered before the class that names it. Composition
// options can also be pickled, which has to cover the inherited matcher fields as well.
typedef fst::ArcTpl<fst::LatticeWeightTpl<float>> LatticeArc;
typedef fst::ArcMapFst<fst::StdArc, LatticeArc, fst::StdToLatticeMapper<float>>
    LmMappedFst;
}  // namespace

void pybind_fstext_options(py::module &m) {
  using fst::TableComposeOptions;
  using fst::TableMatcherOptions;
  {
    py::class_<TableMatcherOptions> cls(m, "TableMatcherOptions");
    zemba::RefuseUnconstructed(cls);
    cls.def(py::init<>())
        .def_readwrite("table_ratio", &TableMatcherOptions::table_ratio)
        .def_readwrite("min_table_size", &TableMatcherOptions::min_table_size);
  }
  {
    py::class_<fst::CacheOptions> cls(m, "CacheOptions");
    zemba::RefuseUnconstructed(cls);
    cls.def(py::init<>())
        .def(py::init<bool, size_t>(), py::arg("gc"), py::arg("gc_limit"))
        .def_readwrite("gc", &fst::CacheOptions::gc)
        .def_readwrite("gc_limit", &fst::CacheOptions::gc_limit);
  }
  {
    py::class_<fst::ArcMapFstOptions, fst::CacheOptions> cls(
        m, "ArcMapFstOptions");
    zemba::RefuseUnconstructed(cls);
    // The no-argument form passes explicit cache options: garbage collection on, with a limit of
    // 0.
    cls.def(py::init([]() {
         return fst::ArcMapFstOptions(fst::CacheOptions(true, 0));
       }))
        .def(py::init<const fst::CacheOptions &>(), py::arg("opts"));
  }
  // No constructor or method is bound, so Python can hold and pass on such an object but not
  // create one.
  py::class_<LmMappedFst>(m, "LmMappedFst");
  {
    py::class_<TableComposeOptions, TableMatcherOptions> cls(
        m, "TableComposeOptions");
    zemba::RefuseUnconstructed(cls);
    cls.def(py::init<>())
        .def_readwrite("connect", &TableComposeOptions::connect)
        .def_readwrite("filter_type", &TableComposeOptions::filter_type)
        .def_readwrite("table_match_type",
                       &TableComposeOptions::table_match_type)
        .def(py::pickle(
            [](const TableComposeOptions &o) {
              // The two inherited matcher fields come first, then the three composition fields;
              // the reader below depends on this order.
              return py::make_tuple(o.table_ratio, o.min_table_size, o.connect,
                                    o.filter_type, o.table_match_type);
            },
            [](py::tuple t) {
              TableComposeOptions o;
              size_t first = 0;
              // Five items restore everything, with the composition fields starting at index 2.
              // Three items hold only the composition fields, starting at index 0, and leave
              // table_ratio and min_table_size at their defaults. Other lengths are refused.
              if (t.size() == 5) {
                o.table_ratio = t[0].cast<float>();
                o.min_table_size = t[1].cast<int>();
                first = 2;
              } else if (t.size() != 3) {
                throw std::runtime_error("Invalid state!");
              }
              o.connect = t[first].cast<bool>();
              // Unpickling this field needs the ComposeFilter enumeration to be registered, just
              // as the next one needs MatchType.
              o.filter_type = t[first + 1].cast<fst::ComposeFilter>();
              o.table_match_type = t[first + 2].cast<fst::MatchType>();
              return o;
            }));
  }
}
