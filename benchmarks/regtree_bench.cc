// Regression-tree adaptation on the recipe's features repeated to 60,716
// frames, one thread, CPU time:
//  - scoring every pdf of every frame through DecodableAmDiagGmmRegtreeFmllr
//    with one class, against DecodableAmDiagGmmScaled on the features
//    transformed beforehand (goal: within 1.3x);
//  - regression-tree fMLLR accumulation against FmllrDiagGmmAccs on the
//    same frames and pdfs (goal: within 1.5x).
//   OPENBLAS_NUM_THREADS=1 build/benchmarks/regtree_bench \
//       tests/data/gmm/tri3_final.mdl tests/data/transform/lda_input_feats.txt
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "gmm/decodable-am-diag-gmm.h"
#include "hmm/transition-model.h"
#include "transform/decodable-am-diag-gmm-regtree.h"
#include "transform/fmllr-diag-gmm.h"
#include "transform/regtree-fmllr-diag-gmm.h"
#include "util/kaldi-io.h"
#include "util/table-types.h"

namespace {

// std::clock counts the processor time of the whole process, over all its threads, so waiting on a
// loaded machine costs nothing, but several BLAS threads would add up.
double CpuSeconds(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char *argv[]) {
  using namespace kaldi;
  if (argc != 3) {
    std::cerr << "usage: regtree_bench final.mdl feats.txt\n";
    return 1;
  }
  TransitionModel tm;
  AmDiagGmm am;
  {
    bool binary;
    Input ki(argv[1], &binary);
    // Both models lie one after the other in the same stream, so the transition model has to be
    // read first.
    tm.Read(ki.Stream(), binary);
    am.Read(ki.Stream(), binary);
  }
  std::vector<Matrix<BaseFloat> > utts;
  int32 total = 0;
  for (SequentialBaseFloatMatrixReader r(std::string("ark:") + argv[2]);
       !r.Done(); r.Next()) {
    utts.push_back(r.Value());
    total += r.Value().NumRows();
  }
  // 43 copies of 1,412 input frames give the 60,716 frames of the heading.
  const int32 copies = 43;
  int32 dim = am.Dim();
  Matrix<BaseFloat> feats(total * copies, dim);
  // `row` is not reset between copies, so they lie end to end and fill the total * copies rows
  // exactly.
  for (int32 c = 0, row = 0; c < copies; c++)
    for (auto &u : utts)
      for (int32 t = 0; t < u.NumRows(); t++)
        feats.Row(row++).CopyFromVec(u.Row(t));
  int32 n = feats.NumRows();
  std::cout << n << " frames, " << am.NumPdfs() << " pdfs, " << am.NumGauss()
            << " Gaussians\n";
  // The transform is W = [A b]: A has ones on its diagonal and 0.02 one column to the right,
  // wrapping to column 0 in the last row; b(i) is 0.01 * i.
  Matrix<BaseFloat> w(dim, dim + 1);
  w.SetUnit();
  for (int32 i = 0; i < dim; i++)
    w(i, dim) = 0.01 * i, w(i, (i + 1) % dim) = 0.02;
  Vector<BaseFloat> occs(am.NumPdfs());
  occs.Set(1.0);
  RegressionTree tree;
  // The limit of one class puts every Gaussian under the single transform set below.
  tree.BuildTree(occs, {}, am, 1);
  RegtreeFmllrDiagGmm fmllr;
  fmllr.Init(1, dim);
  fmllr.SetParameters(w, 0);
  // Base class 0 uses transform 0, the one just set.
  fmllr.set_bclass2xforms({0});
  Matrix<BaseFloat> adapted(n, dim);
  {
    Matrix<BaseFloat> a(w.Range(0, dim, 0, dim));
    // Frames are rows, so A x becomes x^T A^T, hence the transposed A; b is then added to each
    // row.
    adapted.AddMatMat(1.0, feats, kNoTrans, a, kTrans, 0.0);
    Vector<BaseFloat> b(dim);
    b.CopyColFromMat(w, dim);
    adapted.AddVecToRows(1.0, b);
  }
  // One transition id per pdf.
  std::vector<int32> pdf_tid(am.NumPdfs(), 0);
  // Transition ids start at 1, which leaves 0 free to mark a pdf without one; the first id found
  // for a pdf is kept.
  for (int32 tid = 1; tid <= tm.NumTransitionIds(); tid++)
    if (pdf_tid[tm.TransitionIdToPdf(tid)] == 0)
      pdf_tid[tm.TransitionIdToPdf(tid)] = tid;
  double best_reg = 1e30, best_ref = 1e30, sum_reg = 0, sum_ref = 0;
  for (int32 run = 0; run < 3; run++) {
    std::clock_t start = std::clock();
    // The features were transformed outside the timed span; the constructor is inside it, as it is
    // for the other decodable.
    DecodableAmDiagGmmScaled ref(am, tm, adapted, 0.1);
    sum_ref = 0;
    for (int32 t = 0; t < n; t++)
      for (int32 tid : pdf_tid) sum_ref += ref.LogLikelihood(t, tid);
    best_ref = std::min(best_ref, CpuSeconds(start));
    start = std::clock();
    DecodableAmDiagGmmRegtreeFmllr reg(am, tm, feats, fmllr, tree, 0.1);
    // The sums start again in each run, so those printed belong to the last one; printing them
    // also keeps the scoring loops from being optimized away.
    sum_reg = 0;
    for (int32 t = 0; t < n; t++)
      for (int32 tid : pdf_tid) sum_reg += reg.LogLikelihood(t, tid);
    best_reg = std::min(best_reg, CpuSeconds(start));
  }
  std::cout << "regtree fMLLR decodable, every pdf:  " << best_reg
            << " s;  DecodableAmDiagGmmScaled on transformed features: "
            << best_ref << " s;  ratio " << best_reg / best_ref
            << " (goal <= 1.3); sums " << sum_reg << " " << sum_ref << "\n";
  double best_acc = 1e30, best_plain = 1e30;
  for (int32 run = 0; run < 3; run++) {
    std::clock_t start = std::clock();
    FmllrDiagGmmAccs plain(dim);
    // Frame t goes to pdf t modulo the number of pdfs, in both loops, so the two accumulators see
    // the same pairs.
    for (int32 t = 0; t < n; t++)
      plain.AccumulateForGmm(am.GetPdf(t % am.NumPdfs()), feats.Row(t), 1.0);
    // Statistics of the latest frame are held back until committed, so this step belongs to the
    // measured work.
    plain.CommitSingleFrameStats();
    best_plain = std::min(best_plain, CpuSeconds(start));
    start = std::clock();
    RegtreeFmllrDiagGmmAccs accs;
    accs.Init(1, dim);
    for (int32 t = 0; t < n; t++)
      accs.AccumulateForGmm(tree, am, feats.Row(t), t % am.NumPdfs(), 1.0);
    best_acc = std::min(best_acc, CpuSeconds(start));
  }
  std::cout << "regtree fMLLR accumulation:          " << best_acc
            << " s;  FmllrDiagGmmAccs: " << best_plain << " s;  ratio "
            << best_acc / best_plain << " (goal <= 1.5)\n";
  return 0;
}
