/*
 * Runs, trains, edits and serialises a chain of components in which the output of one is the input
 * of the next. Edits first build a candidate list, pass it through CheckChain and only then touch
 * components_, so a refused edit leaves the network as it was. Propagate fills propagate_buf_, and
 * Backpropagate reads it while walking the chain from the end and updating parameters. A change to
 * the component list empties both buffer lists, so Propagate has to run again before
 * Backpropagate. The network owns the component pointers and deletes them in Destroy.
 */
#include "nnet/nnet-nnet.h"

#include <memory>

#include "nnet/nnet-activation.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-multibasis-component.h"
#include "nnet/nnet-parallel-component.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

namespace {

// Deletes the components of a chain that was refused.
void DeleteAll(std::vector<Component *> *chain) {
  for (size_t i = 0; i < chain->size(); i++) delete (*chain)[i];
  // The list must not keep pointers to deleted components, because the callers' local vectors
  // outlive this call.
  chain->clear();
}

}  // namespace

Nnet::Nnet() {}

Nnet::~Nnet() { Destroy(); }

// Clones each component, so the two networks share no component. The pass buffers are not copied:
// the new network needs its own Propagate first.
Nnet::Nnet(const Nnet &other) : opts_(other.opts_) {
  std::vector<Component *> copies;
  try {
    for (int32 i = 0; i < other.NumComponents(); i++)
      copies.push_back(other.GetComponent(i).Copy());
    CheckChain(copies);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the clones have to be
    // freed here.
    DeleteAll(&copies);
    throw;
  }
  components_.swap(copies);
  ClearBuffers();
  // Hands the options to the updatable clones as well; the initialiser above only set opts_.
  SetTrainOptions(other.opts_);
}

Nnet &Nnet::operator=(const Nnet &other) {
  // Self-assignment would otherwise replace all components by clones, dropping the pass buffers
  // and leaving outside references to components dangling.
  if (this == &other) return *this;
  std::vector<Component *> copies;
  try {
    for (int32 i = 0; i < other.NumComponents(); i++)
      copies.push_back(other.GetComponent(i).Copy());
    CheckChain(copies);
  } catch (...) {
    DeleteAll(&copies);
    throw;
  }
  // The old components go only after the clones have passed CheckChain, so a failed assignment
  // keeps the old network.
  Destroy();
  components_.swap(copies);
  ClearBuffers();
  SetTrainOptions(other.opts_);
  return *this;
}

// Gives both lists one matrix more than there are components: with 3 components, index 0 is the
// network input side and indexes 1 to 3 are the output sides of components 0 to 2.
void Nnet::ClearBuffers() {
  // Clearing first matters: resize alone would keep the matrices of the old chain at the indexes
  // that survive.
  propagate_buf_.clear();
  backpropagate_buf_.clear();
  propagate_buf_.resize(NumComponents() + 1);
  backpropagate_buf_.resize(NumComponents() + 1);
}

void Nnet::Propagate(const CuMatrixBase<BaseFloat> &in,
                     CuMatrix<BaseFloat> *out) {
  KALDI_ASSERT(out != NULL);
  // An empty chain acts as the identity and leaves the buffers alone.
  if (NumComponents() == 0) {
    (*out) = in;
    return;
  }
  // The list is empty after a failed pass, so its size is restored before the loop indexes it.
  if (propagate_buf_.size() != static_cast<size_t>(NumComponents() + 1))
    propagate_buf_.resize(NumComponents() + 1);
  // A failed pass leaves no buffers that Backpropagate could take for the
  // outputs of this input.
  try {
    propagate_buf_[0] = in;
    for (int32 i = 0; i < NumComponents(); i++)
      components_[i]->Propagate(propagate_buf_[i], &propagate_buf_[i + 1]);
  } catch (...) {
    // With size 0 the list fails the size test in Backpropagate.
    propagate_buf_.clear();
    throw;
  }
  (*out) = propagate_buf_[NumComponents()];
}

