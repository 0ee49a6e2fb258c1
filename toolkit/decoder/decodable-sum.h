// Weighted sums of decodables.
#ifndef KALDI_DECODER_DECODABLE_SUM_H_
#define KALDI_DECODER_DECODABLE_SUM_H_

#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/decodable-itf.h"

namespace kaldi {

// LogLikelihood is the sum, in list order and in float, of weight times the
// member's log-likelihood. Members are referred to, not owned; the list must
// be non-empty and all members must have the same NumIndices() (the
// constructors raise otherwise). NumIndices() and IsLastFrame() are those of
// the first member; NumFramesReady() is not provided.
class DecodableSum : public DecodableInterface {
 public:
  DecodableSum(DecodableInterface *d1, BaseFloat w1, DecodableInterface *d2,
               BaseFloat w2) {
    decodables_.push_back(std::make_pair(d1, w1));
    decodables_.push_back(std::make_pair(d2, w2));
    CheckSizes();
  }

  explicit DecodableSum(
      const std::vector<std::pair<DecodableInterface *, BaseFloat> >
          &decodables)
      : decodables_(decodables) {
    CheckSizes();
  }

  void CheckSizes() const {
    if (decodables_.empty())
      KALDI_ERR << "DecodableSum: the list of decodables is empty";
    for (size_t i = 0; i < decodables_.size(); ++i)
      if (decodables_[i].first == nullptr)
        KALDI_ERR << "DecodableSum: decodable " << i << " is null";
    int32 n = decodables_[0].first->NumIndices();
    for (size_t i = 1; i < decodables_.size(); ++i)
      if (decodables_[i].first->NumIndices() != n)
        KALDI_ERR << "DecodableSum: decodable " << i << " has "
                  << decodables_[i].first->NumIndices()
                  << " indices but the first has " << n;
  }

  BaseFloat LogLikelihood(int32 frame, int32 state_index) override {
    BaseFloat sum = 0.0;
    for (auto &d : decodables_)
      sum += d.first->LogLikelihood(frame, state_index) * d.second;
    return sum;
  }

  int32 NumIndices() const override {
    return decodables_[0].first->NumIndices();
  }

  bool IsLastFrame(int32 frame) const override {
    return decodables_[0].first->IsLastFrame(frame);
  }

 private:
  std::vector<std::pair<DecodableInterface *, BaseFloat> > decodables_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableSum);
};

// scale times the sum of DecodableSum.
class DecodableSumScaled : public DecodableSum {
 public:
  DecodableSumScaled(DecodableInterface *d1, BaseFloat w1,
                     DecodableInterface *d2, BaseFloat w2, BaseFloat scale)
      : DecodableSum(d1, w1, d2, w2), scale_(scale) {}

  DecodableSumScaled(
      const std::vector<std::pair<DecodableInterface *, BaseFloat> >
          &decodables,
      BaseFloat scale)
      : DecodableSum(decodables), scale_(scale) {}

  BaseFloat LogLikelihood(int32 frame, int32 state_index) override {
    return scale_ * DecodableSum::LogLikelihood(frame, state_index);
  }

 private:
  BaseFloat scale_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(DecodableSumScaled);
};

}  // namespace kaldi

#endif  // KALDI_DECODER_DECODABLE_SUM_H_
