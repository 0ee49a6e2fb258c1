/*
 * Rewrites a network for faster or chunked decoding: it folds neighbouring components into one,
 * makes fixed i-vector frames periodic and rounds chunk sizes. To fold, ModelCollapser looks for a
 * component input that reads a single other component, puts that component's own input expression
 * in its place, and gives the reader a combined component. The combined one is stored under a name
 * built from its sources and looked up before being built, so a fold met twice is shared. Bypassed
 * nodes stay until the end, since other nodes may still read them.
 */
#include "nnet3/nnet-utils.h"

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "nnet3/nnet-dropout-component.h"
#include "nnet3/nnet-normalize-component.h"
#include "nnet3/nnet-simple-component.h"
#include "nnet3/nnet-tdnn-component.h"

namespace kaldi {
namespace nnet3 {

namespace {

typedef DescriptorExpr Expr;

// The node a component input reads when it is that node alone or several
// time offsets of it appended; -1 otherwise.
int32 CollapsibleSource(const Expr &e) {
  std::vector<const Expr *> parts;
  if (e.kind == Expr::kAppend) {
    for (const Expr &c : e.children) parts.push_back(&c);
  } else {
    parts.push_back(&e);
  }
  int32 ans = -1;
  for (const Expr *p : parts) {
    if (p->kind == Expr::kOffset) p = &p->children[0];
    if (p->kind != Expr::kNode) return -1;
    if (ans != -1 && p->node != ans) return -1;
    ans = p->node;
  }
  return ans;
}

// Returns right after a replacement, so the inserted expression is not searched in turn.
void ReplaceNode(int32 node, const Expr &by, Expr *e) {
  if (e->kind == Expr::kNode && e->node == node) {
    *e = by;
    return;
  }
  for (Expr &c : e->children) ReplaceNode(node, by, &c);
}

// Brings an expression to the forms the descriptor syntax writes: time
// offsets moved inside appends, sums and failovers and merged, appends
// flattened.
void Normalize(Expr *e) {
  // Children come first: an offset around an inner append has then already been moved inside it,
  // and the splice below needs to look only one level down.
  for (Expr &c : e->children) Normalize(&c);
  if (e->kind == Expr::kAppend) {
    std::vector<Expr> flat;
    for (Expr &c : e->children) {
      if (c.kind == Expr::kAppend) {
        for (Expr &g : c.children) flat.push_back(g);
      } else {
        flat.push_back(c);
      }
    }
    e->children.swap(flat);
    return;
  }
  if (e->kind != Expr::kOffset) return;
  // A copy, because assigning to *e destroys the children it would otherwise refer to.
  Expr child = e->children[0];
  switch (child.kind) {
    case Expr::kOffset:
      // Nested offsets add up: Offset(Offset(n, -1), 3) becomes Offset(n, 2). If the sum is zero,
      // the offset is dropped altogether.
      child.t += e->t;
      child.x += e->x;
      *e = child;
      if (e->t == 0 && e->x == 0) {
        Expr g = e->children[0];
        *e = g;
      }
      return;
    // A constant is the same at every frame, so the shift disappears.
    case Expr::kConst:
      *e = child;
      return;
    case Expr::kReplaceIndex:
      // The frame is already fixed, so a time shift outside has no effect; a shift in x would
      // still matter and is kept.
      if (child.variable == 't' && e->x == 0) *e = child;
      return;
    case Expr::kAppend:
    case Expr::kSum:
    case Expr::kFailover:
    case Expr::kIfDefined:
    case Expr::kScale:
      // Gives each child its own offset and normalizes it again, to merge it with one already
      // there. Shifting Append(Offset(4, -1), 4) by 3 gives Append(Offset(4, 2), Offset(4, 3)).
      for (Expr &g : child.children) {
        Expr shifted;
        shifted.kind = Expr::kOffset;
        shifted.t = e->t;
        shifted.x = e->x;
        shifted.children.push_back(g);
        Normalize(&shifted);
        g = shifted;
      }
      *e = child;
      return;
    default:
      // The offset stays outside for kinds such as Round and Switch, which depend on the shifted
      // frame: rounding t + 3 is not the same as rounding t and adding 3.
      if (e->t == 0 && e->x == 0) *e = child;
  }
}

// Whether appends occur only at the top, as the syntax requires.
bool AppendOnlyAtTop(const Expr &e, bool top) {
  if (e.kind == Expr::kAppend && !top) return false;
  for (const Expr &c : e.children)
    if (!AppendOnlyAtTop(c, e.kind == Expr::kAppend && top)) return false;
  return true;
}

// Keeps a reference to the configuration and a pointer to the network, so both must outlive it.
class ModelCollapser {
 public:
  ModelCollapser(const CollapseModelConfig &config, Nnet *nnet)
      : config_(config), nnet_(nnet) {}

