/*
 * Keeps one diagonal GMM per pdf in a vector of owned pointers, and condenses such a model into a
 * single GMM. Splitting and merging by count first share a total out over the pdfs by occupancy,
 * then change just the pdfs that fall short of or exceed their share. Condensing turns Gaussians
 * into count-weighted sums of x and x squared, which can simply be added when clusters merge, and
 * turns them back into means and variances at the end. Copying and reading build the new pdfs
 * aside and swap them in.
 */
#include "gmm/am-diag-gmm.h"

#include <limits>

#include "gmm/model-common.h"
#include "tree/cluster-utils.h"
#include "tree/clusterable-classes.h"

namespace kaldi {

void AmDiagGmm::Init(const DiagGmm &proto, int32 num_pdfs) {
  if (num_pdfs < 0) KALDI_ERR << "AmDiagGmm::Init: " << num_pdfs << " pdfs";
  // A negative count raises above with the old pdfs still in place; a count of zero clears them
  // and leaves the model empty.
  densities_.clear();
  if (num_pdfs == 0) {
    KALDI_WARN << "Init() called with number of pdfs = 0. Will do nothing.";
    return;
  }
  for (int32 i = 0; i < num_pdfs; i++)
    densities_.emplace_back(new DiagGmm(proto));
}

void AmDiagGmm::AddPdf(const DiagGmm &gmm) {
  if (!densities_.empty() && gmm.Dim() != Dim())
    KALDI_ERR << "AmDiagGmm::AddPdf: a pdf of dimension " << gmm.Dim()
              << " for a model of dimension " << Dim();
  densities_.emplace_back(new DiagGmm(gmm));
}

void AmDiagGmm::RemovePdf(int32 pdf_index) {
  CheckPdf(pdf_index, "RemovePdf");
  // The pdfs after it move down by one: with four pdfs, removing 1 makes the old 2 and 3 the new 1
  // and 2, so indices and occupancy vectors held elsewhere must be shifted to match.
  densities_.erase(densities_.begin() + pdf_index);
}

int32 AmDiagGmm::NumGauss() const {
  int32 ans = 0;
  for (const auto &d : densities_) ans += d->NumGauss();
  return ans;
}

void AmDiagGmm::CopyFromAmDiagGmm(const AmDiagGmm &other) {
  if (&other == this) return;
  // A copy that throws midway leaves this model unchanged, since densities_ is touched only by the
  // swap; the old pdfs are freed when `copy` goes out of scope.
  std::vector<std::unique_ptr<DiagGmm> > copy;
  copy.reserve(other.densities_.size());
  for (const auto &d : other.densities_) copy.emplace_back(new DiagGmm(*d));
  densities_.swap(copy);
}

int32 AmDiagGmm::ComputeGconsts() {
  int32 num_bad = 0;
  for (auto &d : densities_) num_bad += d->ComputeGconsts();
  if (num_bad > 0) KALDI_WARN << "Found " << num_bad << " Gaussian components.";
  return num_bad;
}

void AmDiagGmm::SplitByCount(const Vector<BaseFloat> &state_occs,
                             int32 target_components, float perturb_factor,
                             BaseFloat power, BaseFloat min_count) {
  if (state_occs.Dim() != NumPdfs())
    KALDI_ERR << "AmDiagGmm::SplitByCount: " << state_occs.Dim()
              << " occupancies for " << NumPdfs() << " pdfs";
  int32 gauss_at_start = NumGauss();
  std::vector<int32> targets;
  GetSplitTargets(state_occs, target_components, power, min_count, &targets);
  // A pdf already at or over its share keeps its size, so the total can pass target_components.
  // Sizes 4 and 8 with shares of 6 and 6 give 6 and 8, 14 instead of 12.
  for (int32 i = 0; i < NumPdfs(); i++)
    if (densities_[i]->NumGauss() < targets[i])
      densities_[i]->Split(targets[i], perturb_factor);
  KALDI_LOG << "Split " << NumPdfs()
            << " states with target = " << target_components
            << ", power = " << power << ", perturb_factor = " << perturb_factor
            << " and min_count = " << min_count << ", split #Gauss from "
            << gauss_at_start << " to " << NumGauss();
}

void AmDiagGmm::MergeByCount(const Vector<BaseFloat> &state_occs,
                             int32 target_components, BaseFloat power,
                             BaseFloat min_count) {
  if (state_occs.Dim() != NumPdfs())
    KALDI_ERR << "AmDiagGmm::MergeByCount: " << state_occs.Dim()
              << " occupancies for " << NumPdfs() << " pdfs";
  int32 gauss_at_start = NumGauss();
  std::vector<int32> targets;
  GetSplitTargets(state_occs, target_components, power, min_count, &targets);
  // Pdfs at or under their share stay as they are. Raising a share of 0 to 1 can leave the total
  // above target_components: sizes 6 and 3 with shares 4 and 0 give 4 and 1.
  // ClusterGaussiansToUbm() tests for such an excess.
  for (int32 i = 0; i < NumPdfs(); i++) {
    if (targets[i] == 0) targets[i] = 1;  // one component at least
    if (densities_[i]->NumGauss() > targets[i])
      densities_[i]->Merge(targets[i]);
  }
  KALDI_LOG << "Merged " << NumPdfs()
            << " states with target = " << target_components
            << ", power = " << power << " and min_count = " << min_count
            << ", merged from " << gauss_at_start << " to " << NumGauss();
}

void AmDiagGmm::Read(std::istream &in_stream, bool binary) {
  int32 num_pdfs, dim;
  ExpectToken(in_stream, binary, "<DIMENSION>");
  ReadBasicType(in_stream, binary, &dim);
  ExpectToken(in_stream, binary, "<NUMPDFS>");
  ReadBasicType(in_stream, binary, &num_pdfs);
  if (num_pdfs <= 0)
    KALDI_ERR << "AmDiagGmm::Read: " << num_pdfs << " pdfs (must be positive)";
  // The pdfs replace the model's only once all of them have been read.
  std::vector<std::unique_ptr<DiagGmm> > densities;
  for (int32 i = 0; i < num_pdfs; i++) {
    densities.emplace_back(new DiagGmm());
    densities.back()->Read(in_stream, binary);
    if (densities.back()->Dim() != dim)
      KALDI_ERR << "AmDiagGmm::Read: pdf " << i << " has dimension "
                << densities.back()->Dim() << ", the model " << dim;
  }
  densities_.swap(densities);
}

void AmDiagGmm::Write(std::ostream &out_stream, bool binary) const {
  int32 dim = Dim();
  if (dim == 0) KALDI_WARN << "Trying to write empty AmDiagGmm object.";
  WriteToken(out_stream, binary, "<DIMENSION>");
  WriteBasicType(out_stream, binary, dim);
  WriteToken(out_stream, binary, "<NUMPDFS>");
  WriteBasicType(out_stream, binary, static_cast<int32>(densities_.size()));
  for (const auto &d : densities_) d->Write(out_stream, binary);
}

void UbmClusteringOptions::Check() {
  if (ubm_num_gauss > intermediate_num_gauss)
    KALDI_ERR << "Invalid parameters: --ubm-num_gauss=" << ubm_num_gauss
              << " > --intermediate-num_gauss=" << intermediate_num_gauss;
  if (ubm_num_gauss > max_am_gauss)
    KALDI_ERR << "Invalid parameters: --ubm-num_gauss=" << ubm_num_gauss
              << " > --max-am-gauss=" << max_am_gauss;
  if (ubm_num_gauss <= 0)
    KALDI_ERR << "Invalid parameters: --ubm-num_gauss=" << ubm_num_gauss;
  if (cluster_varfloor <= 0)
    KALDI_ERR << "Invalid parameters: --cluster-varfloor=" << cluster_varfloor;
  if (reduce_state_factor <= 0 || reduce_state_factor > 1)
    KALDI_ERR << "Invalid parameters: --reduce-state-factor="
              << reduce_state_factor;
}

namespace {

typedef std::vector<std::unique_ptr<Clusterable> > OwnedClusterables;

// Raw views of owned clusterables, as the clustering functions take them.
std::vector<Clusterable *> Views(const OwnedClusterables &owned) {
  std::vector<Clusterable *> ans;
  for (const auto &c : owned) ans.push_back(c.get());
  return ans;
}

}  // namespace

// `opts` is a copy, so the limits adjusted below do not reach the caller, and `ubm_out` is written
// just once, at the end, after the checks have passed.
void ClusterGaussiansToUbm(const AmDiagGmm &am,
                           const Vector<BaseFloat> &state_occs,
                           UbmClusteringOptions opts, DiagGmm *ubm_out) {
  KALDI_ASSERT(ubm_out != NULL);
  opts.Check();
  if (am.NumPdfs() == 0) KALDI_ERR << "ClusterGaussiansToUbm: empty model";
  if (state_occs.Dim() != am.NumPdfs())
    KALDI_ERR << "ClusterGaussiansToUbm: " << state_occs.Dim()
              << " occupancies for " << am.NumPdfs() << " pdfs";
  if (am.NumGauss() > opts.max_am_gauss) {
    KALDI_LOG << "ClusterGaussiansToUbm: first reducing num-gauss from "
              << am.NumGauss() << " to " << opts.max_am_gauss;
    AmDiagGmm tmp_am;
    tmp_am.CopyFromAmDiagGmm(am);
    tmp_am.MergeByCount(state_occs, opts.max_am_gauss, 1.0, 1.0);
    if (tmp_am.NumGauss() > opts.max_am_gauss) {
      KALDI_LOG << "Clustered down to " << tmp_am.NumGauss()
                << "; will not cluster further";
      // Without this the call below would find the same excess and recurse for ever. With 150 pdfs
      // and a limit of 100, merging leaves at least one Gaussian per pdf, so 150 or more; the
      // raised limit lets the nested call go on to the clustering.
      opts.max_am_gauss = tmp_am.NumGauss();
    }
    ClusterGaussiansToUbm(tmp_am, state_occs, opts, ubm_out);
    return;
  }
  int32 num_pdfs = am.NumPdfs(), dim = am.Dim(),
        num_clust_states =
            static_cast<int32>(opts.reduce_state_factor * num_pdfs);
  // The cast truncates: 3 states at a factor of 0.2 give 0.6, so 0 clusters, which is raised to 1.
  if (num_clust_states < 1) num_clust_states = 1;
  Vector<BaseFloat> tmp_mean(dim), tmp_var(dim);
  DiagGmm tmp_gmm;

  // One Gaussian per state, weighted by its occupancy.
  OwnedClusterables states;
  for (int32 p = 0; p < num_pdfs; p++) {
    tmp_gmm.CopyFromDiagGmm(am.GetPdf(p));
    tmp_gmm.Merge(1);
    tmp_gmm.GetComponentMean(0, &tmp_mean);
    tmp_gmm.GetComponentVariance(0, &tmp_var);
    // The average of x squared is the variance plus the squared mean: mean 3 and variance 4 give
    // 13, and a weight of 2 then gives sums of 6 and 26.
    tmp_var.AddVec2(1.0, tmp_mean);  // second-order statistics
    // The small term gives a state of zero occupancy a positive count; its Gaussians get the same
    // term below, where the counts later become divisors.
    BaseFloat this_weight = 1.0e-10 + state_occs(p);
    tmp_mean.Scale(this_weight);
    tmp_var.Scale(this_weight);
    states.emplace_back(new GaussClusterable(
        tmp_mean, tmp_var, opts.cluster_varfloor, this_weight));
  }
  std::vector<int32> state_clusters;
  // With the largest float as threshold, the merging stops on the number of clusters alone. Just
  // the assignment of states to clusters is asked for, not the merged statistics.
  ClusterBottomUp(Views(states), std::numeric_limits<BaseFloat>::max(),
                  num_clust_states, NULL, &state_clusters);
  states.clear();

  // The Gaussians of the states of each cluster.
  std::vector<OwnedClusterables> clust_gauss(num_clust_states);
  for (int32 p = 0; p < num_pdfs; p++) {
    int32 cluster = state_clusters[p];
    KALDI_ASSERT(cluster >= 0 && cluster < num_clust_states);
    for (int32 g = 0; g < am.GetPdf(p).NumGauss(); g++) {
      am.GetGaussianMean(p, g, &tmp_mean);
      am.GetGaussianVariance(p, g, &tmp_var);
      tmp_var.AddVec2(1.0, tmp_mean);
      // A Gaussian carries its share of the state's occupancy: weight 0.25 in a state with
      // occupancy 100 counts as 25.
      BaseFloat this_weight =
          (1.0e-10 + state_occs(p)) * (am.GetPdf(p).weights())(g);
      tmp_mean.Scale(this_weight);
      tmp_var.Scale(this_weight);
      clust_gauss[cluster].emplace_back(new GaussClusterable(
          tmp_mean, tmp_var, opts.cluster_varfloor, this_weight));
    }
  }
  if (opts.intermediate_num_gauss > am.NumGauss()) {
    KALDI_WARN << "Intermediate num_gauss " << opts.intermediate_num_gauss
               << " is more than num-gauss " << am.NumGauss()
               << ", reducing it to " << am.NumGauss();
    opts.intermediate_num_gauss = am.NumGauss();
  }
  // Gaussians of different clusters are not merged with each other in the next step, so it cannot
  // end with fewer than one per cluster: with 200 clusters, a setting of 150 becomes 200.
  if (opts.intermediate_num_gauss < num_clust_states) {
    KALDI_WARN << "Intermediate num_gauss " << opts.intermediate_num_gauss
               << " is less than # of preclustered states " << num_clust_states
               << ", increasing it to " << num_clust_states;
    opts.intermediate_num_gauss = num_clust_states;
  }
  std::vector<std::vector<Clusterable *> > clust_views;
  for (const auto &c : clust_gauss) clust_views.push_back(Views(c));
  std::vector<std::vector<Clusterable *> > gauss_clusters_out;
  ClusterBottomUpCompartmentalized(
      clust_views, std::numeric_limits<BaseFloat>::max(),
      opts.intermediate_num_gauss, &gauss_clusters_out, NULL);
  clust_views.clear();
  clust_gauss.clear();
  std::vector<OwnedClusterables> owned_out(gauss_clusters_out.size());
  int32 total = 0;
  for (size_t c = 0; c < gauss_clusters_out.size(); c++) {
    // The merged Gaussians are separate objects from those in clust_gauss and belong to the
    // caller; wrapping them here frees them on return and when an error is raised below.
    for (Clusterable *cl : gauss_clusters_out[c]) owned_out[c].emplace_back(cl);
    total += gauss_clusters_out[c].size();
  }
  if (total <= 0) KALDI_ERR << "ClusterGaussiansToUbm: no Gaussians left";

  Matrix<BaseFloat> tmp_means(total, dim), tmp_vars(total, dim);
  Vector<BaseFloat> tmp_weights(total), tmp_vec(dim);
  int32 gauss_index = 0;
  for (size_t c = 0; c < owned_out.size(); c++) {
    for (int32 i = static_cast<int32>(owned_out[c].size()) - 1; i >= 0; --i) {
      const GaussClusterable *gc =
          dynamic_cast<const GaussClusterable *>(owned_out[c][i].get());
      KALDI_ASSERT(gc != NULL);
      BaseFloat weight = gc->count();
      // Written as a negation so that a NaN count is caught too; `weight <= 0.0` would let it
      // through to the divisions.
      if (!(weight > 0.0))
        KALDI_ERR << "ClusterGaussiansToUbm: a cluster with count " << weight;
      tmp_weights(gauss_index) = weight;
      tmp_vec.CopyFromVec(gc->x_stats());
      tmp_vec.Scale(1.0 / weight);
      tmp_means.CopyRowFromVec(tmp_vec, gauss_index);
      tmp_vec.CopyFromVec(gc->x2_stats());
      tmp_vec.Scale(1.0 / weight);
      // Undoes the earlier sums: 6 and 26 with count 2 give mean 3 and variance 13 - 9 = 4. The
      // row of means must be stored first, as it is subtracted here.
      tmp_vec.AddVec2(-1.0, tmp_means.Row(gauss_index));  // the variance
      tmp_vars.CopyRowFromVec(tmp_vec, gauss_index);
      gauss_index++;
    }
  }
  tmp_gmm.Resize(total, dim);
  tmp_weights.Scale(1.0 / tmp_weights.Sum());
  tmp_gmm.SetWeights(tmp_weights);
  // The model stores inverse variances, and its means multiplied by them, so both are set together
  // from the inverted matrix.
  tmp_vars.InvertElements();
  tmp_gmm.SetInvVarsAndMeans(tmp_vars, tmp_means);
  tmp_gmm.ComputeGconsts();
  if (opts.ubm_num_gauss < tmp_gmm.NumGauss()) {
    tmp_gmm.Merge(opts.ubm_num_gauss);
  } else {
    KALDI_WARN << "Not merging Gaussians since " << opts.ubm_num_gauss << " < "
               << tmp_gmm.NumGauss();
  }
  ubm_out->CopyFromDiagGmm(tmp_gmm);
}

}  // namespace kaldi
