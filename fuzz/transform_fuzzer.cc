// Feature-transform statistics: the first byte chooses the reader (affine
// statistics, their compressed form, LDA statistics or MLLT statistics; even
// in binary, odd in text); what is read is written back in both forms, read
// again with adding where the reader adds, and small statistics are used
// (compressed, decompressed, evaluated or estimated from).
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "transform/compressed-transform-stats.h"
#include "transform/fmllr-diag-gmm.h"
#include "transform/lda-estimate.h"
#include "transform/mllt.h"
#include "transform/transform-common.h"

// Splits the first byte into a kind of statistics and a form, parses the rest, and passes the
// result to steps that suit the kind. WriteBoth returns the output that matches the input form, so
// a caller can feed it back to the same reader with adding switched on. Compressed statistics are
// expanded first and then share UseAffine with the plain ones. Estimation is held to small
// dimensions, since its matrices grow with the dimension.
ZEMBA_FUZZ_DECLARE(transform)

namespace zemba_fuzz {
namespace transform {

// Writes both forms but returns just the one matching binary. If that write is refused, the string
// holds whatever reached the stream before the refusal.
template <class C>
std::string WriteBoth(const C &c, bool binary) {
  std::string same;
  for (bool b : {true, false}) {
    std::ostringstream os;
    Refusable([&] { c.Write(os, b); });
    if (b == binary) same = os.str();
  }
  return same;
}

void UseAffine(kaldi::AffineXformStats *stats, bool binary) {
  std::string written = WriteBoth(*stats, binary);
  std::istringstream again(written);
  // Adding the statistics to themselves doubles them when the read succeeds. A refusal is ignored,
  // and the steps below use stats as it then stands.
  Refusable([&] { stats->Read(again, binary, true); });
  int32_t dim = stats->Dim();
  if (dim <= 0 || dim > 16) return;
  Refusable([&] {
    kaldi::Matrix<kaldi::BaseFloat> unit;
    kaldi::InitFmllr(dim, &unit);
    kaldi::FmllrAuxFuncDiagGmm(unit, *stats);
    // out starts as a copy of unit and is passed to both estimators in turn, while unit stays the
    // starting transform for each.
    kaldi::Matrix<kaldi::BaseFloat> out(unit);
    kaldi::ComputeFmllrMatrixDiagGmmOffset(unit, *stats, &out);
    kaldi::ComputeFmllrMatrixDiagGmmFull(unit, *stats, 2, &out);
  });
  Refusable([&] {
    kaldi::CompressedAffineXformStats compressed(*stats);
    kaldi::AffineXformStats back;
    compressed.CopyToAffineXformStats(&back);
  });
}

}  // namespace transform
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(transform) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::transform;
  Setup();
  if (size < 1) return 0;
  // A first byte of 13 gives mode 5: 5 / 2 = 2 selects the LDA statistics, and the odd remainder
  // selects text.
  int mode = data[0] % 8;
  bool binary = (mode % 2 == 0);
  std::istringstream is(AsString(data + 1, size - 1));
  switch (mode / 2) {
    case 0: {
      kaldi::AffineXformStats stats;
      if (Refusable([&] { stats.Read(is, binary, false); }))
        UseAffine(&stats, binary);
      break;
    }
    case 1: {
      kaldi::CompressedAffineXformStats compressed;
      if (Refusable([&] { compressed.Read(is, binary); })) {
        WriteBoth(compressed, binary);
        kaldi::AffineXformStats stats;
        if (Refusable([&] { compressed.CopyToAffineXformStats(&stats); }))
          UseAffine(&stats, binary);
      }
      break;
    }
    case 2: {
      kaldi::LdaEstimate lda;
      if (Refusable([&] { lda.Read(is, binary, false); })) {
        std::string written = WriteBoth(lda, binary);
        std::istringstream again(written);
        Refusable([&] { lda.Read(again, binary, true); });
        if (lda.Dim() > 0 && lda.Dim() <= 16 && lda.NumClasses() <= 64) {
          kaldi::LdaEstimateOptions opts;
          // With 10 dimensions and 4 classes this gives min(10, 3) = 3. A single class gives 0,
          // which the outer max raises to 1.
          opts.dim = std::max(1, std::min(lda.Dim(), lda.NumClasses() - 1));
          opts.allow_large_dim = true;
          opts.remove_offset = (size % 2 == 0);
          kaldi::Matrix<kaldi::BaseFloat> m, mfull;
          Refusable([&] { lda.Estimate(opts, &m, &mfull); });
        }
      }
      break;
    }
    case 3: {
      kaldi::MlltAccs mllt;
      if (Refusable([&] { mllt.Read(is, binary, false); })) {
        std::string written = WriteBoth(mllt, binary);
        std::istringstream again(written);
        Refusable([&] { mllt.Read(again, binary, true); });
        if (mllt.Dim() > 0 && mllt.Dim() <= 8) {
          kaldi::Matrix<kaldi::BaseFloat> m(mllt.Dim(), mllt.Dim());
          // Update refines the matrix in place, so it needs a starting transform; the constructor
          // alone would leave zeros.
          m.SetUnit();
          Refusable([&] { mllt.Update(&m, NULL, NULL); });
        }
      }
      break;
    }
  }
  return 0;
}
