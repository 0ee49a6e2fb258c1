// The tracebacks of the decoders that hand out their best hypothesis piece
// by piece up to the last "immortal" token (the older online decoder and
// the wake-word decoder): PartialTraceback and FinishTraceBack, defined
// once for both classes.
#ifndef ZEMBA_EXTENSIONS_COMMON_IMMORTAL_TRACEBACK_H_
#define ZEMBA_EXTENSIONS_COMMON_IMMORTAL_TRACEBACK_H_

#include <pybind11/pybind11.h>

namespace zemba {

// Defines both methods on the bound decoder class `cls`.
template <class Class>
void DefImmortalTraceback(Class &cls) {
  namespace py = pybind11;
  using D = typename Class::type;
  cls.def("PartialTraceback", &D::PartialTraceback,
          "Makes a linear graph, by tracing back from the last \"immortal\" "
          "token to the previous one",
          py::arg("out_fst").none(false))
      .def("FinishTraceBack", &D::FinishTraceBack,
           "Makes a linear graph, by tracing back from the best currently "
           "active token to the last immortal token. This method is meant to "
           "be invoked at the end of an utterance in order to get the last "
           "chunk of the hypothesis",
           py::arg("fst_out").none(false));
}

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_COMMON_IMMORTAL_TRACEBACK_H_
