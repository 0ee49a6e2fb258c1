/*
 * Implements the network as a vector of owned component pointers, with editing, arithmetic,
 * serialisation and frame-layout methods over it. Two rules hold between calls: neighbouring
 * dimensions chain up, and each component's stored index equals its position. Methods that change
 * the chain therefore finish with SetIndexes() and often Check(). Construction, reading and the
 * larger edits build their result in a ComponentList or a second Nnet and swap it in once
 * complete, so that a failure disposes of the partial result. Components that a network drops go
 * through DisposeComponent(), which a host can redirect.
 */
#include "nnet2/nnet-nnet.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <sstream>

namespace kaldi {
namespace nnet2 {

namespace {
// Atomic so that a disposer can be installed while other threads are dropping components.
std::atomic<ComponentDisposer> component_disposer{nullptr};

// Owns components until they are handed on, disposing of the rest.
struct ComponentList {
  std::vector<Component *> list;
  // Runs during unwinding too, so a Copy() or a read that raises halfway does not leak the
  // components already listed. After a swap with a network's empty components_ the list is empty
  // and nothing is disposed of.
  ~ComponentList() {
    for (Component *c : list) DisposeComponent(c);
  }
};
}  // namespace

void SetComponentDisposer(ComponentDisposer disposer) {
  component_disposer.store(disposer);
}

// Loads the pointer once, so the test and the call see the same disposer even if another thread
// changes it in between. Null is accepted, which lets a half-built chain be destroyed.
void DisposeComponent(Component *c) {
  if (c == nullptr) return;
  ComponentDisposer disposer = component_disposer.load();
  if (disposer != nullptr)
    disposer(c);
  else
    delete c;
}

Nnet::Nnet(const Nnet &other) {
  ComponentList copies;
  for (const Component *c : other.components_) copies.list.push_back(c->Copy());
  components_.swap(copies.list);
  SetIndexes();
}

Nnet::Nnet(const Nnet &nnet1, const Nnet &nnet2) {
  // InputDim() and OutputDim() raise on an empty network, so the dimensions are compared only when
  // both sides have components; joining with an empty network simply copies the other one.
  if (nnet1.NumComponents() > 0 && nnet2.NumComponents() > 0) {
    int32 dim1 = nnet1.OutputDim(), dim2 = nnet2.InputDim();
    if (dim1 != dim2)
      KALDI_ERR << "Concatenating neural nets: dimension mismatch " << dim1
                << " vs. " << dim2;
  }
  ComponentList copies;
  for (const Component *c : nnet1.components_) copies.list.push_back(c->Copy());
  for (const Component *c : nnet2.components_) copies.list.push_back(c->Copy());
  components_.swap(copies.list);
  SetIndexes();
  Check();
}

// Copies before destroying, so a copy that raises leaves this network as it was. After Destroy()
// the vector is empty, and the swap leaves the temporary with nothing to dispose of.
Nnet &Nnet::operator=(const Nnet &other) {
  if (this == &other) return *this;
  Nnet copy(other);
  Destroy();
  components_.swap(copy.components_);
  return *this;
}

void Nnet::CheckIndex(int32 c) const {
  if (c < 0 || c >= NumComponents())
    KALDI_ERR << "Component index " << c << " out of range for a network of "
              << NumComponents() << " components";
}

const Component &Nnet::GetComponent(int32 c) const {
  CheckIndex(c);
  return *components_[c];
}

Component &Nnet::GetComponent(int32 c) {
  CheckIndex(c);
  return *components_[c];
}

// Ownership passes only once the checks have succeeded; when one raises, the component still
// belongs to the caller. The first component's input and the last one's output have no neighbour,
// so those two dimensions may change freely.
void Nnet::SetComponent(int32 c, Component *component) {
  CheckIndex(c);
  KALDI_ASSERT(component != nullptr);
  // The dimensions must still chain up; nothing changes otherwise.
  if (c > 0 && components_[c - 1]->OutputDim() != component->InputDim())
    KALDI_ERR << "Component " << c << " has input dimension "
              << component->InputDim() << " but the previous component "
              << "outputs " << components_[c - 1]->OutputDim();
  if (c + 1 < NumComponents() &&
      component->OutputDim() != components_[c + 1]->InputDim())
    KALDI_ERR << "Component " << c << " has output dimension "
              << component->OutputDim() << " but the next component takes "
              << components_[c + 1]->InputDim();
  Component *old = components_[c];
  components_[c] = component;
  DisposeComponent(old);
  SetIndexes();
}

int32 Nnet::OutputDim() const {
  if (components_.empty()) KALDI_ERR << "OutputDim() of an empty network";
  return components_.back()->OutputDim();
}

int32 Nnet::InputDim() const {
  if (components_.empty()) KALDI_ERR << "InputDim() of an empty network";
  return components_.front()->InputDim();
}

// Adds up the first context offset of each component and flips the sign: first offsets of -4 and
// -2 sum to -6, giving a left context of 6 frames. RightContext() does the same with the last
// offsets, without the sign change.
int32 Nnet::LeftContext() const {
  if (components_.empty()) KALDI_ERR << "LeftContext() of an empty network";
  int32 ans = 0;
  for (const Component *c : components_) ans += c->Context().front();
  return -ans;
}

int32 Nnet::RightContext() const {
  if (components_.empty()) KALDI_ERR << "RightContext() of an empty network";
  int32 ans = 0;
  for (const Component *c : components_) ans += c->Context().back();
  return ans;
}

// Works backwards from the output: starting from the output frames, it finds which frames each
// component must receive, and these become the output frames of the component before it. Entry i
// describes the input of component i, and entry n the output of the last one. An empty network
// raises in LeftContext(), before components_[n - 1] is used.
void Nnet::ComputeChunkInfo(int32 input_chunk_size, int32 num_chunks,
                            std::vector<ChunkInfo> *chunk_info_out) const {
  int32 left = LeftContext(), right = RightContext();
  int32 output_chunk_size = input_chunk_size - left - right;
  if (output_chunk_size <= 0)
    KALDI_ERR << "Input chunk of " << input_chunk_size
              << " frames is too short for a context of " << left << " + "
              << right << " frames";
  if (num_chunks <= 0) KALDI_ERR << "Number of chunks must be positive";
  int32 n = NumComponents();
  std::vector<int32> indexes;
  // Frames are numbered from the start of the input chunk, so the first output frame is number
  // left. With 9 input frames and a context of 2 + 2, the 5 output frames are 2 to 6.
  for (int32 i = 0; i < output_chunk_size; i++) indexes.push_back(i + left);
  chunk_info_out->resize(n + 1);
  (*chunk_info_out)[n] = ChunkInfo(components_[n - 1]->OutputDim(), num_chunks,
                                   indexes.front(), indexes.back());
  for (int32 i = n - 1; i >= 0; i--) {
    std::vector<int32> context = components_[i]->Context();
    // A set merges frames that several outputs share and keeps them in ascending order, which the
    // front() and back() uses below depend on.
    std::set<int32> needed;
    for (int32 offset : context)
      for (int32 t : indexes) needed.insert(offset + t);
    indexes.assign(needed.begin(), needed.end());
    // With gaps the frames must be listed one by one. One output frame 2 and offsets -2, 0, 2 need
    // frames 0, 2, 4: three indexes over a span of five. Without gaps the first and last frame
    // suffice.
    if (static_cast<int32>(indexes.size()) !=
        indexes.back() - indexes.front() + 1)
      (*chunk_info_out)[i] =
          ChunkInfo(components_[i]->InputDim(), num_chunks, indexes);
    else
      (*chunk_info_out)[i] = ChunkInfo(components_[i]->InputDim(), num_chunks,
                                       indexes.front(), indexes.back());
  }
  // Up to the first component that rearranges frames, every input is a
  // contiguous range of frames.
  for (int32 i = 0; i < n; i++) {
    (*chunk_info_out)[i].MakeOffsetsContiguous();
    // The break comes after the conversion, so the input of the first splicing component is made
    // contiguous as well, while the inputs of the components after it keep their gaps.
    std::string type = components_[i]->Type();
    if (type == "SpliceComponent" || type == "SpliceMaxComponent") break;
  }
  for (const ChunkInfo &info : *chunk_info_out) info.Check();
}

// Clears the statistics of nonlinear components along with the parameters; treat_as_gradient is
// only passed on to the updatable components.
void Nnet::SetZero(bool treat_as_gradient) {
  for (Component *c : components_) {
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c))
      uc->SetZero(treat_as_gradient);
    if (auto *nc = dynamic_cast<NonlinearComponent *>(c)) nc->Scale(0.0);
  }
}