  void Collapse() {
    bool changed = true;
    // One fold can make another possible: when dropout between a batch-norm and an affine layer is
    // removed, the affine reads the batch-norm, which the next pass can fold. The loop ends with a
    // pass that changes nothing.
    for (int32 iter = 0; changed; iter++) {
      if (iter > 10) KALDI_ERR << "Something went wrong collapsing model.";
      changed = false;
      for (int32 n = 0; n < nnet_->NumNodes(); n++)
        if (OptimizeNode(n)) changed = true;
    }
    // Nodes go first, since removing them is what leaves their components without a user.
    nnet_->RemoveOrphanNodes();
    nnet_->RemoveOrphanComponents();
    nnet_->Check();
  }

 private:
  // Tries to bypass the component that input node n reads. By the node layout, src - 1 is the
  // input of that component and n + 1 is the component fed by n. Returns true if the network
  // changed.
  bool OptimizeNode(int32 n) {
    if (!nnet_->IsComponentInputNode(n)) return false;
    const Expr &e = nnet_->GetNode(n).descriptor.Expr();
    int32 src = CollapsibleSource(e);
    if (src == -1 || !nnet_->IsComponentNode(src)) return false;
    // The work is done on a copy, so the network keeps its old expression if a later test fails.
    Expr replaced = e;
    ReplaceNode(src, nnet_->GetNode(src - 1).descriptor.Expr(), &replaced);
    Normalize(&replaced);
    if (!AppendOnlyAtTop(replaced, true)) return false;
    int32 combined = CollapseComponents(nnet_->GetNode(src).index,
                                        nnet_->GetNode(n + 1).index);
    if (combined == -1) return false;
    nnet_->SetNodeComponent(n + 1, combined);
    Descriptor d;
    d.SetExpr(replaced);
    nnet_->SetNodeDescriptor(n, d);
    return true;
  }

  // Returns the index of a component that does the work of c1 followed by c2, or -1 if no enabled
  // rule fits. The result may be c2 itself, when c1 changes nothing.
  int32 CollapseComponents(int32 c1, int32 c2) {
    int32 ans = -1;
    if (config_.collapse_dropout && (ans = CollapseDropout(c1, c2)) != -1)
      return ans;
    if (config_.collapse_batchnorm && (ans = CollapseBatchnorm(c1, c2)) != -1)
      return ans;
    if (config_.collapse_affine && (ans = CollapseAffine(c1, c2)) != -1)
      return ans;
    if (config_.collapse_scale && (ans = CollapseScale(c1, c2)) != -1)
      return ans;
    return -1;
  }

  // Dropout in test mode scales its input by 1 - proportion (the general
  // form passes it on): the layer it feeds takes the scale instead.
  int32 CollapseDropout(int32 c1, int32 c2) {
    const Component *c = nnet_->GetComponent(c1);
    const DropoutComponent *d = dynamic_cast<const DropoutComponent *>(c);
    if (d == NULL && dynamic_cast<const GeneralDropoutComponent *>(c) == NULL)
      return -1;
    BaseFloat scale = d != NULL ? 1.0 - d->DropoutProportion() : 1.0;
    return ScaledComponent(c2, scale);
  }

