// SpeexOptions, OnlineSpeexEncoder and OnlineSpeexDecoder. Encoded bytes
// cross as lists of one-character strings (byte v as the character of code
// point v).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "online2/online-speex-wrapper.h"

namespace py = pybind11;
using kaldi::OnlineSpeexDecoder;
using kaldi::OnlineSpeexEncoder;
using kaldi::SpeexOptions;

namespace {

// Builds a list with one string per byte, so the length of the list equals the number of encoded
// bytes, and empty input gives an empty list.
py::list BytesToCharList(const std::vector<char> &bytes) {
  py::list out(bytes.size());
  for (size_t i = 0; i < bytes.size(); i++) {
    // Plain char may be signed, and a negative ordinal raises an error in Python. The cast maps
    // byte 0xE9 to 233 and not to -23.
    PyObject *c = PyUnicode_FromOrdinal(static_cast<unsigned char>(bytes[i]));
    // On failure Python has already set its error, which this exception carries on; the partly
    // filled list is released by its owner.
    if (c == nullptr) throw py::error_already_set();
    // The macro takes over the reference to c, so it is not released here. It does not release a
    // previous item, which is right only because every slot is still empty.
    PyList_SET_ITEM(out.ptr(), i, c);
  }
  return out;
}

}  // namespace

void pybind_online2_speex_wrapper(py::module &m) {
  using O = SpeexOptions;
  zemba::OptionsBinder<O>(m, "SpeexOptions")
      .init()
      .field("sample_rate", &O::sample_rate,
             "The sample frequency of the waveform, it decides which Speex "
             "mode to use. Often 8kHz---> narrow band, 16kHz---> wide band "
             "and 32kHz ---> ultra wide band")
      .field("speex_quality", &O::speex_quality,
             "Ranges from 0 to 10, the higher the quality is better. In my "
             "preliminary tests with the RM recipe, if set it to 8, I "
             "observed the WER increased by 0.1%; while set it to 10, the "
             "WER almost kept unchanged.")
      .field("speex_bits_frame_size", &O::speex_bits_frame_size,
             "In bytes. Should be set according to speex_quality. Just name a "
             "few here(wideband):     quality            size(in bytes)       "
             " 8                  70        9                  86        10  "
             "               106")
      .field("speex_wave_frame_size", &O::speex_wave_frame_size,
             "In samples. The Speex toolkit uses a 20ms long window by "
             "default");

  zemba::BoundClass<OnlineSpeexEncoder>(m, "OnlineSpeexEncoder")
      .def(py::init<const SpeexOptions &>(), py::arg("config").none(false))
      .def("AcceptWaveform", &OnlineSpeexEncoder::AcceptWaveform,
           py::arg("sample_rate"), py::arg("waveform").none(false))
      .def("InputFinished", &OnlineSpeexEncoder::InputFinished)
      .def("GetSpeexBits", [](OnlineSpeexEncoder &e) {
        // The encoder fills a local vector, which is then converted, so the list Python receives
        // shares no memory with the encoder.
        std::vector<char> bits;
        e.GetSpeexBits(&bits);
        return BytesToCharList(bits);
      });

  // AcceptSpeexBits takes a vector of char, so the list returned by GetSpeexBits can be passed
  // straight in.
  zemba::BoundClass<OnlineSpeexDecoder>(m, "OnlineSpeexDecoder")
      .def(py::init<const SpeexOptions &>(), py::arg("config").none(false))
      .def("AcceptSpeexBits", &OnlineSpeexDecoder::AcceptSpeexBits,
           py::arg("spx_enc_bits"))
      .def(
          "GetWaveform",
          [](OnlineSpeexDecoder &d, kaldi::Vector<float> &waveform) {
            // GetWaveform can resize the vector and so replace its storage, which is why the check
            // has to run first.
            zemba::CheckReallocatable(waveform, "GetWaveform");
            d.GetWaveform(&waveform);
          },
          py::arg("waveform").none(false));
}