void Nnet::Write(std::ostream &os, bool binary) const {
  // Checked before the first token goes out, so an inconsistent network writes nothing at all.
  Check();
  WriteToken(os, binary, "<Nnet>");
  int32 num_components = components_.size();
  WriteToken(os, binary, "<NumComponents>");
  WriteBasicType(os, binary, num_components);
  WriteToken(os, binary, "<Components>");
  for (const Component *c : components_) {
    c->Write(os, binary);
    if (!binary) os << std::endl;
  }
  WriteToken(os, binary, "</Components>");
  WriteToken(os, binary, "</Nnet>");
}

// Drops the old components first, unlike Init(), which keeps them until the new chain has passed
// its checks. The tokens must come in the order in which Write() puts them.
void Nnet::Read(std::istream &is, bool binary) {
  Destroy();
  ExpectToken(is, binary, "<Nnet>");
  int32 num_components;
  ExpectToken(is, binary, "<NumComponents>");
  ReadBasicType(is, binary, &num_components);
  if (num_components < 0)
    KALDI_ERR << "Reading neural net: bad number of components "
              << num_components;
  ExpectToken(is, binary, "<Components>");
  // Grows by what the stream holds, never by the count alone.
  ComponentList read;
  for (int32 c = 0; c < num_components; c++) {
    Component *component = Component::ReadNew(is, binary);
    if (component == nullptr)
      KALDI_ERR << "Reading neural net: failed to read component " << c;
    read.list.push_back(component);
  }
  ExpectToken(is, binary, "</Components>");
  ExpectToken(is, binary, "</Nnet>");
  Nnet result;
  // From here the temporary network owns the components, so a failing Check() disposes of them
  // through its destructor.
  result.components_.swap(read.list);
  result.SetIndexes();
  result.Check();
  components_.swap(result.components_);
}

