/*
 * Holds a network as two lists, named components and named nodes, where nodes refer to components
 * and to other nodes by index. ReadConfig turns config text into nodes in two passes,
 * GetConfigLines turns nodes back into such text, and Read and Write put that text in front of the
 * serialized components. A component node sits directly after the descriptor node that feeds it,
 * and the code that classifies, prunes, checks and walks the graph depends on this adjacency.
 * Loading and config edits are built in a separate Nnet and swapped in at the end, so an error
 * thrown on the way leaves the current network as it was. The free functions at the end work on a
 * finished network: they count parameters, find how many frames of context the output needs and
 * switch layers to test mode.
 */
#include "nnet3/nnet-nnet.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <numeric>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "hmm/transition-model.h"
#include "nnet3/am-nnet-simple.h"
#include "nnet3/nnet-dropout-component.h"
#include "nnet3/nnet-general-component.h"
#include "nnet3/nnet-normalize-component.h"
#include "util/text-utils.h"

namespace kaldi {
namespace nnet3 {

namespace {

// One line of a config text: its first word and its name=value fields (a
// value runs to the next blank outside parentheses).
struct ConfigLine {
  // The untouched line is kept so that later errors about a missing or unused field can quote it.
  std::string whole, first;
  std::vector<std::pair<std::string, std::string> > fields;
  // Runs parallel to fields: used[k] is set once Get has returned field k, and CheckAllUsed
  // reports those still false.
  std::vector<bool> used;

  // Parses in one scan with i as the shared cursor. For "output-node name=output input=Append(a,
  // b)" first is "output-node" and the fields are name="output" and input="Append(a, b)"; the
  // blank after the comma stays in the value because depth is 1 there.
  explicit ConfigLine(const std::string &line) : whole(line) {
    size_t i = 0, n = line.size();
    auto skip = [&]() {
      while (i < n && std::isspace(static_cast<unsigned char>(line[i]))) i++;
    };
    skip();
    size_t j = i;
    while (j < n && !std::isspace(static_cast<unsigned char>(line[j]))) j++;
    first = line.substr(i, j - i);
    i = j;
    for (skip(); i < n; skip()) {
      size_t eq = line.find('=', i);
      if (eq == std::string::npos)
        KALDI_ERR << "Expected name=value in config line: " << line;
      std::string key = line.substr(i, eq - i);
      // The key is everything up to the next '=', so a stray word ends up inside it: "dim 5 x=3"
      // gives the key "dim 5 x", which is refused here for its blanks.
      if (key.empty() || key.find_first_of(" \t()") != std::string::npos)
        KALDI_ERR << "Invalid field name '" << key
                  << "' in config line: " << line;
      i = eq + 1;
      int depth = 0;
      size_t start = i;
      while (i < n && (depth > 0 ||
                       !std::isspace(static_cast<unsigned char>(line[i])))) {
        if (line[i] == '(') depth++;
        if (line[i] == ')') depth--;
        i++;
      }
      // Depth ends above zero when the line runs out inside an open parenthesis, and below zero
      // when a value such as "a)" closes one too many.
      if (depth != 0)
        KALDI_ERR << "Unbalanced parentheses in config line: " << line;
      for (const auto &f : fields)
        if (f.first == key)
          KALDI_ERR << "Field '" << key << "' twice in config line: " << line;
      fields.emplace_back(key, line.substr(start, i - start));
    }
    // Sized only now, when the number of fields is final.
    used.assign(fields.size(), false);
  }

