// The signal convolution functions.
#include "feat/signal.h"

#include <pybind11/pybind11.h>

#include "extensions/common/storage-guard.h"
#include "extensions/feat/feat.h"
#include "matrix/kaldi-vector.h"

namespace py = pybind11;

namespace {

using FloatVector = kaldi::Vector<float>;
// The three toolkit functions bound here share this signature, which lets one wrapper hold the
// storage checks and the locking for them.
typedef void (*ConvolveFn)(const FloatVector &, FloatVector *);

// signal <- fn(filter, signal) without the interpreter lock; signal is
// resized, and a filter that is the signal itself is copied first.
void Convolve(ConvolveFn fn, const FloatVector &filter, FloatVector &signal) {
  // Checked while the interpreter lock is held and before anything is changed, so a refusal leaves
  // the signal as it was.
  zemba::CheckReallocatable(signal, "convolution");
  // Marks the storage busy before the lock is dropped, since other Python threads can run during
  // the convolution. Locals are destroyed in reverse order, so the lock is held again when the
  // mark is removed; keep this line above the release.
  zemba::ReallocationScope busy(zemba::StorageKey(signal));
  py::gil_scoped_release release;
  // Passing one Python object twice gives equal addresses. The output is longer than the input (5
  // samples with a filter of 3 give 5 + 3 - 1 = 7), so fn would otherwise resize the filter it is
  // reading.
  if (&filter == &signal) {
    FloatVector copy(filter);
    fn(copy, &signal);
  } else {
    fn(filter, &signal);
  }
}

void DefConvolution(py::module &m, const char *name, ConvolveFn fn,
                    const char *doc) {
  // Both parameters are references, so pybind11 refuses None. The result replaces the contents of
  // signal and the call itself returns None.
  m.def(
      name,
      [fn](const FloatVector &filter, FloatVector &signal) {
        Convolve(fn, filter, signal);
      },
      doc, py::arg("filter"), py::arg("signal"));
}

}  // namespace

void pybind_feat_signal(py::module &m) {
  DefConvolution(m, "ConvolveSignals", &kaldi::ConvolveSignals,
                 "This function implements a simple non-FFT-based convolution "
                 "of two signals. It is suggested to use the FFT-based "
                 "convolution function which is more efficient.");
  DefConvolution(m, "FFTbasedConvolveSignals", &kaldi::FFTbasedConvolveSignals,
                 "This function implements FFT-based convolution of two "
                 "signals. However this should be an inefficient version of "
                 "BlockConvolveSignals() as it processes the entire signal "
                 "with a single FFT.");
  DefConvolution(m, "FFTbasedBlockConvolveSignals",
                 &kaldi::FFTbasedBlockConvolveSignals,
                 "This function implements FFT-based block convolution of two "
                 "signals using overlap-add method. This is an efficient way "
                 "to evaluate the discrete convolution of a long signal with "
                 "a finite impulse response filter.");
}
