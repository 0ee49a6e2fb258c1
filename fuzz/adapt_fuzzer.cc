// Speaker-adaptation models: the first byte chooses the reader (even in
// binary, odd in text): 0-1 linear VTLN, 2-3 a regression tree over a small
// fixed model (3 pdfs of 2, 1 and 2 Gaussians, dimension 2), 4-5
// regression-tree fMLLR transforms, 6-7 regression-tree fMLLR statistics
// (estimated from through a one-class tree of that model), 8-9
// regression-tree MLLR transforms (applied to that model through a tree of
// its three pdfs), 10-11 regression-tree MLLR statistics, 12-13 basis-fMLLR
// statistics (a basis estimated from them with that model), 14-15 a
// basis-fMLLR estimator (a transform computed with it), 16-17 fMPE
// statistics, 18-19 an fMPE object (offsets and statistics computed with
// it).  What is read is
// written back in both forms and read again, and small models are used.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz-common.h"
#include "gmm/am-diag-gmm.h"
#include "transform/basis-fmllr-diag-gmm.h"
#include "transform/fmllr-diag-gmm.h"
#include "transform/fmpe.h"
#include "transform/lvtln.h"
#include "transform/regression-tree.h"
#include "transform/regtree-fmllr-diag-gmm.h"
#include "transform/regtree-mllr-diag-gmm.h"

// Expands to nothing in the fuzz build. In the regression build it declares Run_adapt, which must
// exist before the target can be defined under its qualified name.
ZEMBA_FUZZ_DECLARE(adapt)

