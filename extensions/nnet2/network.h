// The hand-over of Python components to nnet2 networks and the Python
// objects of the components a network holds, shared by the network and
// acoustic-model bindings.
#ifndef ZEMBA_EXTENSIONS_NNET2_NETWORK_H_
#define ZEMBA_EXTENSIONS_NNET2_NETWORK_H_

#include <pybind11/pybind11.h>

#include <memory>

#include "extensions/nnet2/trampolines.h"
#include "nnet2/nnet-nnet.h"

namespace zemba {
namespace nnet2 {

// Installs the disposer through which every network drops its components:
// a component that a live Python object refers to is kept by that object
// (apart from the network) instead of being deleted.
void InstallComponentDisposer();

// What the network whose Python object is `network` receives for the
// Python component `obj`: a component of one of the module's classes itself
// (`obj` then stands for the network's component and keeps the network
// alive), one of a Python class through a handle that keeps `obj` alive. A
// component that belongs to a network already (one got from GetComponent,
// or one handed over before and still held) raises KaldiFatalError. Until
// the caller gives the result to the network, nothing has changed if it is
// dropped only for a handle.
std::unique_ptr<kaldi::nnet2::Component> HandOver(py::handle obj,
                                                  py::handle network);

// Undoes HandOver(obj, ...) whose result the network did not take.
void GiveBack(py::handle obj, std::unique_ptr<kaldi::nnet2::Component> c);

// The Python object of component c of `nnet`, whose Python object is
// `owner`: the handed object for a handed-over component, else an object
// referring to the network's own component and keeping `owner` alive.
py::object NetworkComponent(py::handle owner, kaldi::nnet2::Nnet &nnet,
                            int32_t c);

}  // namespace nnet2
}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_NNET2_NETWORK_H_
