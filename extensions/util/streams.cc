// istream, ostream, Input and Output. The stream objects handed to Python
// share ownership of the stream with the Input or Output that opened it;
// after Close() or a reopen the old stream object is detached from its file
// and every read or write on it fails cleanly.
#include <pybind11/stl.h>

#include <istream>
#include <memory>
#include <ostream>

#include "extensions/util/util.h"
#include "util/kaldi-io.h"

namespace py = pybind11;
using kaldi::Input;
using kaldi::Output;

// Lets Python open files and pipes through the toolkit and pass the resulting stream to the Read
// and Write methods bound elsewhere. An Input or Output is opened first, by its constructor or by
// Open, and Stream then gives out the standard stream object. Each stream class is registered
// before the class that returns it, so that Stream's signature can show the Python name.
void pybind_util_streams(py::module &m) {
  // The shared_ptr holder gives the Python object its own share in the stream. No constructor is
  // bound, so Python code cannot make one directly.
  py::class_<std::istream, std::shared_ptr<std::istream>>(m, "istream");

  // keep_alive<0, 1> on Stream ties the Input to the returned stream: in Input(name,
  // True).Stream() the temporary Input lives on, and its file stays open, for as long as the
  // stream object does.
  py::class_<Input>(m, "Input")
      .def(py::init<>())
      .def(py::init([](const std::string &rxfilename, bool) {
        // The mode found in the header is not reported: reading objects
        // needs it, so Open with read_header=True is the way to learn it.
        bool binary = false;
        // The unnamed bool has no effect: passing &binary makes the toolkit look for the header
        // with either value. pybind11 takes ownership of the new object.
        return new Input(rxfilename, &binary);
      }))
      .def(
          "Open",
          [](Input &self, const std::string &rxfilename, bool read_header) {
            // One flag by default, two when the header is read; pybind11/stl.h turns the vector
            // into a list of bools.
            std::vector<bool> result(1, false);
            if (read_header) {
              result.resize(2, false);
              bool binary = false;
              result[0] = self.Open(rxfilename, &binary);
              // The `&&` makes a failed open report [False, False]. A text file that opens gives
              // [True, False], a binary one [True, True].
              result[1] = result[0] && binary;
            } else {
              // With no pointer passed, a binary header is not consumed and remains in the stream
              // for the caller.
              result[0] = self.Open(rxfilename);
            }
            return result;
          },
          "(1) If `read_header` is true, it returns [opened, binary], where "
          "`opened` is true if the stream was opened successfully, false "
          "otherwise;\n`binary` is true if the stream was opened **and** in "
          "binary format\n\n(2) If `read_header` is false, it returns "
          "[opened], where `opened` is true if the stream was opened "
          "successfully, false otherwise",
          py::arg("rxfilename"), py::arg("read_header") = false)
      .def("IsOpen", &Input::IsOpen,
           "Return true if currently open for reading and Stream() will "
           "succeed.  Does not guarantee that the stream is good.")
      .def("Close", &Input::Close,
           "It is never necessary or helpful to call Close, except if you are "
           "concerned about to many filehandles being open. Close does not "
           "throw. It returns the exit code as int32 in the case of a pipe "
           "[kPipeInput], and always zero otherwise.")
      .def("Stream", &Input::SharedStream,
           "Returns the underlying stream. Throws if !IsOpen()",
           py::keep_alive<0, 1>());

  py::class_<std::ostream, std::shared_ptr<std::ostream>>(m, "ostream");

  // `write_header` defaults to true in the constructor only; Open has no default for it, so a
  // Python call must pass all three arguments. As with Input, the stream object keeps its Output
  // alive, so dropping the Output's name does not close the file; call Close to do that at a known
  // point.
  py::class_<Output>(m, "Output")
      .def(py::init<>())
      .def(py::init<const std::string &, bool, bool>(),
           "The normal constructor, provided for convenience. Equivalent to "
           "calling with default constructor then Open() with these "
           "arguments.",
           py::arg("filename"), py::arg("binary"),
           py::arg("write_header") = true)
      .def("Open", &Output::Open,
           "This opens the stream, with the given mode (binary or text).  It "
           "returns true on success and false on failure.  However, it will "
           "throw if something was already open and could not be closed (to "
           "avoid this, call Close() first.  if write_header == true and "
           "binary == true, it writes the Kaldi binary-mode header ('"
           "\\0' then 'B').  You may call Open even if it is already open; it "
           "will close the existing stream and reopen (however if closing "
           "the old stream failed it will throw).",
           py::arg("wxfilename"), py::arg("binary"), py::arg("write_header"))
      .def("IsOpen", &Output::IsOpen,
           "return true if we have an open stream.  Does not imply stream is "
           "good for writing.")
      .def("Stream", &Output::SharedStream,
           "will throw if not open; else returns stream.",
           py::keep_alive<0, 1>())
      .def("Close", &Output::Close,
           "Close closes the stream. Calling Close is never necessary unless "
           "you want to avoid exceptions being thrown.  There are times when "
           "calling Close will hurt efficiency (basically, when using offsets "
           "into files, and using the same Input object), but most of the "
           "time the user won't be doing this directly, it will be done in "
           "kaldi-table, so you don't have to worry about it.");
}
