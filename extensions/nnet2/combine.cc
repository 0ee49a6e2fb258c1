// The three network combiners and their configurations: NnetCombineAconfig
// and CombineNnetsA, NnetCombineFastConfig and CombineNnetsFast,
// NnetCombineConfig and CombineNnets.
#include <pybind11/pybind11.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/example-list.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/combine-nnet-a.h"
#include "nnet2/combine-nnet-fast.h"
#include "nnet2/combine-nnet.h"

namespace py = pybind11;

using zemba::nnet2::ExampleList;

namespace {

// Copies of the networks of a Python sequence (not str or bytes) whose
// items are all Nnet objects.
struct NetworkList {
  // Holds full copies, so a combiner works on a snapshot and cannot alter the networks in the
  // caller's list. The cost is memory for one more copy of each network.
  std::vector<kaldi::nnet2::Nnet> nnets;
};

}  // namespace

namespace pybind11 {
namespace detail {

// This specialisation has to be declared before the bindings below use NetworkList as a parameter.
// Without it pybind11 would treat NetworkList as an ordinary bound class and, as it is not
// registered here, refuse the list.
template <>
struct type_caster<NetworkList> {
  // The macro declares the member named value, which load fills, and supplies the type name shown
  // in signatures and error messages.
  PYBIND11_TYPE_CASTER(NetworkList, const_name("list[Nnet]"));
  // Returning false, without throwing, reports a mismatch; pybind11 then tries another overload or
  // raises its usual TypeError. The unnamed flag is ignored, so both conversion passes accept the
  // same inputs.
  bool load(handle src, bool) {
    using kaldi::nnet2::Nnet;
    // Python counts str and bytes as sequences too, so they are excluded by name. An empty one has
    // no items that could fail the loop and would otherwise load as an empty list.
    if (!isinstance<sequence>(src) || isinstance<str>(src) ||
        isinstance<bytes>(src))
      return false;
    sequence seq = reinterpret_borrow<sequence>(src);
    std::vector<const Nnet *> ptrs;
    // All items are checked before a network is copied. If the third of three items is not an
    // Nnet, load returns false without having paid for copies of the first two.
    for (handle item : seq) {
      make_caster<const Nnet &> caster;
      // Passing false switches off implicit conversions, so an item must already be an Nnet object
      // or an instance of a subclass.
      if (item.is_none() || !caster.load(item, false)) return false;
      ptrs.push_back(&cast_op<const Nnet &>(caster));
    }
    // The final size is known here, so reserving it keeps the vector from reallocating and moving
    // or copying large networks again. An empty sequence gives an empty vector and still loads
    // successfully.
    value.nnets.clear();
    value.nnets.reserve(ptrs.size());
    for (const Nnet *p : ptrs) value.nnets.push_back(*p);
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

void pybind_nnet2_combine_nnet_a(py::module &m) {
  using kaldi::nnet2::Nnet;
  using C = kaldi::nnet2::NnetCombineAconfig;
  zemba::BoundClass<C>(m, "NnetCombineAconfig")
      .def(py::init<>())
      .def_readwrite("num_bfgs_iters", &C::num_bfgs_iters)
      .def_readwrite("initial_step", &C::initial_step)
      .def_readwrite("valid_impr_thresh", &C::valid_impr_thresh)
      .def_readwrite("overshoot", &C::overshoot)
      .def_readwrite("min_learning_rate_factor", &C::min_learning_rate_factor)
      .def_readwrite("max_learning_rate_factor", &C::max_learning_rate_factor)
      .def_readwrite("min_learning_rate", &C::min_learning_rate);
  // The combined network is delivered through nnet_out, an Nnet the caller creates beforehand, and
  // the Python call itself returns None. The none(false) mark keeps a null pointer from reaching
  // the combiner.
  m.def(
      "CombineNnetsA",
      [](const C &config, const ExampleList &validation_set,
         const NetworkList &nnets_in, Nnet *nnet_out) {
        kaldi::nnet2::CombineNnetsA(config, validation_set.egs, nnets_in.nnets,
                                    nnet_out);
      },
      py::arg("combine_config"), py::arg("validation_set"), py::arg("nnets_in"),
      py::arg("nnet_out").none(false));
}

// Binds the configuration and the one combiner here that runs with the interpreter lock released.
void pybind_nnet2_combine_nnet_fast(py::module &m) {
  using kaldi::nnet2::Nnet;
  using C = kaldi::nnet2::NnetCombineFastConfig;
  zemba::BoundClass<C>(m, "NnetCombineFastConfig")
      .def(py::init<>())
      .def_readwrite("initial_model", &C::initial_model)
      .def_readwrite("num_lbfgs_iters", &C::num_lbfgs_iters)
      .def_readwrite("num_threads", &C::num_threads)
      .def_readwrite("initial_impr", &C::initial_impr)
      .def_readwrite("fisher_floor", &C::fisher_floor)
      .def_readwrite("alpha", &C::alpha)
      .def_readwrite("fisher_minibatch_size", &C::fisher_minibatch_size)
      .def_readwrite("minibatch_size", &C::minibatch_size)
      .def_readwrite("max_lbfgs_dim", &C::max_lbfgs_dim)
      .def_readwrite("regularizer", &C::regularizer);
  // The lock is released around the toolkit's threads, which call
  // components of a Python class under the lock.
  m.def(
      "CombineNnetsFast",
      [](const C &config, const ExampleList &validation_set,
         const NetworkList &nnets_in, Nnet *nnet_out) {
        // The arguments are already converted when the body starts, so no Python object is touched
        // by this lambda after the release. The guard takes the lock back when the scope ends,
        // also when an exception passes through, before pybind11 returns to Python. Other Python
        // threads can run meanwhile and should leave nnet_out alone.
        py::gil_scoped_release release;
        kaldi::nnet2::CombineNnetsFast(config, validation_set.egs,
                                       nnets_in.nnets, nnet_out);
      },
      py::arg("combine_config"), py::arg("validation_set"), py::arg("nnets_in"),
      py::arg("nnet_out").none(false));
}

// Follows the same pattern as the first combiner: fields are plain read-write attributes, and the
// configuration is passed by const reference, so one object can serve several calls.
void pybind_nnet2_combine_nnet(py::module &m) {
  using kaldi::nnet2::Nnet;
  using C = kaldi::nnet2::NnetCombineConfig;
  zemba::BoundClass<C>(m, "NnetCombineConfig")
      .def(py::init<>())
      .def_readwrite("initial_model", &C::initial_model)
      .def_readwrite("num_bfgs_iters", &C::num_bfgs_iters)
      .def_readwrite("initial_impr", &C::initial_impr)
      .def_readwrite("test_gradient", &C::test_gradient);
  m.def(
      "CombineNnets",
      [](const C &config, const ExampleList &validation_set,
         const NetworkList &nnets_in, Nnet *nnet_out) {
        // This binding does not release the lock, so other Python threads wait until the
        // combination is done.
        kaldi::nnet2::CombineNnets(config, validation_set.egs, nnets_in.nnets,
                                   nnet_out);
      },
      py::arg("combine_config"), py::arg("validation_set"), py::arg("nnets_in"),
      py::arg("nnet_out").none(false));
}