  // Marks the field as used as well as fetching it, so every field that a line type accepts has to
  // be asked for before CheckAllUsed runs. When the key is absent, *value is left unchanged.
  bool Get(const std::string &key, std::string *value) {
    for (size_t k = 0; k < fields.size(); k++)
      if (fields[k].first == key) {
        used[k] = true;
        *value = fields[k].second;
        return true;
      }
    return false;
  }
  std::string Require(const std::string &key) {
    std::string value;
    if (!Get(key, &value))
      KALDI_ERR << "Expected field " << key << "=... in config line: " << whole;
    return value;
  }
  int32 RequireInt(const std::string &key) {
    std::string value = Require(key);
    int32 v;
    if (!ConvertStringToInteger(value, &v))
      KALDI_ERR << "Invalid integer " << key << "=" << value
                << " in config line: " << whole;
    return v;
  }
  // Call this after all the Get and Require calls for the line. It turns a misspelt or unsupported
  // field into an error: a leftover foo=1 is reported as "Unused values 'foo=1'".
  void CheckAllUsed() const {
    std::string unused;
    for (size_t k = 0; k < fields.size(); k++)
      if (!used[k]) unused += " " + fields[k].first + "=" + fields[k].second;
    if (!unused.empty())
      KALDI_ERR << "Unused values '" << unused.substr(1)
                << "' in config line: " << whole;
  }
};

// Names are written bare into config lines and descriptors, so blanks and the characters that
// delimit fields and descriptor arguments there are refused. An empty name is refused too.
bool IsValidName(const std::string &name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isprint(static_cast<unsigned char>(c)) ||
        std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' ||
        c == ',' || c == '=')
      return false;
  return true;
}

// Returns the least common multiple of the periods found in the expression tree. A kRound
// contributes its t, a kSwitch its number of children, and other kinds contribute 1. A kRound with
// t=3 around a kSwitch of two children gives 3 / gcd(3, 2) * 2 = 6.
int32 ExprModulus(const DescriptorExpr &e) {
  int32 ans = 1;
  if (e.kind == DescriptorExpr::kRound) ans = e.t;
  if (e.kind == DescriptorExpr::kSwitch)
    ans = static_cast<int32>(e.children.size());
  for (const DescriptorExpr &c : e.children) {
    int32 m = ExprModulus(c);
    // Dividing before multiplying is exact, since the gcd divides ans, and keeps the intermediate
    // value no larger than the result.
    ans = ans / std::gcd(ans, m) * m;
  }
  return ans;
}

}  // namespace

Nnet::Nnet(const Nnet &other)
    : component_names_(other.component_names_),
      node_names_(other.node_names_),
      nodes_(other.nodes_) {
  // Components are held by unique_ptr, so each one is cloned through its virtual Copy(); the new
  // network shares no component with the old one.
  for (const auto &c : other.components_) components_.emplace_back(c->Copy());
}

// Copies first and swaps second: if copying a component throws, this network has not been touched.
// The old contents die with the local copy.
Nnet &Nnet::operator=(const Nnet &other) {
  if (this != &other) {
    Nnet copy(other);
    Swap(&copy);
  }
  return *this;
}

void Nnet::Swap(Nnet *other) {
  component_names_.swap(other->component_names_);
  components_.swap(other->components_);
  node_names_.swap(other->node_names_);
  nodes_.swap(other->nodes_);
}

// Takes ownership of the pointer at once and returns the new component's index. On a null pointer,
// a bad name or a name already taken it throws, and the component is then deleted, so the caller
// must not use or free it afterwards.
int32 Nnet::AddComponent(const std::string &name, Component *component) {
  std::unique_ptr<Component> owned(component);
  if (component == NULL || !IsValidName(name) || GetComponentIndex(name) >= 0)
    KALDI_ERR << "Cannot add component named '" << name << "'";
  component_names_.push_back(name);
  components_.push_back(std::move(owned));
  return NumComponents() - 1;
}

// Points an existing component node at another component. Only the index ranges and the node type
// are tested here; whether the dimensions still agree is decided by Check().
void Nnet::SetNodeComponent(int32 n, int32 component_index) {
  // Called for its range check alone; the result is dropped. The same holds for GetComponent
  // below.
  GetNode(n);
  GetComponent(component_index);
  if (nodes_[n].node_type != kComponent)
    KALDI_ERR << "Node " << node_names_[n] << " is not a component node";
  nodes_[n].index = component_index;
}

void Nnet::SetNodeDescriptor(int32 n, const Descriptor &descriptor) {
  GetNode(n);
  if (nodes_[n].node_type != kDescriptor)
    KALDI_ERR << "Node " << node_names_[n] << " has no descriptor";
  nodes_[n].descriptor = descriptor;
}

namespace {

// Rewrites every node reference in the expression tree to its new number. The assertion holds
// because the caller keeps whatever a kept descriptor depends on.
void RenumberNodes(const std::vector<int32> &old2new, DescriptorExpr *e) {
  if (e->kind == DescriptorExpr::kNode) {
    KALDI_ASSERT(old2new[e->node] >= 0);
    e->node = old2new[e->node];
  }
  for (DescriptorExpr &c : e->children) RenumberNodes(old2new, &c);
}

}  // namespace

// Walks backwards from the outputs, and from the inputs too unless they may be removed, marking
// all that is reached. The marked nodes are then packed together in their old order and the
// references between them renumbered.
void Nnet::RemoveOrphanNodes(bool remove_orphan_inputs) {
  int32 num_nodes = NumNodes();
  std::vector<bool> required(num_nodes, false);
  std::vector<int32> queue;
  for (int32 n = 0; n < num_nodes; n++)
    if (IsOutputNode(n) || (!remove_orphan_inputs && IsInputNode(n)))
      queue.push_back(n);
  while (!queue.empty()) {
    int32 n = queue.back();
    queue.pop_back();
    // A node can be queued several times, through several users or through a recurrent loop.
    // Skipping those already marked is what ends the walk.
    if (required[n]) continue;
    required[n] = true;
    const NetworkNode &node = nodes_[n];
    if (node.node_type == kDescriptor) {
      std::vector<int32> deps;
      node.descriptor.GetNodeDependencies(&deps);
      queue.insert(queue.end(), deps.begin(), deps.end());
    } else if (node.node_type == kComponent) {
      // The descriptor just before a component node is its input. Keeping both, in unchanged
      // order, means that the pair is still adjacent after packing.
      queue.push_back(n - 1);
    } else if (node.node_type == kDimRange) {
      queue.push_back(node.index);
    }
  }
  // Maps old to new node numbers, with -1 for removed nodes. If nodes 0, 3 and 4 of five are kept,
  // it becomes {0, -1, -1, 1, 2}.
  std::vector<int32> old2new(num_nodes, -1);
  std::vector<NetworkNode> nodes;
  std::vector<std::string> names;
  for (int32 n = 0; n < num_nodes; n++)
    if (required[n]) {
      old2new[n] = static_cast<int32>(nodes.size());
      nodes.push_back(nodes_[n]);
      names.push_back(node_names_[n]);
    }
  // Nothing was dropped, so the numbering is unchanged and no reference needs rewriting.
  if (nodes.size() == nodes_.size()) return;
  for (NetworkNode &node : nodes) {
    if (node.node_type == kDescriptor) {
      DescriptorExpr e = node.descriptor.Expr();
      RenumberNodes(old2new, &e);
      node.descriptor.SetExpr(e);
    } else if (node.node_type == kDimRange) {
      node.index = old2new[node.index];
    }
  }
  nodes_.swap(nodes);
  node_names_.swap(names);
  Check();
}

// Drops the components that no node refers to and renumbers the rest in order. The nodes
// themselves stay, so orphan nodes have to be removed first if their components are to go as well.
void Nnet::RemoveOrphanComponents() {
  // Serves first as a mark, 0 for used and -1 for unused, and then as the map to new indexes. Each
  // entry is tested once, before it is overwritten, so a new index of 0 is not mistaken for a
  // mark. With components 0 and 2 of three in use it ends as {0, -1, 1}.
  std::vector<int32> old2new(NumComponents(), -1);
  for (const NetworkNode &node : nodes_)
    if (node.node_type == kComponent) old2new[node.index] = 0;
  std::vector<std::unique_ptr<Component> > components;
  std::vector<std::string> names;
  for (int32 c = 0; c < NumComponents(); c++)
    if (old2new[c] == 0) {
      old2new[c] = static_cast<int32>(components.size());
      components.push_back(std::move(components_[c]));
      names.push_back(component_names_[c]);
    }
  for (NetworkNode &node : nodes_)
    if (node.node_type == kComponent) node.index = old2new[node.index];
  components_.swap(components);
  component_names_.swap(names);
}

// The returned pointer stays owned by the network. An index out of range throws, and other methods
// call this just for that check.
Component *Nnet::GetComponent(int32 c) {
  if (c < 0 || c >= NumComponents())
    KALDI_ERR << "Component index " << c << " out of range [0, "
              << NumComponents() << ")";
  return components_[c].get();
}

// Casting const away lets both versions share one range check; the version called changes nothing.
const Component *Nnet::GetComponent(int32 c) const {
  return const_cast<Nnet *>(this)->GetComponent(c);
}

const std::string &Nnet::GetComponentName(int32 c) const {
  GetComponent(c);
  return component_names_[c];
}

const NetworkNode &Nnet::GetNode(int32 n) const {
  if (n < 0 || n >= NumNodes())
    KALDI_ERR << "Node index " << n << " out of range [0, " << NumNodes()
              << ")";
  return nodes_[n];
}

const std::string &Nnet::GetNodeName(int32 n) const {
  GetNode(n);
  return node_names_[n];
}

// A linear search that gives -1 for an unknown name. The Is...Node predicates accept -1 and answer
// false, so the result can be handed to them directly.
int32 Nnet::GetNodeIndex(const std::string &name) const {
  for (size_t n = 0; n < node_names_.size(); n++)
    if (node_names_[n] == name) return static_cast<int32>(n);
  return -1;
}

int32 Nnet::GetComponentIndex(const std::string &name) const {
  for (size_t c = 0; c < component_names_.size(); c++)
    if (component_names_[c] == name) return static_cast<int32>(c);
  return -1;
}

// Outputs have no node type of their own: a descriptor is an output when it is not the input half
// of a component pair, that is, when it is last or the next node is not a component.
bool Nnet::IsOutputNode(int32 n) const {
  return n >= 0 && n < NumNodes() && nodes_[n].node_type == kDescriptor &&
         (n + 1 == NumNodes() || nodes_[n + 1].node_type != kComponent);
}

bool Nnet::IsInputNode(int32 n) const {
  return n >= 0 && n < NumNodes() && nodes_[n].node_type == kInput;
}

bool Nnet::IsComponentNode(int32 n) const {
  return n >= 0 && n < NumNodes() && nodes_[n].node_type == kComponent;
}

bool Nnet::IsComponentInputNode(int32 n) const {
  return n >= 0 && n + 1 < NumNodes() && nodes_[n].node_type == kDescriptor &&
         nodes_[n + 1].node_type == kComponent;
}

// For a descriptor this builds the whole table of source dimensions on each call. Code that needs
// many descriptor dimensions, such as Check(), takes SourceDims() once and passes it to
// Descriptor::Dim itself.
int32 Nnet::NodeDim(int32 n) const {
  const NetworkNode &node = GetNode(n);
  switch (node.node_type) {
    case kInput:
    case kDimRange:
      return node.dim;
    case kComponent:
      return GetComponent(node.index)->OutputDim();
    case kDescriptor:
      return node.descriptor.Dim(SourceDims());
    default:
      KALDI_ERR << "Invalid node type of node " << node_names_[n];
  }
}

// Gives the dimension of each node that a descriptor may read, and -1 for descriptor nodes.
// Leaving those out also keeps this function and NodeDim from calling each other without end.
std::vector<int32> Nnet::SourceDims() const {
  std::vector<int32> dims(NumNodes(), -1);
  for (int32 m = 0; m < NumNodes(); m++)
    if (nodes_[m].node_type != kDescriptor) dims[m] = NodeDim(m);
  return dims;
}

// Returns -1 when the name is unknown or belongs to a node that is not an input; OutputDim does
// likewise for outputs.
int32 Nnet::InputDim(const std::string &name) const {
  int32 n = GetNodeIndex(name);
  return IsInputNode(n) ? nodes_[n].dim : -1;
}

int32 Nnet::OutputDim(const std::string &name) const {
  int32 n = GetNodeIndex(name);
  return IsOutputNode(n) ? NodeDim(n) : -1;
}

// Adds the nodes described by the text to those already present. Components must exist beforehand,
// since component-node lines look them up by name, and a node name already in use is an error, not
// a replacement.
void Nnet::ReadConfig(std::istream &config_is) {
  std::vector<ConfigLine> lines;
  std::string line;
  while (std::getline(config_is, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.emplace_back(line);
  }
  // The nodes of both: kept apart until everything is read and checked.
  Nnet ans(*this);
  // Pass 0 creates the nodes (so that descriptors may name later ones),
  // pass 1 fills them in.
  std::vector<int32> first_node(lines.size());
  // Holds the names of all nodes, old and new, to catch duplicates and to resolve input-node
  // fields. Descriptors are resolved through the narrower map made between the passes.
  std::unordered_map<std::string, int32> index;
  for (int32 n = 0; n < ans.NumNodes(); n++)
    index.emplace(ans.node_names_[n], n);
  for (size_t i = 0; i < lines.size(); i++) {
    ConfigLine &c = lines[i];
    first_node[i] = ans.NumNodes();
    std::string name = c.Require("name");
    if (!IsValidName(name))
      KALDI_ERR << "Invalid name '" << name << "' in config line: " << c.whole;
    std::vector<std::string> new_names;
    if (c.first == "component-node") {
      // The descriptor has to be created directly before its component. A line with name=tdnn1
      // makes the two nodes "tdnn1_input" and "tdnn1", so the first name must be free as well.
      ans.nodes_.emplace_back(kDescriptor);
      ans.nodes_.emplace_back(kComponent);
      new_names = {name + "_input", name};
    } else if (c.first == "input-node") {
      ans.nodes_.emplace_back(kInput);
      new_names = {name};
    } else if (c.first == "output-node") {
      ans.nodes_.emplace_back(kDescriptor);
      new_names = {name};
    } else if (c.first == "dim-range-node") {
      ans.nodes_.emplace_back(kDimRange);
      new_names = {name};
    } else if (c.first == "component") {
      KALDI_ERR << "Component lines (initialising components from a config) "
                   "are not supported: "
                << c.whole;
    } else {
      KALDI_ERR << "Invalid config-file line ('" << c.first
                << "' not expected): " << c.whole;
    }
    for (const std::string &n : new_names) {
      // The size of node_names_ is the number of the node being named, because names are pushed in
      // the same order as the nodes were.
      if (!index.emplace(n, ans.node_names_.size()).second)
        KALDI_ERR << "Node '" << n
                  << "' defined twice, in config line: " << c.whole;
      ans.node_names_.push_back(n);
    }
  }
  // Descriptors may name inputs, components and dimension ranges.
  std::unordered_map<std::string, int32> sources;
  for (int32 n = 0; n < ans.NumNodes(); n++)
    if (ans.nodes_[n].node_type != kDescriptor)
      sources.emplace(ans.node_names_[n], n);
  for (size_t i = 0; i < lines.size(); i++) {
    ConfigLine &c = lines[i];
    // This reference stays valid through the whole iteration, since the second pass adds no nodes.
    // For a component-node line it is the descriptor half, and the component half is one further
    // on.
    NetworkNode &node = ans.nodes_[first_node[i]];
    if (c.first == "component-node") {
      std::string component = c.Require("component");
      int32 index = ans.GetComponentIndex(component);
      if (index == -1)
        KALDI_ERR << "No component named '" << component
                  << "', in config line: " << c.whole;
      node.descriptor.Parse(c.Require("input"), sources);
      ans.nodes_[first_node[i] + 1].index = index;
    } else if (c.first == "input-node") {
      node.dim = c.RequireInt("dim");
      if (node.dim <= 0)
        KALDI_ERR << "Invalid dimension in config line: " << c.whole;
    } else if (c.first == "output-node") {
      node.descriptor.Parse(c.Require("input"), sources);
      std::string objective;
      if (c.Get("objective", &objective)) {
        if (objective == "linear")
          node.objective_type = kLinear;
        else if (objective == "quadratic")
          node.objective_type = kQuadratic;
        else
          KALDI_ERR << "Invalid objective type: " << objective;
      }
      std::string dim;
      c.Get("dim", &dim);  // written by Info(); checked by Check()
    } else {               // dim-range-node
      std::string input = c.Require("input-node");
      auto found = index.find(input);
      node.index = found == index.end() ? -1 : found->second;
      if (node.index == -1 || !(ans.nodes_[node.index].node_type == kInput ||
                                ans.nodes_[node.index].node_type == kComponent))
        KALDI_ERR << "invalid input-node " << input << ": " << c.whole;
      node.dim = c.RequireInt("dim");
      node.dim_offset = c.RequireInt("dim-offset");
    }
    // Has to come last, when each branch has fetched the fields it knows.
    c.CheckAllUsed();
  }
  ans.Check();
  Swap(&ans);
}

// Writes one line per node in the syntax of ReadConfig, replacing what was in *lines. The
// dimension fields are for display: a component-node line carrying input-dim or output-dim would
// be refused by ReadConfig as having unused values, so Write asks for the lines without them.
void Nnet::GetConfigLines(bool include_dim,
                          std::vector<std::string> *lines) const {
  lines->clear();
  std::vector<int32> dims;
  if (include_dim) dims = SourceDims();
  for (int32 n = 0; n < NumNodes(); n++) {
    // This descriptor is printed as the input= field of the component that follows it, not as a
    // line of its own.
    if (IsComponentInputNode(n)) continue;
    const NetworkNode &node = nodes_[n];
    std::ostringstream os;
    switch (node.node_type) {
      case kInput:
        os << "input-node name=" << node_names_[n] << " dim=" << node.dim;
        break;
      case kDescriptor:
        os << "output-node name=" << node_names_[n] << " input=";
        node.descriptor.WriteConfig(os, node_names_);
        if (include_dim) os << " dim=" << node.descriptor.Dim(dims);
        os << " objective="
           << (node.objective_type == kLinear ? "linear" : "quadratic");
        break;
      case kComponent:
        os << "component-node name=" << node_names_[n]
           << " component=" << component_names_[node.index] << " input=";
        nodes_[n - 1].descriptor.WriteConfig(os, node_names_);
        if (include_dim)
          os << " input-dim=" << nodes_[n - 1].descriptor.Dim(dims)
             << " output-dim=" << dims[n];
        break;
      case kDimRange:
        os << "dim-range-node name=" << node_names_[n]
           << " input-node=" << node_names_[node.index]
           << " dim-offset=" << node.dim_offset << " dim=" << node.dim;
        break;
      default:
        KALDI_ERR << "Unknown node type.";
    }
    lines->push_back(os.str());
  }
}

// Throws at the first broken rule of the graph. The order of the tests matters, since later ones
// index with values that earlier ones have proved to be in range.
void Nnet::Check() const {
  int32 num_nodes = NumNodes(), num_inputs = 0, num_outputs = 0;
  if (num_nodes == 0) KALDI_ERR << "Network has no nodes";
  if (node_names_.size() != nodes_.size() ||
      component_names_.size() != components_.size())
    KALDI_ERR << "Network names do not match its nodes or components";
  std::unordered_map<std::string, int32> names;
  for (int32 n = 0; n < num_nodes; n++)
    if (!names.emplace(node_names_[n], n).second)
      KALDI_ERR << "Duplicate node name " << node_names_[n];
  // Components and ranges first, so that the dimensions below can be had.
  for (int32 n = 0; n < num_nodes; n++) {
    const NetworkNode &node = nodes_[n];
    if (node.node_type == kComponent &&
        (node.index < 0 || node.index >= NumComponents()))
      KALDI_ERR << "Component node " << node_names_[n]
                << " refers to component " << node.index;
    if (node.node_type == kDimRange &&
        (node.index < 0 || node.index >= num_nodes ||
         (nodes_[node.index].node_type != kInput &&
          nodes_[node.index].node_type != kComponent)))
      KALDI_ERR << "Invalid source node of DimRange node " << node_names_[n];
  }
  std::vector<int32> dims = SourceDims();
  for (int32 n = 0; n < num_nodes; n++) {
    const NetworkNode &node = nodes_[n];
    switch (node.node_type) {
      case kInput:
        if (node.dim <= 0)
          KALDI_ERR << "Invalid dimension of input node " << node_names_[n];
        num_inputs++;
        break;
      case kDescriptor: {
        if (IsOutputNode(n)) num_outputs++;
        if (node.descriptor.Empty())
          KALDI_ERR << "Node " << node_names_[n] << " has no descriptor";
        std::vector<int32> deps;
        node.descriptor.GetNodeDependencies(&deps);
        // Source numbers are tested before Dim() is given the table, which is indexed by node.
        // Descriptors may not read other descriptors, whose entries there are -1.
        for (int32 d : deps) {
          if (d < 0 || d >= num_nodes)
            KALDI_ERR << "Descriptor of " << node_names_[n]
                      << " refers to node " << d;
          NodeType t = nodes_[d].node_type;
          if (t != kInput && t != kDimRange && t != kComponent)
            KALDI_ERR << "Invalid source node type in Descriptor: source node "
                      << node_names_[d];
        }
        node.descriptor.Dim(dims);
        break;
      }
      case kComponent: {
        if (n == 0 || nodes_[n - 1].node_type != kDescriptor)
          KALDI_ERR << "Component node " << node_names_[n]
                    << " without its input node";
        // The descriptor at n - 1 went through the case above in the previous round, so it is
        // known to be non-empty with valid sources.
        int32 src_dim = nodes_[n - 1].descriptor.Dim(dims),
              input_dim = components_[node.index]->InputDim();
        if (src_dim != input_dim)
          KALDI_ERR << "Dimension mismatch for network-node " << node_names_[n]
                    << ": input-dim " << src_dim
                    << " versus component-input-dim " << input_dim;
        break;
      }
      case kDimRange: {
        int32 input_dim = dims[node.index];
        // The range must lie inside its source: with a source of 40, offset 30 and dim 10 just
        // fit, while dim 11 fails. The sum is taken in 64 bits so that large values cannot wrap
        // round and pass.
        if (!(node.dim > 0 && node.dim_offset >= 0 &&
              static_cast<int64>(node.dim) + node.dim_offset <= input_dim))
          KALDI_ERR << "Invalid node dimensions for DimRange node: "
                    << node_names_[n] << ": input-dim=" << input_dim
                    << ", dim=" << node.dim
                    << ", dim-offset=" << node.dim_offset;
        break;
      }
      default:
        KALDI_ERR << "Invalid node type for node " << node_names_[n];
    }
  }
  std::unordered_map<std::string, int32> component_names;
  for (int32 c = 0; c < NumComponents(); c++)
    if (!component_names.emplace(component_names_[c], c).second)
      KALDI_ERR << "Duplicate component name " << component_names_[c];
  if (num_inputs == 0) KALDI_ERR << "Network has no input node";
  if (num_outputs == 0) KALDI_ERR << "Network has no output node";
}

// Combines the moduli of all descriptors into their least common multiple, so 2 in one and 3 in
// another give 6. A network without rounding or switching gives 1.
int32 Nnet::Modulus() const {
  int32 ans = 1;
  for (const NetworkNode &node : nodes_)
    if (node.node_type == kDescriptor && !node.descriptor.Empty()) {
      int32 m = ExprModulus(node.descriptor.Expr());
      ans = ans / std::gcd(ans, m) * m;
    }
  return ans;
}

// Accepts a bare network or a whole model file, told apart by the next token. From a model file
// only the network is kept.
void Nnet::Read(std::istream &is, bool binary) {
  if (PeekToken(is, binary) == 'T') {
    // A model file: the transition model, then the acoustic model.
    TransitionModel trans_model;
    trans_model.Read(is, binary);
    AmNnetSimple am_nnet;
    am_nnet.Read(is, binary);
    am_nnet.GetNnet().Swap(this);
    return;
  }
  // What is left of this line after the token must be empty; the config text starts on the next
  // one.
  ExpectToken(is, binary, "<Nnet3>");
  std::string line;
  std::getline(is, line);
  if (!(line.empty() || line == "\r"))
    KALDI_ERR << "Expected newline in config file, got " << line;
  // The config comes first in the stream but names components that follow it, so its text is held
  // back until they have been read. A blank line ends it.
  std::ostringstream config;
  while (std::getline(is, line)) {
    if (line.empty() || line == "\r") break;
    config << line << "\n";
  }
  Nnet ans;
  ExpectToken(is, binary, "<NumComponents>");
  int32 num_components;
  ReadBasicType(is, binary, &num_components);
  if (num_components < 0 || num_components >= 100000)
    KALDI_ERR << "Invalid number of components " << num_components;
  for (int32 c = 0; c < num_components; c++) {
    ExpectToken(is, binary, "<ComponentName>");
    std::string name;
    ReadToken(is, binary, &name);
    ans.components_.emplace_back(Component::ReadNew(is, binary));
    ans.component_names_.push_back(name);
  }
  ExpectToken(is, binary, "</Nnet3>");
  std::istringstream config_in(config.str());
  // The components are in place and there are no nodes yet, so this creates the full node list and
  // also runs Check() before anything is swapped in.
  ans.ReadConfig(config_in);
  Swap(&ans);
}

// The config part is text with line breaks even in binary mode, because Read fetches it with
// getline.
void Nnet::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<Nnet3>");
  os << std::endl;
  std::vector<std::string> lines;
  GetConfigLines(false, &lines);
  for (const std::string &line : lines) os << line << std::endl;
  // This blank line is the end mark of the config text; without it Read would take the component
  // data for config lines.
  os << std::endl;
  WriteToken(os, binary, "<NumComponents>");
  WriteBasicType(os, binary, NumComponents());
  if (!binary) os << std::endl;
  for (int32 c = 0; c < NumComponents(); c++) {
    WriteToken(os, binary, "<ComponentName>");
    WriteToken(os, binary, component_names_[c]);
    components_[c]->Write(os, binary);
    if (!binary) os << std::endl;
  }
  WriteToken(os, binary, "</Nnet3>");
}

// The context is shown just for simple networks, since ComputeSimpleNnetContext throws when the
// nodes named "input" and "output" are not there.
std::string Nnet::Info() const {
  std::ostringstream os;
  if (IsSimpleNnet(*this)) {
    int32 left, right;
    ComputeSimpleNnetContext(*this, &left, &right);
    os << "left-context: " << left << "\n";
    os << "right-context: " << right << "\n";
  }
  os << "num-parameters: " << NumParameters(*this) << "\n";
  os << "modulus: " << Modulus() << "\n";
  std::vector<std::string> lines;
  GetConfigLines(true, &lines);
  for (const std::string &line : lines) os << line << "\n";
  for (int32 c = 0; c < NumComponents(); c++)
    os << "component name=" << component_names_[c]
       << " type=" << components_[c]->Info() << "\n";
  return os.str();
}

// Sums in 64 bits and caps the result at INT_MAX, so a very large network reports the cap and not
// a wrapped negative number.
int32 NumParameters(const Nnet &nnet) {
  int64 ans = 0;
  for (int32 c = 0; c < nnet.NumComponents(); c++)
    ans += nnet.GetComponent(c)->NumParameters();
  return static_cast<int32>(std::min<int64>(ans, INT_MAX));
}

bool IsSimpleNnet(const Nnet &nnet) {
  if (!nnet.IsOutputNode(nnet.GetNodeIndex("output"))) return false;
  if (!nnet.IsInputNode(nnet.GetNodeIndex("input"))) return false;
  int32 num_inputs = 0;
  for (int32 n = 0; n < nnet.NumNodes(); n++)
    if (nnet.IsInputNode(n)) num_inputs++;
  return num_inputs == 1 || nnet.IsInputNode(nnet.GetNodeIndex("ivector"));
}

namespace {

// The range of frames of `input` that one frame of node n reads, relative
// to it; `found` tells whether it reads the input at all. Optional inputs
// (IfDefined) and nodes met again on a cycle add nothing.
struct ContextFinder {
  const Nnet &nnet;
  int32 input;
  // Makes each node be computed once. A node in state 1 is still on the call stack, so meeting it
  // again means that a cycle was followed.
  std::vector<int> state;  // 0 new, 1 in progress, 2 done
  std::vector<std::pair<int64, int64> > range;
  std::vector<bool> found;

