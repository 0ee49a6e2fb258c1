/*
 * Edits networks at the level of whole components. Both editing functions build the complete new
 * sequence from copies and only then reinitialize the destination with it, so the source stays
 * unchanged and range errors are raised before the destination is touched.
 */
#include "nnet2/nnet-functions.h"

#include <memory>
#include <vector>

namespace kaldi {
namespace nnet2 {

namespace {

// Copies of components [begin, end) of `nnet` appended to *out.
void AppendCopies(const Nnet &nnet, int32 begin, int32 end,
                  std::vector<std::unique_ptr<Component> > *out) {
  for (int32 c = begin; c < end; c++)
    out->emplace_back(nnet.GetComponent(c).Copy());
}

void InitFrom(std::vector<std::unique_ptr<Component> > *owned, Nnet *nnet) {
  std::vector<Component *> components;
  // Each release gives up the unique_ptr's hold, so from here on the network is responsible for
  // the copies and *owned holds only nulls.
  for (auto &c : *owned) components.push_back(c.release());
  nnet->Init(&components);
}

}  // namespace

int32 IndexOfSoftmaxLayer(const Nnet &nnet) {
  int32 index = -1;
  for (int32 c = 0; c < nnet.NumComponents(); c++) {
    if (dynamic_cast<const SoftmaxComponent *>(&nnet.GetComponent(c)) != NULL) {
      // A second softmax makes the answer ambiguous, so it gives -1, just as having none does.
      if (index != -1) return -1;
      index = c;
    }
  }
  return index;
}

void InsertComponents(const Nnet &src_nnet, int32 c, Nnet *dest_nnet) {
  int32 n = dest_nnet->NumComponents();
  // c equal to n is allowed and appends at the end.
  if (c < 0 || c > n)
    KALDI_ERR << "Cannot insert components at " << c << " into a network of "
              << n << " components";
  std::vector<std::unique_ptr<Component> > components;
  AppendCopies(*dest_nnet, 0, c, &components);
  AppendCopies(src_nnet, 0, src_nnet.NumComponents(), &components);
  AppendCopies(*dest_nnet, c, n, &components);
  InitFrom(&components, dest_nnet);
}

void ReplaceLastComponents(const Nnet &src_nnet, int32 num_to_remove,
                           Nnet *dest_nnet) {
  int32 n = dest_nnet->NumComponents();
  if (num_to_remove < 0 || num_to_remove > n)
    KALDI_ERR << "Cannot remove " << num_to_remove
              << " components of a network of " << n;
  std::vector<std::unique_ptr<Component> > components;
  // Removing 2 of 5 keeps components 0 to 2; removing 0 only appends, and removing all n leaves
  // just the source's components.
  AppendCopies(*dest_nnet, 0, n - num_to_remove, &components);
  AppendCopies(src_nnet, 0, src_nnet.NumComponents(), &components);
  InitFrom(&components, dest_nnet);
}

}  // namespace nnet2
}  // namespace kaldi
