/*
 * Turns descriptor text, such as Append(a, Offset(b, -1)), into a tree of DescriptorExpr and
 * answers questions from that tree. Text is split into tokens, then a recursive-descent parser
 * consumes them left to right and replaces node names by their indexes. Writing, dimensions and
 * dependencies are recursive walks over the finished tree, so they rely on the argument counts
 * that the parser enforced. Since the tree holds only indexes, the names and dimensions passed in
 * later must be numbered like the nodes used for parsing.
 */
#include "nnet3/nnet-descriptor.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

#include "util/text-utils.h"

namespace kaldi {
namespace nnet3 {

// Splits at parentheses and commas, which become tokens themselves, and at white space, which is
// dropped: "Offset(a, -1)" gives the six tokens Offset ( a , -1 ). Returns false at an unprintable
// character or '=', leaving the earlier tokens in place. Blank text succeeds with no tokens, so
// callers must check for that.
bool DescriptorTokenize(const std::string &input,
                        std::vector<std::string> *tokens) {
  tokens->clear();
  size_t i = 0, n = input.size();
  while (i < n) {
    char c = input[i];
    // The cast matters because std::isspace is undefined for negative char values other than EOF.
    if (std::isspace(static_cast<unsigned char>(c))) {
      i++;
    } else if (c == '(' || c == ')' || c == ',') {
      tokens->push_back(std::string(1, c));
      i++;
    } else {
      size_t j = i;
      while (j < n && input[j] != '(' && input[j] != ')' && input[j] != ',' &&
             !std::isspace(static_cast<unsigned char>(input[j])))
        j++;
      std::string token = input.substr(i, j - i);
      for (char d : token)
        if (!std::isprint(static_cast<unsigned char>(d)) || d == '=')
          return false;
      tokens->push_back(token);
      i = j;
    }
  }
  return true;
}

namespace {

// Bounds the recursion of the parser, and so of the later walks over its trees. The outermost
// expression has depth 0, so a node name inside 100 nested functions is still accepted.
const int32 kMaxDepth = 100;

// Keeps references to the tokens, names and text, which must outlive it. pos_ is the next unread
// token and only moves forward.
class DescriptorParser {
 public:
  DescriptorParser(const std::vector<std::string> &tokens,
                   const std::unordered_map<std::string, int32> &node_index,
                   const std::string &text)
      : tokens_(tokens), names_(node_index), text_(text) {}

  void ParseAll(DescriptorExpr *e) {
    Parse(e, 0);
    // Catches leftovers: "a b" parses as the node a and then fails on b.
    if (pos_ != tokens_.size())
      Fail("unexpected '" + tokens_[pos_] + "' after the end");
  }

