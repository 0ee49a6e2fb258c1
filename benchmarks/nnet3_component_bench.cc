// nnet3 block and statistics components against the same computation
// written directly (BLAS products, plain loops), in the same process:
// RepeatedAffineComponent (8 repeats of 128 to 64) and BlockAffineComponent
// (8 blocks of 128 to 64) on 20,000 rows, PnormComponent (1024 to 256) on
// 20,000 rows, and StatisticsExtractionComponent then
// StatisticsPoolingComponent (512 dimensions, means and standard
// deviations) over a 10,000-frame sequence, pooled per frame over a window
// of 200 frames of statistics at every tenth frame. Prints the absolute times
// (best of the repeats) and the ratios (ours / peer). Run it on one thread
// (OPENBLAS_NUM_THREADS=1).
//
// Usage: nnet3_component_bench [repeats]
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nnet3/nnet-component-itf.h"
#include "nnet3/nnet-general-component.h"

namespace {

using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::nnet3::Component;
using kaldi::nnet3::ComponentPrecomputedIndexes;
using kaldi::nnet3::Index;
using kaldi::nnet3::IndexedComponent;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// The minimum over the runs is the one least disturbed by other load. If `repeats` is 0 or less,
// `f` is not called and the result is 1e30.
template <class F>
double Best(int repeats, F f) {
  double best = 1e30;
  for (int i = 0; i < repeats; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, Seconds(t0));
  }
  return best;
}

void Report(const char *what, double ours, double peer) {
  std::printf("%-40s %9.4f s   peer %9.4f s   ratio %.3f\n", what, ours, peer,
              ours / peer);
}

// A component in the toolkit's text form: a matrix of rows x cols and a bias
// of rows values, all from a fixed pattern.
std::unique_ptr<Component> Affine(const std::string &type,
                                  const std::string &count_token, int count,
                                  int rows, int cols) {
  // Params() repeats these formulas for the peer, so a change to either must be made in both. With
  // 128 columns, row 1, column 0 is (128 % 89) * 0.001 - 0.04 = -0.001.
  std::ostringstream os;
  os << "<" << type << "> <LearningRate> 0.001 " << count_token << " " << count
     << " <LinearParams> [\n";
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++)
      os << ((r * cols + c) % 89) * 0.001 - 0.04 << " ";
    // A newline ends each matrix row, and the closing bracket follows the last one.
    os << (r + 1 < rows ? "\n" : "]\n");
  }
  os << "<BiasParams> [ ";
  for (int r = 0; r < rows; r++) os << (r % 7) * 0.1 << " ";
  os << "]\n</" << type << "> ";
  std::istringstream is(os.str());
  // The `false` selects text mode, matching the string built above; the caller owns the component
  // returned.
  return std::unique_ptr<Component>(Component::ReadNew(is, false));
}

std::unique_ptr<Component> Parse(const std::string &text) {
  std::istringstream is(text);
  return std::unique_ptr<Component>(Component::ReadNew(is, false));
}

// The parameters of an affine component as row-major arrays.
void Params(int rows, int cols, std::vector<float> *w, std::vector<float> *b) {
  // Resizing and then writing every element lets the same two vectors be reused for the larger
  // block-affine parameters.
  w->resize(static_cast<size_t>(rows) * cols);
  b->resize(rows);
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++)
      (*w)[static_cast<size_t>(r) * cols + c] =
          ((r * cols + c) % 89) * 0.001 - 0.04;
    (*b)[r] = (r % 7) * 0.1;
  }
}

// Writes each value both to the matrix and to a packed row-major copy, so the component and its
// peer read the same input. The copy has no padding between rows, which the peers' index
// arithmetic relies on. Row 1, column 2 gets 45 * 0.01 - 0.5 = -0.05.
void Fill(CuMatrix<BaseFloat> *m, std::vector<float> *raw) {
  raw->resize(static_cast<size_t>(m->NumRows()) * m->NumCols());
  for (int r = 0; r < m->NumRows(); r++)
    for (int c = 0; c < m->NumCols(); c++) {
      float v = ((r * 31 + c * 7) % 97) * 0.01f - 0.5f;
      m->Mat()(r, c) = v;
      (*raw)[static_cast<size_t>(r) * m->NumCols() + c] = v;
    }
}

}  // namespace

