// The module's own hmm procedures, each with the interpreter lock released:
// make_h_transducer (the H transducer with the default options),
// convert_alignments (an alignment in another model and tree, or at a lower
// frame rate) and phones_to_prons (the pronunciations of the words of an
// utterance from its phones, through a lexicon).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

#include "extensions/hmm/hmm.h"
#include "hmm/hmm-utils.h"
#include "hmm/phones-to-prons.h"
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

  m.def(
      "convert_alignments",
      [](const kaldi::TransitionModel &old_trans_model,
         const kaldi::TransitionModel &new_trans_model,
         const kaldi::ContextDependencyInterface &new_ctx_dep,
         const std::vector<int32> &old_alignment,
         int32 frame_subsampling_factor, bool repeat_frames, bool reorder) {
        std::vector<int32> new_alignment;
        {
          py::gil_scoped_release release;
          // A failed conversion is an error here: the result would be no
          // alignment of these frames.
          if (!kaldi::ConvertAlignment(old_trans_model, new_trans_model,
                                       new_ctx_dep, old_alignment,
                                       frame_subsampling_factor, repeat_frames,
                                       reorder, nullptr, &new_alignment))
            KALDI_ERR << "convert_alignments: could not convert the alignment "
                      << "of " << old_alignment.size() << " frames "
                      << "(possibly truncated alignment?)";
        }
        return new_alignment;
      },
      py::arg("old_trans_model").none(false),
      py::arg("new_trans_model").none(false),
      py::arg("new_ctx_dep").none(false), py::arg("old_alignment"),
      py::arg("frame_subsampling_factor") = 1, py::arg("repeat_frames") = false,
      py::arg("reorder") = true);

  m.def(
      "phones_to_prons",
      [](const std::vector<int32> &phones, const std::vector<int32> &words,
         fst::VectorFst<fst::StdArc> *L, int32 word_start_sym,
         int32 word_end_sym) {
        std::vector<std::vector<int32>> prons;
        {
          py::gil_scoped_release release;
          // On failure prons is empty, as for phones that no path spells.
          kaldi::PhonesToProns(phones, words, word_start_sym, word_end_sym, L,
                               &prons);
        }
        return prons;
      },
      py::arg("phones"), py::arg("words"), py::arg("L").none(false),
      py::arg("word_start_sym"), py::arg("word_end_sym"));
}