 private:
  [[noreturn]] void Fail(const std::string &what) {
    std::string shown =
        text_.size() <= 200 ? text_ : text_.substr(0, 200) + "...";
    KALDI_ERR << "Error parsing descriptor '" << shown << "': " << what;
  }
  const std::string &Next() {
    if (pos_ >= tokens_.size()) Fail("unexpected end");
    return tokens_[pos_++];
  }
  void Expect(const char *token) {
    const std::string &t = Next();
    if (t != token)
      Fail("expected '" + std::string(token) + "', got '" + t + "'");
  }
  bool Peek(const char *token) const {
    return pos_ < tokens_.size() && tokens_[pos_] == token;
  }
  int32 Int() {
    const std::string &t = Next();
    int32 v;
    if (!ConvertStringToInteger(t, &v))
      Fail("expected an integer, got '" + t + "'");
    return v;
  }
  BaseFloat Float() {
    const std::string &t = Next();
    BaseFloat v;
    if (!ConvertStringToReal(t, &v)) Fail("expected a number, got '" + t + "'");
    return v;
  }
  // Parses `count` (or, for -1, one or more) comma-separated descriptors.
  void Children(DescriptorExpr *e, int32 depth, int32 min_count,
                int32 max_count) {
    // A comma is consumed only if another child may follow. For Offset(a, -1) the limit of one
    // child is reached after a, so its comma stays for the caller to expect. At least one child is
    // always parsed, which lets Write and Dim use children[0].
    do {
      e->children.emplace_back();
      // The pointer stays valid during the recursion, which adds to the child's own list and not
      // to this one.
      Parse(&e->children.back(), depth + 1);
    } while (Peek(",") && static_cast<int32>(e->children.size()) < max_count &&
             (Next(), true));
    if (static_cast<int32>(e->children.size()) < min_count)
      Fail("too few arguments");
  }
  void Parse(DescriptorExpr *e, int32 depth) {
    if (depth > kMaxDepth) Fail("nested too deeply");
    const std::string name = Next();
    // Only a following parenthesis makes a name a function, so a node may be called Sum and still
    // be referred to.
    if (!Peek("(")) {
      auto it = names_.find(name);
      if (name.empty() || it == names_.end())
        Fail("no node named '" + name + "'");
      e->kind = DescriptorExpr::kNode;
      e->node = it->second;
      return;
    }
    Expect("(");
    if (name == "Append") {
      e->kind = DescriptorExpr::kAppend;
      Children(e, depth, 1, INT_MAX);
    } else if (name == "Sum") {
      e->kind = DescriptorExpr::kSum;
      Children(e, depth, 2, INT_MAX);
    } else if (name == "Failover") {
      e->kind = DescriptorExpr::kFailover;
      // With Failover(a, b, c) the second comma is left unread and the closing Expect reports it.
      Children(e, depth, 2, 2);
    } else if (name == "IfDefined") {
      e->kind = DescriptorExpr::kIfDefined;
      Children(e, depth, 1, 1);
    } else if (name == "Switch") {
      e->kind = DescriptorExpr::kSwitch;
      Children(e, depth, 1, INT_MAX);
    } else if (name == "Offset") {
      e->kind = DescriptorExpr::kOffset;
      Children(e, depth, 1, 1);
      Expect(",");
      e->t = Int();
      if (Peek(",")) {
        Next();
        e->x = Int();
      }
    } else if (name == "Round") {
      e->kind = DescriptorExpr::kRound;
      Children(e, depth, 1, 1);
      Expect(",");
      e->t = Int();
      if (e->t <= 0) Fail("the modulus of Round must be positive");
    } else if (name == "ReplaceIndex") {
      e->kind = DescriptorExpr::kReplaceIndex;
      Children(e, depth, 1, 1);
      Expect(",");
      const std::string var = Next();
      if (var != "t" && var != "x") Fail("expected t or x, got '" + var + "'");
      // The new value goes into e->t whichever variable is replaced; e->variable tells which one
      // it is.
      e->variable = var[0];
      Expect(",");
      e->t = Int();
    } else if (name == "Scale") {
      e->kind = DescriptorExpr::kScale;
      e->value = Float();
      Expect(",");
      Children(e, depth, 1, 1);
    } else if (name == "Const") {
      e->kind = DescriptorExpr::kConst;
      e->value = Float();
      Expect(",");
      e->dim = Int();
      if (e->dim <= 0) Fail("the dimension of Const must be positive");
    } else {
      Fail("unknown function '" + name + "'");
    }
    Expect(")");
  }