namespace zemba_fuzz {
namespace adapt {

// Writes c in both forms (the one of `binary` returned) and reads that back
// into a fresh object, which writes it once more.
template <class C, class ReadFn>
void RoundTrip(const C &c, bool binary, ReadFn read) {
  // Keeps the bytes written in the input's own form. If that Write is refused, it holds whatever
  // was written up to then, so the read below may be refused as well.
  std::string same;
  for (bool b : {true, false}) {
    std::ostringstream os;
    Refusable([&] { c.Write(os, b); });
    if (b == binary) same = os.str();
  }
  C again;
  std::istringstream is(same);
  if (Refusable([&] { read(&again, is, binary); })) {
    std::ostringstream os;
    Refusable([&] { again.Write(os, binary); });
  }
}

void UseLinearVtln(const kaldi::LinearVtln &lvtln) {
  int32_t dim = lvtln.Dim();
  // The size limits keep the work per input small, since the dimension and the class count come
  // from the input.
  if (dim <= 0 || dim > 8 || lvtln.NumClasses() > 16) return;
  Refusable([&] {
    kaldi::FmllrDiagGmmAccs accs(dim);
    accs.beta_ = 3.0;
    // Builds diagonal statistics by hand. Each G_[i] has dim + 1 rows, one extra for the offset
    // term, hence j <= dim; for dim 2 its diagonal is 1, 2, 3.
    for (int32_t i = 0; i < dim; i++) {
      accs.K_(i, i) = 2.0;
      for (int32_t j = 0; j <= dim; j++) accs.G_[i](j, j) = 1.0 + j;
    }
    kaldi::Matrix<kaldi::BaseFloat> ws(dim, dim + 1);
    int32_t cls;
    kaldi::BaseFloat logdet;
    lvtln.ComputeTransform(accs, "offset", 0.5, &ws, &cls, &logdet);
    // Repeats the estimation with statistics that hold no data. It is skipped if the first call is
    // refused, as both share one Refusable.
    accs.SetZero();
    lvtln.ComputeTransform(accs, "none", 1.0, &ws, &cls, &logdet);
  });
}

// Built on the first call, then shared and never freed. Callers get a const reference, so code
// that changes a model must work on a copy.
const kaldi::AmDiagGmm &SmallModel() {
  static const kaldi::AmDiagGmm *am = [] {
    auto *am = new kaldi::AmDiagGmm();
    for (int32_t n : {2, 1, 2}) {
      kaldi::DiagGmm gmm(n, 2);
      kaldi::Matrix<kaldi::BaseFloat> means(n, 2), inv_vars(n, 2);
      // NumPdfs() counts the pdfs added so far, which shifts each pdf's means: the first gets 0
      // and 1, the second 1, the third 2 and 3. The second coordinate stays 0.
      for (int32_t g = 0; g < n; g++) means(g, 0) = g + am->NumPdfs();
      inv_vars.Set(1.0);
      kaldi::Vector<kaldi::BaseFloat> weights(n);
      weights.Set(1.0 / n);
      gmm.SetWeights(weights);
      gmm.SetInvVarsAndMeans(inv_vars, means);
      // The constants depend on the weights, means and variances, so they are computed after all
      // of these are set.
      gmm.ComputeGconsts();
      am->AddPdf(gmm);
    }
    return am;
  }();
  return *am;
}

// Gathers made-up statistics up the tree, one set per base class. `in` points into `stats`, which
// is sized once beforehand so that the pointers stay valid.
void UseRegressionTree(const kaldi::RegressionTree &tree) {
  int32_t nb = tree.NumBaseclasses();
  std::vector<kaldi::AffineXformStats> stats(nb);
  std::vector<kaldi::AffineXformStats *> in;
  for (int32_t b = 0; b < nb; b++) {
    stats[b].Init(2, 2);
    stats[b].beta_ = b + 1;
    in.push_back(&stats[b]);
  }
  // With three base classes the counts are 1, 2 and 3: a minimum of 0 is met by all, 2 is missed
  // by the first, and 1e9 is far above the total of 6.
  for (double min_count : {0.0, 2.0, 1e9}) {
    std::vector<int32_t> regclasses;
    std::vector<kaldi::AffineXformStats *> out;
    Refusable([&] { tree.GatherStats(in, min_count, &regclasses, &out); });
    // GatherStats allocates the sets it puts in `out` and leaves them to the caller to delete.
    for (auto *p : out) delete p;
  }
}

void UseFmpe(const kaldi::Fmpe &fmpe) {
  int32_t dim = fmpe.FeatDim(), n = fmpe.NumGauss();
  if (dim <= 0 || dim > 8 || n <= 0 || n > 16 || fmpe.NumContexts() > 16)
    return;
  int32_t T = 5;
  kaldi::Matrix<kaldi::BaseFloat> x(T, dim), out;
  std::vector<std::vector<int32_t> > gselect(T);
  for (int32_t t = 0; t < T; t++) {
    for (int32_t d = 0; d < dim; d++) x(t, d) = 0.5 * t - d;
    // Picks up to two different Gaussians per frame and rotates them with time: for n = 3, frame 0
    // gets 0 and 1, frame 1 gets 1 and 2, frame 2 gets 2 and 0. With n = 1 each frame gets just
    // index 0.
    for (int32_t g = 0; g < n && g < 2; g++) gselect[t].push_back((g + t) % n);
  }
  Refusable([&] { fmpe.ComputeFeatures(x, gselect, &out); });
  Refusable([&] {
    kaldi::FmpeStats stats(fmpe);
    // The features double as both the direct and the indirect derivatives, which only need the
    // same shape.
    fmpe.AccStats(x, gselect, x, &x, &stats);
    // Update changes the object, and fmpe is const, so a copy is updated.
    kaldi::Fmpe copy(fmpe);
    copy.Update(kaldi::FmpeUpdateOptions(), stats);
  });
}

}  // namespace adapt
}  // namespace zemba_fuzz

