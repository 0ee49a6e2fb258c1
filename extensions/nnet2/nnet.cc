// Nnet: the chain of components, their hand-over, reading and writing,
// parameters and learning rates.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/network.h"
#include "extensions/nnet2/nnet2.h"

namespace py = pybind11;

// Binds the network class and controls who owns a component as it passes between Python and C++.
// SetComponent, Append and the list form of Init get each component from HandOver as a unique_ptr,
// pass the raw pointer to the network and release the unique_ptr. GiveBack undoes a hand-over when
// SetComponent or Append throws, or when a later element of the list is refused. GetComponent goes
// the other way and returns a Python object tied to the network.
void pybind_nnet2_nnet_nnet(py::module &m) {
  using kaldi::BaseFloat;
  using kaldi::VectorBase;
  using kaldi::nnet2::ChunkInfo;
  using kaldi::nnet2::Component;
  using kaldi::nnet2::Nnet;
  using zemba::nnet2::HandOver;

  // Installed before Python can create a network. Without it, SetComponent(0, x) would delete the
  // component that an object from an earlier GetComponent(0) still refers to.
  zemba::nnet2::InstallComponentDisposer();

  py::class_<Nnet> nnet(m, "Nnet");
  zemba::RefuseUnconstructed(nnet);
  // pybind11 tries the overloads of a name in the order of their registration. AddNnet(0.5, other,
  // 0.9) can match only the three-argument form; the two shorter forms are told apart by whether
  // the first argument is a vector or a number.
  nnet.def(py::init<>())
      .def(py::init<const Nnet &>(), py::arg("other"))
      .def(py::init<const Nnet &, const Nnet &>(), py::arg("nnet1"),
           py::arg("nnet2"))
      .def("NumComponents", &Nnet::NumComponents,
           "Returns number of components-- think of this as similar to # of "
           "layers, but e.g. the nonlinearity and the linear part count as "
           "separate components, so the number of components will be more "
           "than the number of layers.")
      .def(
          "GetComponent",
          [](py::object self, int32_t c) {
            // The Python object is passed along with the network because the result may have to
            // keep it alive. Negative indexes do not count from the end; -1 raises IndexError.
            return zemba::nnet2::NetworkComponent(self, self.cast<Nnet &>(), c);
          },
          py::arg("c"))
      .def(
          "SetComponent",
          [](py::object self_obj, int32_t c, py::object component) {
            Nnet &self = self_obj.cast<Nnet &>();
            // Checked before HandOver, so a bad index leaves the component with its Python owner.
            if (c < 0 || c >= self.NumComponents())
              throw py::index_error("component index " + std::to_string(c) +
                                    " is out of range for a network of " +
                                    std::to_string(self.NumComponents()) +
                                    " components");
            // Raises if the component belongs to a network already; at that point this network is
            // still unchanged.
            std::unique_ptr<Component> handle = HandOver(component, self_obj);
            try {
              self.SetComponent(c, handle.get());
            } catch (...) {
              zemba::nnet2::GiveBack(component, std::move(handle));
              throw;
            }
            // Ownership is given up only after the call has returned. If the unique_ptr kept it,
            // its destructor would delete the component and leave the network with a dangling
            // pointer.
            handle.release();
          },
          py::arg("c"), py::arg("component").none(false))
      .def("LeftContext", &Nnet::LeftContext)
      .def("RightContext", &Nnet::RightContext)
      .def("OutputDim", &Nnet::OutputDim)
      .def("InputDim", &Nnet::InputDim)
      .def(
          "ComputeChunkInfo",
          [](const Nnet &self, int32_t input_chunk_size, int32_t num_chunks,
             py::list chunk_info_out) {
            // The C++ method works on a std::vector, so the items are copied in and the results
            // copied out. An item that is not a ChunkInfo raises here, before the list is touched.
            std::vector<ChunkInfo> infos;
            for (py::handle item : chunk_info_out)
              infos.push_back(item.cast<const ChunkInfo &>());
            self.ComputeChunkInfo(input_chunk_size, num_chunks, &infos);
            py::list result;
            // infos dies when the call returns, so each result is a heap copy owned by its Python
            // object.
            for (const ChunkInfo &info : infos)
              result.append(py::cast(new ChunkInfo(info),
                                     py::return_value_policy::take_ownership));
            // Assigning to the full slice refills the caller's own list whatever its length: with
            // 2 items before and 5 results, the same list object ends up with 5. ChunkInfo objects
            // taken from it earlier are not updated.
            chunk_info_out[py::slice(0, chunk_info_out.size(), 1)] = result;
          },
          py::arg("input_chunk_size"), py::arg("num_chunks"),
          py::arg("chunk_info_out"))
      .def("ZeroStats", &Nnet::ZeroStats)
      .def("CopyStatsFrom", &Nnet::CopyStatsFrom, py::arg("nnet"))
      .def("FirstUpdatableComponent", &Nnet::FirstUpdatableComponent)
      .def("LastUpdatableComponent", &Nnet::LastUpdatableComponent)
      .def("NumUpdatableComponents", &Nnet::NumUpdatableComponents)
      .def("ScaleComponents", &Nnet::ScaleComponents, py::arg("scales"))
      .def("RemoveDropout", &Nnet::RemoveDropout)
      .def("SetDropoutScale", &Nnet::SetDropoutScale, py::arg("scale"))
      .def("RemovePreconditioning", &Nnet::RemovePreconditioning)
      .def("SwitchToOnlinePreconditioning",
           &Nnet::SwitchToOnlinePreconditioning, py::arg("rank_in"),
           py::arg("rank_out"), py::arg("update_period"),
           py::arg("num_samples_history"), py::arg("alpha"))
      .def("AddNnet",
           py::overload_cast<const VectorBase<BaseFloat> &, const Nnet &>(
               &Nnet::AddNnet),
           py::arg("scales"), py::arg("other"))
      .def("Scale", &Nnet::Scale, py::arg("scale"))
      .def("AddNnet",
           py::overload_cast<BaseFloat, const Nnet &>(&Nnet::AddNnet),
           py::arg("alpha"), py::arg("other"))
      .def("LimitRankOfLastLayer", &Nnet::LimitRankOfLastLayer,
           py::arg("dimension"))
      .def("AddNnet",
           py::overload_cast<BaseFloat, Nnet *, BaseFloat>(&Nnet::AddNnet),
           py::arg("alpha"), py::arg("other").none(false), py::arg("beta"))
      .def("Resize", &Nnet::Resize, py::arg("num_components"))
      .def("Collapse", &Nnet::Collapse, py::arg("match_updatableness"))
      .def("SetIndexes", &Nnet::SetIndexes)
      .def("Init", py::overload_cast<std::istream &>(&Nnet::Init),
           py::arg("is"))
      .def(
          "Init",
          [](py::object self_obj, py::sequence components) {
            Nnet &self = self_obj.cast<Nnet &>();
            // str and bytes count as sequences in Python, so they are turned away here with a
            // clear message instead of failing on their first element.
            if (py::isinstance<py::str>(components) ||
                py::isinstance<py::bytes>(components))
              throw py::type_error("Init takes a sequence of components");
            // Every element converts and may be handed over before any is.
            std::vector<py::object> items;
            // For [a, b, a] the second insert of a fails and the repeat is reported while Python
            // still owns everything. Otherwise HandOver would refuse the second a only after a and
            // b had been handed over.
            std::unordered_set<const Component *> seen;
            for (py::handle item : components) {
              Component *c = item.cast<Component *>();
              if (!seen.insert(c).second)
                KALDI_ERR << "The " << c->Type()
                          << " is listed twice; a network holds a component "
                             "once";
              // The dimensions must chain up before anything is handed over.
              if (!items.empty()) {
                // The current item is not stored yet, so back() is its predecessor and
                // items.size() its zero-based position: if the first component outputs 40 values
                // and the second expects 50, the message names component 1.
                const Component &prev = items.back().cast<const Component &>();
                if (prev.OutputDim() != c->InputDim())
                  KALDI_ERR << "Component " << items.size()
                            << " of the list has input dimension "
                            << c->InputDim() << " but the one before it "
                            << "outputs " << prev.OutputDim();
              }
              // Holds a reference of its own, since a sequence may create its elements on the fly;
              // the objects must live until they are handed over or given back.
              items.push_back(py::reinterpret_borrow<py::object>(item));
            }
            // Runs parallel to items: handles[i] comes from items[i].
            std::vector<std::unique_ptr<Component>> handles;
            try {
              for (const py::object &item : items)
                handles.push_back(HandOver(item, self_obj));
            } catch (...) {
              // Only the hand-overs that succeeded are undone. If the third one throws, handles
              // has two entries, and items 0 and 1 get their components back.
              for (size_t i = 0; i < handles.size(); i++)
                zemba::nnet2::GiveBack(items[i], std::move(handles[i]));
              throw;
            }
            // Init takes raw pointers, so each unique_ptr gives up its component here, in the
            // order whose dimensions were checked above.
            std::vector<Component *> list;
            for (auto &h : handles) list.push_back(h.release());
            self.Init(&list);
          },
          py::arg("components"))
      .def(
          "Append",
          [](py::object self_obj, py::object new_component) {
            Nnet &self = self_obj.cast<Nnet &>();
            // A component that sits in a network is refused, so net.Append(net.GetComponent(0))
            // raises; append a copy of it instead.
            std::unique_ptr<Component> handle =
                HandOver(new_component, self_obj);
            try {
              self.Append(handle.get());
            } catch (...) {
              zemba::nnet2::GiveBack(new_component, std::move(handle));
              throw;
            }
            // As in SetComponent, the network is the sole C++ owner from here on.
            handle.release();
          },
          py::arg("new_component").none(false))
      .def("Info", &Nnet::Info)
      .def("Destroy", &Nnet::Destroy)
      .def("Write", &Nnet::Write, py::arg("os"), py::arg("binary"))
      .def("Read", &Nnet::Read, py::arg("is"), py::arg("binary"))
      .def("SetZero", &Nnet::SetZero, py::arg("treat_as_gradient"))
      .def("ResizeOutputLayer", &Nnet::ResizeOutputLayer,
           py::arg("new_num_pdfs"))
      .def("ScaleLearningRates",
           py::overload_cast<BaseFloat>(&Nnet::ScaleLearningRates),
           py::arg("factor"))
      .def("ScaleLearningRates",
           py::overload_cast<std::map<std::string, BaseFloat>>(
               &Nnet::ScaleLearningRates),
           py::arg("scale_factors"))
      .def("SetLearningRates",
           py::overload_cast<BaseFloat>(&Nnet::SetLearningRates),
           py::arg("learning_rates"))
      .def("SetLearningRates",
           py::overload_cast<const VectorBase<BaseFloat> &>(
               &Nnet::SetLearningRates),
           py::arg("learning_rates"))
      .def("GetLearningRates", &Nnet::GetLearningRates,
           py::arg("learning_rates").none(false))
      .def("ComponentDotProducts", &Nnet::ComponentDotProducts,
           py::arg("other"), py::arg("dot_prod").none(false))
      .def("Check", &Nnet::Check)
      .def("ResetGenerators", &Nnet::ResetGenerators)
      .def("GetParameterDim", &Nnet::GetParameterDim)
      .def("Vectorize", &Nnet::Vectorize, py::arg("params").none(false))
      .def("UnVectorize", &Nnet::UnVectorize, py::arg("params"));
}
