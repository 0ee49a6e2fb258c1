// The link between tree building and graph building: maps a phone in its
// context, with a pdf-class, to a pdf-id.
#ifndef KALDI_ITF_CONTEXT_DEP_ITF_H_
#define KALDI_ITF_CONTEXT_DEP_ITF_H_

#include <utility>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

class ContextDependencyInterface {
 public:
  // Number of phones N of the context window (3 for triphones).
  virtual int ContextWidth() const = 0;

  // Zero-based position P of the central phone in the window.
  virtual int CentralPosition() const = 0;

  // Maps a window of ContextWidth() phones (0 meaning no phone, at edges)
  // and a pdf-class to a pdf-id; false if the mapping is undefined.
  virtual bool Compute(const std::vector<int32> &phoneseq, int32 pdf_class,
                       int32 *pdf_id) const = 0;

  // For each pdf-id, the (phone, pdf-class) pairs it can correspond to, given
  // the sorted phones and the number of pdf-classes of each phone.
  virtual void GetPdfInfo(
      const std::vector<int32> &phones,
      const std::vector<int32> &num_pdf_classes,
      std::vector<std::vector<std::pair<int32, int32> > > *pdf_info) const = 0;

  // For each phone and each of its (forward, self-loop) pdf-class pairs, the
  // possible (forward pdf-id, self-loop pdf-id) pairs.
  virtual void GetPdfInfo(
      const std::vector<int32> &phones,
      const std::vector<std::vector<std::pair<int32, int32> > >
          &pdf_class_pairs,
      std::vector<std::vector<std::vector<std::pair<int32, int32> > > >
          *pdf_info) const = 0;

  // Number of pdfs; pdf-ids run from 0 to NumPdfs() - 1.
  virtual int32 NumPdfs() const = 0;

  virtual ~ContextDependencyInterface() {}
  ContextDependencyInterface() {}

  // A new object equal to this one; the caller owns it.
  virtual ContextDependencyInterface *Copy() const = 0;

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(ContextDependencyInterface);
};

}  // namespace kaldi

#endif  // KALDI_ITF_CONTEXT_DEP_ITF_H_
