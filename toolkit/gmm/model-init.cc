/*
 * Builds starting acoustic models of diagonal GMMs, either flat from global feature statistics or
 * leaf by leaf from tree statistics. The tree-based paths check the statistics, split them by the
 * pdf that the tree maps each event to, add one GMM per pdf, and finish with the same merge and
 * split step. Pdfs are added in increasing id to a model that must start empty, so position in the
 * model and pdf-id agree. A pdf without usable statistics still gets a GMM, built from the average
 * of all the data, since skipping it would shift the ids after it.
 */
#include "gmm/model-init.h"

#include <map>
#include <sstream>

#include "tree/build-tree-utils.h"
#include "tree/cluster-utils.h"
#include "tree/clusterable-classes.h"
#include "util/kaldi-io.h"
#include "util/stl-utils.h"

namespace kaldi {

namespace {

// "p1 p2 ... " for the phones of one pdf, as the warnings list them.
std::string PhonesOfPdf(const TransitionModel &trans_model, int32 pdf) {
  std::vector<int32> pdfs(1, pdf), phones;
  GetPhonesForPdfs(trans_model, pdfs, &phones);
  std::ostringstream ss;
  for (int32 p : phones) ss << p << ' ';
  return ss.str();
}

// The pointer must not be null: the cast would then yield null as well, and the error message
// calls Type() through it. CheckGaussStats tests for null before calling.
const GaussClusterable &AsGauss(const Clusterable *c) {
  const GaussClusterable *gc = dynamic_cast<const GaussClusterable *>(c);
  if (gc == nullptr)
    KALDI_ERR << "Initialising a GMM needs Gaussian statistics, not "
              << c->Type() << " statistics";
  return *gc;
}

void CheckGaussStats(const BuildTreeStatsType &stats) {
  if (stats.empty())
    KALDI_ERR << "Initialising a GMM from tree statistics: no statistics "
                 "were given";
  for (const auto &item : stats) {
    if (item.second == nullptr)
      KALDI_ERR << "Initialising a GMM from tree statistics: an event has "
                   "no statistics";
    // Called only for the exception it throws on other kinds of statistics, so a bad entry stops
    // the work before any model is built.
    AsGauss(item.second);
  }
}

std::vector<BuildTreeStatsType> SplitByPdf(const BuildTreeStatsType &stats,
                                           const EventMap &to_pdf) {
  std::vector<BuildTreeStatsType> split;
  SplitStatsByMap(stats, to_pdf, &split);
  // The split can come back shorter than the number of pdfs when the last ones have no statistics.
  // Growing it to MaxResult() + 1 gives each pdf-id an entry, an empty one where nothing was
  // collected.
  split.resize(to_pdf.MaxResult() + 1);
  return split;
}

// Merging comes before splitting, so with both set the model is first reduced to mixdown Gaussians
// and then grown towards mixup. Both steps use the same occupancies, which come from the
// statistics and not from the model, so they stay valid after the merge. With both targets 0 the
// occupancies aren't computed at all.
void MixDownAndUp(const BuildTreeStatsType &stats,
                  const ContextDependency &ctx_dep,
                  const GmmInitFromTreeOptions &opts, AmDiagGmm *am_gmm) {
  if (opts.mixup == 0 && opts.mixdown == 0) return;
  Vector<BaseFloat> occs;
  GetPdfOccupancies(stats, ctx_dep, &occs);
  if (opts.mixdown != 0)
    am_gmm->MergeByCount(occs, opts.mixdown, opts.power, opts.min_count);
  if (opts.mixup != 0)
    am_gmm->SplitByCount(occs, opts.mixup, opts.perturb_factor, opts.power,
                         opts.min_count);
}

}  // namespace

void InitMonophoneGmm(const HmmTopology &topo,
                      const std::vector<const MatrixBase<BaseFloat> *> &feats,
                      const std::vector<std::vector<int32> > &shared_phones,
                      BaseFloat perturb_factor,
                      std::unique_ptr<ContextDependency> *tree,
                      AmDiagGmm *am_gmm) {
  if (feats.empty()) KALDI_ERR << "no features were seen.";
  const int32 dim = feats[0]->NumCols();
  double count = 0.0;
  // The sums are kept in double because the variance is later a difference of two averages that
  // can be close together, where float would lose most of its digits.
  Vector<double> sum(dim), sumsq(dim), row(dim);
  for (const MatrixBase<BaseFloat> *mat : feats) {
    for (int32 r = 0; r < mat->NumRows(); r++) {
      row.CopyFromVec(mat->Row(r));  // a wrong width raises here
      count += 1.0;
      sumsq.AddVec2(1.0, row);
      sum.AddVec(1.0, row);
    }
  }
  // Differs from the first test: the list can hold matrices that all have zero rows, and the
  // division below needs a count above 0.
  if (count == 0) KALDI_ERR << "no features were seen.";
  sumsq.Scale(1.0 / count);
  sum.Scale(1.0 / count);
  // Uses the mean of the squares minus the square of the mean, so both must already be divided by
  // the count. For the values 1 and 3 this is 10 / 2 - 2 * 2 = 1.
  sumsq.AddVec2(-1.0, sum);  // now the variance
  // A dimension that is constant over all rows has variance 0, which can't be inverted in the next
  // step.
  if (sumsq.Min() <= 0.0) KALDI_ERR << "bad variance";
  sumsq.InvertElements();

  const std::vector<int32> &phones = topo.GetPhones();
  KALDI_ASSERT(!phones.empty());
  // The vector is indexed by phone and sized from the last one, so it relies on the phone list
  // being in ascending order. Phones 1, 2 and 5 give 6 entries, with 0 left at the unused indices
  // 0, 3 and 4.
  std::vector<int32> num_pdf_classes(phones.back() + 1, 0);
  for (int32 p : phones) num_pdf_classes[p] = topo.NumPdfClasses(p);
  tree->reset(MonophoneContextDependencyShared(shared_phones, num_pdf_classes));
  const int32 num_pdfs = (*tree)->NumPdfs();

  DiagGmm gmm;
  gmm.Resize(1, dim);
  {
    Matrix<BaseFloat> inv_var(1, dim), mean(1, dim);
    inv_var.Row(0).CopyFromVec(sumsq);
    mean.Row(0).CopyFromVec(sum);
    Vector<BaseFloat> weights(1);
    weights.Set(1.0);
    gmm.SetInvVarsAndMeans(inv_var, mean);
    gmm.SetWeights(weights);
    // The constants depend on the weights, means and variances, so they are computed after all of
    // these are set and before the GMM is added to the model.
    gmm.ComputeGconsts();
  }
  KALDI_ASSERT(am_gmm->NumPdfs() == 0);
  for (int32 i = 0; i < num_pdfs; i++) am_gmm->AddPdf(gmm);
  // Until this point all pdfs have identical parameters; perturbing each one separately is what
  // makes them differ.
  if (perturb_factor != 0.0)
    for (int32 i = 0; i < num_pdfs; i++)
      am_gmm->GetPdf(i).Perturb(perturb_factor);
}

void GetPdfOccupancies(const BuildTreeStatsType &stats,
                       const ContextDependency &ctx_dep,
                       Vector<BaseFloat> *occs) {
  std::vector<BuildTreeStatsType> split = SplitByPdf(stats, ctx_dep.ToPdfMap());
  occs->Resize(split.size());
  for (size_t pdf = 0; pdf < split.size(); pdf++)
    (*occs)(pdf) = SumNormalizer(split[pdf]);
}

void InitGmmFromTreeStats(const TransitionModel &trans_model,
                          const ContextDependency &ctx_dep,
                          const BuildTreeStatsType &stats,
                          const GmmInitFromTreeOptions &opts,
                          AmDiagGmm *am_gmm) {
  CheckGaussStats(stats);
  KALDI_ASSERT(am_gmm->NumPdfs() == 0);
  std::vector<BuildTreeStatsType> split = SplitByPdf(stats, ctx_dep.ToPdfMap());
  for (size_t i = 0; i < split.size(); i++)
    if (split[i].empty())
      KALDI_WARN << "Tree has pdf-id " << i
                 << " with no stats; corresponding phone list: "
                 << PhonesOfPdf(trans_model, i);
  // The sums are owned here through raw pointers and must be freed on each way out, including
  // before KALDI_ERR and when an exception passes through the loop.
  std::vector<Clusterable *> summed;
  SumStatsVec(split, &summed);
  std::unique_ptr<Clusterable> avg(SumClusterable(summed));
  // Null means that there was no sum to add up in any pdf, so there is nothing to fall back on for
  // empty ones.
  if (avg == nullptr) {
    DeletePointers(&summed);
    KALDI_ERR << "Initialising a GMM from tree statistics: no statistics "
                 "were given";
  }
  try {
    for (size_t i = 0; i < summed.size(); i++) {
      // A null sum marks a pdf without statistics, which takes the overall sum instead. The count
      // tested below is then the overall one, so such a pdf is warned about as very small only if
      // all the data together is below 100.
      const GaussClusterable &gc =
          AsGauss(summed[i] != nullptr ? summed[i] : avg.get());
      DiagGmm gmm(gc, opts.var_floor);
      am_gmm->AddPdf(gmm);
      BaseFloat count = gc.count();
      if (count < 100)
        KALDI_WARN << "Very small count for state " << i << ": " << count
                   << "; corresponding phone list: "
                   << PhonesOfPdf(trans_model, i);
    }
  } catch (...) {
    DeletePointers(&summed);
    throw;
  }
  DeletePointers(&summed);
  MixDownAndUp(stats, ctx_dep, opts, am_gmm);
}

void InitGmmFromOldModel(const TransitionModel &trans_model,
                         const ContextDependency &ctx_dep,
                         const BuildTreeStatsType &stats,
                         const AmDiagGmm &old_am_gmm,
                         const ContextDependency &old_tree,
                         const GmmInitFromTreeOptions &opts,
                         AmDiagGmm *am_gmm) {
  CheckGaussStats(stats);
  KALDI_ASSERT(am_gmm->NumPdfs() == 0);
  const int32 N = ctx_dep.ContextWidth(), P = ctx_dep.CentralPosition();
  const EventMap &to_pdf = ctx_dep.ToPdfMap();
  std::vector<BuildTreeStatsType> split;
  // The split isn't padded at first, so that the next loop names the empty leaves within it and
  // the size test then reports missing ones at the end.
  SplitStatsByMap(stats, to_pdf, &split);
  for (size_t i = 0; i < split.size(); i++)
    if (split[i].empty())
      KALDI_WARN << "Leaf " << i << " of new tree has no stats.";
  if (static_cast<int32>(split.size()) != to_pdf.MaxResult() + 1) {
    KALDI_WARN << "Tree may have final leaf with no stats.";
    split.resize(to_pdf.MaxResult() + 1);
  }
  const int32 oldN = old_tree.ContextWidth(), oldP = old_tree.CentralPosition();
  std::unique_ptr<Clusterable> avg_stats(SumStats(stats));
  // Built once from all the statistics, before the loop rewrites any events, and reused for each
  // leaf that finds no old pdf.
  DiagGmm avg_gmm(AsGauss(avg_stats.get()), opts.var_floor);
  avg_stats.reset();
  const EventMap &old_map = old_tree.ToPdfMap();
  for (size_t pdf = 0; pdf < split.size(); pdf++) {
    BuildTreeStatsType &leaf_stats = split[pdf];
    // Rewrites the leaf's events in place to the context width and central position of the old
    // tree, so that its map can be applied to them. Context can be narrowed, for example from 3
    // phones to 1, but not widened, hence the error. Only the local split is changed; `stats`
    // keeps the events that MixDownAndUp maps through the new tree.
    if (!ConvertStats(N, P, oldN, oldP, &leaf_stats))
      KALDI_ERR << "InitAmGmmFromOld: old system has wider context "
                   "so cannot convert stats.";
    std::map<int32, BaseFloat> old_pdf_count;
    for (const auto &item : leaf_stats) {
      EventAnswerType ans;
      if (!old_map.Map(item.first, &ans))
        KALDI_ERR << "Could not map context using old tree.";
      old_pdf_count[ans] += item.second->Normalizer();
    }
    // Starting from 0 with a strict comparison means that a leaf with no events, or with a total
    // count of 0, keeps -1 and gets the average. The map is walked in ascending pdf order, so a
    // tie goes to the lower id: counts of 40 for pdf 3 and 60 for pdf 7 choose 7, while 50 each
    // choose 3.
    BaseFloat max_count = 0;
    int32 max_old_pdf = -1;
    for (const auto &entry : old_pdf_count) {
      if (entry.second > max_count) {
        max_count = entry.second;
        max_old_pdf = entry.first;
      }
    }
    if (max_old_pdf != -1) {
      // Catches an old tree and an old model that don't belong together before the id is used as
      // an index.
      if (max_old_pdf < 0 || max_old_pdf >= old_am_gmm.NumPdfs())
        KALDI_ERR << "InitAmGmmFromOld: the old tree gives pdf " << max_old_pdf
                  << " but the old model has " << old_am_gmm.NumPdfs()
                  << " pdfs";
      am_gmm->AddPdf(old_am_gmm.GetPdf(max_old_pdf));
    } else {
      KALDI_WARN << "Leaf " << pdf << " of new tree being initialized with "
                 << "globally averaged stats.";
      am_gmm->AddPdf(avg_gmm);
    }
  }
  MixDownAndUp(stats, ctx_dep, opts, am_gmm);
}

void WriteGmmModelFile(const std::string &wxfilename,
                       const TransitionModel &trans_model,
                       const AmDiagGmm &am_gmm) {
  // The stream and both Write calls must use the same binary setting, because a reader picks its
  // mode from the header at the start of the file. The transition model has to come first, as the
  // two parts are read back in the order they were written.
  Output ko(wxfilename, true);
  trans_model.Write(ko.Stream(), true);
  am_gmm.Write(ko.Stream(), true);
  ko.Close();
}

}  // namespace kaldi
