// Several networks side by side: each takes its own block of input columns
// and writes its own block of output columns.
#ifndef KALDI_NNET_NNET_PARALLEL_COMPONENT_H_
#define KALDI_NNET_NNET_PARALLEL_COMPONENT_H_

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cudamatrix/cu-math.h"
#include "nnet/nnet-component.h"
#include "nnet/nnet-nnet.h"
#include "nnet/nnet-utils.h"

namespace kaldi {
namespace nnet1 {

// Splits the input columns among nested networks, runs each on its block and puts their outputs
// side by side. InitData or ReadData must supply the networks first, and both hand them to
// SetNested, which accepts them only if their dimensions add up. PropagateFnc leaves each
// network's activations in that network's own buffers, and BackpropagateFnc depends on them, so
// the two have to be called in this order. Parameters and gradients are concatenated in network
// order.
class ParallelComponent : public MultistreamComponent {
 public:
  // Starts without nested networks; with nonzero dimensions, CheckReady raises until they are set.
  ParallelComponent(int32 dim_in, int32 dim_out)
      : MultistreamComponent(dim_in, dim_out) {}
  ~ParallelComponent() {}

  // The nested networks are cloned through Nnet's copy constructor, so the copy has its own
  // parameters and empty pass buffers.
  Component *Copy() const { return new ParallelComponent(*this); }
  ComponentType GetType() const { return kParallelComponent; }

  // Networks count from 0 here, while the Info texts and the written file number them from 1. at()
  // throws on an index out of range.
  const Nnet &GetNestedNnet(int32 id) const { return nnet_.at(id); }
  Nnet &GetNestedNnet(int32 id) { return nnet_.at(id); }

  // <NestedNnet> (or <NestedNnetFilename>) f1 f2 ... </NestedNnet>: networks
  // read from files; <NestedNnetProto> p1 ... </NestedNnetProto>: networks
  // initialised from prototypes (the files first, then the prototypes).
  void InitData(std::istream &is) {
    // Names are collected first and loaded after parsing, so an unknown token raises before any
    // file is opened. This is also what puts files ahead of prototypes, whatever their order in
    // the text.
    std::vector<std::string> nested_nnet_proto;
    std::vector<std::string> nested_nnet_filename;
    std::string token;
    while (is >> std::ws, !is.eof()) {
      ReadToken(is, false, &token);
      if (token == "<NestedNnet>" || token == "<NestedNnetFilename>") {
        while (is >> std::ws, !is.eof()) {
          std::string file_or_end;
          ReadToken(is, false, &file_or_end);
          if (file_or_end == "</NestedNnet>" ||
              file_or_end == "</NestedNnetFilename>")
            break;
          nested_nnet_filename.push_back(file_or_end);
        }
      } else if (token == "<NestedNnetProto>") {
        while (is >> std::ws, !is.eof()) {
          std::string file_or_end;
          ReadToken(is, false, &file_or_end);
          if (file_or_end == "</NestedNnetProto>") break;
          nested_nnet_proto.push_back(file_or_end);
        }
      } else {
        KALDI_ERR << "Unknown token " << token << ", typo in config?"
                  << " (NestedNnet|NestedNnetFilename|NestedNnetProto)";
      }
    }
    std::vector<Nnet> nets;
    for (size_t i = 0; i < nested_nnet_filename.size(); i++) {
      // Nnet has a copy constructor and no move constructor, so when the vector grows, the
      // networks already loaded are cloned. The network is therefore pushed empty and filled in
      // place.
      nets.push_back(Nnet());
      nets.back().Read(nested_nnet_filename[i]);
      KALDI_LOG << "Loaded nested <Nnet> from file : "
                << nested_nnet_filename[i];
    }
    for (size_t i = 0; i < nested_nnet_proto.size(); i++) {
      nets.push_back(Nnet());
      nets.back().Init(nested_nnet_proto[i]);
      KALDI_LOG << "Initialized nested <Nnet> from prototype : "
                << nested_nnet_proto[i];
    }
    // A failure anywhere above leaves nnet_ as it was.
    SetNested(&nets);
  }

  void ReadData(std::istream &is, bool binary) {
    ExpectToken(is, binary, "<NestedNnetCount>");
    int32 nnet_count;
    ReadBasicType(is, binary, &nnet_count);
    // Bounds the count before the vector is allocated. Each network needs at least one input
    // column, so 500 networks for 440 input columns cannot be right.
    if (nnet_count < 0 || nnet_count > InputDim())
      KALDI_ERR << "ParallelComponent: " << nnet_count
                << " nested networks for input dimension " << InputDim();
    std::vector<Nnet> nets(nnet_count);
    for (int32 i = 0; i < nnet_count; i++) {
      ExpectToken(is, binary, "<NestedNnet>");
      // The stored running number is read to advance the stream; the position in the file decides
      // the order.
      int32 dummy;
      ReadBasicType(is, binary, &dummy);
      nets[i].Read(is, binary);
    }
    // The closing token is consumed here, matching the one that WriteData puts after the last
    // network.
    ExpectToken(is, binary, "</ParallelComponent>");
    SetNested(&nets);
  }