// Takes the derivative at the network output and turns it, component by component, into the
// derivative at the input. An empty chain hands out_diff straight through.
void Nnet::Backpropagate(const CuMatrixBase<BaseFloat> &out_diff,
                         CuMatrix<BaseFloat> *in_diff) {
  if (NumComponents() == 0) {
    if (in_diff != NULL) (*in_diff) = out_diff;
    return;
  }
  // Only sizes are compared: after a Propagate that gave 256 x 10, a 128 x 10 out_diff raises. The
  // caller has to pair out_diff with the input of the latest Propagate.
  if (propagate_buf_.size() != static_cast<size_t>(NumComponents() + 1) ||
      propagate_buf_[NumComponents()].NumRows() != out_diff.NumRows() ||
      propagate_buf_[NumComponents()].NumCols() != out_diff.NumCols())
    KALDI_ERR << "Backpropagate: no forward pass of this network gave "
              << "outputs of the shape " << out_diff.NumRows() << " x "
              << out_diff.NumCols() << " (Propagate first)";
  if (backpropagate_buf_.size() != static_cast<size_t>(NumComponents() + 1))
    backpropagate_buf_.resize(NumComponents() + 1);
  backpropagate_buf_[NumComponents()] = out_diff;
  // Entry i + 1 is the derivative at the output of component i and entry i the one at its input.
  // With 3 components, the first step reads entry 3 and writes entry 2.
  for (int32 i = NumComponents() - 1; i >= 0; i--) {
    components_[i]->Backpropagate(propagate_buf_[i], propagate_buf_[i + 1],
                                  backpropagate_buf_[i + 1],
                                  &backpropagate_buf_[i]);
    // The update comes after this component's Backpropagate, so the derivative passed down is
    // computed with the same parameters as the forward pass.
    if (components_[i]->IsUpdatable()) {
      UpdatableComponent *uc =
          dynamic_cast<UpdatableComponent *>(components_[i]);
      uc->Update(propagate_buf_[i], backpropagate_buf_[i + 1]);
    }
  }
  if (in_diff != NULL) (*in_diff) = backpropagate_buf_[0];
}

// Uses two matrices in turn instead of one per component; propagate_buf_ of this network is not
// touched. With no components, out is a copy of in.
void Nnet::Feedforward(const CuMatrixBase<BaseFloat> &in,
                       CuMatrix<BaseFloat> *out) {
  KALDI_ASSERT(out != NULL);
  (*out) = in;
  CuMatrix<BaseFloat> tmp_in;
  for (int32 i = 0; i < NumComponents(); i++) {
    // Moves the previous output into tmp_in without copying and leaves out with the older matrix
    // to be overwritten.
    out->Swap(&tmp_in);
    components_[i]->Propagate(tmp_in, out);
  }
}

int32 Nnet::OutputDim() const {
  // back() on an empty vector is undefined, so the network must have a component before its
  // dimensions are asked for.
  KALDI_ASSERT(!components_.empty());
  return components_.back()->OutputDim();
}

int32 Nnet::InputDim() const {
  KALDI_ASSERT(!components_.empty());
  return components_.front()->InputDim();
}

// Positions count from 0. A position out of range, negative ones included, makes at() throw
// std::out_of_range. The reference is valid until the component is replaced, removed or destroyed.
const Component &Nnet::GetComponent(int32 c) const {
  return *(components_.at(c));
}

Component &Nnet::GetComponent(int32 c) { return *(components_.at(c)); }

// On an empty network the index is -1, which at() rejects by throwing.
const Component &Nnet::GetLastComponent() const {
  return *(components_.at(NumComponents() - 1));
}

Component &Nnet::GetLastComponent() {
  return *(components_.at(NumComponents() - 1));
}

// The copy is made before the old component is deleted, so comp may even be the component at c
// itself.
void Nnet::ReplaceComponent(int32 c, const Component &comp) {
  // Also validates c: the unchecked chain[c] and components_[c] below rely on it.
  Component *old = components_.at(c);
  std::unique_ptr<Component> copy(comp.Copy());
  std::vector<Component *> chain(components_);
  chain[c] = copy.get();
  CheckChain(chain);
  // Until this release the unique_ptr owns the copy and frees it if CheckChain raises.
  components_[c] = copy.release();
  delete old;
  ClearBuffers();
}