  int32 CollapseBatchnorm(int32 c1, int32 c2) {
    const BatchNormComponent *bn =
        dynamic_cast<const BatchNormComponent *>(nnet_->GetComponent(c1));
    if (bn == NULL) return -1;
    BatchNormComponent *b = const_cast<BatchNormComponent *>(bn);
    // This is an error and not a -1, so the collapse stops instead of leaving the batch-norm in
    // place.
    if (b->Offset().Dim() == 0)
      KALDI_ERR << "Expected batch-norm components to have test-mode set.";
    return PreModifiedComponent(b->Offset(), b->Scale(),
                                nnet_->GetComponentName(c1), c2);
  }

  std::string JoinedName(int32 c1, int32 c2) const {
    return nnet_->GetComponentName(c1) + "." + nnet_->GetComponentName(c2);
  }

  // Uses W2 (W1 x + b1) + b2 = (W2 W1) x + (W2 b1 + b2). The second map may read several appended
  // frames of the first, so its input dimension can be a multiple of the first one's output.
  int32 CollapseAffine(int32 c1, int32 c2) {
    const Component *first = nnet_->GetComponent(c1);
    const FixedAffineComponent *fixed1 =
        dynamic_cast<const FixedAffineComponent *>(first);
    const AffineComponent *affine1 =
        dynamic_cast<const AffineComponent *>(first);
    const AffineComponent *affine2 =
        dynamic_cast<const AffineComponent *>(nnet_->GetComponent(c2));
    if (affine2 == NULL || (fixed1 == NULL && affine1 == NULL)) return -1;
    std::string name = JoinedName(c1, c2);
    int32 existing = nnet_->GetComponentIndex(name);
    if (existing >= 0) return existing;
    // (The accessors of the fixed map are not const; nothing is changed.)
    FixedAffineComponent *f = const_cast<FixedAffineComponent *>(fixed1);
    const CuMatrix<BaseFloat> &w1 =
        f != NULL ? f->LinearParams() : affine1->LinearParams();
    const CuVector<BaseFloat> &b1 =
        f != NULL ? f->BiasParams() : affine1->BiasParams();
    int32 in1 = w1.NumCols(), out1 = w1.NumRows(), in2 = affine2->InputDim();
    // Only maps that do not reduce the dimension are folded (folding one
    // that does would make the product bigger, not smaller).
    if (in1 > out1 || in2 % out1 != 0) return -1;
    int32 multiple = in2 / out1;
    // Repeats the first map along the diagonal, once per appended frame, with zeros elsewhere. If
    // it maps 20 to 30 and the second reads 90, there are 3 copies and w1_full is 90 x 60.
    CuMatrix<BaseFloat> w1_full(in2, multiple * in1);
    CuVector<BaseFloat> b1_full(in2);
    for (int32 i = 0; i < multiple; i++) {
      b1_full.Range(i * out1, out1).CopyFromVec(b1);
      w1_full.Range(i * out1, out1, i * in1, in1).CopyFromMat(w1);
    }
    AffineComponent *combined = new AffineComponent();
    combined->LinearParams().Resize(affine2->OutputDim(), multiple * in1);
    combined->LinearParams().AddMatMat(1.0, affine2->LinearParams(), kNoTrans,
                                       w1_full, kNoTrans, 0.0);
    combined->BiasParams() = affine2->BiasParams();
    combined->BiasParams().AddMatVec(1.0, affine2->LinearParams(), kNoTrans,
                                     b1_full, 1.0);
    return nnet_->AddComponent(name, combined);
  }