  void WriteData(std::ostream &os, bool binary) const {
    int32 nnet_count = nnet_.size();
    WriteToken(os, binary, "<NestedNnetCount>");
    WriteBasicType(os, binary, nnet_count);
    if (!binary) os << "\n";
    for (int32 i = 0; i < nnet_count; i++) {
      WriteToken(os, binary, "<NestedNnet>");
      // A number starting at 1, which ReadData reads and ignores.
      WriteBasicType(os, binary, i + 1);
      if (!binary) os << "\n";
      // Runs the network's Check first, so inf or NaN parameters in a nested network raise here.
      nnet_[i].Write(os, binary);
    }
    WriteToken(os, binary, "</ParallelComponent>");
  }

  int32 NumParams() const {
    int32 ans = 0;
    for (size_t i = 0; i < nnet_.size(); i++) ans += nnet_[i].NumParams();
    return ans;
  }

  // The caller provides a vector of exactly NumParams() elements, here a view into a larger one
  // when called from Nnet::GetGradient.
  void GetGradient(VectorBase<BaseFloat> *gradient) const {
    KALDI_ASSERT(gradient->Dim() == NumParams());
    int32 offset = 0;
    for (size_t i = 0; i < nnet_.size(); i++) {
      // Nnet::GetGradient resizes its argument, which a range of gradient cannot do, so each block
      // goes through its own vector.
      Vector<BaseFloat> part;
      nnet_[i].GetGradient(&part);
      gradient->Range(offset, part.Dim()).CopyFromVec(part);
      offset += part.Dim();
    }
    KALDI_ASSERT(offset == NumParams());
  }

  // Same blocks as GetGradient: networks with 300 and 50 parameters fill 0 to 299 and 300 to 349.
  void GetParams(VectorBase<BaseFloat> *params) const {
    KALDI_ASSERT(params->Dim() == NumParams());
    int32 offset = 0;
    for (size_t i = 0; i < nnet_.size(); i++) {
      Vector<BaseFloat> part;
      nnet_[i].GetParams(&part);
      params->Range(offset, part.Dim()).CopyFromVec(part);
      offset += part.Dim();
    }
    KALDI_ASSERT(offset == NumParams());
  }

  void SetParams(const VectorBase<BaseFloat> &params) {
    KALDI_ASSERT(params.Dim() == NumParams());
    int32 offset = 0;
    for (size_t i = 0; i < nnet_.size(); i++) {
      // The block length comes from the network itself, so the ranges match those written by
      // GetParams.
      int32 n = nnet_[i].NumParams();
      nnet_[i].SetParams(params.Range(offset, n));
      offset += n;
    }
    KALDI_ASSERT(offset == NumParams());
  }

  std::string Info() const {
    std::ostringstream os;
    os << "\n";
    for (size_t i = 0; i < nnet_.size(); i++)
      os << "nested_network #" << i + 1 << " {\n" << nnet_[i].Info() << "}\n";
    std::string s(os.str());
    // Drops the final newline, since Nnet::Info ends the component's line itself. The leading
    // newline means that s is never empty here.
    s.erase(s.end() - 1);
    return s;
  }

  std::string InfoGradient() const {
    std::ostringstream os;
    os << "\n";
    for (size_t i = 0; i < nnet_.size(); i++)
      os << "nested_gradient #" << i + 1 << " {\n"
         << nnet_[i].InfoGradient(false) << "}\n";
    std::string s(os.str());
    // Nnet::InfoGradient adds the line end, as Nnet::Info does.
    s.erase(s.end() - 1);
    return s;
  }

  // Keeps its final newline, unlike Info: Nnet::InfoPropagate has already ended the component's
  // line and appends this text as it is.
  std::string InfoPropagate() const {
    std::ostringstream os;
    for (size_t i = 0; i < nnet_.size(); i++)
      os << "nested_propagate #" << i + 1 << " {\n"
         << nnet_[i].InfoPropagate(false) << "}\n";
    return os.str();
  }

  std::string InfoBackPropagate() const {
    std::ostringstream os;
    for (size_t i = 0; i < nnet_.size(); i++)
      os << "nested_backpropagate #" << i + 1 << " {\n"
         << nnet_[i].InfoBackPropagate(false) << "}\n";
    return os.str();
  }

  // With nested networks 40->10 and 20->5, the second reads input columns 40 to 59 and writes
  // output columns 10 to 14.
  void PropagateFnc(const CuMatrixBase<BaseFloat> &in,
                    CuMatrixBase<BaseFloat> *out) {
    CheckReady();
    int32 input_offset = 0, output_offset = 0;
    for (size_t i = 0; i < nnet_.size(); i++) {
      CuSubMatrix<BaseFloat> src(
          in.ColRange(input_offset, nnet_[i].InputDim()));
      CuSubMatrix<BaseFloat> tgt(
          out->ColRange(output_offset, nnet_[i].OutputDim()));
      // Nnet::Propagate needs a matrix that it can resize, which a column view is not, so the
      // result is copied into place.
      CuMatrix<BaseFloat> tgt_aux;
      nnet_[i].Propagate(src, &tgt_aux);
      tgt.CopyFromMat(tgt_aux);
      input_offset += nnet_[i].InputDim();
      output_offset += nnet_[i].OutputDim();
    }
  }