void Nnet::ZeroStats() {
  for (Component *c : components_)
    if (auto *nc = dynamic_cast<NonlinearComponent *>(c)) nc->Scale(0.0);
}

// Each pointer leaves the vector before it is disposed of, so components_ does not refer to a
// component that has already been given up.
void Nnet::Destroy() {
  while (!components_.empty()) {
    Component *c = components_.back();
    components_.pop_back();
    DisposeComponent(c);
  }
}

// Guards the methods that walk two networks in step. They cast the other network's component and
// dereference the result without a null test, which is valid only because both sides were found
// here to be of the same kind. Concrete types may differ as long as kind and dimensions agree, so
// an affine component can be paired with a preconditioned one.
void Nnet::CheckSameStructure(const Nnet &other, const char *what) const {
  if (other.NumComponents() != NumComponents())
    KALDI_ERR << what << ": networks have " << NumComponents() << " and "
              << other.NumComponents() << " components";
  for (int32 i = 0; i < NumComponents(); i++) {
    const Component *a = components_[i], *b = other.components_[i];
    bool ua = dynamic_cast<const UpdatableComponent *>(a) != nullptr,
         ub = dynamic_cast<const UpdatableComponent *>(b) != nullptr,
         na = dynamic_cast<const NonlinearComponent *>(a) != nullptr,
         nb = dynamic_cast<const NonlinearComponent *>(b) != nullptr;
    if (ua != ub || na != nb || a->InputDim() != b->InputDim() ||
        a->OutputDim() != b->OutputDim())
      KALDI_ERR << what << ": networks differ at component " << i << " ("
                << a->Type() << " vs. " << b->Type() << ")";
  }
}

void Nnet::ComponentDotProducts(const Nnet &other,
                                VectorBase<BaseFloat> *dot_prod) const {
  CheckSameStructure(other, "ComponentDotProducts");
  if (dot_prod->Dim() != NumUpdatableComponents())
    KALDI_ERR << "ComponentDotProducts: vector of dimension " << dot_prod->Dim()
              << " for " << NumUpdatableComponents() << " updatable components";
  // Counts updatable components only, so it falls behind i at each component without parameters.
  // For affine, softmax, affine the results go to elements 0 and 1.
  int32 index = 0;
  for (int32 i = 0; i < NumComponents(); i++) {
    auto *uc1 = dynamic_cast<const UpdatableComponent *>(components_[i]);
    auto *uc2 = dynamic_cast<const UpdatableComponent *>(other.components_[i]);
    if (uc1 != nullptr) (*dot_prod)(index++) = uc1->DotProduct(*uc2);
  }
}