  const std::vector<std::string> &tokens_;
  const std::unordered_map<std::string, int32> &names_;
  const std::string &text_;
  size_t pos_ = 0;
};

void Write(const DescriptorExpr &e, std::ostream &os,
           const std::vector<std::string> &names) {
  // Leaves the parenthesis open so that a case can append its own arguments; the end of the
  // function closes it. Nodes have none and return early.
  auto list = [&](const char *fn) {
    os << fn << "(";
    for (size_t i = 0; i < e.children.size(); i++) {
      if (i > 0) os << ", ";
      Write(e.children[i], os, names);
    }
  };
  switch (e.kind) {
    case DescriptorExpr::kNode:
      KALDI_ASSERT(e.node >= 0 && static_cast<size_t>(e.node) < names.size());
      os << names[e.node];
      return;
    case DescriptorExpr::kAppend:
      list("Append");
      break;
    case DescriptorExpr::kSum:
      list("Sum");
      break;
    case DescriptorExpr::kFailover:
      list("Failover");
      break;
    case DescriptorExpr::kIfDefined:
      list("IfDefined");
      break;
    case DescriptorExpr::kSwitch:
      list("Switch");
      break;
    case DescriptorExpr::kOffset:
      list("Offset");
      os << ", " << e.t;
      // A zero x is dropped, so Offset(a, -1, 0) is written as Offset(a, -1).
      if (e.x != 0) os << ", " << e.x;
      break;
    case DescriptorExpr::kRound:
      list("Round");
      os << ", " << e.t;
      break;
    case DescriptorExpr::kReplaceIndex:
      list("ReplaceIndex");
      os << ", " << e.variable << ", " << e.t;
      break;
    case DescriptorExpr::kScale:
      os << "Scale(" << e.value << ", ";
      Write(e.children[0], os, names);
      break;
    case DescriptorExpr::kConst:
      os << "Const(" << e.value << ", " << e.dim;
      break;
  }
  os << ")";
}

int32 Dim(const DescriptorExpr &e, const std::vector<int32> &dims) {
  switch (e.kind) {
    case DescriptorExpr::kNode:
      KALDI_ASSERT(e.node >= 0 && static_cast<size_t>(e.node) < dims.size());
      return dims[e.node];
    case DescriptorExpr::kConst:
      return e.dim;
    case DescriptorExpr::kAppend: {
      // Wide enough to add up the children before the range check: dimensions 40 and 100 give 140,
      // while a sum above INT_MAX raises an error instead of wrapping.
      int64 sum = 0;
      for (const DescriptorExpr &c : e.children) sum += Dim(c, dims);
      if (sum > INT_MAX) KALDI_ERR << "Descriptor dimension too large";
      return static_cast<int32>(sum);
    }
    case DescriptorExpr::kSum:
    case DescriptorExpr::kFailover:
    // These combine or choose between whole vectors, so all the children must have the same
    // dimension.
    case DescriptorExpr::kSwitch: {
      int32 d = Dim(e.children[0], dims);
      for (const DescriptorExpr &c : e.children)
        if (Dim(c, dims) != d)
          KALDI_ERR << "Dimension mismatch in descriptor: " << Dim(c, dims)
                    << " vs. " << d;
      return d;
    }
    // The remaining kinds have a single child and change its indexes, values or availability, not
    // its dimension.
    default:
      return Dim(e.children[0], dims);
  }
}

// Collects each node once, in order of first mention: Append(b, Offset(a, -1), b) gives b, then a.
// A Const has no children and adds nothing.
void Dependencies(const DescriptorExpr &e, std::vector<int32> *nodes) {
  if (e.kind == DescriptorExpr::kNode) {
    if (std::find(nodes->begin(), nodes->end(), e.node) == nodes->end())
      nodes->push_back(e.node);
    return;
  }
  for (const DescriptorExpr &c : e.children) Dependencies(c, nodes);
}

}  // namespace

void Descriptor::Parse(const std::string &text,
                       const std::vector<std::string> &node_names) {
  std::unordered_map<std::string, int32> index;
  for (size_t n = 0; n < node_names.size(); n++)
    if (!node_names[n].empty()) index.emplace(node_names[n], n);
  Parse(text, index);
}

void Descriptor::Parse(
    const std::string &text,
    const std::unordered_map<std::string, int32> &node_index) {
  std::vector<std::string> tokens;
  if (!DescriptorTokenize(text, &tokens) || tokens.empty())
    KALDI_ERR << "Error tokenizing descriptor '" << text << "'";
  // Parsed into a local tree, so text that raises an error leaves the current descriptor as it
  // was.
  DescriptorExpr e;
  DescriptorParser(tokens, node_index, text).ParseAll(&e);
  expr_ = std::move(e);
  empty_ = false;
}

void Descriptor::WriteConfig(std::ostream &os,
                             const std::vector<std::string> &node_names) const {
  KALDI_ASSERT(!empty_);
  Write(expr_, os, node_names);
}

int32 Descriptor::Dim(const std::vector<int32> &node_dims) const {
  KALDI_ASSERT(!empty_);
  // Qualified because the member Dim hides the free function of that name.
  return nnet3::Dim(expr_, node_dims);
}

// Unlike WriteConfig and Dim, this accepts an empty descriptor and gives an empty list.
void Descriptor::GetNodeDependencies(std::vector<int32> *nodes) const {
  nodes->clear();
  if (!empty_) Dependencies(expr_, nodes);
}

}  // namespace nnet3
}  // namespace kaldi
