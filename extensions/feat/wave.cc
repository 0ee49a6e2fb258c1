// WaveInfo and WaveData, and the wave table readers.
#include <pybind11/pybind11.h>

#include <istream>
#include <memory>

#include "extensions/common/storage-guard.h"
#include "extensions/common/table.h"
#include "extensions/common/unconstructed.h"
#include "extensions/feat/feat.h"
#include "feat/wave-reader.h"
#include "matrix/kaldi-matrix.h"

namespace py = pybind11;

namespace {

using kaldi::WaveData;
using kaldi::WaveInfo;
using FloatMatrix = kaldi::Matrix<float>;

// The wave's own sample matrix; Data() is const only to keep the toolkit's
// callers from changing it behind the sampling frequency's back.
FloatMatrix &Samples(WaveData &wave) {
  // The cast is valid because the wave is taken as non-const, so the matrix inside it is not a
  // const object.
  return const_cast<FloatMatrix &>(wave.Data());
}

// Takes one of two paths. A matrix with live views is filled through a temporary wave, so its
// storage stays in place; one without views is read into directly, which saves the copy.
void Read(WaveData &self, std::istream &is) {
  FloatMatrix &samples = Samples(self);
  if (zemba::IsViewed(samples)) {
    // Viewed storage survives only a read of the same shape.
    WaveData read;
    {
      // Only the local wave is touched without the lock, so a read that throws leaves self
      // unchanged.
      py::gil_scoped_release release;
      read.Read(is);
    }
    // The check comes after the read because the shape is known only then, and because views may
    // have changed while the lock was free. A viewed 1 x 16000 matrix takes another 1 x 16000
    // file, but not a 2 x 16000 one.
    zemba::CheckResize(samples, read.Data().NumRows(), read.Data().NumCols(),
                       kaldi::kUndefined);
    self.CopyFrom(read);
    return;
  }
  zemba::CheckNotReallocating(zemba::StorageKey(samples));
  // Declared before the lock is released, so that it is also undone after the lock is taken back.
  // Until then the checks in the other methods can see that this storage is in use.
  zemba::ReallocationScope busy(zemba::StorageKey(samples));
  py::gil_scoped_release release;
  self.Read(is);
}

void Swap(WaveData &self, WaveData &other) {
  // Swapping a wave with itself changes nothing, so it returns before the checks and works even
  // while the samples are viewed.
  if (&self == &other) return;
  // Both waves are checked before either changes, so a refusal of the second leaves the first
  // intact.
  zemba::CheckReallocatable(Samples(self), "Swap");
  zemba::CheckReallocatable(Samples(other), "Swap");
  self.Swap(&other);
}

void BindWave(py::module &m) {
  zemba::BoundClass<WaveInfo>(m, "WaveInfo")
      .def(py::init<>())
      .def("IsStreamed", &WaveInfo::IsStreamed,
           "Is stream size unknown? Duration and SampleCount not valid if "
           "true.")
      .def("SampFreq", &WaveInfo::SampFreq, "Sample frequency, Hz.")
      .def("SampleCount", &WaveInfo::SampleCount,
           "Number of samples in stream. Invalid if IsStreamed() is true.")
      .def("Duration", &WaveInfo::Duration,
           "Approximate duration, seconds. Invalid if IsStreamed() is true.")
      .def("NumChannels", &WaveInfo::NumChannels,
           "Number of channels, 1 to 16.")
      .def("BlockAlign", &WaveInfo::BlockAlign, "Bytes per sample.")
      .def("DataBytes", &WaveInfo::DataBytes,
           "Wave data bytes. Invalid if IsStreamed() is true.")
      .def("ReverseBytes", &WaveInfo::ReverseBytes,
           "Is data file byte order different from machine byte order?");

  // Data hands out the wave's own matrix, not a copy: writes from Python change the wave, and
  // reference_internal keeps the wave alive as long as the matrix object is.
  zemba::BoundClass<WaveData>(m, "WaveData")
      .def(py::init<>())
      .def(py::init([](float samp_freq, const FloatMatrix &data) {
             return std::make_unique<WaveData>(samp_freq, data);
           }),
           py::arg("samp_freq"), py::arg("data"))
      .def("Duration", &WaveData::Duration, "Returns the duration in seconds")
      .def("Data", &Samples, py::return_value_policy::reference_internal)
      .def("SampFreq", &WaveData::SampFreq)
      .def("Clear",
           [](WaveData &self) {
             zemba::CheckReallocatable(Samples(self), "Clear");
             self.Clear();
           })
      .def("CopyFrom",
           [](WaveData &self, const WaveData &other) {
             // Another thread may be inside Read with the lock released. Both storages are checked
             // first, as the next step already reads the shape of other.
             zemba::CheckNotReallocating(zemba::StorageKey(self.Data()));
             zemba::CheckNotReallocating(zemba::StorageKey(other.Data()));
             zemba::CheckResize(Samples(self), other.Data().NumRows(),
                                other.Data().NumCols(), kaldi::kUndefined);
             self.CopyFrom(other);
           })
      .def("Read", &Read)
      .def("Swap", &Swap);
}

// The WaveHolder readers yield whole waves with samples, the WaveInfoHolder ones only the header
// facts.
void BindWaveTables(py::module &m) {
  pybind_sequential_table_reader<kaldi::WaveHolder>(m, "SequentialWaveReader",
                                                    "");
  pybind_sequential_table_reader<kaldi::WaveInfoHolder>(
      m, "SequentialWaveInfoReader", "");
  pybind_random_access_table_reader<kaldi::WaveHolder>(
      m, "RandomAccessWaveReader", "");
  pybind_random_access_table_reader<kaldi::WaveInfoHolder>(
      m, "RandomAccessWaveInfoReader", "");
}

}  // namespace

void pybind_feat_wave(py::module &m) {
  m.attr("kWaveSampleMax") = py::float_(kaldi::kWaveSampleMax);
  // The classes are registered before the readers, so that the reader signatures can show the
  // Python class names.
  BindWave(m);
  BindWaveTables(m);
}
