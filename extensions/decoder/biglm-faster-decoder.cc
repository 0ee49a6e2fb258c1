// BiglmFasterDecoderOptions, BiglmFasterDecoder and LatticeBiglmFasterDecoder.
#include "decoder/biglm-faster-decoder.h"

#include "decoder/lattice-biglm-faster-decoder.h"
#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "extensions/decoder/results.h"

namespace py = pybind11;
using kaldi::BiglmFasterDecoder;
using kaldi::BiglmFasterDecoderOptions;
using kaldi::FasterDecoderOptions;
using kaldi::LatticeBiglmFasterDecoder;
using kaldi::LatticeFasterDecoderConfig;
// StdArc carries tropical weights: costs add up along a path and the lower total wins.
typedef fst::Fst<fst::StdArc> StdFst;
// DeterministicOnDemandFst is an interface of its own, not derived from fst::Fst, so an ordinary
// FST cannot be passed as lm_diff_fst without a wrapper that implements it.
typedef fst::DeterministicOnDemandFst<fst::StdArc> DetFst;

// Run this after FasterDecoderOptions has been registered in m with all its __init__ overloads:
// the derived options class names it as its base, the attribute lookup below fails without it, and
// the guard wraps the __init__ it finds at that moment.
void pybind_decoder_biglm_faster_decoder(py::module &m) {
  zemba::OptionsBinder<BiglmFasterDecoderOptions, FasterDecoderOptions>(
      m, "BiglmFasterDecoderOptions")
      .init();
  // FasterDecoderOptions is a Python base from here on: its __init__ must
  // refuse instances of the derived classes.
  zemba::RefuseForeignInit(m.attr("FasterDecoderOptions"));

  using D = BiglmFasterDecoder;
  // In keep_alive, index 1 is the new decoder, 2 is fst, 3 is opts and 4 is lm_diff_fst. Both FSTs
  // therefore live at least as long as the decoder, even if the script drops its own references,
  // while opts gets no such tie. none(false) turns None into a TypeError before the toolkit sees a
  // null pointer.
  zemba::BoundClass<D>(m, "BiglmFasterDecoder")
      .def(py::init<const StdFst &, const BiglmFasterDecoderOptions &,
                    DetFst *>(),
           py::arg("fst").none(false), py::arg("opts").none(false),
           py::arg("lm_diff_fst").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 4>())
      .def("SetOptions", &D::SetOptions, py::arg("opts").none(false))
      .def("Decode", &D::Decode, py::arg("decodable").none(false))
      .def("ReachedFinal", &D::ReachedFinal)
      .def("GetBestPath", &D::GetBestPath,
           "Writes the best path into fst_out. If use_final_probs is true "
           "and a final state was reached, the path ends in a final state "
           "and carries its final cost; otherwise it ends in the most likely "
           "token, final costs aside. Returns true if the path is not empty "
           "(false only when no token survived or nothing was decoded).",
           py::arg("fst_out").none(false), py::arg("use_final_probs") = true);
}

// LatticeFasterDecoderConfig is not registered here; it must be bound by the time the constructor,
// SetOptions or GetOptions is called, or pybind11 cannot convert it.
void pybind_decoder_lattice_biglm_faster_decoder(py::module &m) {
  using D = LatticeBiglmFasterDecoder;
  // The two FSTs are kept alive as for BiglmFasterDecoder. GetOptions returns a copy of the
  // config, so editing the result does not reach the decoder; pass it to SetOptions for that.
  zemba::BoundClass<D>(
      m, "LatticeBiglmFasterDecoder",
      "As LatticeFasterDecoder, but composes the decoding graph on the fly "
      "with a \"difference language model\": a deterministic on-demand FST "
      "holding the difference between the language model wanted and the "
      "one compiled into the graph (for instance the negated old language "
      "model composed with the new one), which follows the back-off "
      "epsilons of a language model and so looks deterministic.")
      .def(py::init<const StdFst &, const LatticeFasterDecoderConfig &,
                    DetFst *>(),
           py::arg("fst").none(false), py::arg("config").none(false),
           py::arg("lm_diff_fst").none(false), py::keep_alive<1, 2>(),
           py::keep_alive<1, 4>())
      .def("SetOptions", &D::SetOptions, py::arg("config").none(false))
      .def(
          "GetOptions",
          [](const D &d) { return LatticeFasterDecoderConfig(d.GetOptions()); })
      .def("Decode", &D::Decode,
           "Returns true if any kind of traceback is available (not "
           "necessarily from a final state).",
           py::arg("decodable").none(false))
      .def("ReachedFinal", &D::ReachedFinal,
           "Says whether a final state was active on the last frame.")
      .def(
          "GetBestPath",
          [](const D &d, bool use_final_probs) {
            // The lambda fills the lattice that LatticeResult passes in and hands back the
            // toolkit's success flag. It captures by reference, so it has to run before this
            // binding returns.
            return zemba::LatticeResult(false, [&](kaldi::Lattice *lat) {
              return d.GetBestPath(lat, use_final_probs);
            });
          },
          "Outputs an FST corresponding to the single best path through the "
          "lattice.",
          py::arg("use_final_probs") = true)
      .def(
          "GetRawLattice",
          [](const D &d, bool use_final_probs) {
            // Same route as GetBestPath, so the caller passes no output object. GetLattice below
            // differs: it writes into the caller's ofst and returns the toolkit's own result.
            return zemba::LatticeResult(false, [&](kaldi::Lattice *lat) {
              return d.GetRawLattice(lat, use_final_probs);
            });
          },
          "Outputs an FST corresponding to the raw, state-level tracebacks.",
          py::arg("use_final_probs") = true)
      .def("GetLattice", &D::GetLattice,
           "Fills ofst with the lattice determinised (pruned at the lattice "
           "beam) from the raw lattice, words on the input side, keeping the "
           "best alignment of each word sequence.",
           py::arg("ofst").none(false), py::arg("use_final_probs") = true);
}