// Nothing is copied or deleted. If the chain is refused, *comp is unchanged and still belongs to
// the caller; otherwise it becomes the old component, which the caller must then free.
void Nnet::SwapComponent(int32 c, Component **comp) {
  KALDI_ASSERT(comp != NULL && *comp != NULL);
  std::vector<Component *> chain(components_);
  chain.at(c) = *comp;
  CheckChain(chain);
  Component *tmp = components_[c];
  components_[c] = *comp;
  (*comp) = tmp;
  ClearBuffers();
}

void Nnet::AppendComponent(const Component &comp) {
  AppendComponentPointer(comp.Copy());
}

void Nnet::AppendComponentPointer(Component *dynamically_allocated_comp) {
  // Ownership is taken at once, so a component refused by CheckChain is freed on the way out.
  std::unique_ptr<Component> comp(dynamically_allocated_comp);
  KALDI_ASSERT(comp != NULL);
  std::vector<Component *> chain(components_);
  chain.push_back(comp.get());
  CheckChain(chain);
  components_.push_back(comp.release());
  ClearBuffers();
}

// All copies are finished before components_ grows, so a network can be appended to itself if its
// output dimension equals its input dimension.
void Nnet::AppendNnet(const Nnet &other) {
  std::vector<Component *> added;
  try {
    for (int32 i = 0; i < other.NumComponents(); i++)
      added.push_back(other.GetComponent(i).Copy());
    std::vector<Component *> chain(components_);
    chain.insert(chain.end(), added.begin(), added.end());
    CheckChain(chain);
  } catch (...) {
    DeleteAll(&added);
    throw;
  }
  components_.insert(components_.end(), added.begin(), added.end());
  ClearBuffers();
}

// The neighbours must fit once the gap closes. From 40->100, 100->100, 100->10 the middle one can
// go; from 40->100, 100->50, 50->10 it cannot, as 100 would meet 50.
void Nnet::RemoveComponent(int32 c) {
  Component *ptr = components_.at(c);
  std::vector<Component *> chain(components_);
  chain.erase(chain.begin() + c);
  CheckChain(chain);
  // After the swap no list of the network holds ptr, so it can be deleted.
  components_.swap(chain);
  delete ptr;
  ClearBuffers();
}

// On an empty network the position is -1 and RemoveComponent throws.
void Nnet::RemoveLastComponent() { RemoveComponent(NumComponents() - 1); }

// Components that are not updatable count as zero. GetGradient, GetParams and SetParams size and
// split their vectors by this number.
int32 Nnet::NumParams() const {
  int32 n_params = 0;
  for (size_t n = 0; n < components_.size(); n++)
    if (components_[n]->IsUpdatable())
      n_params +=
          dynamic_cast<UpdatableComponent *>(components_[n])->NumParams();
  return n_params;
}

// Each updatable component fills its own block: with 100 and 20 parameters, the blocks are 0 to 99
// and 100 to 119.
void Nnet::GetGradient(Vector<BaseFloat> *gradient) const {
  gradient->Resize(NumParams());
  int32 pos = 0;
  for (size_t i = 0; i < components_.size(); i++) {
    if (components_[i]->IsUpdatable()) {
      const UpdatableComponent &c =
          dynamic_cast<const UpdatableComponent &>(*components_[i]);
      // The range is a view, so the component writes directly into gradient.
      SubVector<BaseFloat> range(gradient->Range(pos, c.NumParams()));
      c.GetGradient(&range);
      pos += c.NumParams();
    }
  }
  KALDI_ASSERT(pos == NumParams());
}

// Lays out the blocks as SetParams expects them, so the result can be handed back to a network of
// the same structure.
void Nnet::GetParams(Vector<BaseFloat> *params) const {
  params->Resize(NumParams());
  int32 pos = 0;
  for (size_t i = 0; i < components_.size(); i++) {
    if (components_[i]->IsUpdatable()) {
      const UpdatableComponent &c =
          dynamic_cast<const UpdatableComponent &>(*components_[i]);
      SubVector<BaseFloat> range(params->Range(pos, c.NumParams()));
      c.GetParams(&range);
      pos += c.NumParams();
    }
  }
  KALDI_ASSERT(pos == NumParams());
}