  // Scaling the output of W x + b scales each row of W and each element of b. It works on a copy
  // because other nodes may use the original affine.
  int32 CollapseScale(int32 c1, int32 c2) {
    const AffineComponent *affine =
        dynamic_cast<const AffineComponent *>(nnet_->GetComponent(c1));
    const FixedScaleComponent *scale =
        dynamic_cast<const FixedScaleComponent *>(nnet_->GetComponent(c2));
    if (affine == NULL || scale == NULL ||
        affine->OutputDim() != scale->InputDim())
      return -1;
    std::string name = JoinedName(c1, c2);
    int32 existing = nnet_->GetComponentIndex(name);
    if (existing >= 0) return existing;
    AffineComponent *combined = dynamic_cast<AffineComponent *>(affine->Copy());
    combined->BiasParams().MulElements(scale->Scales());
    combined->LinearParams().MulRowsVec(scale->Scales());
    return nnet_->AddComponent(name, combined);
  }

  // bias += W offset, W *= diag(scale), offset and scale repeated over
  // the columns.
  static void PreMultiply(const CuVectorBase<BaseFloat> &offset,
                          const CuVectorBase<BaseFloat> &scale,
                          CuVectorBase<BaseFloat> *bias,
                          CuMatrixBase<BaseFloat> *linear) {
    // The number of columns must be a multiple of dim, and dim must not be zero;
    // PreModifiedComponent checks both. An offset of dimension 40 is repeated 3 times over 120
    // columns.
    int32 cols = linear->NumCols(), dim = offset.Dim();
    CuVector<BaseFloat> full_offset(cols), full_scale(cols);
    for (int32 d = 0; d < cols; d += dim) {
      full_offset.Range(d, dim).CopyFromVec(offset);
      full_scale.Range(d, dim).CopyFromVec(scale);
    }
    // The bias must be updated while the weights are still unscaled. With weight 2, bias 1, offset
    // 3 and scale 0.5, the bias becomes 7 and the weight 1; for x = 4 both forms give 11.
    bias->AddMatVec(1.0, *linear, kNoTrans, full_offset, 1.0);
    linear->MulColsVec(full_scale);
  }

  // The component computing what `c` computes on (x * scale + offset).
  int32 PreModifiedComponent(const CuVectorBase<BaseFloat> &offset,
                             const CuVectorBase<BaseFloat> &scale,
                             const std::string &source_name, int32 c) {
    if (offset.Dim() == 0 || offset.Dim() != scale.Dim()) return -1;
    const Component *comp = nnet_->GetComponent(c);
    if (comp->InputDim() % offset.Dim() != 0) return -1;
    const AffineComponent *affine = dynamic_cast<const AffineComponent *>(comp);
    const LinearComponent *linear = dynamic_cast<const LinearComponent *>(comp);
    const TdnnComponent *tdnn = dynamic_cast<const TdnnComponent *>(comp);
    if (affine == NULL && linear == NULL && tdnn == NULL) return -1;
    // With a zero offset and unit scale, `c` already computes the result, so no new component is
    // added.
    if (offset.Max() == 0.0 && offset.Min() == 0.0 && scale.Max() == 1.0 &&
        scale.Min() == 1.0)
      return c;
    std::string name = source_name + "." + nnet_->GetComponentName(c);
    int32 existing = nnet_->GetComponentIndex(name);
    if (existing >= 0) return existing;
    Component *modified = NULL;
    if (affine != NULL) {
      AffineComponent *a = dynamic_cast<AffineComponent *>(affine->Copy());
      PreMultiply(offset, scale, &a->BiasParams(), &a->LinearParams());
      modified = a;
    } else if (linear != NULL) {
      // A linear component has no bias to take the offset, so it is turned into an affine one with
      // a zero bias.
      AffineComponent *a = new AffineComponent();
      a->LinearParams() = const_cast<LinearComponent *>(linear)->Params();
      a->BiasParams().Resize(linear->OutputDim());
      PreMultiply(offset, scale, &a->BiasParams(), &a->LinearParams());
      modified = a;
    } else {
      TdnnComponent *t = dynamic_cast<TdnnComponent *>(tdnn->Copy());
      // PreMultiply adds to the bias, so one of zeros is created if the component has none.
      if (t->BiasParams().Dim() == 0) t->BiasParams().Resize(t->OutputDim());
      PreMultiply(offset, scale, &t->BiasParams(), &t->LinearParams());
      modified = t;
    }
    return nnet_->AddComponent(name, modified);
  }

