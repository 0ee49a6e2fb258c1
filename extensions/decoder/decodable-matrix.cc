// The decodables over matrices already computed: DecodableMatrixScaledMapped
// and DecodableMatrixMapped, DecodableMatrixMappedOffset, and
// DecodableMatrixScaled.
#include "decoder/decodable-matrix.h"

#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"
#include "hmm/transition-model.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::DecodableInterface;
using kaldi::Matrix;
using kaldi::TransitionModel;

// DecodableInterface must already be registered, since pybind11 refuses to create a class whose
// base it does not know. Deriving from it is what lets a decoder's Decode accept these objects.
void pybind_decoder_decodable_matrix_mapped(py::module &m) {
  using kaldi::DecodableMatrixScaledMapped;
  // The object refers to the caller's matrix and transition model, so both are kept alive with it;
  // scale is passed by value and needs no tie.
  zemba::BoundClass<DecodableMatrixScaledMapped, DecodableInterface>(
      m, "DecodableMatrixScaledMapped")
      .def(py::init<const TransitionModel &, const Matrix<BaseFloat> &,
                    BaseFloat>(),
           "This constructor creates an object that will not delete 'likes' "
           "when done.",
           py::arg("tm").none(false), py::arg("likes").none(false),
           py::arg("scale"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>());

  using kaldi::DecodableMatrixMapped;
  // With frame_offset 100, row 0 answers for frame 100 and row 5 for frame 105. The default of 0
  // makes rows and frames coincide.
  zemba::BoundClass<DecodableMatrixMapped, DecodableInterface>(
      m, "DecodableMatrixMapped",
      "This is like DecodableMatrixScaledMapped, but it doesn't support an "
      "acoustic scale, and it does support a frame offset: row 0 of the "
      "matrix is frame 'frame_offset' of the utterance, so that "
      "log-likelihoods computed in chunks can be decoded chunk by chunk.")
      .def(py::init([](const TransitionModel &tm,
                       const Matrix<BaseFloat> &likes, int32 frame_offset) {
             // pybind11 takes ownership of the returned pointer and deletes the decodable with its
             // Python object. The matrix goes in by reference and still belongs to the caller.
             return new DecodableMatrixMapped(tm, likes, frame_offset);
           }),
           "This constructor creates an object that will not delete \"likes\" "
           "when done. Row 0 of 'likes' is frame 'frame_offset' of the "
           "utterance; frames before it are not available.",
           py::arg("tm").none(false), py::arg("likes").none(false),
           py::arg("frame_offset") = 0, py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>());
}

void pybind_decoder_decodable_matrix(py::module &m) {
  using kaldi::DecodableMatrixMappedOffset;
  // Only the transition model is tied to the object, because the log-likelihood rows are taken
  // into it block by block. For example, with frames 0 to 99 held, a call that discards 40 and
  // appends 30 rows leaves frames 40 to 129, and FirstAvailableFrame gives 40. Call
  // InputIsFinished after the last block.
  zemba::BoundClass<DecodableMatrixMappedOffset, DecodableInterface>(
      m, "DecodableMatrixMappedOffset",
      "A decodable over log-likelihoods (one column per pdf-id, read through "
      "the transition model's transition-id table) that arrive in blocks of "
      "frames: the caller appends blocks as they are computed, discarding "
      "old frames, and finally declares the input finished. Frames no longer "
      "or not yet held are not available.")
      .def(py::init<const TransitionModel &>(), py::arg("tm").none(false),
           py::keep_alive<1, 2>())
      .def("FirstAvailableFrame",
           &DecodableMatrixMappedOffset::FirstAvailableFrame,
           "this is not part of the generic Decodable interface.")
      .def(
          "AcceptLoglikes",
          [](DecodableMatrixMappedOffset &d, Matrix<BaseFloat> &loglikes,
             int32 frames_to_discard) {
            // The decodable may take over the matrix's storage (and hand
            // its own back, freed): numpy views of it would dangle.
            zemba::CheckReallocatable(loglikes, "AcceptLoglikes");
            // This has to stay behind the check above: when the check throws, neither the matrix
            // nor the decodable has been changed, so the caller can drop its numpy views and try
            // the same block again.
            d.AcceptLoglikes(&loglikes, frames_to_discard);
          },
          "Appends the rows of 'loglikes' as the next frames, after "
          "discarding the 'frames_to_discard' oldest frames held. It may take "
          "over the storage of 'loglikes', leaving it empty; it refuses with "
          "BufferError while numpy views or buffers of 'loglikes' exist.",
          py::arg("loglikes").none(false), py::arg("frames_to_discard"))
      .def("InputIsFinished", &DecodableMatrixMappedOffset::InputIsFinished);
}

void pybind_decoder_decodable_matrix_scaled(py::module &m) {
  using kaldi::DecodableMatrixScaled;
  // The constructor takes no transition model, so the matrix is the one argument that must outlive
  // the object; keep_alive sees to that.
  zemba::BoundClass<DecodableMatrixScaled, DecodableInterface>(
      m, "DecodableMatrixScaled")
      .def(py::init<const Matrix<BaseFloat> &, BaseFloat>(),
           py::arg("likes").none(false), py::arg("scale"),
           py::keep_alive<1, 2>());
}