  // Also updates the nested networks (their Backpropagate does).
  void BackpropagateFnc(const CuMatrixBase<BaseFloat> &in,
                        const CuMatrixBase<BaseFloat> &out,
                        const CuMatrixBase<BaseFloat> &out_diff,
                        CuMatrixBase<BaseFloat> *in_diff) {
    // The arguments in and out are not used: the nested networks work from the buffers of their
    // own last Propagate, which must have had the same number of rows.
    CheckReady();
    int32 input_offset = 0, output_offset = 0;
    for (size_t i = 0; i < nnet_.size(); i++) {
      // The roles of the offsets are reversed here: the source block is cut by output dimensions
      // and the target block by input dimensions.
      CuSubMatrix<BaseFloat> src(
          out_diff.ColRange(output_offset, nnet_[i].OutputDim()));
      CuSubMatrix<BaseFloat> tgt(
          in_diff->ColRange(input_offset, nnet_[i].InputDim()));
      CuMatrix<BaseFloat> tgt_aux;
      nnet_[i].Backpropagate(src, &tgt_aux);
      tgt.CopyFromMat(tgt_aux);
      input_offset += nnet_[i].InputDim();
      output_offset += nnet_[i].OutputDim();
    }
  }

  // The nested networks update themselves in BackpropagateFnc.
  void Update(const CuMatrixBase<BaseFloat> &input,
              const CuMatrixBase<BaseFloat> &diff) {}

  // Passed on to every nested network.
  void SetTrainOptions(const NnetTrainOptions &opts) {
    // Each network stores the options and hands them to its own updatable components.
    for (size_t i = 0; i < nnet_.size(); i++) nnet_[i].SetTrainOptions(opts);
  }

  // Passed on to every updatable component of the nested networks.
  void SetLearnRateCoef(BaseFloat val) {
    // The cast is needed because GetComponent returns the base type; IsUpdatable is tested first
    // so that it cannot be tried on a component without parameters.
    for (size_t i = 0; i < nnet_.size(); i++)
      for (int32 j = 0; j < nnet_[i].NumComponents(); j++)
        if (nnet_[i].GetComponent(j).IsUpdatable())
          dynamic_cast<UpdatableComponent &>(nnet_[i].GetComponent(j))
              .SetLearnRateCoef(val);
  }

  // Works like SetLearnRateCoef, for the bias coefficient.
  void SetBiasLearnRateCoef(BaseFloat val) {
    for (size_t i = 0; i < nnet_.size(); i++)
      for (int32 j = 0; j < nnet_[i].NumComponents(); j++)
        if (nnet_[i].GetComponent(j).IsUpdatable())
          dynamic_cast<UpdatableComponent &>(nnet_[i].GetComponent(j))
              .SetBiasLearnRateCoef(val);
  }

  void SetSeqLengths(const std::vector<int32> &sequence_lengths) {
    // Kept in this component as well as passed to the multistream components inside the nested
    // networks.
    sequence_lengths_ = sequence_lengths;
    for (size_t i = 0; i < nnet_.size(); i++)
      nnet_[i].SetSeqLengths(sequence_lengths);
  }

 private:
  // Takes the networks if their dimensions add up to the component's.
  void SetNested(std::vector<Nnet> *nets) {
    // The sums are 64-bit, so adding up many int32 dimensions cannot wrap round to a matching
    // value.
    int64_t input_sum = 0, output_sum = 0;
    for (size_t i = 0; i < nets->size(); i++) {
      // Must come before InputDim and OutputDim, which assert on an empty network.
      if ((*nets)[i].NumComponents() == 0)
        KALDI_ERR << "ParallelComponent: nested network " << i + 1
                  << " is empty";
      input_sum += (*nets)[i].InputDim();
      output_sum += (*nets)[i].OutputDim();
    }
    // Networks 40->10 and 20->5 fit only a component of 60 inputs and 15 outputs; otherwise the
    // blocks would leave columns over or run past the end.
    KALDI_ASSERT(InputDim() == input_sum);
    KALDI_ASSERT(OutputDim() == output_sum);
    // Exchanges the vectors without cloning; the caller's vector takes the previous networks and
    // frees them.
    nnet_.swap(*nets);
  }
  // Without networks the loops would do nothing and leave the output unfilled. A component with
  // both dimensions 0 has nothing to fill and passes.
  void CheckReady() const {
    if (nnet_.empty() && (InputDim() != 0 || OutputDim() != 0))
      KALDI_ERR << "ParallelComponent: no nested networks yet (initialise "
                << "or read the component first)";
  }

  std::vector<Nnet> nnet_;
};

}  // namespace nnet1
}  // namespace kaldi

#endif  // KALDI_NNET_NNET_PARALLEL_COMPONENT_H_
