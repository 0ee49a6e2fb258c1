/*
 * Lowers the rank of a network's affine transforms in place, sharing the work among threads.
 * LimitRankParallel collects the affine components and checks their ranks on the calling thread;
 * workers then draw components from a shared counter and replace each one's matrix by its
 * truncated SVD product, which has the same size as before.
 */
#include "nnet2/nnet-limit-rank.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

namespace kaldi {
namespace nnet2 {

int32 LimitRankRetainedDim(int32 rows, int32 cols,
                           BaseFloat parameter_proportion) {
  if (parameter_proportion <= 0.0 || parameter_proportion > 1.0)
    KALDI_ERR << "bad --parameter-proportion " << parameter_proportion;
  BaseFloat a = 1.0, b = -(rows + cols),
            c = static_cast<BaseFloat>(rows) * cols * parameter_proportion;
  // Rank d costs d * (rows + cols - d) free parameters. For 100 x 200 at 0.75 the root is (300 -
  // sqrt(30000)) / 2 = 63.4, so d = 63, and 63 * 237 = 14931 stays under 15000.
  BaseFloat x = (-b - std::sqrt(b * b - 4 * a * c)) / (2.0 * a);
  int32 ans = static_cast<int32>(x);
  if (ans <= 0 || ans > std::min(rows, cols))
    KALDI_ERR << "Limiting the rank of a " << rows << " x " << cols
              << " transform to proportion " << parameter_proportion
              << " leaves rank " << ans;
  return ans;
}

namespace {

void LimitRankOfComponent(const NnetLimitRankOpts &opts, AffineComponent *ac) {
  Matrix<BaseFloat> M(ac->LinearParams());
  int32 rows = M.NumRows(), cols = M.NumCols(), rc_min = std::min(rows, cols);
  int32 d = LimitRankRetainedDim(rows, cols, opts.parameter_proportion);
  Vector<BaseFloat> s(rc_min);
  Matrix<BaseFloat> U(rows, rc_min), Vt(rc_min, cols);
  // Svd, not the toolkit's DestructiveSvd, which refuses transforms of
  // fewer rows than columns.
  M.Svd(&s, &U, &Vt);
  // The resizing below keeps the leading d entries, so the largest singular values must come
  // first.
  SortSvd(&s, &U, &Vt);
  U.Resize(rows, d, kCopyData);
  s.Resize(d, kCopyData);
  Vt.Resize(d, cols, kCopyData);
  Vt.MulRowsVec(s);
  M.AddMatMat(1.0, U, kNoTrans, Vt, kNoTrans, 0.0);
  Vector<BaseFloat> bias(ac->BiasParams());
  ac->SetParams(bias, M);
}

}  // namespace

void LimitRankParallel(const NnetLimitRankOpts &opts, Nnet *nnet) {
  if (opts.num_threads < 1)
    KALDI_ERR << "num-threads must be positive, got " << opts.num_threads;
  std::vector<AffineComponent *> affine;
  for (int32 c = 0; c < nnet->NumComponents(); c++)
    if (AffineComponent *ac =
            dynamic_cast<AffineComponent *>(&nnet->GetComponent(c)))
      affine.push_back(ac);
  // Every rank is checked before any transform changes.
  for (AffineComponent *ac : affine)
    LimitRankRetainedDim(ac->OutputDim(), ac->InputDim(),
                         opts.parameter_proportion);
  int32 num_threads =
      std::min<int32>(opts.num_threads, std::max<size_t>(affine.size(), 1));
  // next++ is atomic, so no two workers get the same component.
  std::atomic<size_t> next(0);
  std::vector<std::exception_ptr> errors(num_threads);
  auto work = [&](int32 t) {
    try {
      for (size_t i; (i = next++) < affine.size();)
        LimitRankOfComponent(opts, affine[i]);
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is held here until
      // every thread has joined.
      errors[t] = std::current_exception();
    }
  };
  if (num_threads == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    for (int32 t = 0; t < num_threads; t++) threads.emplace_back(work, t);
    for (std::thread &t : threads) t.join();
  }
  for (std::exception_ptr &e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace nnet2
}  // namespace kaldi
