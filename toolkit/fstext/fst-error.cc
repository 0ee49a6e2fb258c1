/*
 * Turns off OpenFst's process-wide fatal-error flag, leaving failures for CheckFstError to detect.
 */
#include "fstext/fst-error.h"

#include <fst/util.h>

namespace fst {

void SetFstErrorsNonFatal() { FLAGS_fst_error_fatal = false; }

}  // namespace fst
