// The nnet3 network: named components and a graph of nodes (inputs,
// component inputs given by descriptors, components, dimension ranges and
// outputs), read and written as the toolkit does: a config section of node
// lines, then the components.
#ifndef KALDI_NNET3_NNET_NNET_H_
#define KALDI_NNET3_NNET_NNET_H_

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/kaldi-common.h"
#include "nnet3/nnet-component-itf.h"
#include "nnet3/nnet-descriptor.h"

namespace kaldi {
namespace nnet3 {

enum NodeType { kInput, kDescriptor, kComponent, kDimRange, kNone };
enum ObjectiveType { kLinear, kQuadratic };

struct NetworkNode {
  NodeType node_type;
  // For kDescriptor nodes (component inputs and outputs).
  Descriptor descriptor;
  // kComponent: the component; kDimRange: the node it takes a range of.
  int32 index;
  // kDescriptor nodes that are outputs.
  ObjectiveType objective_type;
  // kInput and kDimRange: the dimension; kDimRange: the first column.
  int32 dim, dim_offset;
  explicit NetworkNode(NodeType t = kNone)
      : node_type(t),
        index(-1),
        objective_type(kLinear),
        dim(-1),
        dim_offset(-1) {}
};

class Nnet {
 public:
  Nnet() {}
  Nnet(const Nnet &other);
  Nnet &operator=(const Nnet &other);

  int32 NumComponents() const { return static_cast<int32>(components_.size()); }
  int32 NumNodes() const { return static_cast<int32>(nodes_.size()); }

  // Raise KaldiFatalError for an index outside the network.
  Component *GetComponent(int32 c);
  const Component *GetComponent(int32 c) const;
  const std::string &GetComponentName(int32 c) const;
  const std::vector<std::string> &GetComponentNames() const {
    return component_names_;
  }
  const NetworkNode &GetNode(int32 n) const;
  const std::string &GetNodeName(int32 n) const;
  const std::vector<std::string> &GetNodeNames() const { return node_names_; }

  // -1 if there is none of that name.
  int32 GetNodeIndex(const std::string &name) const;
  int32 GetComponentIndex(const std::string &name) const;

  bool IsOutputNode(int32 n) const;
  bool IsInputNode(int32 n) const;
  bool IsComponentNode(int32 n) const;
  bool IsComponentInputNode(int32 n) const;

  // The dimension of the input or output node named so; -1 if none.
  int32 InputDim(const std::string &name) const;
  int32 OutputDim(const std::string &name) const;
  // The output dimension of node n.
  int32 NodeDim(int32 n) const;

  // Replaces the network; a model file (transition model and AmNnetSimple)
  // gives its network. A failed read leaves the network as it was.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  // Adds the node lines of a config text (input-node, component-node,
  // output-node, dim-range-node) to the network; components must already
  // be there (component lines, which initialise components, are refused).
  void ReadConfig(std::istream &config_is);

  // The node lines that describe the network (with the dimensions for
  // Info()).
  void GetConfigLines(bool include_dim, std::vector<std::string> *lines) const;

  // Summary: the context when the network is simple, the parameter count,
  // the modulus, the node lines with dimensions and each component's Info.
  std::string Info() const;

  // Raises KaldiFatalError if the nodes and components are inconsistent:
  // dimensions, node order, names, references.
  void Check() const;

  // 1 unless descriptors use Round or Switch (their lowest common
  // multiple of periods then).
  int32 Modulus() const;

  void Swap(Nnet *other);

  // Editing (for the routines that rewrite networks). AddComponent takes
  // the component and returns its index; its name must be new.
  int32 AddComponent(const std::string &name, Component *component);
  void SetNodeComponent(int32 n, int32 component_index);
  void SetNodeDescriptor(int32 n, const Descriptor &descriptor);
  // Removes the nodes no output depends on (inputs only when asked), then
  // the components no node uses.
  void RemoveOrphanNodes(bool remove_orphan_inputs = false);
  void RemoveOrphanComponents();

 private:
  // The output dimension of every node that descriptors may read (-1 for
  // descriptor nodes).
  std::vector<int32> SourceDims() const;

  std::vector<std::string> component_names_;
  std::vector<std::unique_ptr<Component> > components_;
  std::vector<std::string> node_names_;
  std::vector<NetworkNode> nodes_;
};

// Summed NumParameters() of the components.
int32 NumParameters(const Nnet &nnet);

// A network with one input "input" (and optionally "ivector") and one
// output "output" whose frames depend only on time offsets.
bool IsSimpleNnet(const Nnet &nnet);

// The frames of "input" an output frame needs before and after it.
void ComputeSimpleNnetContext(const Nnet &nnet, int32 *left_context,
                              int32 *right_context);

// Sets test mode of every batch-norm component.
void SetBatchnormTestMode(bool test_mode, Nnet *nnet);

// Sets test mode of every dropout component (which then passes its input
// on, DropoutComponent scaled by one minus its proportion).
void SetDropoutTestMode(bool test_mode, Nnet *nnet);

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_NNET_H_