ZEMBA_FUZZ_TARGET(adapt) {
  using namespace zemba_fuzz;
  using namespace zemba_fuzz::adapt;
  Setup();
  // An empty input has no byte to choose a reader with.
  if (size < 1) return 0;
  // Ten readers in two forms each. A first byte of 47 gives mode 7, which is case 3 in text form.
  int mode = data[0] % 20;
  bool binary = (mode % 2 == 0);
  std::istringstream is(AsString(data + 1, size - 1));
  switch (mode / 2) {
    case 0: {
      kaldi::LinearVtln lvtln;
      if (Refusable([&] { lvtln.Read(is, binary); })) {
        RoundTrip(lvtln, binary,
                  [](kaldi::LinearVtln *l, std::istream &in, bool b) {
                    l->Read(in, b);
                  });
        UseLinearVtln(lvtln);
      }
      break;
    }
    case 1: {
      kaldi::RegressionTree tree;
      if (Refusable([&] { tree.Read(is, binary, SmallModel()); })) {
        std::string same;
        for (bool b : {true, false}) {
          std::ostringstream os;
          // Not wrapped in Refusable: a tree that was read but whose writing raises an error makes
          // the exception escape the target.
          tree.Write(os, b);
          if (b == binary) same = os.str();
        }
        kaldi::RegressionTree again;
        std::istringstream in(same);
        // Reading a tree needs the model it refers to, so the same small model is passed both
        // times.
        Refusable([&] { again.Read(in, binary, SmallModel()); });
        UseRegressionTree(tree);
      }
      break;
    }
    case 2: {
      kaldi::RegtreeFmllrDiagGmm fmllr;
      if (Refusable([&] { fmllr.Read(is, binary); })) {
        RoundTrip(fmllr, binary,
                  [](kaldi::RegtreeFmllrDiagGmm *f, std::istream &in, bool b) {
                    f->Read(in, b);
                  });
        Refusable([&] { fmllr.Validate(); });
        // The dimension sizes the vector below and comes from the input, so it is bounded first.
        // TransformFeature runs outside Refusable, so an error there escapes.
        if (fmllr.Dim() > 0 && fmllr.Dim() <= 16 &&
            fmllr.NumRegClasses() <= 16) {
          kaldi::Vector<kaldi::BaseFloat> v(fmllr.Dim());
          std::vector<kaldi::Vector<kaldi::BaseFloat> > out;
          fmllr.TransformFeature(v, &out);
        }
      }
      break;
    }
    case 3: {
      kaldi::RegtreeFmllrDiagGmmAccs accs;
      if (Refusable([&] { accs.Read(is, binary, false); })) {
        std::ostringstream os;
        accs.Write(os, binary);
        std::istringstream again(os.str());
        // The last argument asks for adding: the statistics are read on top of themselves, so a
        // successful read doubles them.
        Refusable([&] { accs.Read(again, binary, true); });
        // Update needs statistics that fit the tree, which has one base class over a model of
        // dimension 2.
        if (accs.Dim() == 2 && accs.NumBaseClasses() == 1) {
          static kaldi::RegressionTree *one = [] {
            auto *tree = new kaldi::RegressionTree();
            // One occupancy per pdf of the small model, all equal. The final 1 passed to BuildTree
            // limits the tree to a single base class.
            kaldi::Vector<kaldi::BaseFloat> occs(3);
            occs.Set(1.0);
            tree->BuildTree(occs, {}, SmallModel(), 1);
            return tree;
          }();
          kaldi::RegtreeFmllrOptions opts;
          // With no minimum count, even tiny statistics are not turned away for lack of data.
          opts.min_count = 0.0;
          opts.num_iters = 2;
          kaldi::RegtreeFmllrDiagGmm fmllr;
          kaldi::BaseFloat impr, count;
          Refusable([&] { accs.Update(*one, opts, &fmllr, &impr, &count); });
          // Second pass without the regression tree and with diagonal transforms; the other
          // options carry over from the first.
          opts.use_regtree = false;
          opts.update_type = "diag";
          Refusable([&] { accs.Update(*one, opts, &fmllr, &impr, &count); });
        }
      }
      break;
    }
    case 4: {
      kaldi::RegtreeMllrDiagGmm mllr;
      if (Refusable([&] { mllr.Read(is, binary); })) {
        RoundTrip(mllr, binary,
                  [](kaldi::RegtreeMllrDiagGmm *t, std::istream &in, bool b) {
                    t->Read(in, b);
                  });
        static kaldi::RegressionTree *three = [] {
          auto *tree = new kaldi::RegressionTree();
          kaldi::Vector<kaldi::BaseFloat> occs(3);
          occs.Set(1.0);
          tree->BuildTree(occs, {}, SmallModel(), 3);
          return tree;
        }();
        kaldi::AmDiagGmm am;
        // TransformModel rewrites the means in place, so it gets a copy and the shared small model
        // stays unchanged for later inputs.
        am.CopyFromAmDiagGmm(SmallModel());
        Refusable([&] { mllr.TransformModel(*three, &am); });
        // Pdf 0 has 2 Gaussians of dimension 2, hence the 2 by 2 matrix. The call below reads `am`
        // after TransformModel may already have changed it.
        kaldi::Matrix<kaldi::BaseFloat> means(2, 2);
        Refusable([&] { mllr.GetTransformedMeans(*three, am, 0, &means); });
      }
      break;
    }
    case 5: {
      kaldi::RegtreeMllrDiagGmmAccs accs;
      if (Refusable([&] { accs.Read(is, binary, false); })) {
        std::ostringstream os;
        accs.Write(os, binary);
        std::istringstream again(os.str());
        Refusable([&] { accs.Read(again, binary, true); });
      }
      break;
    }
    case 6: {
      kaldi::BasisFmllrAccus accs;
      if (Refusable([&] { accs.Read(is, binary, false); })) {
        std::ostringstream os;
        accs.Write(os, binary);
        std::istringstream again(os.str());
        Refusable([&] { accs.Read(again, binary, true); });
        // The basis is estimated together with the small model, so the dimensions have to agree.
        if (accs.dim_ == 2) {
          kaldi::BasisFmllrEstimate est;
          Refusable([&] { est.EstimateFmllrBasis(SmallModel(), accs); });
        }
      }
      break;
    }
    case 7: {
      kaldi::BasisFmllrEstimate est;
      if (Refusable([&] { est.Read(is, binary); })) {
        RoundTrip(est, binary,
                  [](kaldi::BasisFmllrEstimate *e, std::istream &in, bool b) {
                    e->Read(in, b);
                  });
        // The dimension comes from the input, and the statistics below grow with its cube, so it
        // is capped at 8.
        int32_t dim = est.Dim();
        if (dim > 0 && dim <= 8) {
          kaldi::FmllrDiagGmmAccs stats(dim);
          stats.beta_ = 40.0;
          for (int32_t i = 0; i < dim; i++) {
            stats.K_(i, i) = 30.0;
            // For dim 2 the diagonal of each G_[i] is 20, 21, 22.
            for (int32_t j = 0; j <= dim; j++) stats.G_[i](j, j) = 20.0 + j;
          }
          kaldi::BasisFmllrOptions opts;
          opts.num_iters = 2;
          kaldi::Matrix<kaldi::BaseFloat> xform;
          kaldi::Vector<kaldi::BaseFloat> coefficients;
          Refusable([&] {
            est.ComputeTransform(stats, &xform, &coefficients, opts);
          });
        }
      }
      break;
    }
    case 8: {
      kaldi::FmpeStats stats;
      if (Refusable([&] { stats.Read(is, binary, false); })) {
        std::ostringstream os;
        stats.Write(os, binary);
        std::istringstream again(os.str());
        Refusable([&] { stats.Read(again, binary, true); });
        // Checks the sums after the second read, whether that read was accepted or refused.
        Refusable([&] { stats.DoChecks(); });
      }
      break;
    }
    case 9: {
      kaldi::Fmpe fmpe;
      if (Refusable([&] { fmpe.Read(is, binary); })) {
        RoundTrip(fmpe, binary, [](kaldi::Fmpe *f, std::istream &in, bool b) {
          f->Read(in, b);
        });
        UseFmpe(fmpe);
      }
      break;
    }
  }
  // Refused and accepted inputs both end here; libFuzzer expects 0 from a normal run.
  return 0;
}
