/*
 * Answers the device interface on the host alone. Selection checks the requested mode and then
 * logs, warns or raises an error, while allocation goes to the C heap. Each thread gets its own
 * device object, but the flags are static and so shared by all threads.
 */
#include "cudamatrix/cu-device.h"

#include <cstdio>
#include <cstdlib>

namespace kaldi {

bool CuDevice::multi_threaded_ = false;
bool CuDevice::debug_stride_mode_ = false;
bool CuDevice::use_tensor_cores_ = false;

CuDevice &CuDevice::Instantiate() {
  static thread_local CuDevice device;
  return device;
}

void CuDevice::SelectGpuId(std::string use_gpu) {
  if (use_gpu != "yes" && use_gpu != "no" && use_gpu != "optional" &&
      use_gpu != "wait")
    KALDI_ERR << "Please choose : --use-gpu=yes|no|optional|wait, passed '"
              << use_gpu << "'";
  if (use_gpu == "no") {
    KALDI_LOG << "Manually selected to compute on CPU.";
  } else if (use_gpu == "optional") {
    KALDI_WARN << "No CUDA GPU detected; running on CPU since "
                  "--use-gpu=optional specified.";
  } else {
    KALDI_ERR << "No CUDA GPU detected!";
  }
}

void *CuDevice::Malloc(size_t size) {
  // malloc(0) may return NULL, which the check below would report as a failure, so an empty
  // request takes one byte.
  void *ans = std::malloc(size == 0 ? 1 : size);
  if (ans == NULL)
    KALDI_ERR << "Memory allocation of " << size << " bytes failed";
  return ans;
}

void *CuDevice::MallocPitch(size_t row_bytes, size_t num_rows, size_t *pitch) {
  *pitch = row_bytes;
  // Dividing the largest size_t by num_rows tests the product without computing it; an overflowing
  // multiplication would wrap around to a small size.
  if (num_rows != 0 && row_bytes > static_cast<size_t>(-1) / num_rows)
    KALDI_ERR << "Memory allocation of " << num_rows << " rows of " << row_bytes
              << " bytes overflows";
  return Malloc(row_bytes * num_rows);
}

void CuDevice::Free(void *ptr) { std::free(ptr); }

void CuDevice::DeviceGetName(char *name, int32 len, int32 dev) {
  if (name == NULL || len <= 0) return;
  // snprintf cuts the text to len - 1 characters and terminates it.
  std::snprintf(name, len, "%s", "no GPU (built without GPU support)");
}

void CuDevice::RegisterDeviceOptions(OptionsItf *po) {
  po->Register("cuda-use-tensor-cores", &use_tensor_cores_,
               "Enable FP16 tensor math (no effect: built without GPU "
               "support).");
}

void SynchronizeGpu() {}

}  // namespace kaldi