// The vector must have exactly NumParams() elements; a shorter or longer one is refused before any
// component changes.
void Nnet::SetParams(const VectorBase<BaseFloat> &params) {
  KALDI_ASSERT(params.Dim() == NumParams());
  int32 pos = 0;
  for (size_t i = 0; i < components_.size(); i++) {
    if (components_[i]->IsUpdatable()) {
      UpdatableComponent &c =
          dynamic_cast<UpdatableComponent &>(*components_[i]);
      c.SetParams(params.Range(pos, c.NumParams()));
      pos += c.NumParams();
    }
  }
  KALDI_ASSERT(pos == NumParams());
}

// Changes the dropout components of this chain and logs the old and new rate for each.
void Nnet::SetDropoutRate(BaseFloat r) {
  for (int32 c = 0; c < NumComponents(); c++) {
    if (GetComponent(c).GetType() == Component::kDropout) {
      Dropout &comp = dynamic_cast<Dropout &>(GetComponent(c));
      BaseFloat r_old = comp.GetDropoutRate();
      comp.SetDropoutRate(r);
      KALDI_LOG << "Setting dropout-rate in component " << c << " from "
                << r_old << " to " << r;
    }
  }
}

// The same flags go to each multistream component; the others are skipped, as the cast would fail
// on them.
void Nnet::ResetStreams(const std::vector<int32> &stream_reset_flag) {
  for (int32 c = 0; c < NumComponents(); c++)
    if (GetComponent(c).IsMultistream())
      dynamic_cast<MultistreamComponent &>(GetComponent(c))
          .ResetStreams(stream_reset_flag);
}

// A ParallelComponent hands the lengths on to its nested networks.
void Nnet::SetSeqLengths(const std::vector<int32> &sequence_lengths) {
  for (int32 c = 0; c < NumComponents(); c++)
    if (GetComponent(c).IsMultistream())
      dynamic_cast<MultistreamComponent &>(GetComponent(c))
          .SetSeqLengths(sequence_lengths);
}

// Existing components stay in front, and the first new one must fit the last of them.
void Nnet::Init(const std::string &proto_file) {
  Input in(proto_file);
  std::istream &is = in.Stream();
  std::vector<Component *> added;
  try {
    std::string proto_line, token;
    // Skipping white space before the test passes over blank lines and makes the end of the file
    // visible before getline is tried.
    while (is >> std::ws, !is.eof()) {
      KALDI_ASSERT(is.good());
      std::getline(is, proto_line);
      if (proto_line == "") continue;
      KALDI_VLOG(1) << proto_line;
      token.clear();
      // The first word only serves to skip the enclosing tags; Component::Init gets the whole
      // line.
      std::istringstream(proto_line) >> std::ws >> token;
      if (token == "<NnetProto>" || token == "</NnetProto>") continue;
      added.push_back(Component::Init(proto_line + "\n"));
      // Checking the whole chain after each line raises at the line that does not fit, before
      // later components are built.
      std::vector<Component *> chain(components_);
      chain.insert(chain.end(), added.begin(), added.end());
      CheckChain(chain);
    }
  } catch (...) {
    DeleteAll(&added);
    throw;
  }
  in.Close();
  components_.insert(components_.end(), added.begin(), added.end());
  ClearBuffers();
}

void Nnet::Read(const std::string &rxfilename) {
  bool binary;
  Input in(rxfilename, &binary);
  Read(in.Stream(), binary);
  in.Close();
  // Counts components that were there before the read too, so the warning means that the whole
  // network is empty.
  if (NumComponents() == 0)
    KALDI_WARN << "The network '" << rxfilename << "' is empty.";
}

