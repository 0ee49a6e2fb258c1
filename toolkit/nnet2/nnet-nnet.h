// The nnet2 network: an ordered chain of components, numbered from 0, that
// owns its components.
#ifndef KALDI_NNET2_NNET_NNET_H_
#define KALDI_NNET2_NNET_NNET_H_

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "nnet2/nnet-component.h"

namespace kaldi {
namespace nnet2 {

// What every network does with a component it drops (replaces, removes or
// is destroyed with): by default it deletes it. A host that hands out
// references to components may install a disposer of its own, which then
// owns the component; it must be safe to call from any thread.
typedef void (*ComponentDisposer)(Component *c);
void SetComponentDisposer(ComponentDisposer disposer);
void DisposeComponent(Component *c);

class Nnet {
 public:
  Nnet() {}
  Nnet(const Nnet &other);
  // The components of nnet1 followed by those of nnet2 (copies).
  Nnet(const Nnet &nnet1, const Nnet &nnet2);
  Nnet &operator=(const Nnet &other);
  ~Nnet() { Destroy(); }

  int32 NumComponents() const { return components_.size(); }
  const Component &GetComponent(int32 c) const;
  Component &GetComponent(int32 c);
  // Replaces component c (the network takes `component`).
  void SetComponent(int32 c, Component *component);

  // Frames of context on each side the whole chain needs (non-negative).
  int32 LeftContext() const;
  int32 RightContext() const;
  int32 OutputDim() const;
  int32 InputDim() const;

  // The layout of the input of each component (and, last, of the output)
  // for num_chunks chunks of input_chunk_size frames.
  void ComputeChunkInfo(int32 input_chunk_size, int32 num_chunks,
                        std::vector<ChunkInfo> *chunk_info_out) const;

  void ZeroStats();
  void CopyStatsFrom(const Nnet &nnet);
  int32 FirstUpdatableComponent() const;
  int32 LastUpdatableComponent() const;
  int32 NumUpdatableComponents() const;
  void ScaleComponents(const VectorBase<BaseFloat> &scales);
  void RemoveDropout();
  void SetDropoutScale(BaseFloat scale);
  void RemovePreconditioning();
  void SwitchToOnlinePreconditioning(int32 rank_in, int32 rank_out,
                                     int32 update_period,
                                     BaseFloat num_samples_history,
                                     BaseFloat alpha);
  void AddNnet(const VectorBase<BaseFloat> &scales, const Nnet &other);
  void Scale(BaseFloat scale);
  void AddNnet(BaseFloat alpha, const Nnet &other);
  void LimitRankOfLastLayer(int32 dimension);
  // this += alpha * other, then other *= beta.
  void AddNnet(BaseFloat alpha, Nnet *other, BaseFloat beta);
  // Keeps the first num_components components.
  void Resize(int32 num_components);
  void Collapse(bool match_updatableness);
  void SetIndexes();

  // One component per initialiser line; '#' lines and blank lines skipped.
  void Init(std::istream &is);
  // Takes the components (the vector is left empty).
  void Init(std::vector<Component *> *components);
  void Append(Component *new_component);

  std::string Info() const;
  void Destroy();
  void Write(std::ostream &os, bool binary) const;
  // A stream that does not hold a whole, consistent network leaves this
  // network empty and raises.
  void Read(std::istream &is, bool binary);
  void SetZero(bool treat_as_gradient);
  void ResizeOutputLayer(int32 new_num_pdfs);
  void ScaleLearningRates(BaseFloat factor);
  void ScaleLearningRates(std::map<std::string, BaseFloat> scale_factors);
  void SetLearningRates(BaseFloat learning_rates);
  void SetLearningRates(const VectorBase<BaseFloat> &learning_rates);
  void GetLearningRates(VectorBase<BaseFloat> *learning_rates) const;
  void ComponentDotProducts(const Nnet &other,
                            VectorBase<BaseFloat> *dot_prod) const;
  // Dimensions chain up and every component knows its index.
  void Check() const;
  void ResetGenerators();
  int32 GetParameterDim() const;
  void Vectorize(VectorBase<BaseFloat> *params) const;
  void UnVectorize(const VectorBase<BaseFloat> &params);

 private:
  void CheckIndex(int32 c) const;
  void CheckSameStructure(const Nnet &other, const char *what) const;
  std::vector<Component *> components_;
};

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_NNET_H_
