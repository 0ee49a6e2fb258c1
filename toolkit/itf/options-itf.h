// The option-registration interface that option records register their
// fields with.
#ifndef KALDI_ITF_OPTIONS_ITF_H_
#define KALDI_ITF_OPTIONS_ITF_H_

#include <string>

#include "base/kaldi-types.h"

namespace kaldi {

// Registration passes a field's address rather than its value, so an implementation can write to
// the option record directly; the record must stay alive and in place while that pointer is in
// use. The pointer's type selects the overload.
class OptionsItf {
 public:
  virtual void Register(const std::string &name, bool *ptr,
                        const std::string &doc) = 0;
  virtual void Register(const std::string &name, int32 *ptr,
                        const std::string &doc) = 0;
  virtual void Register(const std::string &name, uint32 *ptr,
                        const std::string &doc) = 0;
  // BaseFloat fields resolve to this overload or the double one, depending on how BaseFloat is
  // defined.
  virtual void Register(const std::string &name, float *ptr,
                        const std::string &doc) = 0;
  virtual void Register(const std::string &name, double *ptr,
                        const std::string &doc) = 0;
  virtual void Register(const std::string &name, std::string *ptr,
                        const std::string &doc) = 0;
  virtual ~OptionsItf() {}
};

}  // namespace kaldi

#endif  // KALDI_ITF_OPTIONS_ITF_H_
