// ParseFromString: one name=value option taken out of an initialiser line.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <tuple>
#include <vector>

#include "extensions/nnet2/component-defs.h"

namespace zemba {
namespace nnet2 {

namespace {

const char kParseDoc[] =
    "Functions used in Init routines.  Suppose name==\"foo\", if \"string\" "
    "has a field like foo=12, this function will set \"param\" to 12 and "
    "remove that element from \"string\".  It returns true if the parameter "
    "was read.";

// (found, the string as left, the parameter as left).
template <class T>
std::tuple<bool, std::string, T> Parse(const std::string &name,
                                       std::string string, T param) {
  // Both string and param are local copies that the toolkit edits through pointers, so the
  // caller's objects stay as they were. With name "dim", string "dim=12 scale=2" and param 0 the
  // result is (True, "scale=2", 12); with no such field it is False and both values as given.
  bool found = kaldi::nnet2::ParseFromString(name, &string, &param);
  return std::make_tuple(found, std::move(string), std::move(param));
}

}  // namespace

void DefParseFromString(py::module &m) {
  // The overloads are tried in this order, first without implicit conversion. An int param thus
  // takes the int32 form before BaseFloat is considered, a float param falls through to BaseFloat,
  // and a list of ints reaches the vector form.
  m.def("ParseFromString", &Parse<int32>, py::arg("name"), py::arg("string"),
        py::arg("param"), kParseDoc)
      .def("ParseFromString", &Parse<BaseFloat>, py::arg("name"),
           py::arg("string"), py::arg("param"), kParseDoc)
      .def("ParseFromString", &Parse<std::vector<int32>>, py::arg("name"),
           py::arg("string"), py::arg("param"), kParseDoc)
      .def("ParseFromString", &Parse<bool>, py::arg("name"), py::arg("string"),
           py::arg("param"), kParseDoc);
}

}  // namespace nnet2
}  // namespace zemba
