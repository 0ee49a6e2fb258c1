// Descriptors: the expressions in the input= fields of network nodes that
// say which rows of which nodes (at which time offsets) make up a node's
// input: Append, Sum, Failover, IfDefined, Offset, Switch, Round,
// ReplaceIndex, Scale and Const over node names.
#ifndef KALDI_NNET3_NNET_DESCRIPTOR_H_
#define KALDI_NNET3_NNET_DESCRIPTOR_H_

#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {
namespace nnet3 {

struct DescriptorExpr {
  enum Kind {
    kNode,
    kAppend,
    kSum,
    kFailover,
    kIfDefined,
    kOffset,
    kSwitch,
    kRound,
    kReplaceIndex,
    kScale,
    kConst
  };
  Kind kind = kNode;
  int32 node = -1;      // kNode
  int32 t = 0, x = 0;   // kOffset; kRound's modulus in t; kReplaceIndex's
                        // value in t (variable 't') or x (variable 'x')
  char variable = 't';  // kReplaceIndex
  BaseFloat value = 0;  // kScale's scale, kConst's value
  int32 dim = 0;        // kConst
  std::vector<DescriptorExpr> children;
};

// Splits a descriptor text into names, numbers and the punctuation
// "(", ")" and ","; false for characters no descriptor has.
bool DescriptorTokenize(const std::string &input,
                        std::vector<std::string> *tokens);

class Descriptor {
 public:
  // Parses the whole of `text`; node names are looked up in `node_names`
  // (an empty entry is a node that cannot be referred to). Raises
  // KaldiFatalError for a malformed text or an unknown node.
  void Parse(const std::string &text,
             const std::vector<std::string> &node_names);
  // The same with the nodes given by name.
  void Parse(const std::string &text,
             const std::unordered_map<std::string, int32> &node_index);

  void WriteConfig(std::ostream &os,
                   const std::vector<std::string> &node_names) const;

  // The dimension, given the output dimension of every node; raises
  // KaldiFatalError where the parts of a Sum or Failover disagree.
  int32 Dim(const std::vector<int32> &node_dims) const;

  // The nodes the descriptor reads, each once, in order.
  void GetNodeDependencies(std::vector<int32> *nodes) const;

  const DescriptorExpr &Expr() const { return expr_; }
  // Replaces the expression (which must be one Parse could give).
  void SetExpr(const DescriptorExpr &expr) {
    expr_ = expr;
    empty_ = false;
  }
  bool Empty() const { return empty_; }

 private:
  DescriptorExpr expr_;
  bool empty_ = true;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_DESCRIPTOR_H_