// Raises for an empty network, since the context and dimension queries do.
std::string Nnet::Info() const {
  std::ostringstream ostr;
  ostr << "num-components " << NumComponents() << std::endl;
  ostr << "num-updatable-components " << NumUpdatableComponents() << std::endl;
  ostr << "left-context " << LeftContext() << std::endl;
  ostr << "right-context " << RightContext() << std::endl;
  ostr << "input-dim " << InputDim() << std::endl;
  ostr << "output-dim " << OutputDim() << std::endl;
  ostr << "parameter-dim " << GetParameterDim() << std::endl;
  for (int32 i = 0; i < NumComponents(); i++)
    ostr << "component " << i << " : " << components_[i]->Info() << std::endl;
  return ostr.str();
}

// Tests for null before using a component, and compares dimensions only where there is a next
// component, so an empty network passes.
void Nnet::Check() const {
  for (size_t i = 0; i < components_.size(); i++) {
    if (components_[i] == nullptr)
      KALDI_ERR << "Neural net has no component " << i;
    if (components_[i]->Index() != static_cast<int32>(i))
      KALDI_ERR << "Component " << i << " of the neural net has index "
                << components_[i]->Index();
    if (i + 1 < components_.size()) {
      int32 output_dim = components_[i]->OutputDim(),
            next_input_dim = components_[i + 1]->InputDim();
      if (output_dim != next_input_dim)
        KALDI_ERR << "Neural net component " << i << " outputs dimension "
                  << output_dim << " but component " << (i + 1)
                  << " takes dimension " << next_input_dim;
    }
  }
}

// The new chain is built and checked apart from the current one, so a bad line or a dimension
// mismatch leaves this network as it was.
void Nnet::Init(std::istream &is) {
  ComponentList made;
  std::string line;
  while (std::getline(is, line)) {
    std::istringstream line_is(line);
    // Skipping leading white space first makes a line of blanks reach its end and lets an indented
    // '#' count as a comment.
    line_is >> std::ws;
    if (line_is.eof() || line_is.peek() == '#') continue;
    Component *c = Component::NewFromString(line);
    if (c == nullptr) KALDI_ERR << "Bad initializer line: " << line;
    made.list.push_back(c);
  }
  Nnet result;
  result.components_.swap(made.list);
  result.SetIndexes();
  result.Check();
  Destroy();
  components_.swap(result.components_);
}

// The swap takes ownership at once: if Check() then raises, the components are disposed of with
// the temporary and the caller's vector is already empty. The null test has to precede
// SetIndexes(), which dereferences every pointer.
void Nnet::Init(std::vector<Component *> *components) {
  Nnet result;
  result.components_.swap(*components);
  for (Component *c : result.components_) KALDI_ASSERT(c != nullptr);
  result.SetIndexes();
  result.Check();
  Destroy();
  components_.swap(result.components_);
}

void Nnet::ScaleLearningRates(BaseFloat factor) {
  std::ostringstream ostr;
  for (Component *c : components_) {
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c)) {
      uc->SetLearningRate(uc->LearningRate() * factor);
      ostr << uc->LearningRate() << " ";
    }
  }
  KALDI_LOG << "Scaled learning rates by " << factor
            << ", new learning rates are " << ostr.str();
}

// Looks factors up by the exact Type() string. Components whose type is not in the map keep their
// rate and do not appear in the logged list.
void Nnet::ScaleLearningRates(std::map<std::string, BaseFloat> scale_factors) {
  std::ostringstream ostr;
  for (Component *c : components_) {
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c)) {
      auto it = scale_factors.find(uc->Type());
      if (it != scale_factors.end()) {
        uc->SetLearningRate(uc->LearningRate() * it->second);
        ostr << uc->LearningRate() << " ";
      }
    }
  }
  KALDI_LOG << "Scaled learning rates by component-type specific factor, "
            << "new learning rates are " << ostr.str();
}

void Nnet::SetLearningRates(BaseFloat learning_rate) {
  for (Component *c : components_)
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c))
      uc->SetLearningRate(learning_rate);
  KALDI_LOG << "Set learning rates to " << learning_rate;
}