void Nnet::Read(std::istream &is, bool binary) {
  std::vector<Component *> added;
  try {
    Component *comp;
    // NULL from Component::Read ends the network. Each component read is owned by added until the
    // whole chain is accepted.
    while ((comp = Component::Read(is, binary)) != NULL) {
      added.push_back(comp);
      // The first component read is compared with the last one already in the network, if there is
      // one.
      const Component *prev = added.size() > 1      ? added[added.size() - 2]
                              : components_.empty() ? NULL
                                                    : components_.back();
      // Stops at the first misfit instead of reading on; CheckChain then still has to look at the
      // parameters.
      if (prev != NULL && prev->OutputDim() != comp->InputDim()) {
        KALDI_ERR << "Dimensionality mismatch!"
                  << " Previous layer output:" << prev->OutputDim()
                  << " Current layer input:" << comp->InputDim();
      }
    }
    std::vector<Component *> chain(components_);
    chain.insert(chain.end(), added.begin(), added.end());
    CheckChain(chain);
  } catch (...) {
    DeleteAll(&added);
    throw;
  }
  components_.insert(components_.end(), added.begin(), added.end());
  ClearBuffers();
}

void Nnet::Write(const std::string &wxfilename, bool binary) const {
  // The last argument asks for the header from which Input in Read recognises binary mode.
  Output out(wxfilename, binary, true);
  Write(out.Stream(), binary);
  out.Close();
}

void Nnet::Write(std::ostream &os, bool binary) const {
  // Raises before the first token, so a network with inf or NaN parameters puts nothing into the
  // stream.
  Check();
  WriteToken(os, binary, "<Nnet>");
  if (binary == false) os << std::endl;
  for (int32 i = 0; i < NumComponents(); i++) components_[i]->Write(os, binary);
  WriteToken(os, binary, "</Nnet>");
  if (binary == false) os << std::endl;
}

std::string Nnet::Info() const {
  std::ostringstream ostr;
  ostr << "num-components " << NumComponents() << std::endl;
  // InputDim and OutputDim assert on an empty network, so its summary ends here.
  if (NumComponents() == 0) return ostr.str();
  ostr << "input-dim " << InputDim() << std::endl;
  ostr << "output-dim " << OutputDim() << std::endl;
  // Given in millions: 2500000 parameters print as 2.5.
  ostr << "number-of-parameters " << static_cast<float>(NumParams()) / 1e6
       << " millions" << std::endl;
  for (int32 i = 0; i < NumComponents(); i++) {
    // Printed numbers start at 1, so component 1 here is GetComponent(0).
    ostr << "component " << i + 1 << " : "
         << Component::TypeToMarker(components_[i]->GetType()) << ", input-dim "
         << components_[i]->InputDim() << ", output-dim "
         << components_[i]->OutputDim() << ", " << components_[i]->Info()
         << std::endl;
  }
  return ostr.str();
}

std::string Nnet::InfoGradient(bool header) const {
  std::ostringstream ostr;
  // ParallelComponent passes false to print nested networks without the banner lines.
  if (header) ostr << "\n### GRADIENT STATS :\n";
  for (int32 i = 0; i < NumComponents(); i++) {
    ostr << "Component " << i + 1 << " : "
         << Component::TypeToMarker(components_[i]->GetType()) << ", "
         << components_[i]->InfoGradient() << std::endl;
  }
  if (header) ostr << "### END GRADIENT\n";
  return ostr.str();
}

// The buffer lists exist only after a pass; the lines of the buffers that
// are missing (after an edit, or never filled) are left out.
std::string Nnet::InfoPropagate(bool header) const {
  std::ostringstream ostr;
  if (header) ostr << "\n### FORWARD PROPAGATION BUFFER CONTENT :\n";
  if (!propagate_buf_.empty() && propagate_buf_[0].NumRows() > 0)
    ostr << "[0] output of <Input> " << MomentStatistics(propagate_buf_[0])
         << std::endl;
  for (int32 i = 0; i < NumComponents(); i++) {
    // The size test has to come first, as it guards the index in the second test.
    if (static_cast<size_t>(i + 1) >= propagate_buf_.size() ||
        propagate_buf_[i + 1].NumRows() == 0)
      continue;
    ostr << "[" << 1 + i << "] output of "
         << Component::TypeToMarker(components_[i]->GetType())
         << MomentStatistics(propagate_buf_[i + 1]) << std::endl;
    if (Component::kParallelComponent == components_[i]->GetType())
      ostr
          << dynamic_cast<ParallelComponent *>(components_[i])->InfoPropagate();
    if (Component::kMultiBasisComponent == components_[i]->GetType())
      ostr << dynamic_cast<MultiBasisComponent *>(components_[i])
                  ->InfoPropagate();
  }
  if (header) ostr << "### END FORWARD\n";
  return ostr.str();
}

