/*
 * Readies the tail of a network for mixing up and leaves the splitting itself to
 * SoftmaxComponent::MixUp. The type of the last component decides the layout; if it is no
 * sum-group, one with a single input per output is appended, which leaves the network's function
 * as it was. The affine, softmax and sum-group components are found by position, verified by
 * dynamic_cast and handed over together, since MixUp changes their dimensions in step; Check then
 * verifies the whole network.
 */
#include "nnet2/mixup-nnet.h"

#include <memory>

namespace kaldi {
namespace nnet2 {

void MixupNnet(const NnetMixupConfig &mixup_config, Nnet *nnet) {
  int32 nc = nnet->NumComponents();
  if (nc < 2)
    KALDI_ERR << "Neural net has wrong topology: " << nc << " components, "
              << "expected an affine and a softmax component at the end";
  SumGroupComponent *sum_group =
      dynamic_cast<SumGroupComponent *>(&nnet->GetComponent(nc - 1));
  // Of 5 components, the affine one is number 3 when the softmax comes last and number 2 when a
  // sum-group follows it.
  int32 first = (sum_group == NULL ? nc - 2 : nc - 3);
  if (first < 0)
    KALDI_ERR << "Neural net has wrong topology: expected third-to-last "
              << "component to be AffineComponent, there is none";
  SoftmaxComponent *softmax =
      dynamic_cast<SoftmaxComponent *>(&nnet->GetComponent(first + 1));
  if (softmax == NULL)
    KALDI_ERR << "Neural net has wrong topology: expected second-to-last "
              << "component to be SoftmaxComponent, type is "
              << nnet->GetComponent(first + 1).Type();
  AffineComponent *affine =
      dynamic_cast<AffineComponent *>(&nnet->GetComponent(first));
  if (affine == NULL)
    KALDI_ERR << "Neural net has wrong topology: expected third-to-last "
              << "component to be AffineComponent, type is "
              << nnet->GetComponent(first).Type();
  if (softmax->Count() == 0 ||
      softmax->ValueSum().Dim() != softmax->OutputDim())
    KALDI_ERR << "Cannot do mixing up without counts.";
  if (sum_group == NULL) {
    // One output per pdf so far.
    std::vector<int32> sizes(softmax->OutputDim(), 1);
    std::unique_ptr<SumGroupComponent> c(new SumGroupComponent());
    c->Init(sizes);
    sum_group = c.get();
    nnet->Append(c.get());
    // The network holds the component once Append has returned, so the pointer is given up without
    // deleting it.
    c.release();
    // The earlier pointers still name the same components.
    softmax = dynamic_cast<SoftmaxComponent *>(&nnet->GetComponent(first + 1));
    affine = dynamic_cast<AffineComponent *>(&nnet->GetComponent(first));
  }
  softmax->MixUp(mixup_config.num_mixtures, mixup_config.power,
                 mixup_config.min_count, mixup_config.perturb_stddev, affine,
                 sum_group);
  nnet->Check();
}

}  // namespace nnet2
}  // namespace kaldi
