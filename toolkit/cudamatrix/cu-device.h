// CuDevice: GPU selection and device services.  This build has no GPU
// support, so the device is never enabled and every GPU-matrix operation runs
// on the CPU; the selection calls accept the CPU choices and refuse a
// required GPU.
#ifndef KALDI_CUDAMATRIX_CU_DEVICE_H_
#define KALDI_CUDAMATRIX_CU_DEVICE_H_

#include <cstddef>
#include <string>

#include "base/kaldi-common.h"
#include "base/timer.h"
#include "cudamatrix/cu-common.h"
#include "itf/options-itf.h"

namespace kaldi {

// False: the GPU-matrix library was built without GPU support.
inline bool CudaCompiled() { return false; }

class CuTimer;

class CuDevice {
 public:
  // The device object of the calling thread.
  static CuDevice &Instantiate();

  // "no" and "optional" select the CPU (the latter with a warning); "yes"
  // and "wait" raise an error, since there is no GPU; any other value is
  // refused.
  void SelectGpuId(std::string use_gpu);

  // Always false: no GPU is in use.
  bool Enabled() const { return false; }

  bool DoublePrecisionSupported() { return true; }

  // Host memory, for code that allocates through the device.
  void *Malloc(size_t size);
  void *MallocPitch(size_t row_bytes, size_t num_rows, size_t *pitch);
  void Free(void *ptr);

  void SeedGpu() {}
  void AccuProfile(const char *function_name, const CuTimer &timer) {}
  void PrintProfile() {}
  void PrintMemoryUsage() const {}
  // Marks the program as multi-threaded; nothing depends on it without a
  // GPU.
  void AllowMultithreading() { multi_threaded_ = true; }
  void CheckGpuHealth() {}
  int32 GetMatrixAlignment() const { return 16; }
  bool SetDebugStrideMode(bool mode) {
    bool old_mode = debug_stride_mode_;
    debug_stride_mode_ = mode;
    return old_mode;
  }
  bool IsComputeExclusive() { return false; }
  // Always false: there is no GPU context to join.
  bool SelectAndInitializeGpuIdWithExistingCudaContext(int dev_id) {
    return false;
  }
  // Writes the name of device dev (there is none) into name[0 .. len-1].
  void DeviceGetName(char *name, int32 len, int32 dev);

  // The device options are registered so that command lines that give them
  // parse; they have no effect.
  static void RegisterDeviceOptions(OptionsItf *po);
  static void EnableTensorCores(bool enable = true) {
    use_tensor_cores_ = enable;
  }
  static bool EnableTf32Compute(bool enable = true) { return false; }

 private:
  CuDevice() {}
  CuDevice(const CuDevice &) = delete;
  CuDevice &operator=(const CuDevice &) = delete;

  static bool multi_threaded_;
  static bool debug_stride_mode_;
  static bool use_tensor_cores_;
};

// A timer that the profiling calls take; unused without a GPU.
class CuTimer : public Timer {
 public:
  CuTimer() {}
};

// Waits for the GPU work of every thread; nothing to do without a GPU.
void SynchronizeGpu();

}  // namespace kaldi

#endif  // KALDI_CUDAMATRIX_CU_DEVICE_H_