void Nnet::SetLearningRates(const VectorBase<BaseFloat> &learning_rates) {
  if (learning_rates.Dim() != NumUpdatableComponents())
    KALDI_ERR << "SetLearningRates: " << learning_rates.Dim()
              << " learning rates for " << NumUpdatableComponents()
              << " updatable components";
  // Written as a negated comparison so that a minimum that is NaN is refused too. It runs before
  // any rate is set, so a refused vector changes nothing.
  if (learning_rates.Dim() > 0 && !(learning_rates.Min() >= 0.0))
    KALDI_ERR << "SetLearningRates: learning rates must not be negative";
  int32 i = 0;
  for (Component *c : components_)
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c))
      uc->SetLearningRate(learning_rates(i++));
}

// Fills the vector in chain order, one element per updatable component, which is the layout that
// SetLearningRates() takes.
void Nnet::GetLearningRates(VectorBase<BaseFloat> *learning_rates) const {
  if (learning_rates->Dim() != NumUpdatableComponents())
    KALDI_ERR << "GetLearningRates: vector of dimension "
              << learning_rates->Dim() << " for " << NumUpdatableComponents()
              << " updatable components";
  int32 i = 0;
  for (const Component *c : components_)
    if (auto *uc = dynamic_cast<const UpdatableComponent *>(c))
      (*learning_rates)(i++) = uc->LearningRate();
}

// Expects the chain to end in an affine component, optionally a fixed scale, a softmax and
// optionally a sum-group component. The result ends in just the resized affine component and a new
// softmax, both with new_num_pdfs outputs.
void Nnet::ResizeOutputLayer(int32 new_num_pdfs) {
  if (new_num_pdfs <= 0)
    KALDI_ERR << "ResizeOutputLayer: bad number of pdfs " << new_num_pdfs;
  if (NumComponents() <= 2)
    KALDI_ERR << "ResizeOutputLayer: network has too few components";
  // Work on a copy so that a network of unexpected structure is unchanged.
  Nnet result(*this);
  std::vector<Component *> &comps = result.components_;
  int32 nc = comps.size();
  // The sum-group component is not put back, so the network's output becomes that of the softmax.
  // At least two components remain, which keeps the index nc - 2 valid.
  if (dynamic_cast<SumGroupComponent *>(comps[nc - 1]) != nullptr) {
    DisposeComponent(comps[nc - 1]);
    comps.pop_back();
    nc--;
  }
  if (dynamic_cast<SoftmaxComponent *>(comps[nc - 1]) == nullptr)
    KALDI_ERR << "Expected last component to be SoftmaxComponent.";
  int32 softmax_index = nc - 1, affine_index = nc - 2;
  auto *fsc = dynamic_cast<FixedScaleComponent *>(comps[affine_index]);
  // Can reach -1: fixed scale, softmax and sum-group leave two components, so affine_index goes
  // from 0 to -1. The lookup below tests for that.
  if (fsc != nullptr) affine_index--;
  AffineComponent *ac =
      affine_index >= 0 ? dynamic_cast<AffineComponent *>(comps[affine_index])
                        : nullptr;
  if (ac == nullptr)
    KALDI_ERR << "Network doesn't have expected structure (didn't find final "
              << "AffineComponent).";
  // The scale is tied to the old number of outputs, so it is folded into the affine component
  // before that is resized. The merged component takes the affine one's slot, and erasing the
  // scale's slot moves the softmax down by one.
  if (fsc != nullptr) {
    auto *collapsed =
        dynamic_cast<AffineComponent *>(ac->CollapseWithNext(*fsc));
    KALDI_ASSERT(collapsed != nullptr);
    DisposeComponent(comps[affine_index]);
    DisposeComponent(comps[affine_index + 1]);
    comps[affine_index] = collapsed;
    comps.erase(comps.begin() + affine_index + 1);
    ac = collapsed;
    softmax_index--;
  }
  ac->Resize(ac->InputDim(), new_num_pdfs);
  DisposeComponent(comps[softmax_index]);
  // If the allocation below raises, the destructor of result finds null here, which
  // DisposeComponent() ignores, instead of a pointer already disposed of.
  comps[softmax_index] = nullptr;
  comps[softmax_index] = new SoftmaxComponent(new_num_pdfs);
  result.SetIndexes();
  result.Check();
  Destroy();
  components_.swap(result.components_);
}

int32 Nnet::NumUpdatableComponents() const {
  int32 ans = 0;
  for (const Component *c : components_)
    if (dynamic_cast<const UpdatableComponent *>(c) != nullptr) ans++;
  return ans;
}