  // The component computing what `c` computes on its input times `scale`.
  int32 ScaledComponent(int32 c, BaseFloat scale) {
    const Component *comp = nnet_->GetComponent(c);
    const AffineComponent *affine = dynamic_cast<const AffineComponent *>(comp);
    const LinearComponent *linear = dynamic_cast<const LinearComponent *>(comp);
    const TdnnComponent *tdnn = dynamic_cast<const TdnnComponent *>(comp);
    if (affine == NULL && linear == NULL && tdnn == NULL) return -1;
    if (scale == 1.0) return c;
    std::ostringstream os;
    os << nnet_->GetComponentName(c) << ".scale" << std::setprecision(3)
       << scale;
    int32 existing = nnet_->GetComponentIndex(os.str());
    if (existing >= 0) return existing;
    Component *scaled = comp->Copy();
    if (affine != NULL)
      dynamic_cast<AffineComponent *>(scaled)->LinearParams().Scale(scale);
    else if (linear != NULL)
      dynamic_cast<LinearComponent *>(scaled)->Params().Scale(scale);
    else
      dynamic_cast<TdnnComponent *>(scaled)->LinearParams().Scale(scale);
    return nnet_->AddComponent(os.str(), scaled);
  }

  const CollapseModelConfig &config_;
  Nnet *nnet_;
};

// Turns "always frame 0" into "the last multiple of `period`": with a period of 10, frame 57 then
// reads frame 50. It goes by the form of the expression and does not look at which node is read.
void RoundIvectorIndex(int32 period, Expr *e) {
  for (Expr &c : e->children) RoundIvectorIndex(period, &c);
  if (e->kind == Expr::kReplaceIndex && e->variable == 't' && e->t == 0) {
    Expr child = e->children[0];
    e->kind = Expr::kRound;
    e->t = period;
    e->children.assign(1, child);
  }
}

}  // namespace

void CollapseModel(const CollapseModelConfig &config, Nnet *nnet) {
  ModelCollapser(config, nnet).Collapse();
}

// With the frame fixed at 0, a chunked computation that keeps its input frames would go on using
// the first i-vector; rounding makes it ask for a new one each period. Only component inputs are
// rewritten, not output descriptors.
void ModifyNnetIvectorPeriod(int32 ivector_period, Nnet *nnet) {
  if (ivector_period <= 0)
    KALDI_ERR << "Invalid i-vector period " << ivector_period;
  for (int32 n = 0; n < nnet->NumNodes(); n++) {
    if (!nnet->IsComponentInputNode(n)) continue;
    Expr e = nnet->GetNode(n).descriptor.Expr();
    RoundIvectorIndex(ivector_period, &e);
    Descriptor d;
    d.SetExpr(e);
    nnet->SetNodeDescriptor(n, d);
  }
}

int32 GetChunkSize(const Nnet &nnet, int32 frame_subsampling_factor,
                   int32 advised_chunk_size) {
  int32 modulus = nnet.Modulus();
  if (modulus <= 0 || frame_subsampling_factor <= 0 || advised_chunk_size <= 0)
    KALDI_ERR << "Invalid chunk size " << advised_chunk_size
              << " or frame subsampling factor " << frame_subsampling_factor;
  // Goes up to the nearest common multiple of both numbers, never below the advised size: 50 with
  // modulus 4 and factor 3 gives 60. The check above keeps zero out of the remainders.
  int32 chunk = advised_chunk_size;
  while (chunk % modulus != 0 || chunk % frame_subsampling_factor != 0) chunk++;
  return chunk;
}

}  // namespace nnet3
}  // namespace kaldi
