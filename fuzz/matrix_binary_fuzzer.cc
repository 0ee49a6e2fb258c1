// Binary matrix and vector streams: dense ("FM", "DM", "FV", "DV"), packed
// ("FP", "DP"), compressed ("CM", "CM2", "CM3"), sparse ("SM", "SV") and
// general matrices, and HTK feature files.
#include "fuzz/fuzz-common.h"
#include "fuzz/matrix-read.h"

ZEMBA_FUZZ_DECLARE(matrix_binary)

ZEMBA_FUZZ_TARGET(matrix_binary) {
  zemba_fuzz::Setup();
  std::string bytes = zemba_fuzz::AsString(data, size);
  zemba_fuzz::ReadMatrixTypes(bytes, true);
  {
    std::istringstream is(bytes);
    kaldi::Matrix<float> m;
    kaldi::HtkHeader header;
    zemba_fuzz::Refusable([&] { kaldi::ReadHtk(is, &m, &header); });
  }
  return 0;
}