  ContextFinder(const Nnet &n, int32 in)
      : nnet(n),
        input(in),
        state(n.NumNodes(), 0),
        range(n.NumNodes(), {0, 0}),
        found(n.NumNodes(), false) {}

  // Counts the nested Node() calls, so that a very long chain ends in an error before it exhausts
  // the stack.
  int32 depth = 0;

  // Fills range[n] and found[n] after doing the same for whatever n reads. The early return for a
  // visited node comes before depth is raised, so the count stays balanced.
  void Node(int32 n) {
    if (state[n] != 0) return;
    if (++depth > 10000) KALDI_ERR << "Network too deep to compute its context";
    state[n] = 1;
    const NetworkNode &node = nnet.GetNode(n);
    int64 lo = 0, hi = 0;
    bool f = false;
    if (n == input) {
      f = true;
    } else if (node.node_type == kComponent) {
      Node(n - 1);
      // A component may read its input at neighbouring frames.
      int32 first, last;
      nnet.GetComponent(node.index)->InputTimeRange(&first, &last);
      // Extends the range by the component's own reach: an input range of -2..3 and a component
      // reading -1..1 give -3..4.
      lo = range[n - 1].first + first;
      hi = range[n - 1].second + last;
      f = found[n - 1];
    } else if (node.node_type == kDimRange) {
      Node(node.index);
      lo = range[node.index].first;
      hi = range[node.index].second;
      f = found[node.index];
    } else if (node.node_type == kDescriptor) {
      Expr(node.descriptor.Expr(), 0, &lo, &hi, &f);
    }
    range[n] = {lo, hi};
    found[n] = f;
    state[n] = 2;
    depth--;
  }