// Scales parameters only, with one factor per updatable component in chain order. Scale() differs
// in using a single factor and applying it to the nonlinear components' statistics as well.
void Nnet::ScaleComponents(const VectorBase<BaseFloat> &scales) {
  if (scales.Dim() != NumUpdatableComponents())
    KALDI_ERR << "ScaleComponents: " << scales.Dim() << " scales for "
              << NumUpdatableComponents() << " updatable components";
  int32 i = 0;
  for (Component *c : components_)
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c))
      uc->Scale(scales(i++));
}

void Nnet::Scale(BaseFloat scale) {
  for (Component *c : components_) {
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c)) uc->Scale(scale);
    if (auto *nc = dynamic_cast<NonlinearComponent *>(c)) nc->Scale(scale);
  }
}

void Nnet::CopyStatsFrom(const Nnet &other) {
  CheckSameStructure(other, "CopyStatsFrom");
  for (int32 i = 0; i < NumComponents(); i++) {
    auto *nc = dynamic_cast<NonlinearComponent *>(components_[i]);
    auto *nc_other =
        dynamic_cast<const NonlinearComponent *>(other.components_[i]);
    if (nc != nullptr) {
      // Scaling by zero and then adding with weight 1 amounts to overwriting the old statistics.
      nc->Scale(0.0);
      nc->Add(1.0, *nc_other);
    }
  }
}

// Can only shorten the chain. The components that stay keep their positions, so neither their
// indexes nor their mutual dimensions need another look.
void Nnet::Resize(int32 new_size) {
  if (new_size < 0 || new_size > NumComponents())
    KALDI_ERR << "Resize: cannot resize a network of " << NumComponents()
              << " components to " << new_size;
  while (NumComponents() > new_size) {
    Component *c = components_.back();
    components_.pop_back();
    DisposeComponent(c);
  }
}

// Takes out additive-noise components as well as dropout, and both are included in the logged
// count. The others keep their order but move down, hence the new indexes and the check that the
// new neighbours fit together.
void Nnet::RemoveDropout() {
  std::vector<Component *> kept, removed;
  for (Component *c : components_) {
    if (dynamic_cast<DropoutComponent *>(c) != nullptr ||
        dynamic_cast<AdditiveNoiseComponent *>(c) != nullptr)
      removed.push_back(c);
    else
      kept.push_back(c);
  }
  components_.swap(kept);
  for (Component *c : removed) DisposeComponent(c);
  if (!removed.empty())
    KALDI_LOG << "Removed " << removed.size() << " dropout components.";
  SetIndexes();
  Check();
}

// Leaves additive-noise components alone. A network without dropout is no error; the log then
// reports 0 components.
void Nnet::SetDropoutScale(BaseFloat scale) {
  size_t n_set = 0;
  for (Component *c : components_) {
    if (auto *dc = dynamic_cast<DropoutComponent *>(c)) {
      dc->SetDropoutScale(scale);
      n_set++;
    }
  }
  KALDI_LOG << "Set dropout scale to " << scale << " for " << n_set
            << " components.";
}

void Nnet::RemovePreconditioning() {
  for (size_t i = 0; i < components_.size(); i++) {
    Component *c = components_[i];
    if (dynamic_cast<AffineComponentPreconditioned *>(c) != nullptr ||
        dynamic_cast<AffineComponentPreconditionedOnline *>(c) != nullptr) {
      // Copy-constructing from the AffineComponent base part carries over what that base holds and
      // leaves the preconditioning behind. The new component is stored before the old one is
      // disposed of, because it is built from it.
      Component *plain =
          new AffineComponent(*dynamic_cast<AffineComponent *>(c));
      components_[i] = plain;
      DisposeComponent(c);
    }
  }
  SetIndexes();
  Check();
}

// The cast matches classes derived from AffineComponent too, so components that are already
// preconditioned are rebuilt with the settings given here.
void Nnet::SwitchToOnlinePreconditioning(int32 rank_in, int32 rank_out,
                                         int32 update_period,
                                         BaseFloat num_samples_history,
                                         BaseFloat alpha) {
  int32 switched = 0;
  for (size_t i = 0; i < components_.size(); i++) {
    Component *c = components_[i];
    if (auto *ac = dynamic_cast<AffineComponent *>(c)) {
      components_[i] = new AffineComponentPreconditionedOnline(
          *ac, rank_in, rank_out, update_period, num_samples_history, alpha);
      DisposeComponent(c);
      switched++;
    }
  }
  KALDI_LOG << "Switched " << switched << " components to use online "
            << "preconditioning, with (input, output) rank = " << rank_in
            << ", " << rank_out
            << " and num_samples_history = " << num_samples_history;
  SetIndexes();
  Check();
}

