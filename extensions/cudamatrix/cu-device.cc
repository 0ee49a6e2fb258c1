// The GPU-selection placeholders of `cudamatrix` (the toolkit is built
// without GPU support).
#include "cudamatrix/cu-device.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "base/kaldi-error.h"
#include "extensions/cudamatrix/cudamatrix.h"

namespace py = pybind11;

namespace {

// KALDI_LOG writes its message and returns, so a caller gets None back and no exception.
void LogNoGpu() { KALDI_LOG << "Kaldi is NOT compiled with GPU! Ignore it."; }

}  // namespace

// The selection functions ignore their argument and only log, so a script that picks a GPU still
// runs on. CudaCompiled is the one that asks the toolkit.
void pybind_cudamatrix_cu_device(py::module &m) {
  m.def(
      "SelectGpuDevice", [](int32_t device_id) { LogNoGpu(); },
      py::arg("device_id"));
  m.def(
      "SelectGpuId", [](const std::string &use_gpu) { LogNoGpu(); },
      py::arg("use_gpu"));
  m.def("CuDeviceAllowMultithreading", []() { LogNoGpu(); });
  m.def(
      "CudaCompiled", []() { return kaldi::CudaCompiled(); },
      "true if kaldi is compiled with GPU support; false otherwise");
}
