/*
 * Computes a network in two sweeps over its node list. Run first goes from the last node to the
 * first, widening each node's frame range by what its readers need, then goes forward and computes
 * each needed node over its final range. Both sweeps rely on nodes reading only earlier nodes,
 * which the constructor checks. Request and Eval walk the same descriptor expressions and must
 * stay in step: a frame Eval reads must have been asked for by Request. Compute runs without a
 * state, while ComputeChunk passes one that Run reads at the start and replaces at the end.
 */
#include "nnet3/nnet-simple-computer.h"

#include <algorithm>
#include <climits>

namespace kaldi {
namespace nnet3 {

namespace {

// Frames past this are refused (the ranges below are 64-bit, the matrices
// are not).
const int64 kMaxFrames = 1 << 26;

// Division rounding towards minus infinity, for b > 0; plain C++ division rounds towards zero and
// would be wrong for the negative frames that left context brings. FloorDiv(-1, 3) is -((1 + 2) /
// 3) = -1, and FloorDiv(-4, 3) is -(6 / 3) = -2.
int64 FloorDiv(int64 a, int64 b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Walks the whole expression of descriptor `node`. Request and Eval ignore x, so a nonzero x has
// to be refused here or it would silently be read as 0.
void CheckExpr(const DescriptorExpr &e, int32 node, const Nnet &nnet) {
  // The test is >=, so a node reading itself is refused too.
  if (e.kind == DescriptorExpr::kNode && e.node >= node)
    KALDI_ERR << "Node " << nnet.GetNodeName(node) << " reads node "
              << nnet.GetNodeName(e.node)
              << " computed after it: recurrent networks are not supported";
  if ((e.kind == DescriptorExpr::kOffset && e.x != 0) ||
      (e.kind == DescriptorExpr::kReplaceIndex && e.variable == 'x' &&
       e.t != 0))
    KALDI_ERR << "Node " << nnet.GetNodeName(node)
              << " uses x indexes, which are not supported";
  for (const DescriptorExpr &c : e.children) CheckExpr(c, node, nnet);
}

}  // namespace

SimpleNnetComputer::SimpleNnetComputer(const Nnet &nnet,
                                       const std::string &output_name)
    : nnet_(nnet), output_node_(nnet.GetNodeIndex(output_name)) {
  if (!nnet.IsOutputNode(output_node_))
    KALDI_ERR << "Network has no output named " << output_name;
  nnet.Check();
  // Descriptor nodes keep -1 here; their dimension is worked out from their expression by ExprDim.
  dims_.assign(nnet.NumNodes(), -1);
  for (int32 n = 0; n < nnet.NumNodes(); n++) {
    const NetworkNode &node = nnet.GetNode(n);
    if (node.node_type == kDescriptor)
      CheckExpr(node.descriptor.Expr(), n, nnet);
    if (node.node_type == kDimRange && node.index >= n)
      KALDI_ERR << "Node " << nnet.GetNodeName(n)
                << " reads a node computed after it";
    if (node.node_type != kDescriptor) dims_[n] = nnet.NodeDim(n);
  }
}

// Follows the first child for everything but appends, since the other kinds keep the dimension of
// what they read. An append of nodes of dimensions 40, 40 and 100 gives 180.
int32 SimpleNnetComputer::ExprDim(const DescriptorExpr &e) const {
  switch (e.kind) {
    case DescriptorExpr::kNode:
      return dims_[e.node];
    case DescriptorExpr::kConst:
      return e.dim;
    case DescriptorExpr::kAppend: {
      int32 d = 0;
      for (const DescriptorExpr &c : e.children) d += ExprDim(c);
      return d;
    }
    default:
      return ExprDim(e.children[0]);
  }
}

// Adds to `ranges` the frames that Eval will read for frames [lo, hi) of `e`. A node's range is
// one interval, so requests that lie apart also cover the frames between them.
void SimpleNnetComputer::Request(const DescriptorExpr &e, int64 lo, int64 hi,
                                 std::vector<Range> *ranges) const {
  if (lo >= hi) return;
  switch (e.kind) {
    case DescriptorExpr::kNode:
      (*ranges)[e.node].Add(lo, hi);
      return;
    case DescriptorExpr::kConst:
      return;
    case DescriptorExpr::kOffset:
      Request(e.children[0], lo + e.t, hi + e.t, ranges);
      return;
    case DescriptorExpr::kReplaceIndex:
      // One fixed frame serves the whole range, whatever lo and hi are.
      if (e.variable == 't')
        Request(e.children[0], e.t, e.t + 1, ranges);
      else
        Request(e.children[0], lo, hi, ranges);
      return;
    case DescriptorExpr::kRound:
      // The range is half-open, so the last frame read is the rounding of hi - 1. With e.t = 10,
      // frames [3, 25) ask for [0, 21): first 0, last 20.
      Request(e.children[0], FloorDiv(lo, e.t) * e.t,
              FloorDiv(hi - 1, e.t) * e.t + 1, ranges);
      return;
    case DescriptorExpr::kSwitch:
      // Each child is read at the frames of its turn; asking for the whole
      // range is simpler and costs little.
      for (const DescriptorExpr &c : e.children) Request(c, lo, hi, ranges);
      return;
    default:
      for (const DescriptorExpr &c : e.children) Request(c, lo, hi, ranges);
  }
}

// Fills `out`, whose row i is frame lo + i, with the value of `e`. `out` must already have hi - lo
// rows and the dimension of `e`; it may be a view into a larger matrix, which is how appends and
// single rows are written in place.
void SimpleNnetComputer::Eval(const DescriptorExpr &e, int64 lo, int64 hi,
                              const std::vector<Range> &ranges,
                              const std::vector<Matrix<BaseFloat> > &values,
                              MatrixBase<BaseFloat> *out) const {
  int32 rows = static_cast<int32>(hi - lo);
  switch (e.kind) {
    case DescriptorExpr::kNode: {
      const Range &r = ranges[e.node];
      // Fails if Request asked for less than is read here; without it the row offset below could
      // point outside the stored matrix.
      KALDI_ASSERT(lo >= r.lo && hi <= r.hi);
      out->CopyFromMat(values[e.node].RowRange(lo - r.lo, rows));
      return;
    }
    case DescriptorExpr::kConst:
      out->Set(e.value);
      return;
    case DescriptorExpr::kOffset:
      Eval(e.children[0], lo + e.t, hi + e.t, ranges, values, out);
      return;
    case DescriptorExpr::kReplaceIndex:
      if (e.variable == 'x') {
        Eval(e.children[0], lo, hi, ranges, values, out);
      } else {
        // The fixed frame is evaluated once and copied to every row.
        Matrix<BaseFloat> one(1, out->NumCols());
        Eval(e.children[0], e.t, e.t + 1, ranges, values, &one);
        out->CopyRowsFromVec(one.Row(0));
      }
      return;
    case DescriptorExpr::kRound:
    case DescriptorExpr::kSwitch:
      // The frame read does not move evenly with t, so these two kinds are evaluated row by row,
      // each through a one-row view of `out`.
      for (int64 t = lo; t < hi; t++) {
        SubMatrix<BaseFloat> row(*out, static_cast<int32>(t - lo), 1, 0,
                                 out->NumCols());
        if (e.kind == DescriptorExpr::kRound) {
          int64 r = FloorDiv(t, e.t) * e.t;
          Eval(e.children[0], r, r + 1, ranges, values, &row);
        } else {
          int64 n = static_cast<int64>(e.children.size());
          // % gives a negative result for negative t, hence the second step: with 3 children, t =
          // -1 gives (-1 + 3) % 3 = 2, the child before the one used at t = 0.
          Eval(e.children[((t % n) + n) % n], t, t + 1, ranges, values, &row);
        }
      }
      return;
    case DescriptorExpr::kAppend: {
      int32 col = 0;
      for (const DescriptorExpr &c : e.children) {
        int32 d = ExprDim(c);
        // Each child writes straight to its own columns of `out`, so the widths from ExprDim must
        // add up to the width of `out`.
        SubMatrix<BaseFloat> part(*out, 0, rows, col, d);
        Eval(c, lo, hi, ranges, values, &part);
        col += d;
      }
      return;
    }
    case DescriptorExpr::kSum: {
      Eval(e.children[0], lo, hi, ranges, values, out);
      // The first term goes directly to `out`; the others need this buffer because Eval overwrites
      // its target instead of adding to it.
      Matrix<BaseFloat> term(rows, out->NumCols());
      for (size_t i = 1; i < e.children.size(); i++) {
        Eval(e.children[i], lo, hi, ranges, values, &term);
        out->AddMat(1.0, term);
      }
      return;
    }
    case DescriptorExpr::kScale:
      Eval(e.children[0], lo, hi, ranges, values, out);
      out->Scale(e.value);
      return;
    default:  // IfDefined and Failover: every frame asked for is defined.
      Eval(e.children[0], lo, hi, ranges, values, out);
  }
}

// Treats row 0 of `input` as frame 0 and repeats the edge frames outside it. With no state,
// nothing is reused from earlier calls.
void SimpleNnetComputer::Compute(const MatrixBase<BaseFloat> &input,
                                 const VectorBase<BaseFloat> *ivector,
                                 int32 first_frame, int32 num_frames,
                                 Matrix<BaseFloat> *output) const {
  Run(input, 0, true, ivector, first_frame, num_frames, NULL, output);
}

// Does not repeat edge frames: a needed input frame that is neither in `input` nor kept in `state`
// is an error.
void SimpleNnetComputer::ComputeChunk(const MatrixBase<BaseFloat> &input,
                                      int32 input_begin,
                                      const VectorBase<BaseFloat> *ivector,
                                      int32 first_frame, int32 num_frames,
                                      ChunkState *state,
                                      Matrix<BaseFloat> *output) const {
  KALDI_ASSERT(state != NULL);
  Run(input, input_begin, false, ivector, first_frame, num_frames, state,
      output);
}

void SimpleNnetComputer::Run(const MatrixBase<BaseFloat> &input,
                             int64 input_begin, bool clamp,
                             const VectorBase<BaseFloat> *ivector,
                             int32 first_frame, int32 num_frames,
                             ChunkState *state,
                             Matrix<BaseFloat> *output) const {
  int32 num_nodes = nnet_.NumNodes();
  // An empty input is accepted for a chunk, whose input frames may all have been kept, but when
  // clamping there must be a row to repeat.
  if (num_frames <= 0 || (clamp && input.NumRows() == 0))
    KALDI_ERR << "Nothing to compute: " << num_frames << " frames from "
              << input.NumRows() << " input frames";
  std::vector<Range> ranges(num_nodes);
  // The sum is taken in 64 bits so that a large first_frame cannot overflow.
  ranges[output_node_].Add(first_frame,
                           static_cast<int64>(first_frame) + num_frames);
  // Going backwards, a node's readers have all been handled when it is reached, so its range is
  // final and can be passed on to what it reads.
  for (int32 n = num_nodes - 1; n >= 0; n--) {
    const NetworkNode &node = nnet_.GetNode(n);
    const Range &r = ranges[n];
    if (r.Empty()) continue;
    // Tested before any matrix is allocated, so the casts of row counts to int32 in the forward
    // sweep cannot overflow.
    if (r.hi - r.lo > kMaxFrames)
      KALDI_ERR << "Node " << nnet_.GetNodeName(n) << " needs " << r.hi - r.lo
                << " frames";
    if (node.node_type == kDescriptor) {
      Request(node.descriptor.Expr(), r.lo, r.hi, &ranges);
    } else if (node.node_type == kComponent) {
      int32 lo, hi;
      nnet_.GetComponent(node.index)->InputTimeRange(&lo, &hi);
      // A component's input descriptor is the node just before it. With a time range of -1 to 2,
      // output frames [0, 10) need input frames [-1, 12).
      ranges[n - 1].Add(r.lo + lo, r.hi + hi);
    } else if (node.node_type == kDimRange) {
      ranges[node.index].Add(r.lo, r.hi);
    }
  }
  // A new or cleared state has no entries, so the first chunk computes everything.
  bool have_state =
      state != NULL && static_cast<int32>(state->ranges_.size()) == num_nodes;
  std::vector<Matrix<BaseFloat> > values(num_nodes);
  for (int32 n = 0; n < num_nodes; n++) {
    const Range &r = ranges[n];
    if (r.Empty()) continue;
    const NetworkNode &node = nnet_.GetNode(n);
    int32 rows = static_cast<int32>(r.hi - r.lo);
    // Inputs and components keep the frames an earlier chunk computed:
    // [r.lo, first_new) come from there.
    int64 first_new = r.lo;
    const Matrix<BaseFloat> *kept = NULL;
    if (have_state &&
        (node.node_type == kInput || node.node_type == kComponent)) {
      int64 klo = state->ranges_[n].first, khi = state->ranges_[n].second;
      // If the kept frames end at or before r.lo there is nothing to reuse. Otherwise they must
      // start at or before r.lo, so that they form the front of the range without a gap.
      if (klo < khi && khi > r.lo) {
        if (klo > r.lo)
          KALDI_ERR << "Looped computation went back in time at node "
                    << nnet_.GetNodeName(n);
        // With frames [0, 12) kept and [10, 22) needed, first_new is 12: two rows are copied from
        // row 10 of the kept matrix and ten are computed.
        first_new = std::min(khi, r.hi);
        kept = &state->values_[n];
      }
    }
    int32 num_kept = static_cast<int32>(first_new - r.lo),
          num_new = rows - num_kept;
    if (node.node_type == kInput) {
      const std::string &name = nnet_.GetNodeName(n);
      bool is_ivector = name == "ivector";
      if (is_ivector) {
        // Dimensions are checked only when new rows are to be filled; a chunk that finds all its
        // i-vector frames kept may pass NULL.
        if (num_new > 0 && (ivector == NULL || ivector->Dim() != node.dim))
          KALDI_ERR << "The network reads an i-vector of dimension " << node.dim
                    << ", given " << (ivector == NULL ? 0 : ivector->Dim());
      } else if (name != "input") {
        KALDI_ERR << "The network has an input named " << name
                  << "; only input and ivector are given";
      } else if (num_new > 0 && input.NumCols() != node.dim) {
        KALDI_ERR << "The network expects input of dimension " << node.dim
                  << ", given " << input.NumCols();
      }
      values[n].Resize(rows, node.dim, kUndefined);
      if (num_kept > 0)
        values[n]
            .RowRange(0, num_kept)
            .CopyFromMat(kept->RowRange(
                static_cast<int32>(r.lo - state->ranges_[n].first), num_kept));
      for (int32 i = num_kept; i < rows; i++) {
        if (is_ivector) {
          values[n].Row(i).CopyFromVec(*ivector);
          continue;
        }
        int64 t = r.lo + i - input_begin;
        if (clamp) {
          // With 100 input rows, frame -3 reads row 0 and frame 102 reads row 99.
          t = std::min<int64>(std::max<int64>(t, 0), input.NumRows() - 1);
        } else if (t < 0 || t >= input.NumRows()) {
          KALDI_ERR << "Input frame " << r.lo + i << " is needed but not given";
        }
        values[n].Row(i).CopyFromVec(input.Row(static_cast<int32>(t)));
      }
    } else if (node.node_type == kDescriptor) {
      // A component's input that is another node's output as it stands is
      // read in place by the component below.
      if (nnet_.IsComponentInputNode(n) &&
          node.descriptor.Expr().kind == DescriptorExpr::kNode)
        continue;
      values[n].Resize(rows, ExprDim(node.descriptor.Expr()), kUndefined);
      Eval(node.descriptor.Expr(), r.lo, r.hi, ranges, values, &values[n]);
    } else if (node.node_type == kComponent) {
      const Component &c = *nnet_.GetComponent(node.index);
      int32 lo, hi;
      c.InputTimeRange(&lo, &hi);
      // The input rows: frames [first_new + lo, r.hi + hi) of the input
      // node, or of the node it reads unchanged.
      int32 src = n - 1;
      const DescriptorExpr &e = nnet_.GetNode(n - 1).descriptor.Expr();
      // Reading the source directly saves a copy. The descriptor's own matrix was left empty above
      // in this case.
      if (e.kind == DescriptorExpr::kNode) src = e.node;
      CuMatrix<BaseFloat> out;
      if (num_new > 0) {
        out.Resize(num_new, c.OutputDim(), kUndefined);
        const Matrix<BaseFloat> &src_value = values[src];
        // The source may start earlier than this component needs, because of its other readers. If
        // it holds frames from -3 and the component needs them from -1, two rows are skipped.
        int64 skip = first_new + lo - ranges[src].lo;
        KALDI_ASSERT(skip >= 0 && skip + num_new + hi - lo <=
                                      ranges[src].hi - ranges[src].lo);
        CuSubMatrix<BaseFloat> in(src_value.RowData(static_cast<int32>(skip)),
                                  num_new + hi - lo, src_value.NumCols(),
                                  src_value.Stride());
        c.Propagate(in, &out);
      }
      if (num_kept == 0) {
        out.Swap(&values[n]);
      } else {
        values[n].Resize(rows, c.OutputDim(), kUndefined);
        values[n]
            .RowRange(0, num_kept)
            .CopyFromMat(kept->RowRange(
                static_cast<int32>(r.lo - state->ranges_[n].first), num_kept));
        if (num_new > 0)
          values[n].RowRange(num_kept, num_new).CopyFromMat(out.Mat());
      }
      // The evaluated descriptor has served its component and is freed. A source read in place is
      // left alone, since later nodes or the state may still need it.
      if (src == n - 1) values[n - 1].Resize(0, 0);
    } else if (node.node_type == kDimRange) {
      const Range &src = ranges[node.index];
      values[n].Resize(rows, node.dim, kUndefined);
      values[n].CopyFromMat(values[node.index].Range(
          static_cast<int32>(r.lo - src.lo), rows, node.dim_offset, node.dim));
    }
  }
  output->Swap(&values[output_node_]);
  // The state is replaced only once the chunk has succeeded, so an error above leaves it as it
  // was. Frames before this chunk's ranges are dropped, which is why later chunks cannot go back.
  if (state != NULL) {
    state->ranges_.assign(num_nodes, std::make_pair<int64, int64>(0, 0));
    state->values_.resize(num_nodes);
    for (int32 n = 0; n < num_nodes; n++) {
      NodeType t = nnet_.GetNode(n).node_type;
      if ((t == kInput || t == kComponent) && !ranges[n].Empty() &&
          values[n].NumRows() != 0) {
        state->ranges_[n] = std::make_pair(ranges[n].lo, ranges[n].hi);
        state->values_[n].Swap(&values[n]);
      } else {
        state->values_[n].Resize(0, 0);
      }
    }
  }
}

}  // namespace nnet3
}  // namespace kaldi
