// OpenFst errors as toolkit errors.
//
// OpenFst reports a failed operation by setting the kError property bit on
// its result (and, when FLAGS_fst_error_fatal is true, by exiting the
// process). The module turns the flag off once, at load, and checks the bit
// after each operation, so that a failure raises KaldiFatalError instead.
#ifndef KALDI_FSTEXT_FST_ERROR_H_
#define KALDI_FSTEXT_FST_ERROR_H_

#include <fst/fst.h>
#include <fst/properties.h>

#include "base/kaldi-common.h"

namespace fst {

// Sets FLAGS_fst_error_fatal to false, so that no OpenFst error ends the
// process. Idempotent; call before any FST operation runs.
void SetFstErrorsNonFatal();

// Raises KaldiFatalError "<what>: OpenFst reported an error" when the
// properties of `fst` carry kError (tested on the stored bits, which is
// where OpenFst records it).
template <class Arc>
void CheckFstError(const Fst<Arc> &fst, const char *what) {
  if (fst.Properties(kError, false) & kError)
    KALDI_ERR << what << ": OpenFst reported an error";
}

// The same for a result returned through a pointer; a null pointer is an
// error too.
template <class Arc>
void CheckFstError(const Fst<Arc> *fst, const char *what) {
  if (fst == nullptr) KALDI_ERR << what << ": no FST was produced";
  CheckFstError(*fst, what);
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FST_ERROR_H_
