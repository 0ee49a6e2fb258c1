// DecodableSum and DecodableSumScaled.
#include "decoder/decodable-sum.h"

#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/decoder/decoder.h"

namespace py = pybind11;
using kaldi::BaseFloat;
using kaldi::DecodableInterface;
using kaldi::DecodableSum;
using kaldi::DecodableSumScaled;

namespace {

// These are borrowed pointers, so code that keeps a Pairs must also keep the Python objects that
// own the decodables.
typedef std::vector<std::pair<DecodableInterface *, BaseFloat> > Pairs;

// A sum that holds the Python objects of its members, so that they live as
// long as it does whatever becomes of the list they were given in.
template <typename Sum>
class HeldSum : public Sum {
 public:
  // Sum receives the pairs and any further arguments through args, while the Python objects go no
  // further than this class.
  template <typename... Args>
  HeldSum(std::vector<py::object> members, Args &&...args)
      : Sum(std::forward<Args>(args)...), members_(std::move(members)) {}

 private:
  // A decodable listed twice is held twice, once per pair.
  std::vector<py::object> members_;
};

// The (decodable, weight) pairs of `decodables` and their Python objects:
// any sequence of two-element sequences; None or another class is refused.
Pairs ReadPairs(const py::sequence &decodables,
                std::vector<py::object> *members) {
  // A str or bytes satisfies the py::sequence parameter, so without this test the loop would start
  // on its characters.
  if (py::isinstance<py::str>(decodables) ||
      py::isinstance<py::bytes>(decodables))
    throw py::type_error(
        "decodables must be a sequence of (decodable, "
        "weight) pairs, not a string");
  Pairs pairs;
  for (py::handle item : decodables) {
    // The sequence test comes before py::len, which would raise its own error on an object without
    // a length. A two-character str would pass the length test, hence its separate refusal. Two
    // bytes do get past here, but their first item is an int and fails the class check below.
    if (!py::isinstance<py::sequence>(item) || py::isinstance<py::str>(item) ||
        py::len(item) != 2)
      throw py::type_error(
          "each element of decodables must be a (decodable, weight) pair");
    py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
    py::object d = pair[0];
    if (d.is_none() || !py::isinstance<DecodableInterface>(d))
      throw py::type_error(
          "the first element of each pair must be a DecodableInterface");
    // The pointer stays valid after the loop because d goes into members, even when the pair built
    // its first item on demand.
    DecodableInterface *ptr = d.cast<DecodableInterface *>();
    // An int weight such as 1 is converted to 1.0; an object with no numeric conversion makes the
    // cast throw, and the caller's half-filled list is simply discarded.
    BaseFloat w = pair[1].cast<BaseFloat>();
    pairs.emplace_back(ptr, w);
    members->push_back(d);
  }
  return pairs;
}

}  // namespace

void pybind_decoder_decodable_sum(py::module &m) {
  // In the keep_alive numbers 1 is the new object and arguments count from 2, so 2 is d1 and 4 is
  // d2; the weights at 3 and 5 need no owner.
  zemba::BoundClass<DecodableSum, DecodableInterface>(m, "DecodableSum")
      .def(py::init<DecodableInterface *, BaseFloat, DecodableInterface *,
                    BaseFloat>(),
           py::arg("d1").none(false), py::arg("w1"), py::arg("d2").none(false),
           py::arg("w2"), py::keep_alive<1, 2>(), py::keep_alive<1, 4>())
      .def(py::init([](const py::sequence &decodables) -> DecodableSum * {
             std::vector<py::object> members;
             Pairs pairs = ReadPairs(decodables, &members);
             // The static type is DecodableSum, so Python sees the bound class while the object
             // itself carries the references.
             return new HeldSum<DecodableSum>(std::move(members), pairs);
           }),
           py::arg("decodables"));

  // DecodableSum must be registered before this, since pybind11 looks up a base class when the
  // derived one is registered.
  zemba::BoundClass<DecodableSumScaled, DecodableSum>(m, "DecodableSumScaled")
      .def(py::init<DecodableInterface *, BaseFloat, DecodableInterface *,
                    BaseFloat, BaseFloat>(),
           py::arg("d1").none(false), py::arg("w1"), py::arg("d2").none(false),
           py::arg("w2"), py::arg("scale"), py::keep_alive<1, 2>(),
           py::keep_alive<1, 4>())
      .def(py::init([](const py::sequence &decodables,
                       BaseFloat scale) -> DecodableSumScaled * {
             std::vector<py::object> members;
             Pairs pairs = ReadPairs(decodables, &members);
             return new HeldSum<DecodableSumScaled>(std::move(members), pairs,
                                                    scale);
           }),
           py::arg("decodables"), py::arg("scale"));
}