  // Adds what this expression reads to the range in *lo and *hi, which counts only once *f is
  // true. Shift is the sum of the offsets passed on the way down. Appending the input at offsets
  // -2, 0 and 3 first sets the range to -2..-2, then widens it to -2..0 and finally to -2..3.
  void Expr(const DescriptorExpr &e, int64 shift, int64 *lo, int64 *hi,
            bool *f) {
    switch (e.kind) {
      case DescriptorExpr::kNode:
        if (state[e.node] == 1) return;
        Node(e.node);
        if (found[e.node]) {
          int64 a = shift + range[e.node].first,
                b = shift + range[e.node].second;
          *lo = *f ? std::min(*lo, a) : a;
          *hi = *f ? std::max(*hi, b) : b;
          *f = true;
        }
        return;
      case DescriptorExpr::kIfDefined:
        return;
      // Nested offsets add up: an offset of -1 around one of -2 reaches the node with shift -3.
      case DescriptorExpr::kOffset:
        Expr(e.children[0], shift + e.t, lo, hi, f);
        return;
      default:
        for (const DescriptorExpr &c : e.children) Expr(c, shift, lo, hi, f);
    }
  }
};

}  // namespace

// Turns the range read by one output frame into two non-negative counts. A range of -3..4 gives
// left 3 and right 4, while -5..-2 gives left 5 and right 0. Both are 0 if the output does not
// read the input.
void ComputeSimpleNnetContext(const Nnet &nnet, int32 *left_context,
                              int32 *right_context) {
  int32 input = nnet.GetNodeIndex("input"),
        output = nnet.GetNodeIndex("output");
  if (!nnet.IsInputNode(input) || !nnet.IsOutputNode(output))
    KALDI_ERR << "Network is not a simple network";
  ContextFinder finder(nnet, input);
  finder.Node(output);
  int64 lo = finder.found[output] ? finder.range[output].first : 0,
        hi = finder.found[output] ? finder.range[output].second : 0;
  *left_context =
      static_cast<int32>(std::min<int64>(std::max<int64>(-lo, 0), INT_MAX));
  *right_context =
      static_cast<int32>(std::min<int64>(std::max<int64>(hi, 0), INT_MAX));
}

// The cast yields null for components of another type, which are passed over.
void SetBatchnormTestMode(bool test_mode, Nnet *nnet) {
  for (int32 c = 0; c < nnet->NumComponents(); c++) {
    BatchNormComponent *bn =
        dynamic_cast<BatchNormComponent *>(nnet->GetComponent(c));
    if (bn != NULL) bn->SetTestMode(test_mode);
  }
}

// Switches the four kinds of component that randomly drop or mask values. Each is tried with its
// own cast, and components of other types are left as they are.
void SetDropoutTestMode(bool test_mode, Nnet *nnet) {
  for (int32 c = 0; c < nnet->NumComponents(); c++) {
    Component *comp = nnet->GetComponent(c);
    if (DropoutComponent *d = dynamic_cast<DropoutComponent *>(comp))
      d->SetTestMode(test_mode);
    if (GeneralDropoutComponent *g =
            dynamic_cast<GeneralDropoutComponent *>(comp))
      g->SetTestMode(test_mode);
    if (DropoutMaskComponent *m = dynamic_cast<DropoutMaskComponent *>(comp))
      m->SetTestMode(test_mode);
    if (SpecAugmentTimeMaskComponent *s =
            dynamic_cast<SpecAugmentTimeMaskComponent *>(comp))
      s->SetTestMode(test_mode);
  }
}

}  // namespace nnet3
}  // namespace kaldi