int main(int argc, char **argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const int N = 20000, REP = 8, BI = 128, BO = 64;

  // Repeated affine: one product over the rows split into blocks.
  std::unique_ptr<Component> rep =
      Affine("RepeatedAffineComponent", "<NumRepeats>", REP, BO, BI);
  // 8 blocks of 128 make 1,024 input columns and 8 of 64 make 512 output columns; `in` and `x`
  // also serve the block-affine and p-norm tests.
  CuMatrix<BaseFloat> in(N, REP * BI), out(N, REP * BO);
  std::vector<float> x, w, b, y(static_cast<size_t>(N) * REP * BO);
  Fill(&in, &x);
  Params(BO, BI, &w, &b);
  double ours = Best(repeats, [&] { rep->Propagate(in, &out); });
  // All repeats share one 64 x 128 matrix, so the packed 20,000 x 1,024 input can be read as
  // 160,000 rows of 128 and multiplied in a single call. Row r * 8 + k of that view is block k of
  // input row r, and the output splits the same way. The bias is laid down first because the
  // product adds to it.
  double peer = Best(repeats, [&] {
    for (size_t r = 0; r < static_cast<size_t>(N) * REP; r++)
      std::copy(b.begin(), b.end(), y.begin() + r * BO);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, N * REP, BO, BI, 1.0f,
                x.data(), BI, w.data(), BI, 1.0f, y.data(), BO);
  });
  Report("RepeatedAffineComponent Propagate", ours, peer);

  // Block affine: a product per block.
  std::unique_ptr<Component> block =
      Affine("BlockAffineComponent", "<NumBlocks>", REP, REP * BO, BI);
  // Here every block has its own weights: 512 x 128 in all, with block k in rows 64k to 64k + 63.
  // This replaces the shared parameters of the previous test.
  Params(REP * BO, BI, &w, &b);
  ours = Best(repeats, [&] { block->Propagate(in, &out); });
  peer = Best(repeats, [&] {
    for (size_t r = 0; r < static_cast<size_t>(N); r++)
      std::copy(b.begin(), b.end(), y.begin() + r * REP * BO);
    // Each product picks one block of columns out of the full rows: the leading dimensions 1,024
    // and 512 step over the other blocks. Block 1 starts at column 128 of x, at element 8,192 of w
    // and at column 64 of y.
    for (int k = 0; k < REP; k++)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, N, BO, BI, 1.0f,
                  x.data() + k * BI, REP * BI,
                  w.data() + static_cast<size_t>(k) * BO * BI, BI, 1.0f,
                  y.data() + k * BO, REP * BO);
  });
  Report("BlockAffineComponent Propagate", ours, peer);

  // P-norm.
  std::unique_ptr<Component> pnorm = Parse(
      "<PnormComponent> <InputDim> 1024 <OutputDim> 256 </PnormComponent> ");
  CuMatrix<BaseFloat> pout(N, 256);
  std::vector<float> py(static_cast<size_t>(N) * 256);
  ours = Best(repeats, [&] { pnorm->Propagate(in, &pout); });
  peer = Best(repeats, [&] {
    // o runs over all rows at once; 1,024 / 256 = 4 inputs per output, so its group starts at o *
    // 4.
    for (size_t o = 0; o < py.size(); o++) {
      const float *g = x.data() + o * 4;
      py[o] = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2] + g[3] * g[3]);
    }
  });
  Report("PnormComponent Propagate", ours, peer);

  // Statistics: extraction every 10 frames, pooling over 200 frames.
  const int T = 10000, D = 512, PERIOD = 10, CONTEXT = 100;
  std::unique_ptr<Component> ext = Parse(
      "<StatisticsExtractionComponent> <InputDim> 512 <InputPeriod> 1 "
      "<OutputPeriod> 10 <IncludeVarinance> T "
      "</StatisticsExtractionComponent> ");
  std::unique_ptr<Component> pool = Parse(
      "<StatisticsPoolingComponent> <InputDim> 1025 <InputPeriod> 10 "
      "<LeftContext> 100 <RightContext> 100 <NumLogCountFeatures> 0 "
      "<OutputStddevs> T <VarianceFloor> 1e-10 "
      "</StatisticsPoolingComponent> ");
  // Statistics exist for t = 0, 10, ..., 9990, giving 1,000 indexes for 10,000 frames.
  std::vector<Index> frames, stats_frames;
  for (int t = 0; t < T; t++) frames.push_back(Index(0, t));
  for (int t = 0; t < T; t += PERIOD) stats_frames.push_back(Index(0, t));
  // The indexed calls below go through this interface. A reference cast throws std::bad_cast if a
  // component does not implement it. The references own nothing, so `ext` and `pool` must outlive
  // them.
  const IndexedComponent &e = dynamic_cast<const IndexedComponent &>(*ext),
                         &p = dynamic_cast<const IndexedComponent &>(*pool);
  // 1 + 2 * 512 = 1,025 columns, the InputDim of the pooling component; its output has 512 means
  // and 512 standard deviations.
  CuMatrix<BaseFloat> feats(T, D), stats(stats_frames.size(), 1 + 2 * D),
      pooled(stats_frames.size(), 2 * D);
  std::vector<float> f;
  Fill(&feats, &f);
  // Computing the indexes is part of the timed work. Pooling reads the statistics that extraction
  // has just written, and yields one output per statistics frame.
  ours = Best(repeats, [&] {
    std::unique_ptr<ComponentPrecomputedIndexes> ei =
        e.PrecomputeIndexes(frames, stats_frames);
    e.PropagateIndexed(*ei, feats, &stats);
    std::unique_ptr<ComponentPrecomputedIndexes> pi =
        p.PrecomputeIndexes(stats_frames, stats_frames);
    p.PropagateIndexed(*pi, stats, &pooled);
  });
  const int S = stats_frames.size();
  std::vector<double> sums(static_cast<size_t>(S) * 2 * D);
  std::vector<float> counts(S), res(static_cast<size_t>(S) * 2 * D);
  peer = Best(repeats, [&] {
    // The sums are accumulated with +=, so each repeat has to start from zero.
    std::fill(sums.begin(), sums.end(), 0.0);
    for (int t = 0; t < T; t++) {
      // Integer division puts frames 0 to 9 in slot 0, 10 to 19 in slot 1, and so on. A slot holds
      // 512 sums followed by 512 sums of squares.
      double *s = sums.data() + static_cast<size_t>(t / PERIOD) * 2 * D;
      const float *row = f.data() + static_cast<size_t>(t) * D;
      for (int d = 0; d < D; d++) {
        s[d] += row[d];
        s[D + d] += row[d] * row[d];
      }
    }
    for (int i = 0; i < S; i++) {
      // The window reaches 10 slots to each side and is cut at the ends of the sequence: slot 0
      // pools slots 0 to 10, a middle slot 21 of them.
      int lo = std::max(0, i - CONTEXT / PERIOD),
          hi = std::min(S - 1, i + CONTEXT / PERIOD);
      float *o = res.data() + static_cast<size_t>(i) * 2 * D;
      std::fill(o, o + 2 * D, 0.0f);
      for (int j = lo; j <= hi; j++) {
        const double *s = sums.data() + static_cast<size_t>(j) * 2 * D;
        for (int d = 0; d < 2 * D; d++) o[d] += s[d];
      }
      // Every slot covers exactly 10 frames because T is a multiple of PERIOD, so the count needs
      // no stored total: 110 at slot 0, 210 in the middle.
      float c = (hi - lo + 1) * PERIOD;
      for (int d = 0; d < D; d++) {
        // Variance is the mean square minus the squared mean: values 1 and 3 give 5 - 4 = 1. Both
        // sums are read before the next lines overwrite them in place. Rounding can leave a tiny
        // negative variance, which the floor of 1e-10, the same as in the pooling component's
        // configuration, keeps out of the square root.
        float mean = o[d] / c, var = o[D + d] / c - mean * mean;
        o[d] = mean;
        o[D + d] = std::sqrt(std::max(var, 1e-10f));
      }
    }
  });
  Report("Statistics extraction and pooling", ours, peer);
  return 0;
}
