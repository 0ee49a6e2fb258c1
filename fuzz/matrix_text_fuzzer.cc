// Text matrix and vector streams ("[ ... ]" and the text forms of the
// compressed, packed and sparse types).
#include "fuzz/fuzz-common.h"
#include "fuzz/matrix-read.h"

ZEMBA_FUZZ_DECLARE(matrix_text)

ZEMBA_FUZZ_TARGET(matrix_text) {
  zemba_fuzz::Setup();
  zemba_fuzz::ReadMatrixTypes(zemba_fuzz::AsString(data, size), false);
  return 0;
}
