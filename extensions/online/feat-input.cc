// The feature-input chain of the older online decoder: OnlineFeatInputItf,
// OnlineCmnInput, OnlineCacheInput, OnlineLdaInput, OnlineDeltaInput,
// OnlineFeatureMatrixOptions and OnlineFeatureMatrix. No leaf input is
// bound: the chain's inputs take another input.
#include <pybind11/pybind11.h>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online/online.h"
#include "online/online-feat-input.h"

namespace py = pybind11;
using kaldi::Matrix;
using kaldi::OnlineFeatInputItf;

namespace {

// Used by the interface and by OnlineCmnInput; the caching, LDA and delta inputs show the chain
// text below instead.
const char kComputeDoc[] =
    "Produces feature vectors in some way. The features may be e.g. "
    "extracted from audio samples, or received or transformed from another "
    "input of the chain. \n"
    "\"output\" receives the frames, one a row. The number of rows it has "
    "when the call starts is a hint of how many frames the caller wants: "
    "more, fewer or none may come (none while buffering at the start or "
    "after a timeout: then try again). \n"
    "Older versions took a \"timeout\" too; an input that can time out "
    "takes it as a constructor parameter and returns what it has when it "
    "expires. \n"
    "Returns \"false\" if we know the underlying data source has no more "
    "data, and true if there may be more data.";

const char kChainComputeDoc[] =
    "The Compute function just forwards to the previous member of the "
    "chain, except that we locally accumulate the result, and "
    "GetCachedData() will return the entire input up to the current time.";

// output is resized by the toolkit: refused while numpy views its storage.
template <class Input>
bool Compute(Input &input, Matrix<float> &output) {
  // The check has to come first, because the toolkit resizes output to the frames it really got. A
  // matrix with 10 rows on entry asks for 10 frames and may come back with 7.
  zemba::CheckReallocatable(output, "Compute");
  return input.Compute(&output);
}

}  // namespace

// Registers the interface before the inputs derived from it. Each bound input holds a raw pointer
// to the previous one, and keep_alive ties their lifetimes, so holding the last link in Python
// keeps the entire chain alive.
void pybind_online_feat_input(py::module &m) {
  zemba::BoundClass<OnlineFeatInputItf>(m, "OnlineFeatInputItf")
      .def("Compute", &Compute<OnlineFeatInputItf>, kComputeDoc,
           py::arg("output").none(false))
      .def("Dim", &OnlineFeatInputItf::Dim);

  using Cmn = kaldi::OnlineCmnInput;
  // input is argument 2 once self is counted as 1; the two window sizes are plain integers and
  // need no guard.
  zemba::BoundClass<Cmn, OnlineFeatInputItf>(m, "OnlineCmnInput")
      .def(py::init<OnlineFeatInputItf *, int32, int32>(),
           py::arg("input").none(false), py::arg("cmn_window"),
           py::arg("min_window"), py::keep_alive<1, 2>())
      .def("Compute", &Compute<Cmn>, kComputeDoc, py::arg("output").none(false))
      .def("Dim", &Cmn::Dim);

  using Cache = kaldi::OnlineCacheInput;
  // Passes frames through and also stores them, so the cache grows with the stream until
  // Deallocate drops it. Call GetCachedData before Deallocate if the frames are still wanted.
  zemba::BoundClass<Cache, OnlineFeatInputItf>(m, "OnlineCacheInput")
      .def(py::init<OnlineFeatInputItf *>(), py::arg("input").none(false),
           py::keep_alive<1, 2>())
      .def("Compute", &Compute<Cache>, kChainComputeDoc,
           py::arg("output").none(false))
      .def(
          "GetCachedData",
          [](Cache &c, Matrix<float> &output) {
            // GetCachedData resizes output to hold all the cached frames, so it needs the same
            // guard as Compute.
            zemba::CheckReallocatable(output, "GetCachedData");
            c.GetCachedData(&output);
          },
          py::arg("output").none(false))
      .def("Dim", &Cache::Dim)
      .def("Deallocate", &Cache::Deallocate);

  using Lda = kaldi::OnlineLdaInput;
  // The transform is applied to spliced frames, so its width must fit the context. With
  // 13-dimensional input and 3 frames on each side, it needs 7 * 13 = 91 columns, or 92 with an
  // offset column.
  zemba::BoundClass<Lda, OnlineFeatInputItf>(m, "OnlineLdaInput")
      .def(
          py::init<OnlineFeatInputItf *, const Matrix<float> &, int32, int32>(),
          py::arg("input").none(false), py::arg("transform").none(false),
          py::arg("left_context"), py::arg("right_context"),
          py::keep_alive<1, 2>())
      .def("Compute", &Compute<Lda>, kChainComputeDoc,
           py::arg("output").none(false))
      .def("Dim", &Lda::Dim);

  using Delta = kaldi::OnlineDeltaInput;
  // The options come first here, so the input is argument 3 and not 2 as in the other links. The
  // output is wider than the input: 13 dimensions with order 2 give 13 * 3 = 39.
  zemba::BoundClass<Delta, OnlineFeatInputItf>(m, "OnlineDeltaInput")
      .def(
          py::init<const kaldi::DeltaFeaturesOptions &, OnlineFeatInputItf *>(),
          py::arg("delta_opts").none(false), py::arg("input").none(false),
          py::keep_alive<1, 3>())
      .def("Compute", &Compute<Delta>, kChainComputeDoc,
           py::arg("output").none(false))
      .def("Dim", &Delta::Dim);

  using O = kaldi::OnlineFeatureMatrixOptions;
  // Registered before OnlineFeatureMatrix, whose constructor takes these options.
  zemba::OptionsBinder<O>(m, "OnlineFeatureMatrixOptions")
      .init()
      .field("batch_size", &O::batch_size,
             "number of frames to request each time.")
      .field("num_tries", &O::num_tries,
             "number of tries of getting no output and timing out, before we "
             "give up.");

  using F = kaldi::OnlineFeatureMatrix;
  // The consuming end of the chain: it pulls batches from input and serves single frames, so it
  // does not derive from OnlineFeatInputItf. Call IsValidFrame before GetFrame for each frame,
  // since that call fetches more data when needed.
  zemba::BoundClass<F>(m, "OnlineFeatureMatrix")
      .def(py::init<const O &, OnlineFeatInputItf *>(),
           py::arg("opts").none(false), py::arg("input").none(false),
           py::keep_alive<1, 3>())
      .def("IsValidFrame", &F::IsValidFrame, py::arg("frame"))
      .def("Dim", &F::Dim)
      .def(
          "GetFrame",
          [](F &f, int32 frame) {
            // A view of a copy of the row: the next batch frees the
            // matrix's rows.
            py::object owner =
                py::cast(kaldi::Vector<float>(f.GetFrame(frame)));
            // Refers to the Vector held inside the Python object, so the view made next points at
            // storage that object owns, not at a temporary.
            kaldi::Vector<float> &row = owner.cast<kaldi::Vector<float> &>();
            py::object view =
                py::cast(kaldi::SubVector<float>(row, 0, row.Dim()));
            // A SubVector does not own its data. Without this tie the Vector could be freed when
            // `owner` goes out of scope, leaving the view dangling.
            zemba::TieView(view, owner, zemba::StorageKey<float>(row));
            return zemba::Typed<kaldi::SubVector<float> >{view};
          },
          "GetFrame() will die if it's not a valid frame; you have to call "
          "IsValidFrame() for this frame, to see whether it is valid.",
          py::arg("frame"));
}
