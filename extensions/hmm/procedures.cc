// The module's own hmm procedures: make_h_transducer (the H transducer with
// the default options, the interpreter lock released).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

#include "extensions/hmm/hmm.h"
#include "hmm/hmm-utils.h"
#include "hmm/transition-model.h"
#include "tree/context-dep.h"

namespace py = pybind11;

void pybind_hmm_procedures(py::module &m) {
  m.def(
      "make_h_transducer",
      [](const kaldi::ContextDependency &ctx_dep,
         const kaldi::TransitionModel &trans_model,
         std::vector<std::vector<int32>> ilabel_info) {
        std::vector<int32> disambig_syms_left;
        std::unique_ptr<fst::VectorFst<fst::StdArc>> h;
        {
          py::gil_scoped_release release;
          kaldi::HTransducerConfig config;
          h.reset(kaldi::GetHTransducer(ilabel_info, ctx_dep, trans_model,
                                        config, &disambig_syms_left));
        }
        return py::make_tuple(std::move(h), disambig_syms_left);
      },
      py::arg("ctx_dep").none(false), py::arg("trans_model").none(false),
      py::arg("ilabel_info"));
}
