// The nnet3 forward pass of the recipe's trained network (two TDNN layers of
// 64, batch norm in test mode, 67 log-softmax outputs) over the golden
// features repeated to ten minutes (252 utterances), one thread, CPU time:
// DecodableNnetSimple frame by frame in chunks of 50, and SimpleNnetComputer
// on whole utterances, against the same layers written out by hand as BLAS
// products on each whole utterance (what a numpy script of the parameter
// views does; goal: within 1.1x).
// Run: OPENBLAS_NUM_THREADS=1 build/benchmarks/nnet3_forward_bench
//   tests/data/nnet3/model/trained.raw tests/data/gmm/mono_input_feats.ark
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "nnet3/nnet-am-decodable-simple.h"
#include "nnet3/nnet-nnet.h"
#include "nnet3/nnet-normalize-component.h"
#include "nnet3/nnet-simple-component.h"
#include "nnet3/nnet-simple-computer.h"
#include "util/kaldi-io.h"
#include "util/table-types.h"

namespace {

double CpuSeconds(std::clock_t start) {
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

using kaldi::BaseFloat;
using kaldi::Matrix;

// Rows r, r + 1 and r + 2 appended (two rows fewer).
Matrix<BaseFloat> Splice(const Matrix<BaseFloat> &x) {
  int32_t rows = x.NumRows() - 2, dim = x.NumCols();
  Matrix<BaseFloat> ans(rows, 3 * dim, kaldi::kUndefined);
  for (int32_t r = 0; r < rows; r++)
    for (int32_t k = 0; k < 3; k++)
      ans.Row(r).Range(k * dim, dim).CopyFromVec(x.Row(r + k));
  return ans;
}

// The first and last frame repeated twice (the network's context).
Matrix<BaseFloat> Pad(const Matrix<BaseFloat> &x) {
  int32_t rows = x.NumRows();
  Matrix<BaseFloat> ans(rows + 4, x.NumCols(), kaldi::kUndefined);
  for (int32_t r = 0; r < rows + 4; r++)
    ans.Row(r).CopyFromVec(x.Row(std::min(std::max(r - 2, 0), rows - 1)));
  return ans;
}

}  // namespace

int main(int argc, char *argv[]) {
  using namespace kaldi;
  using namespace kaldi::nnet3;
  if (argc != 3) {
    std::cerr << "usage: nnet3_forward_bench trained.raw feats.ark\n";
    return 1;
  }
  Nnet nnet;
  {
    bool binary;
    Input ki(argv[1], &binary);
    nnet.Read(ki.Stream(), binary);
  }
  SetBatchnormTestMode(true, &nnet);
  std::vector<Matrix<BaseFloat> > utts;
  for (SequentialBaseFloatMatrixReader reader(std::string("ark:") + argv[2]);
       !reader.Done(); reader.Next())
    utts.push_back(reader.Value());
  std::vector<const Matrix<BaseFloat> *> all;
  int64 frames = 0;
  while (all.size() < 252)
    for (const auto &u : utts)
      if (all.size() < 252) {
        all.push_back(&u);
        frames += u.NumRows();
      }

  // The hand-wired peer: affine, ReLU, batch norm twice, affine,
  // log-softmax.
  const AffineComponent *a1 =
      dynamic_cast<const AffineComponent *>(nnet.GetComponent(0));
  BatchNormComponent *b1 =
      dynamic_cast<BatchNormComponent *>(nnet.GetComponent(2));
  const AffineComponent *a2 =
      dynamic_cast<const AffineComponent *>(nnet.GetComponent(3));
  BatchNormComponent *b2 =
      dynamic_cast<BatchNormComponent *>(nnet.GetComponent(5));
  const AffineComponent *a3 =
      dynamic_cast<const AffineComponent *>(nnet.GetComponent(6));
  if (!a1 || !b1 || !a2 || !b2 || !a3) {
    std::cerr << "not the recipe's network\n";
    return 1;
  }
  auto layer = [](const Matrix<BaseFloat> &x, const AffineComponent &a) {
    Matrix<BaseFloat> y(x.NumRows(), a.OutputDim(), kUndefined);
    y.CopyRowsFromVec(a.BiasParams().Vec());
    y.AddMatMat(1.0, x, kNoTrans, a.LinearParams().Mat(), kTrans, 1.0);
    return y;
  };
  auto relu_bn = [](Matrix<BaseFloat> *h, BatchNormComponent *bn) {
    h->ApplyFloor(0.0);
    h->MulColsVec(bn->Scale().Vec());
    h->AddVecToRows(1.0, bn->Offset().Vec());
  };
  double checksum_peer = 0, checksum_computer = 0, checksum_decodable = 0;
  std::clock_t start = std::clock();
  for (const Matrix<BaseFloat> *u : all) {
    Matrix<BaseFloat> h = layer(Splice(Pad(*u)), *a1);
    relu_bn(&h, b1);
    Matrix<BaseFloat> h2 = layer(Splice(h), *a2);
    relu_bn(&h2, b2);
    Matrix<BaseFloat> y = layer(h2, *a3);
    for (int32 r = 0; r < y.NumRows(); r++) y.Row(r).ApplyLogSoftMax();
    checksum_peer += y.Sum();
  }
  double t_peer = CpuSeconds(start);

  SimpleNnetComputer computer(nnet, "output");
  start = std::clock();
  for (const Matrix<BaseFloat> *u : all) {
    Matrix<BaseFloat> y;
    computer.Compute(*u, NULL, 0, u->NumRows(), &y);
    checksum_computer += y.Sum();
  }
  double t_computer = CpuSeconds(start);

  NnetSimpleComputationOptions opts;
  opts.acoustic_scale = 1.0;
  Vector<BaseFloat> no_priors, row(67);
  start = std::clock();
  for (const Matrix<BaseFloat> *u : all) {
    DecodableNnetSimple decodable(opts, nnet, no_priors, *u);
    for (int32 t = 0; t < decodable.NumFrames(); t++) {
      decodable.GetOutputForFrame(t, &row);
      checksum_decodable += row.Sum();
    }
  }
  double t_decodable = CpuSeconds(start);

  std::cout << all.size() << " utterances, " << frames << " frames ("
            << frames / 6000.0 << " minutes)\n"
            << "hand-wired BLAS layers: " << t_peer << " s\n"
            << "SimpleNnetComputer:     " << t_computer << " s ("
            << t_computer / t_peer << "x)\n"
            << "DecodableNnetSimple:    " << t_decodable << " s ("
            << t_decodable / t_peer << "x, chunks of 50)\n"
            << "output sums: " << checksum_peer << " " << checksum_computer
            << " " << checksum_decodable << "\n";
  return 0;
}
