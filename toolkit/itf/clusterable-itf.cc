#include "itf/clusterable-itf.h"

#include <cmath>
#include <memory>

namespace kaldi {

BaseFloat Clusterable::ObjfPlus(const Clusterable &other) const {
  std::unique_ptr<Clusterable> sum(Copy());
  sum->Add(other);
  return sum->Objf();
}

BaseFloat Clusterable::ObjfMinus(const Clusterable &other) const {
  std::unique_ptr<Clusterable> diff(Copy());
  diff->Sub(other);
  return diff->Objf();
}

BaseFloat Clusterable::Distance(const Clusterable &other) const {
  std::unique_ptr<Clusterable> sum(Copy());
  sum->Add(other);
  BaseFloat ans = Objf() + other.Objf() - sum->Objf();
  if (ans < 0) {
    // Merging cannot improve the objective; anything beyond rounding error
    // points at a badly defined derived class.
    if (std::fabs(ans) > 0.01 * (1.0 + std::fabs(sum->Objf())))
      KALDI_WARN << "Negative number returned (badly defined Clusterable "
                 << "class?): ans= " << ans;
    ans = 0;
  }
  return ans;
}

}  // namespace kaldi