// Adds parameters only, each updatable component with its own scale. The overloads taking a single
// alpha also add the nonlinear components' statistics.
void Nnet::AddNnet(const VectorBase<BaseFloat> &scales, const Nnet &other) {
  CheckSameStructure(other, "AddNnet");
  if (scales.Dim() != NumUpdatableComponents())
    KALDI_ERR << "AddNnet: " << scales.Dim() << " scales for "
              << NumUpdatableComponents() << " updatable components";
  int32 i = 0;
  for (int32 j = 0; j < NumComponents(); j++) {
    auto *uc = dynamic_cast<UpdatableComponent *>(components_[j]);
    auto *uc_other =
        dynamic_cast<const UpdatableComponent *>(other.components_[j]);
    if (uc != nullptr) uc->Add(scales(i++), *uc_other);
  }
}

void Nnet::AddNnet(BaseFloat alpha, const Nnet &other) {
  CheckSameStructure(other, "AddNnet");
  for (int32 i = 0; i < NumComponents(); i++) {
    if (auto *uc = dynamic_cast<UpdatableComponent *>(components_[i]))
      uc->Add(alpha,
              *dynamic_cast<const UpdatableComponent *>(other.components_[i]));
    if (auto *nc = dynamic_cast<NonlinearComponent *>(components_[i]))
      nc->Add(alpha,
              *dynamic_cast<const NonlinearComponent *>(other.components_[i]));
  }
}

// Goes component by component, adding before it scales, so that alpha applies to the values other
// had on entry. With alpha 0.5 and beta 0, a parameter of 2 here and 4 in other become 4 and 0.
void Nnet::AddNnet(BaseFloat alpha, Nnet *other, BaseFloat beta) {
  CheckSameStructure(*other, "AddNnet");
  for (int32 i = 0; i < NumComponents(); i++) {
    if (auto *uc = dynamic_cast<UpdatableComponent *>(components_[i])) {
      auto *uc_other =
          dynamic_cast<UpdatableComponent *>(other->components_[i]);
      uc->Add(alpha, *uc_other);
      uc_other->Scale(beta);
    }
    if (auto *nc = dynamic_cast<NonlinearComponent *>(components_[i])) {
      auto *nc_other =
          dynamic_cast<NonlinearComponent *>(other->components_[i]);
      nc->Add(alpha, *nc_other);
      nc_other->Scale(beta);
    }
  }
}

// The network owns the component only after the dimension test; if that raises, it remains the
// caller's. An empty network accepts any input dimension.
void Nnet::Append(Component *new_component) {
  KALDI_ASSERT(new_component != nullptr);
  if (!components_.empty() &&
      components_.back()->OutputDim() != new_component->InputDim())
    KALDI_ERR << "Appending a component of input dimension "
              << new_component->InputDim() << " to a network of output "
              << "dimension " << components_.back()->OutputDim();
  components_.push_back(new_component);
  SetIndexes();
}

int32 Nnet::GetParameterDim() const {
  int32 ans = 0;
  for (const Component *c : components_)
    if (auto *uc = dynamic_cast<const UpdatableComponent *>(c))
      ans += uc->GetParameterDim();
  return ans;
}

// Lays the parameters of the updatable components end to end in chain order: sizes 6 and 4 fill
// elements 0 to 5 and 6 to 9. Each part is a view into params, so the component writes straight
// into the caller's vector. UnVectorize() reads the same layout.
void Nnet::Vectorize(VectorBase<BaseFloat> *params) const {
  if (params->Dim() != GetParameterDim())
    KALDI_ERR << "Vectorize: vector of dimension " << params->Dim() << " for "
              << GetParameterDim() << " parameters";
  int32 offset = 0;
  for (const Component *c : components_) {
    if (auto *uc = dynamic_cast<const UpdatableComponent *>(c)) {
      int32 size = uc->GetParameterDim();
      SubVector<BaseFloat> part(*params, offset, size);
      uc->Vectorize(&part);
      offset += size;
    }
  }
}

