// nnet2 components against the same products written directly on BLAS, in
// the same process: AffineComponent (360 to 1024) Propagate and Backprop
// into itself, PnormComponent (1024 to 256, p = 2) both ways, on 60,000
// rows; then the cost of a one-row Propagate. Prints the absolute times
// (best of the repeats) and the ratios (ours / peer). Run it on one thread
// (OPENBLAS_NUM_THREADS=1).
//
// Usage: nnet2_component_bench [repeats]
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "nnet2/nnet-component.h"

namespace {

using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::nnet2::ChunkInfo;
using kaldi::nnet2::Component;

// Elapsed time on the monotonic clock, so a change of the system time during a run cannot skew it.
double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

// Keeps the shortest of the runs, since other load on the machine can only lengthen one. With
// `repeats` at 0 or below, `f` never runs and 1e30 comes back, so whatever `f` should have filled
// keeps its initial values.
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

// A ratio below 1 means the component took less time than the peer.
void Report(const char *what, double ours, double peer) {
  std::printf("%-34s %9.4f s   peer %9.4f s   ratio %.3f\n", what, ours, peer,
              ours / peer);
}

}  // namespace

int main(int argc, char **argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const int N = 60000, I = 360, O = 1024, P_IN = 1024, P_OUT = 256;
  srand(0);

  // Affine layer.
  std::unique_ptr<Component> affine(Component::NewFromString(
      "AffineComponent input-dim=360 output-dim=1024 learning-rate=0.001"));
  kaldi::nnet2::AffineComponent *ac =
      dynamic_cast<kaldi::nnet2::AffineComponent *>(affine.get());
  // One chunk with offsets 0 to N - 1, that is 60,000 consecutive rows, which must agree with the
  // row counts of the matrices below.
  ChunkInfo in_info(I, 1, 0, N - 1), out_info(O, 1, 0, N - 1);
  CuMatrix<BaseFloat> in(N, I), out(N, O), out_deriv(N, O), in_deriv(N, I);
  in.SetRandn();
  out_deriv.SetRandn();
  double prop =
      Best(repeats, [&] { affine->Propagate(in_info, out_info, in, &out); });
  // The component is also the one to update, so each repeat changes its parameters and the one-row
  // test at the end runs on the changed ones.
  double back = Best(repeats, [&] {
    affine->Backprop(in_info, out_info, in, out, out_deriv, affine.get(),
                     &in_deriv);
  });
  // The peer: the same products on raw arrays.
  std::vector<float> x(static_cast<size_t>(N) * I),
      w(static_cast<size_t>(O) * I), b(O), y(static_cast<size_t>(N) * O),
      dy(static_cast<size_t>(N) * O), dx(static_cast<size_t>(N) * I);
  // The peer gets short repeating patterns (x runs from -0.5 to 0.46), not the component's random
  // values, so the times can be compared but not the outputs.
  for (size_t i = 0; i < x.size(); i++) x[i] = (i % 97) * 0.01f - 0.5f;
  for (size_t i = 0; i < w.size(); i++) w[i] = (i % 89) * 0.001f - 0.04f;
  for (size_t i = 0; i < dy.size(); i++) dy[i] = (i % 83) * 0.01f - 0.4f;
  double peer_prop = Best(repeats, [&] {
    // The product below adds to y (beta is 1), so the bias must be copied into every row again on
    // each repeat, or the results would pile up.
    for (int r = 0; r < N; r++)
      std::copy(b.begin(), b.end(), y.begin() + static_cast<size_t>(r) * O);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, N, O, I, 1.0f,
                x.data(), I, w.data(), I, 1.0f, y.data(), O);
  });
  double peer_back = Best(repeats, [&] {
    // The input derivative dy * w is taken first because the last product changes w in place; beta
    // 0 discards the previous repeat's dx.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, N, I, O, 1.0f,
                dy.data(), O, w.data(), I, 0.0f, dx.data(), I);
    for (int r = 0; r < N; r++) {
      const float *row = dy.data() + static_cast<size_t>(r) * O;
      for (int j = 0; j < O; j++) b[j] += 0.001f * row[j];
    }
    // Adds 0.001 * dy^T * x to w, the same step size as the component's learning rate.
    cblas_sgemm(CblasRowMajor, CblasTrans, CblasNoTrans, O, I, N, 0.001f,
                dy.data(), O, x.data(), I, 1.0f, w.data(), I);
  });
  Report("AffineComponent Propagate", prop, peer_prop);
  Report("AffineComponent Backprop (update)", back, peer_back);

  // P-norm.
  std::unique_ptr<Component> pnorm(Component::NewFromString(
      "PnormComponent input-dim=1024 output-dim=256 p=2"));
  ChunkInfo p_in(P_IN, 1, 0, N - 1), p_out(P_OUT, 1, 0, N - 1);
  CuMatrix<BaseFloat> pin(N, P_IN), pout(N, P_OUT), pderiv(N, P_OUT),
      pin_deriv(N, P_IN);
  pin.SetRandn();
  pderiv.SetRandn();
  double pprop =
      Best(repeats, [&] { pnorm->Propagate(p_in, p_out, pin, &pout); });
  // The NULL stands where the affine test passed the component to update: nothing is updated here.
  double pback = Best(repeats, [&] {
    pnorm->Backprop(p_in, p_out, pin, pout, pderiv, NULL, &pin_deriv);
  });
  // Groups of 4 inputs. As rows are packed, output o starts at input o * G: o = 257 is row 1,
  // column 1, and 1028 = 1024 + 4.
  const int G = P_IN / P_OUT;
  std::vector<float> px(static_cast<size_t>(N) * P_IN),
      py(static_cast<size_t>(N) * P_OUT), pdy(py.size()), pdx(px.size());
  for (size_t i = 0; i < px.size(); i++) px[i] = (i % 97) * 0.01f - 0.5f;
  for (size_t i = 0; i < pdy.size(); i++) pdy[i] = (i % 83) * 0.01f - 0.4f;
  double peer_pprop = Best(repeats, [&] {
    for (size_t o = 0; o < py.size(); o++) {
      const float *g = px.data() + o * G;
      float s = 0;
      for (int k = 0; k < G; k++) s += g[k] * g[k];
      py[o] = std::sqrt(s);
    }
  });
  double peer_pback = Best(repeats, [&] {
    for (size_t o = 0; o < py.size(); o++) {
      const float *g = px.data() + o * G;
      float *d = pdx.data() + o * G;
      // The derivative of the norm by an input is input / norm: a group 3, 4, 0, 0 has norm 5, so
      // a derivative of 1 gives 0.6, 0.8, 0, 0. A zero norm gives zeros instead of a division by
      // zero. py comes from the forward loop above, which must run first.
      float scale = py[o] == 0 ? 0 : pdy[o] / py[o];
      for (int k = 0; k < G; k++) d[k] = g[k] * scale;
    }
  });
  Report("PnormComponent Propagate", pprop, peer_pprop);
  Report("PnormComponent Backprop", pback, peer_pback);

  // One row.
  ChunkInfo one_in(I, 1, 0, 0), one_out(O, 1, 0, 0);
  CuMatrix<BaseFloat> row(1, I), row_out(1, O);
  row.SetRandn();
  // One call is too short to time well, so 2,000 are timed together and the total is divided: 0.01
  // s would print as 5 us.
  const int calls = 2000;
  double one = Best(repeats, [&] {
    for (int i = 0; i < calls; i++)
      affine->Propagate(one_in, one_out, row, &row_out);
  });
  std::printf("%-34s %9.2f us per call\n", "AffineComponent one-row Propagate",
              one / calls * 1e6);
  (void)ac;
  return 0;
}
