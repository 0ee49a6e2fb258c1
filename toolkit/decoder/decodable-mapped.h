// DecodableMapped: another decodable seen through an index map.
#ifndef KALDI_DECODER_DECODABLE_MAPPED_H_
#define KALDI_DECODER_DECODABLE_MAPPED_H_

#include <vector>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"

namespace kaldi {

// Index i of this decodable is index index_map[i] of `d` (index 0 is unused,
// so NumIndices() is the map's length minus one). `d` is referred to, not
// owned. NumFramesReady() is not provided.
class DecodableMapped : public DecodableInterface {
 public:
  DecodableMapped(const std::vector<int32> &index_map, DecodableInterface *d)
      : index_map_(index_map), decodable_(d) {
    if (d == nullptr) KALDI_ERR << "DecodableMapped: null decodable";
  }

  BaseFloat LogLikelihood(int32 frame, int32 state_index) override {
    if (state_index < 0 ||
        static_cast<size_t>(state_index) >= index_map_.size())
      KALDI_ERR << "DecodableMapped: index " << state_index
                << " is outside the index map of size " << index_map_.size();
    return decodable_->LogLikelihood(frame, index_map_[state_index]);
  }

  int32 NumIndices() const override {
    return static_cast<int32>(index_map_.size()) - 1;
  }

  bool IsLastFrame(int32 frame) const override {
    return decodable_->IsLastFrame(frame);
  }

 private:
  std::vector<int32> index_map_;
  DecodableInterface *decodable_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableMapped);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_DECODABLE_MAPPED_H_
