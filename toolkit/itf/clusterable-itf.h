// Statistics that the clustering and tree-building code merges and splits.
#ifndef KALDI_ITF_CLUSTERABLE_ITF_H_
#define KALDI_ITF_CLUSTERABLE_ITF_H_

#include <istream>
#include <ostream>
#include <string>

#include "base/kaldi-common.h"

namespace kaldi {

class Clusterable {
 public:
  // A new copy; the caller owns it.
  virtual Clusterable *Copy() const = 0;
  // Objective function of the statistics (e.g. log-likelihood).
  virtual BaseFloat Objf() const = 0;
  // Normalizer of the statistics, typically the count.
  virtual BaseFloat Normalizer() const = 0;
  virtual void SetZero() = 0;
  virtual void Add(const Clusterable &other) = 0;
  virtual void Sub(const Clusterable &other) = 0;
  // Scales the statistics by f > 0; optional for derived classes.
  virtual void Scale(BaseFloat f) {
    KALDI_ERR << "This Clusterable object does not implement Scale().";
  }
  // Name of the derived type, as written in files.
  virtual std::string Type() const = 0;
  virtual void Write(std::ostream &os, bool binary) const = 0;
  // Reads an object of this object's type from the stream; the caller owns
  // the result.
  virtual Clusterable *ReadNew(std::istream &os, bool binary) const = 0;

  virtual ~Clusterable() {}

  // Objf() of this + other.
  virtual BaseFloat ObjfPlus(const Clusterable &other) const;
  // Objf() of this - other.
  virtual BaseFloat ObjfMinus(const Clusterable &other) const;
  // Decrease of the objective from merging this and other (>= 0).
  virtual BaseFloat Distance(const Clusterable &other) const;
};

}  // namespace kaldi

#endif  // KALDI_ITF_CLUSTERABLE_ITF_H_