std::string Nnet::InfoBackPropagate(bool header) const {
  std::ostringstream ostr;
  if (header) ostr << "\n### BACKWARD PROPAGATION BUFFER CONTENT :\n";
  // Entry 0 is filled last in a backward pass and holds the derivative at the network input.
  if (!backpropagate_buf_.empty() && backpropagate_buf_[0].NumRows() > 0)
    ostr << "[0] diff of <Input> " << MomentStatistics(backpropagate_buf_[0])
         << std::endl;
  for (int32 i = 0; i < NumComponents(); i++) {
    if (static_cast<size_t>(i + 1) >= backpropagate_buf_.size() ||
        backpropagate_buf_[i + 1].NumRows() == 0)
      continue;
    ostr << "[" << 1 + i << "] diff-output of "
         << Component::TypeToMarker(components_[i]->GetType())
         << MomentStatistics(backpropagate_buf_[i + 1]) << std::endl;
    if (Component::kParallelComponent == components_[i]->GetType())
      ostr << dynamic_cast<ParallelComponent *>(components_[i])
                  ->InfoBackPropagate();
    if (Component::kMultiBasisComponent == components_[i]->GetType())
      ostr << dynamic_cast<MultiBasisComponent *>(components_[i])
                  ->InfoBackPropagate();
  }
  if (header) ostr << "### END BACKWARD\n\n";
  return ostr.str();
}

// Static, so that a candidate list can be tested before it belongs to a network. It frees nothing:
// when it raises, the caller cleans up.
void Nnet::CheckChain(const std::vector<Component *> &chain) {
  // Written as i + 1 < size because size() - 1 would wrap around on an empty chain, which passes.
  for (size_t i = 0; i + 1 < chain.size(); i++) {
    KALDI_ASSERT(chain[i] != NULL);
    int32 output_dim = chain[i]->OutputDim(),
          next_input_dim = chain[i + 1]->InputDim();
    if (output_dim != next_input_dim) {
      KALDI_ERR << "Component dimension mismatch!"
                << " Output dim of [" << i << "] "
                << Component::TypeToMarker(chain[i]->GetType()) << " is "
                << output_dim << ". "
                << "Input dim of next [" << i + 1 << "] "
                << Component::TypeToMarker(chain[i + 1]->GetType()) << " is "
                << next_input_dim << ".";
    }
  }
  // One running sum is enough to detect bad values: inf plus finite numbers stays inf, while NaN,
  // or inf plus -inf, gives NaN. Hence the two tests below.
  BaseFloat sum = 0.0;
  for (size_t i = 0; i < chain.size(); i++) {
    if (!chain[i]->IsUpdatable()) continue;
    const UpdatableComponent &c =
        dynamic_cast<const UpdatableComponent &>(*chain[i]);
    Vector<BaseFloat> params(c.NumParams());
    c.GetParams(&params);
    sum += params.Sum();
  }
  if (KALDI_ISINF(sum)) {
    KALDI_ERR << "'inf' in network parameters "
              << "(weight explosion, need lower learning rate?)";
  }
  if (KALDI_ISNAN(sum)) {
    KALDI_ERR << "'nan' in network parameters (need lower learning rate?)";
  }
}

void Nnet::Check() const { CheckChain(components_); }

// Leaves an empty but usable network; opts_ is kept.
void Nnet::Destroy() {
  for (size_t i = 0; i < components_.size(); i++) delete components_[i];
  components_.resize(0);
  propagate_buf_.resize(0);
  backpropagate_buf_.resize(0);
}

// Reaches only the components present at the time of the call; ones appended later do not get
// opts_ from here.
void Nnet::SetTrainOptions(const NnetTrainOptions &opts) {
  opts_ = opts;
  for (int32 l = 0; l < NumComponents(); l++)
    if (GetComponent(l).IsUpdatable())
      dynamic_cast<UpdatableComponent &>(GetComponent(l))
          .SetTrainOptions(opts_);
}

}  // namespace nnet1
}  // namespace kaldi
