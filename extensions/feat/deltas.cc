// Power spectrum, deltas and shifted deltas, splicing, frame reversal, IDFT
// bases, feature pasting and sliding-window CMN.
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/feat/feat.h"
#include "feat/feature-functions-extra.h"
#include "feat/feature-functions.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

namespace {

using FloatMatrix = kaldi::Matrix<float>;
using FloatMatrixBase = kaldi::MatrixBase<float>;

// A sequence (not str or bytes) of FloatMatrix objects, each copied.  None
// and every other element kind make the argument fail to convert.
struct FloatMatrixList {
  // A type of its own, so that the converter below applies to parameters declared with it and
  // leaves std::vector<FloatMatrix> alone elsewhere.
  std::vector<FloatMatrix> matrices;
};

}  // namespace

namespace pybind11 {
namespace detail {

// The specialisation has to be in pybind11::detail and to be seen before the first binding that
// takes a FloatMatrixList, which is why the unnamed namespace is closed here and opened again
// afterwards.
template <>
struct type_caster<FloatMatrixList> {
  // The macro declares the member `value`, which load fills, and the type name shown in signatures
  // and error messages.
  PYBIND11_TYPE_CASTER(FloatMatrixList, const_name("List[") +
                                            make_caster<FloatMatrix>::name +
                                            const_name("]"));
  // Failure is reported by returning false, not by throwing, so pybind11 can try other overloads
  // and raise its usual TypeError listing the accepted signatures.
  bool load(handle src, bool convert) {
    // An empty str or bytes object would otherwise convert to an empty list of matrices.
    if (!isinstance<sequence>(src) || isinstance<bytes>(src) ||
        isinstance<str>(src))
      return false;
    auto seq = reinterpret_borrow<sequence>(src);
    // Collected in a local vector, so `value` is set only after all elements have converted.
    std::vector<FloatMatrix> matrices;
    matrices.reserve(seq.size());
    for (auto item : seq) {
      // With conversion allowed, the class caster accepts None as a null pointer, from which no
      // matrix reference can be made, so None is refused first.
      if (item.is_none()) return false;
      // A new caster for each element, since it holds the pointer found for that one item.
      make_caster<FloatMatrix> element;
      if (!element.load(item, convert)) return false;
      // Copies the matrix data. The list then no longer depends on the Python objects, which lets
      // paste_feats work without the interpreter lock.
      matrices.emplace_back(cast_op<const FloatMatrix &>(element));
    }
    value.matrices = std::move(matrices);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

namespace {

// For n = 512, the vector ends with 257 energies in elements 0 to 256, and the other 255 must not
// be read. The work is done in place, so the FFT values are lost.
constexpr const char *kComputePowerSpectrumDoc =
    "ComputePowerSpectrum converts a complex FFT (in the packed layout of the "
    "FFT routines of the matrix library) into a power spectrum.  For a vector "
    "of n elements holding half the complex FFT of a real signal of n "
    "samples (n even, at least 2), its first n/2 + 1 elements receive the "
    "energies of the bins from zero to the Nyquist frequency; the remaining "
    "n/2 - 1 elements are undefined afterwards.";

// With 13 input columns and order 2, a frame of output has 13 * 3 = 39 elements.
constexpr const char *kDeltaFeaturesDoc =
    "This class provides a low-level function to compute delta features.  "
    "Process writes the features of one frame followed by their deltas of "
    "orders 1 to opts.order, so the output frame has input_feats.NumCols() * "
    "(order + 1) elements; each order uses 2 * window + 1 frames, the edge "
    "frames repeated at the ends.  ComputeDeltas applies it to a whole "
    "matrix.";

// With 7 input columns and num_blocks = 7, a frame of output has 7 * 8 = 56 elements.
constexpr const char *kShiftedDeltaFeaturesDoc =
    "This class provides a low-level function to compute shifted delta "
    "cesptra (SDC).  Process writes the features of one frame followed by "
    "num_blocks deltas (each over window frames on either side) taken "
    "block_shift frames apart, so the output frame has input_feats.NumCols() "
    "* (num_blocks + 1) elements.";

constexpr const char *kComputeDeltasDoc =
    "ComputeDeltas is a convenience function that computes deltas on a "
    "feature file.  It applies DeltaFeatures to every frame: the output has "
    "the input's rows and (order + 1) times its columns.  For online or "
    "frame-by-frame use, use DeltaFeatures directly.";

constexpr const char *kComputeShiftedDeltasDoc =
    "ComputeShiftedDeltas computes deltas from a feature file by applying "
    "ShiftedDeltaFeatures over the frames. This function is provided for "
    "convenience, however, ShiftedDeltaFeatures can be used directly.";

// With 40 columns and contexts of 4 and 4, each output row has 40 * 9 = 360 elements. For row 0,
// the four rows to the left are all copies of row 0.
constexpr const char *kSpliceFramesDoc =
    "SpliceFrames will normally be used together with LDA.  Each output row "
    "holds the input rows from left_context frames before to right_context "
    "frames after it, side by side (the edge frames repeated), so the output "
    "has NumCols() * (1 + left_context + right_context) columns.  The input "
    "must not be empty, and both contexts are nonnegative numbers of frames "
    "(four and four are a usual choice).";

constexpr const char *kReverseFramesDoc =
    "ReverseFrames reverses the frames in time (used for backwards decoding)";

constexpr const char *kSlidingWindowCmnDoc =
    "Applies sliding-window cepstral mean and/or variance normalization.  "
    "Each frame is normalized with the mean (and, with normalize_variance, "
    "the variance) of a window of cmn_window frames, centered on it or to "
    "its left; near the start a window of at least min_window frames is "
    "used.  input and output must have the same dimension.";

// The input of a call that resizes `output`: the input itself, or, when it
// is that very matrix, a copy in `copy`.
const FloatMatrixBase &Unaliased(const FloatMatrixBase &input,
                                 const FloatMatrix &output, FloatMatrix *copy) {
  // Both sides are compared as base-class pointers, so this tests whether they are one and the
  // same object. The toolkit routine resizes its output before it reads the input, which would
  // wipe the features if the two were the same matrix. In the usual case nothing is copied and
  // `copy` stays empty.
  if (&input != static_cast<const FloatMatrixBase *>(&output)) return input;
  *copy = output;
  return *copy;
}

// Runs fn(input, &output), where the toolkit routine fn resizes output,
// without the interpreter lock.
template <class Fn>
void ResizingCall(const FloatMatrixBase &input, FloatMatrix &output,
                  const char *operation, Fn fn) {
  // Done while the lock is still held and before anything is changed, so an exception from it
  // leaves the output as it was.
  zemba::CheckReallocatable(output, operation);
  // Declared before `release`, so it is destroyed after it: the lock is taken back first, and only
  // then does this scope end. It thus spans the whole time the routine runs unlocked.
  zemba::ReallocationScope busy(zemba::StorageKey(output));
  py::gil_scoped_release release;
  // Declared after the release, so a copy of a large matrix is made and freed without holding up
  // other Python threads.
  FloatMatrix copy;
  // The first argument is evaluated before fn starts, so a needed copy is complete before the
  // output is resized.
  fn(Unaliased(input, output, &copy), &output);
}

// fn(input, &result) into a new matrix, without the interpreter lock.
template <class Fn>
std::unique_ptr<FloatMatrix> NewMatrixCall(Fn fn) {
  // No Python object refers to this matrix yet, so it cannot be the input and needs neither the
  // alias test nor the storage guards of ResizingCall.
  auto result = std::make_unique<FloatMatrix>();
  {
    // The inner block ends before the return, so the lock is held again when pybind11 wraps the
    // result. If fn throws, unwinding takes the lock back and the matrix is freed.
    py::gil_scoped_release release;
    fn(result.get());
  }
  return result;
}

void BindPowerSpectrum(py::module &m) {
  // The call guard releases the lock after the arguments are converted and takes it back before
  // the result is. The C++ function takes a pointer, so none(false) is needed to stop None from
  // arriving as null.
  m.def("ComputePowerSpectrum", &kaldi::ComputePowerSpectrum,
        kComputePowerSpectrumDoc, py::arg("complex_fft").none(false),
        py::call_guard<py::gil_scoped_release>());
}

// Each options type is registered before the class and functions that take it, so that their
// signatures show its Python name.
void BindDeltas(py::module &m) {
  using kaldi::DeltaFeatures;
  using kaldi::DeltaFeaturesOptions;
  using kaldi::ShiftedDeltaFeatures;
  using kaldi::ShiftedDeltaFeaturesOptions;

  zemba::OptionsBinder<DeltaFeaturesOptions>(m, "DeltaFeaturesOptions")
      .init()
      .field("order", &DeltaFeaturesOptions::order,
             "Order of delta computation")
      .field("window", &DeltaFeaturesOptions::window,
             "Parameter controlling window for delta computation "
             "(actual window size for each delta order is 1 + "
             "2*delta-window-size)");

  // No keep_alive is needed, because the C++ object copies its options; changing the Python
  // options later does not affect an existing DeltaFeatures.
  zemba::BoundClass<DeltaFeatures>(m, "DeltaFeatures", kDeltaFeaturesDoc)
      .def(py::init<const DeltaFeaturesOptions &>(), py::arg("opts"))
      .def(
          "Process",
          [](const DeltaFeatures &self, const FloatMatrixBase &input_feats,
             int frame, kaldi::VectorBase<float> &output_frame) {
            // The result goes straight into the caller's vector, which Process cannot resize: for
            // 13 columns and order 2 it must already have 39 elements. The frame number must lie
            // within the rows of input_feats.
            py::gil_scoped_release release;
            self.Process(input_feats, frame, &output_frame);
          },
          py::arg("input_feats"), py::arg("frame"), py::arg("output_frame"));

  // With block_shift = 3 and num_blocks = 7, the deltas for frame t are centred on frames t, t + 3
  // and so on up to t + 18, with the last frame repeated where this runs past the end.
  zemba::OptionsBinder<ShiftedDeltaFeaturesOptions>(
      m, "ShiftedDeltaFeaturesOptions")
      .init()
      .field("window", &ShiftedDeltaFeaturesOptions::window,
             "Size of delta advance and delay.")
      .field("num_blocks", &ShiftedDeltaFeaturesOptions::num_blocks,
             "Number of delta blocks in advance of each frame to be "
             "concatenated")
      .field("block_shift", &ShiftedDeltaFeaturesOptions::block_shift,
             "Distance between each block");

  zemba::BoundClass<ShiftedDeltaFeatures>(m, "ShiftedDeltaFeatures",
                                          kShiftedDeltaFeaturesDoc)
      .def(py::init<const ShiftedDeltaFeaturesOptions &>(), py::arg("opts"))
      .def(
          "Process",
          [](const ShiftedDeltaFeatures &self,
             const FloatMatrixBase &input_feats, int frame,
             kaldi::SubVector<float> &output_frame) {
            // The toolkit asks for a SubVector here, so Python has to pass a view of existing
            // storage, such as a row of the output matrix, and not a vector that owns its data.
            // The call keeps the interpreter lock, unlike DeltaFeatures.Process.
            self.Process(input_feats, frame, &output_frame);
          },
          py::arg("input_feats"), py::arg("frame"), py::arg("output_frame"));

  m.def(
      "ComputeDeltas",
      [](const DeltaFeaturesOptions &delta_opts,
         const FloatMatrixBase &input_features, FloatMatrix &output_features) {
        // The lambda must use its own parameter `in` and not input_features, because ResizingCall
        // passes a copy there when the caller gives one matrix as both input and output.
        ResizingCall(input_features, output_features, "ComputeDeltas",
                     [&](const FloatMatrixBase &in, FloatMatrix *out) {
                       kaldi::ComputeDeltas(delta_opts, in, out);
                     });
      },
      kComputeDeltasDoc, py::arg("delta_opts"), py::arg("input_features"),
      py::arg("output_features"));
  // The lower-case functions in this module return a new matrix, while the capitalised ones write
  // to an argument. Both run the same toolkit routine.
  m.def(
      "compute_deltas",
      [](const DeltaFeaturesOptions &delta_opts,
         const FloatMatrixBase &input_features) {
        // The options and the input are captured by reference, which is valid because the lambda
        // has finished when NewMatrixCall returns.
        return NewMatrixCall([&](FloatMatrix *out) {
          kaldi::ComputeDeltas(delta_opts, input_features, out);
        });
      },
      kComputeDeltasDoc, py::arg("delta_opts"), py::arg("input_features"));
  m.def(
      "ComputeShiftedDeltas",
      [](const ShiftedDeltaFeaturesOptions &delta_opts,
         const FloatMatrixBase &input_features, FloatMatrix &output_features) {
        // The operation name is passed along for the guard, so each caller gives the name that
        // Python users know.
        ResizingCall(input_features, output_features, "ComputeShiftedDeltas",
                     [&](const FloatMatrixBase &in, FloatMatrix *out) {
                       kaldi::ComputeShiftedDeltas(delta_opts, in, out);
                     });
      },
      kComputeShiftedDeltasDoc, py::arg("delta_opts"),
      py::arg("input_features"), py::arg("output_features"));
}

void BindSpliceAndPaste(py::module &m) {
  m.def(
      "SpliceFrames",
      [](const FloatMatrixBase &input_features, int left_context,
         int right_context, FloatMatrix &output_features) {
        // The two contexts reach the toolkit routine through the capture, since ResizingCall
        // supplies only the input and the output.
        ResizingCall(input_features, output_features, "SpliceFrames",
                     [&](const FloatMatrixBase &in, FloatMatrix *out) {
                       kaldi::SpliceFrames(in, left_context, right_context,
                                           out);
                     });
      },
      kSpliceFramesDoc, py::arg("input_features"), py::arg("left_context"),
      py::arg("right_context"), py::arg("output_features"));
  m.def(
      "splice_frames",
      [](const FloatMatrixBase &input_features, int left_context,
         int right_context) {
        // The output starts empty, and SpliceFrames gives it its size: 100 rows of 40 columns with
        // contexts 4 and 4 become 100 rows of 360.
        return NewMatrixCall([&](FloatMatrix *out) {
          kaldi::SpliceFrames(input_features, left_context, right_context, out);
        });
      },
      kSpliceFramesDoc, py::arg("input_features"), py::arg("left_context"),
      py::arg("right_context"));
  m.def(
      "ReverseFrames",
      [](const FloatMatrixBase &input_features, FloatMatrix &output_features) {
        // The output is resized, so the same guard applies as in ResizingCall, but the call keeps
        // the lock and passes the input on directly. Input and output must therefore be two
        // different matrices.
        zemba::CheckReallocatable(output_features, "ReverseFrames");
        kaldi::ReverseFrames(input_features, &output_features);
      },
      kReverseFramesDoc, py::arg("input_features"), py::arg("output_features"));
  m.def(
      "InitIdftBases",
      [](int n_bases, int dimension, FloatMatrix &mat_out) {
        // The routine resizes mat_out to n_bases rows and dimension columns, so its old size and
        // contents do not matter. There is no input matrix that could coincide with it.
        zemba::CheckReallocatable(mat_out, "InitIdftBases");
        kaldi::InitIdftBases(n_bases, dimension, &mat_out);
      },
      py::arg("n_bases"), py::arg("dimension"), py::arg("mat_out"));
  m.def(
      "paste_feats",
      [](const FloatMatrixList &in, int tolerance) {
        // The inputs are the copies made by the FloatMatrixList converter, so Python code may
        // change its own matrices while this runs unlocked.
        return NewMatrixCall([&](FloatMatrix *out) {
          kaldi::PasteFeatures(in.matrices, tolerance, out);
        });
      },
      py::arg("in"), py::arg("tolerance"));
}

void BindSlidingWindowCmn(py::module &m) {
  using kaldi::SlidingWindowCmnOptions;
  // The window lengths are counts of frames, not times. The same options object serves both
  // functions below.
  zemba::OptionsBinder<SlidingWindowCmnOptions>(m, "SlidingWindowCmnOptions")
      .init()
      .field("cmn_window", &SlidingWindowCmnOptions::cmn_window,
             "Window in frames for running average CMN computation")
      .field("min_window", &SlidingWindowCmnOptions::min_window,
             "Minimum CMN window used at start of decoding (adds "
             "latency only at start). Only applicable if center == "
             "false, ignored if center==true")
      .field("max_warnings", &SlidingWindowCmnOptions::max_warnings,
             "Maximum warnings to report per utterance. 0 to disable, "
             "-1 to show all.")
      .field("normalize_variance", &SlidingWindowCmnOptions::normalize_variance,
             "If true, normalize variance to one.")
      .field("center", &SlidingWindowCmnOptions::center,
             "If true, use a window centered on the current frame (to "
             "the extent possible, modulo end effects). If false, "
             "window is to the left.");

  m.def(
      "SlidingWindowCmn",
      [](const SlidingWindowCmnOptions &opts, const FloatMatrixBase &input,
         FloatMatrixBase &output) {
        // The output is a MatrixBase, which can be a view and cannot be resized, so it needs no
        // reallocation guard but must have the input's rows and columns beforehand.
        kaldi::SlidingWindowCmn(opts, input, &output);
      },
      kSlidingWindowCmnDoc, py::arg("opts"), py::arg("input"),
      py::arg("output"));
  m.def(
      "sliding_window_cmn",
      [](const SlidingWindowCmnOptions &opts, const FloatMatrixBase &input) {
        return NewMatrixCall([&](FloatMatrix *out) {
          // SlidingWindowCmn does not size its output, so it is done here: 200 rows of 13 give 200
          // rows of 13. kUndefined skips the zero fill, which is wasted work because the routine
          // then writes each element.
          out->Resize(input.NumRows(), input.NumCols(), kaldi::kUndefined);
          kaldi::SlidingWindowCmn(opts, input, out);
        });
      },
      kSlidingWindowCmnDoc, py::arg("opts"), py::arg("input"));
}

}  // namespace

// The four helpers do not depend on each other, as each registers the options types its own
// functions take. Within a helper, however, that order matters.
void pybind_feat_deltas(py::module &m) {
  BindPowerSpectrum(m);
  BindDeltas(m);
  BindSpliceAndPaste(m);
  BindSlidingWindowCmn(m);
}
