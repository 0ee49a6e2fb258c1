// Backpropagation for nnet2 networks over minibatches of examples (one
// labelled frame each): the cross-entropy objective, its derivative, and
// the update of a network.
#ifndef KALDI_NNET2_NNET_UPDATE_H_
#define KALDI_NNET2_NNET_UPDATE_H_

#include <vector>

#include "cudamatrix/cu-matrix.h"
#include "nnet2/nnet-example.h"
#include "nnet2/nnet-nnet.h"

namespace kaldi {
namespace nnet2 {

// Computes the objective of `nnet` over a minibatch and, when
// nnet_to_update is not NULL, backpropagates into it (it may be `nnet`
// itself). The network must keep its layout while the updater is used.
class NnetUpdater {
 public:
  NnetUpdater(const Nnet &nnet, Nnet *nnet_to_update);

  // The summed weighted log-probability of the labels; the weighted number
  // of correct frames in *tot_accuracy when it is not NULL.
  double ComputeForMinibatch(const std::vector<NnetExample> &data,
                             double *tot_accuracy);
  // As above with the input already formatted by FormatNnetInput (taken).
  double ComputeForMinibatch(const std::vector<NnetExample> &data,
                             Matrix<BaseFloat> *formatted_data,
                             double *tot_accuracy);
  // The network's output for the last minibatch.
  void GetOutput(CuMatrix<BaseFloat> *output);

 private:
  friend class NnetEnsembleTrainer;  // runs the passes of several updaters
  void CheckLayout() const;
  void FormatInput(const std::vector<NnetExample> &data);
  void Propagate();
  double ComputeObjfAndDeriv(const std::vector<NnetExample> &data,
                             CuMatrix<BaseFloat> *deriv,
                             double *tot_accuracy) const;
  double ComputeTotAccuracy(const std::vector<NnetExample> &data) const;
  void Backprop(CuMatrix<BaseFloat> *deriv) const;

  const Nnet &nnet_;
  Nnet *nnet_to_update_;
  std::vector<const Component *> layout_;
  std::vector<const Component *> update_layout_;
  std::vector<ChunkInfo> chunk_info_out_;
  std::vector<CuMatrix<BaseFloat> > forward_data_;
};

// The input rows of the examples for `nnet`: per example, the frames the
// network's context needs around its labelled frame, with the speaker
// vector appended. Every example must fit the network.
void FormatNnetInput(const Nnet &nnet, const std::vector<NnetExample> &data,
                     Matrix<BaseFloat> *input_mat);

// The summed weights of all labels.
BaseFloat TotalNnetTrainingWeight(const std::vector<NnetExample> &egs);

// DoBackprop without an update.
double ComputeNnetObjf(const Nnet &nnet,
                       const std::vector<NnetExample> &examples,
                       double *tot_accuracy = NULL);

// As above in minibatches of minibatch_size; the totals are summed.
double ComputeNnetObjf(const Nnet &nnet,
                       const std::vector<NnetExample> &examples,
                       int32 minibatch_size, double *tot_accuracy = NULL);

// One minibatch: the objective, and the update of nnet_to_update (NULL:
// the objective only).
double DoBackprop(const Nnet &nnet, const std::vector<NnetExample> &examples,
                  Nnet *nnet_to_update, double *tot_accuracy = NULL);
double DoBackprop(const Nnet &nnet, const std::vector<NnetExample> &examples,
                  Matrix<BaseFloat> *examples_formatted, Nnet *nnet_to_update,
                  double *tot_accuracy = NULL);

// The gradient of the objective over the examples (in minibatches of
// batch_size) into *gradient, which must have the network's structure; its
// summed objective divided by the number of examples is returned.
double ComputeNnetGradient(const Nnet &nnet,
                           const std::vector<NnetExample> &examples,
                           int32 batch_size, Nnet *gradient);

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_UPDATE_H_
