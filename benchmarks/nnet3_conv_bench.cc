// The nnet3 time-height convolution against the same convolution written
// directly on BLAS in the same process (every 3 x 3 patch copied into one
// matrix, one product), on 1,000 frames of a 40-high image of 32 filters
// to 64 filters with zero padding in height. Prints the absolute times
// (best of the repeats) and the ratio (ours / peer) and checks that both
// agree. Run it on one thread (OPENBLAS_NUM_THREADS=1).
//
// Usage: nnet3_conv_bench [repeats]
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

namespace {

using kaldi::BaseFloat;
using kaldi::CuMatrix;
using kaldi::Matrix;

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
      .count();
}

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

}  // namespace

int main(int argc, char **argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const int32 frames = 1000, fi = 32, fo = 64, height = 40;
  // The component, 3 x 3 offsets, all time offsets required.
  std::ostringstream text;
  text << "<TimeHeightConvolutionComponent> <LearningRate> 0.001 <Model> "
       << "<ConvolutionModel> <NumFiltersIn> " << fi << " <NumFiltersOut> "
       << fo << " <HeightIn> " << height << " <HeightOut> " << height
       << " <HeightSubsampleOut> 1 <Offsets> [ ";
  for (int32 t = -1; t <= 1; t++)
    for (int32 h = -1; h <= 1; h++) text << t << ',' << h << ' ';
  text << "]\n<RequiredTimeOffsets> [ -1 0 1 ]\n</ConvolutionModel> "
       << "<LinearParams> ";
  Matrix<BaseFloat> params(fo, 9 * fi);
  params.SetRandn();
  params.Write(text, false);
  kaldi::Vector<BaseFloat> bias(fo);
  bias.SetRandn();
  text << "<BiasParams> ";
  bias.Write(text, false);
  text << "<MaxMemoryMb> 200 <UseNaturalGradient> T "
       << "<NumMinibatchesHistory> 4 <AlphaInOut> 4 4 <RankInOut> 20 80 "
       << "</TimeHeightConvolutionComponent> ";
  std::istringstream is(text.str());
  std::unique_ptr<kaldi::nnet3::Component> conv(
      kaldi::nnet3::Component::ReadNew(is, false));

  Matrix<BaseFloat> in_host(frames + 2, fi * height);
  in_host.SetRandn();
  CuMatrix<BaseFloat> in(in_host), out(frames, fo * height);
  double ours = Best(repeats, [&] { conv->Propagate(in, &out); });

  // The peer: one row per (frame, height) of the 9 patches' inputs (zero
  // outside the image), times the parameters, plus the bias.
  std::vector<float> patches(static_cast<size_t>(frames) * height * 9 * fi),
      result(static_cast<size_t>(frames) * height * fo);
  double peer = Best(repeats, [&] {
    for (int32 r = 0; r < frames; r++)
      for (int32 h = 0; h < height; h++) {
        float *dest = &patches[(static_cast<size_t>(r) * height + h) * 9 * fi];
        for (int32 t = 0; t < 3; t++)
          for (int32 dh = -1; dh <= 1; dh++, dest += fi) {
            int32 hi = h + dh;
            if (hi < 0 || hi >= height)
              std::fill(dest, dest + fi, 0.0f);
            else
              std::copy(in_host.RowData(r + t) + hi * fi,
                        in_host.RowData(r + t) + (hi + 1) * fi, dest);
          }
      }
    for (int32 k = 0; k < frames * height; k++)
      std::copy(bias.Data(), bias.Data() + fo, &result[k * fo]);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames * height, fo,
                9 * fi, 1.0f, patches.data(), 9 * fi, params.Data(),
                params.Stride(), 1.0f, result.data(), fo);
  });
  double max_diff = 0.0;
  for (int32 r = 0; r < frames; r++)
    for (int32 c = 0; c < fo * height; c++)
      max_diff = std::max<double>(
          max_diff,
          std::fabs(out.Mat()(r, c) -
                    result[static_cast<size_t>(r) * fo * height + c]));
  std::printf(
      "TimeHeightConvolution 3x3, %d frames, 40 x 32 -> 40 x 64: %.4f s   "
      "peer (im2col + one sgemm) %.4f s   ratio %.3f   max difference %.2g\n",
      frames, ours, peer, ours / peer, max_diff);
  return max_diff < 1e-3 ? 0 : 1;
}
