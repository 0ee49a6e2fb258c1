// NnetDiscriminativeUpdateParallel.
#include <pybind11/pybind11.h>

#include "extensions/common/table.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-compute-discriminative-parallel.h"

namespace py = pybind11;

// Lets the worker threads of the discriminative update pull their examples from a Python-owned
// sequential reader. CallReleased passes the reader to a lambda, which wraps it in a callback,
// runs the update on that callback and then ends the taking, whether the update returned or threw.
void pybind_nnet2_nnet_compute_discriminative_parallel(py::module &m) {
  using kaldi::nnet2::DiscriminativeNnetExample;
  using Holder = kaldi::KaldiObjectHolder<DiscriminativeNnetExample>;
  using Reader = kaldi::nnet2::SequentialDiscriminativeNnetExampleReader;
  // The threads may call back into Python components: the lock is released
  // for the whole update and the reader read under its table lock.
  m.def(
      "NnetDiscriminativeUpdateParallel",
      [](const kaldi::nnet2::AmNnet &am_nnet,
         const kaldi::TransitionModel &tmodel,
         const kaldi::nnet2::NnetDiscriminativeUpdateOptions &opts,
         int32_t num_threads, Reader *example_reader,
         kaldi::nnet2::Nnet *nnet_to_update,
         kaldi::nnet2::NnetDiscriminativeStats *stats) {
        zemba::CallReleased(*example_reader, [&](Reader &reader) {
          using Calls = zemba::SequentialReaderCalls<Holder>;
          // Captures the reader by reference, so the callback is valid only inside this call.
          auto next = [&reader](DiscriminativeNnetExample *eg) {
            return Calls::TakeNext(reader, eg);
          };
          try {
            kaldi::nnet2::NnetDiscriminativeUpdateParallel(
                am_nnet, tmodel, opts, num_threads, next, nnet_to_update,
                stats);
          } catch (...) {
            // An exception would skip the EndTaking after the block, so it is repeated here; the
            // rethrow passes the failure on to the caller unchanged.
            Calls::EndTaking(reader);
            throw;
          }
          Calls::EndTaking(reader);
        });
      },
      py::arg("am_nnet"), py::arg("tmodel"), py::arg("opts"),
      py::arg("num_threads"), py::arg("example_reader").none(false),
      py::arg("nnet_to_update"), py::arg("stats").none(false));
}