void Nnet::UnVectorize(const VectorBase<BaseFloat> &params) {
  if (params.Dim() != GetParameterDim())
    KALDI_ERR << "UnVectorize: vector of dimension " << params.Dim() << " for "
              << GetParameterDim() << " parameters";
  int32 offset = 0;
  for (Component *c : components_) {
    if (auto *uc = dynamic_cast<UpdatableComponent *>(c)) {
      int32 size = uc->GetParameterDim();
      uc->UnVectorize(params.Range(offset, size));
      offset += size;
    }
  }
}

void Nnet::ResetGenerators() {
  for (Component *c : components_)
    if (auto *rc = dynamic_cast<RandomComponent *>(c)) rc->ResetGenerator();
}

// Searches from the end and splits only the first affine component it meets, so the chain grows by
// one. It raises when the network has none.
void Nnet::LimitRankOfLastLayer(int32 dim) {
  for (int32 i = NumComponents() - 1; i >= 0; i--) {
    auto *c = dynamic_cast<AffineComponent *>(components_[i]);
    if (c != nullptr) {
      AffineComponent *a = nullptr, *b = nullptr;
      c->LimitRank(dim, &a, &b);
      std::unique_ptr<AffineComponent> a_owned(a), b_owned(b);
      // The second factor goes in behind position i and the first takes over position i, so data
      // passes through a and then b. Later components move up by one, which is why the indexes are
      // set again.
      components_.insert(components_.begin() + i + 1, b_owned.release());
      components_[i] = a_owned.release();
      DisposeComponent(c);
      SetIndexes();
      Check();
      return;
    }
  }
  KALDI_ERR << "No affine component found in neural net.";
}

// Has to follow each insertion, removal or replacement, since Check() refuses a component whose
// index is not its position. Expects no null pointers.
void Nnet::SetIndexes() {
  for (size_t i = 0; i < components_.size(); i++) components_[i]->SetIndex(i);
}

// Merges neighbouring affine components until a whole pass finds nothing more. With
// match_updatableness set, only two updatable affine components are merged; otherwise one of the
// pair may be a fixed affine component. Two fixed ones stay separate.
void Nnet::Collapse(bool match_updatableness) {
  int32 num_collapsed = 0;
  bool changed = true;
  while (changed) {
    changed = false;
    // After a merge, i moves on, so the merged component meets its new right neighbour only in the
    // next pass. Four affine components in a row become two in the first pass and one in the
    // second; a third pass changes nothing and ends the loop, with three merges counted.
    for (size_t i = 0; i + 1 < components_.size(); i++) {
      auto *a1 = dynamic_cast<AffineComponent *>(components_[i]),
           *a2 = dynamic_cast<AffineComponent *>(components_[i + 1]);
      auto *f1 = dynamic_cast<FixedAffineComponent *>(components_[i]),
           *f2 = dynamic_cast<FixedAffineComponent *>(components_[i + 1]);
      Component *c = nullptr;
      if (a1 != nullptr && a2 != nullptr)
        c = a1->CollapseWithNext(*a2);
      else if (a1 != nullptr && f2 != nullptr && !match_updatableness)
        c = a1->CollapseWithNext(*f2);
      else if (f1 != nullptr && a2 != nullptr && !match_updatableness)
        c = a2->CollapseWithPrevious(*f1);
      // c stays null when the pair does not qualify. Otherwise it replaces both components, which
      // are disposed of only once the chain no longer refers to them.
      if (c != nullptr) {
        Component *first = components_[i], *second = components_[i + 1];
        components_[i] = c;
        components_.erase(components_.begin() + i + 1);
        DisposeComponent(first);
        DisposeComponent(second);
        changed = true;
        num_collapsed++;
      }
    }
  }
  SetIndexes();
  Check();
  KALDI_LOG << "Collapsed " << num_collapsed << " components."
            << (num_collapsed == 0 && match_updatableness
                    ? "  Try --match-updatableness=false."
                    : "");
}

// Returns the number of components when none is updatable, while LastUpdatableComponent() returns
// -1. A loop from the first to the last updatable component then runs zero times.
int32 Nnet::FirstUpdatableComponent() const {
  for (int32 i = 0; i < NumComponents(); i++)
    if (dynamic_cast<const UpdatableComponent *>(components_[i]) != nullptr)
      return i;
  return NumComponents();
}

int32 Nnet::LastUpdatableComponent() const {
  for (int32 i = NumComponents() - 1; i >= 0; i--)
    if (dynamic_cast<const UpdatableComponent *>(components_[i]) != nullptr)
      return i;
  return -1;
}

}  // namespace nnet2
}  // namespace kaldi
