// The conversion of a Python sequence of NnetExample objects (not str or
// bytes, no None) into a toolkit vector holding copies of the examples,
// shared by the bindings that take lists of examples.
#ifndef ZEMBA_EXTENSIONS_NNET2_EXAMPLE_LIST_H_
#define ZEMBA_EXTENSIONS_NNET2_EXAMPLE_LIST_H_

#include <pybind11/pybind11.h>

#include <vector>

#include "nnet2/nnet-example.h"

namespace zemba {
namespace nnet2 {

struct ExampleList {
  std::vector<kaldi::nnet2::NnetExample> egs;
};

}  // namespace nnet2
}  // namespace zemba

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zemba::nnet2::ExampleList> {
  PYBIND11_TYPE_CASTER(zemba::nnet2::ExampleList,
                       const_name("list[NnetExample]"));
  bool load(handle src, bool) {
    using kaldi::nnet2::NnetExample;
    if (!isinstance<sequence>(src) || isinstance<str>(src) ||
        isinstance<bytes>(src))
      return false;
    sequence seq = reinterpret_borrow<sequence>(src);
    std::vector<NnetExample> egs;
    egs.reserve(seq.size());
    for (handle item : seq) {
      make_caster<const NnetExample &> caster;
      if (item.is_none() || !caster.load(item, false)) return false;
      egs.push_back(cast_op<const NnetExample &>(caster));
    }
    value.egs.swap(egs);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_NNET2_EXAMPLE_LIST_H_
