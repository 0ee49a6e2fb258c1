// OnlineAudioSourceItf and OnlineVectorSource.
#include <pybind11/pybind11.h>

#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online/online.h"
#include "online/online-audio-source.h"

namespace py = pybind11;
using kaldi::OnlineAudioSourceItf;
using kaldi::OnlineVectorSource;

namespace {

// Shared by the interface and the vector source, so both show the same help text in Python.
const char kReadDoc[] =
    "Reads from the audio source, and writes the samples converted to "
    "BaseFloat into the vector pointed by \"data\". The dimension \"data\" "
    "has on entry is the number of samples wanted; the result is true while "
    "more samples may follow and false once the source knows the stream has "
    "ended. An unrecoverable error raises KaldiFatalError. \n"
    "NOTE: The older version of this interface had a second parameter - "
    "\"timeout\". It was removed: a source that can time out (samples "
    "received over a network, say) takes its timeout as a constructor "
    "parameter, and then returns within that time whatever samples "
    "it has.";

// data may be resized: refused while numpy views its storage.
template <class Source>
bool Read(Source &source, kaldi::Vector<float> &data) {
  // Must come before the read: the source may resize data when it has fewer samples than asked
  // for, and that would free the storage under a live numpy view.
  zemba::CheckReallocatable(data, "Read");
  return source.Read(&data);
}

}  // namespace

// Binds the interface first, since OnlineVectorSource names it as its base and pybind11 needs a
// base to be registered already. The interface gets no constructor here.
void pybind_online_audio_source(py::module &m) {
  zemba::BoundClass<OnlineAudioSourceItf>(m, "OnlineAudioSourceItf")
      .def("Read", &Read<OnlineAudioSourceItf>, kReadDoc,
           py::arg("data").none(false));

  // Read is instantiated again for the concrete class, so this entry takes an OnlineVectorSource
  // directly. None is refused for both the input and the data vector, which the C++ side takes by
  // reference.
  zemba::BoundClass<OnlineVectorSource, OnlineAudioSourceItf>(
      m, "OnlineVectorSource",
      "Simulates audio input, by returning data from a Vector. This class is "
      "mostly meant to be used for online decoder testing using pre-recorded "
      "audio")
      .def(py::init<const kaldi::VectorBase<float> &>(),
           py::arg("input").none(false))
      .def("Read", &Read<OnlineVectorSource>, kReadDoc,
           py::arg("data").none(false));
}
