// The online feature interface and the online features: MFCC, PLP and
// filterbank fed with samples, CMVN, splicing, transforms, caching and
// appending. Every feature that reads another keeps that source alive.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/kaldi-error.h"
#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/feat/feat.h"
#include "feat/feature-fbank.h"
#include "feat/feature-mfcc.h"
#include "feat/feature-plp.h"
#include "feat/online-feature.h"
#include "itf/online-feature-itf.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

using kaldi::BaseFloat;
using kaldi::OnlineBaseFeature;
using kaldi::OnlineFeatureInterface;

namespace {

void BindFeatureInterface(py::module &m) {
  using Itf = OnlineFeatureInterface;
  // No constructor is bound here, so Python gets this type only through derived classes. It has to
  // be registered before any class that names it as base, both here and in pybind_feat_pitch,
  // since pybind11 raises an error at import for an unknown base.
  zemba::BoundClass<Itf>(
      m, "OnlineFeatureInterface",
      "OnlineFeatureInterface is an interface for online feature processing."
      "This interface only specifies how the object *outputs* the features."
      "How it obtains the features, e.g. from a previous object or objects "
      "of typeOnlineFeatureInterface, is not specified in the interface and "
      "you willlikely define new constructors or methods in the derived type "
      "to do that.")
      .def("Dim", &Itf::Dim)
      .def("NumFramesReady", &Itf::NumFramesReady)
      .def("IsLastFrame", &Itf::IsLastFrame)
      .def(
          "GetFrame",
          [](Itf &self, int32 frame, kaldi::VectorBase<BaseFloat> *feat) {
            // Writes into the caller's vector in place, so feat must already have Dim() elements.
            // pybind11 would turn None into a null pointer; none(false) makes it a TypeError
            // before the toolkit dereferences it.
            self.GetFrame(frame, feat);
          },
          py::arg(), py::arg().none(false))
      .def(
          "GetFrames",
          [](Itf &self, const std::vector<int32> &frames,
             kaldi::MatrixBase<BaseFloat> *feats) {
            // frames is a C++ copy of the Python sequence, and feats needs one row per listed
            // frame: for [0, 5, 7] and a Dim() of 13 the caller passes a 3 by 13 matrix.
            self.GetFrames(frames, feats);
          },
          py::arg(), py::arg().none(false))
      .def("FrameShiftInSeconds", &Itf::FrameShiftInSeconds);

  zemba::BoundClass<OnlineBaseFeature, Itf>(m, "OnlineBaseFeature")
      .def(
          "AcceptWaveform",
          [](OnlineBaseFeature &self, BaseFloat sampling_rate,
             const kaldi::VectorBase<BaseFloat> &waveform) {
            // Can be called repeatedly, one chunk per call; samples that do not yet fill a frame
            // are kept for the next one. No chunk may follow InputFinished.
            self.AcceptWaveform(sampling_rate, waveform);
          },
          "This would be called from the application, when you get more "
          "wave data.Note: the sampling_rate is typically only provided so "
          "the code can assertthat it matches the sampling rate expected in "
          "the options.",
          py::arg(), py::arg().none(false))
      .def("InputFinished", &OnlineBaseFeature::InputFinished,
           "InputFinished() tells the class you won't be providing anymore "
           "waveform.  This will help flush out the last few framesof delta "
           "or LDA features (it will typically affect the return valueof "
           "IsLastFrame.");
}

// One online base-feature class over kaldi::OnlineGenericBaseFeature<Computer>.
template <class Computer>
void BindGenericBaseFeature(py::module &m, const char *name) {
  using Feature = kaldi::OnlineGenericBaseFeature<Computer>;
  zemba::BoundClass<Feature, OnlineBaseFeature>(m, name).def(
      py::init<const typename Computer::Options &>(), py::arg("opts"));
}

void BindCmvn(py::module &m) {
  using Opts = kaldi::OnlineCmvnOptions;
  zemba::OptionsBinder<Opts>(m, "OnlineCmvnOptions")
      .init()
      .field("cmn_window", &Opts::cmn_window,
             "Number of frames of sliding context for cepstral mean "
             "normalization.")
      .field("speaker_frames", &Opts::speaker_frames,
             "Number of frames of previous utterance(s) from this "
             "speaker to use in cepstral mean normalization")
      .field("global_frames", &Opts::global_frames,
             "Number of frames of global-average cepstral mean "
             "normalization stats to use for first utterance of a "
             "speaker")
      .field("normalize_mean", &Opts::normalize_mean,
             "If true, do mean normalization (note: you cannot "
             "normalize the variance but not the mean)")
      .field("normalize_variance", &Opts::normalize_variance,
             "If true, do cepstral variance normalization in "
             "addition to cepstral mean normalization ")
      .field("modulus", &Opts::modulus)
      .field("ring_buffer_size", &Opts::ring_buffer_size)
      .field("skip_dims", &Opts::skip_dims,
             "Dimensions to skip normalization of (colon-separated "
             "list of integers)")
      .def("Check", &Opts::Check);

  using State = kaldi::OnlineCmvnState;
  // Registered ahead of OnlineCmvn, whose second constructor, GetState and SetState take it.
  // Python can build one empty, from a global stats matrix or as a copy, and carry it from one
  // utterance's object to the next.
  zemba::BoundClass<State>(
      m, "OnlineCmvnState",
      "This bind is only used internally, so members are not "
      "exposed.")
      .def(py::init<>())
      .def(py::init<const kaldi::Matrix<double> &>())
      .def(py::init<const State &>());

  using Cmvn = kaldi::OnlineCmvn;
  // keep_alive counts self as 1, so src is argument 3 in the first constructor and 4 in the
  // second, where stat comes before it. The object holds a bare pointer to src, which would dangle
  // if Python collected the source first. An object built without a state needs SetState before
  // its first frame is read.
  zemba::BoundClass<Cmvn, OnlineFeatureInterface>(m, "OnlineCmvn")
      .def(py::init<const Opts &, OnlineFeatureInterface *>(), py::arg("opts"),
           py::arg("src").none(false), py::keep_alive<1, 3>())
      .def(py::init<const Opts &, const State &, OnlineFeatureInterface *>(),
           py::arg("opts"), py::arg("stat"), py::arg("src").none(false),
           py::keep_alive<1, 4>())
      .def("GetState", &Cmvn::GetState, py::arg(), py::arg().none(false))
      .def("SetState", &Cmvn::SetState)
      .def("Freeze", &Cmvn::Freeze);
}

// Refuses contexts whose spliced frame would not fit the 32-bit dimension
// that Dim() returns (negative contexts are the toolkit's to refuse).
void CheckSplicedDim(const kaldi::OnlineSpliceOptions &opts,
                     const OnlineFeatureInterface &src) {
  if (opts.left_context < 0 || opts.right_context < 0) return;
  // The cast makes the sum 64-bit: left and right contexts of 1073741824 each give 2147483649
  // frames, which would overflow 32 bits.
  int64_t frames =
      1 + static_cast<int64_t>(opts.left_context) + opts.right_context;
  // For a 40-dimensional source, contexts of 26843545 on both sides give 53687091 frames and
  // 2147483640 values, which passes; one more frame gives 2147483680 and is refused. The largest
  // possible product still fits 64 bits.
  int64_t dim = static_cast<int64_t>(src.Dim()) * frames;
  if (dim > std::numeric_limits<int32>::max())
    KALDI_ERR << "OnlineSpliceFrames: " << frames << " spliced frames of "
              << "dimension " << src.Dim() << " exceed the largest "
              << "feature dimension";
}

void BindSpliceTransformCacheAppend(py::module &m) {
  using SpliceOpts = kaldi::OnlineSpliceOptions;
  zemba::OptionsBinder<SpliceOpts>(m, "OnlineSpliceOptions")
      .init()
      .field("left_context", &SpliceOpts::left_context)
      .field("right_context", &SpliceOpts::right_context);

  zemba::BoundClass<kaldi::OnlineSpliceFrames, OnlineFeatureInterface>(
      m, "OnlineSpliceFrames")
      .def(py::init([](const SpliceOpts &opts, OnlineFeatureInterface *src) {
             // src is dereferenced here, so none(false) must already have rejected None. The check
             // throws before the object is built, and KALDI_ERR reaches Python as an exception.
             CheckSplicedDim(opts, *src);
             return new kaldi::OnlineSpliceFrames(opts, src);
           }),
           py::arg("opts"), py::arg("src").none(false), py::keep_alive<1, 3>());

  zemba::BoundClass<kaldi::OnlineTransform, OnlineFeatureInterface>(
      m, "OnlineTransform")
      .def(py::init([](const kaldi::Matrix<BaseFloat> &transform,
                       OnlineFeatureInterface *src) {
             // The matrix may have as many columns as src has dimensions, or one more: a
             // 40-dimensional source takes 40 columns for a linear transform, or 41 with the last
             // column as offset. Python owns the returned object, and keep_alive ties src,
             // argument 3, to it.
             return new kaldi::OnlineTransform(transform, src);
           }),
           py::arg(), py::arg().none(false), py::keep_alive<1, 3>());

  using Cache = kaldi::OnlineCacheFeature;
  // Keeps each frame it has fetched, so repeated reads do not recompute it in src. The store grows
  // until ClearCache frees it; a frame read after that is fetched from src again.
  zemba::BoundClass<Cache, OnlineFeatureInterface>(m, "OnlineCacheFeature")
      .def(py::init<OnlineFeatureInterface *>(), py::arg("src").none(false),
           py::keep_alive<1, 2>())
      .def("ClearCache", &Cache::ClearCache);

  // A frame is src1's values followed by src2's, so sources of 13 and 3 dimensions give 16. Two
  // keep_alive policies are needed, as both sources are read through bare pointers.
  zemba::BoundClass<kaldi::OnlineAppendFeature, OnlineFeatureInterface>(
      m, "OnlineAppendFeature")
      .def(py::init<OnlineFeatureInterface *, OnlineFeatureInterface *>(),
           py::arg("src1").none(false), py::arg("src2").none(false),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>());
}

}  // namespace

void pybind_feat_online(py::module &m) {
  // Must come first: the feature classes registered below name OnlineFeatureInterface or
  // OnlineBaseFeature as base.
  BindFeatureInterface(m);
  BindGenericBaseFeature<kaldi::MfccComputer>(m, "OnlineMfcc");
  BindGenericBaseFeature<kaldi::PlpComputer>(m, "OnlinePlp");
  BindGenericBaseFeature<kaldi::FbankComputer>(m, "OnlineFbank");
  BindCmvn(m);
  BindSpliceTransformCacheAppend(m);
}
