/*
 * Sorts the Gaussians of an acoustic model into base classes, the leaves of a cluster tree, and
 * pools adaptation statistics up that tree until the nodes given a transform have enough data.
 * Leaves are numbered first, the root last, and a parent always above its children, so one
 * ascending loop meets children before parents. BuildTree or Read must fill the tree before
 * GatherStats; both have CheckParents confirm the numbering and replace the members at the very
 * end, so an error leaves the old tree. The list of Gaussians per class and the class per Gaussian
 * are two views of one mapping and must change together.
 */
#include "transform/regression-tree.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "tree/cluster-utils.h"
#include "tree/clusterable-classes.h"

namespace kaldi {

// Non-silence Gaussians become occupancy-weighted statistics that TreeCluster divides into leaves.
// Silence Gaussians skip the clustering and form base class 0 by themselves, which shifts the
// clustered nodes up by one.
void RegressionTree::BuildTree(const Vector<BaseFloat> &state_occs,
                               const std::vector<int32> &sil_indices,
                               const AmDiagGmm &am, int32 max_clusters) {
  int32 dim = am.Dim(), num_pdfs = am.NumPdfs();
  // Order is needed by the binary search below, and a repeated pdf would enter its Gaussians twice
  // into base class 0.
  if (!std::is_sorted(sil_indices.begin(), sil_indices.end()) ||
      std::adjacent_find(sil_indices.begin(), sil_indices.end()) !=
          sil_indices.end())
    KALDI_ERR << "RegressionTree::BuildTree: silence pdfs are not sorted and "
                 "unique";
  for (int32 p : sil_indices)
    if (p < 0 || p >= num_pdfs)
      KALDI_ERR << "RegressionTree::BuildTree: silence pdf " << p
                << " out of range [0, " << num_pdfs << ")";
  if (state_occs.Dim() != num_pdfs)
    KALDI_ERR << "RegressionTree::BuildTree: " << state_occs.Dim()
              << " state occupancies for a model of " << num_pdfs << " pdfs";
  // Silence takes one class for itself, so at least one more is needed for the other Gaussians.
  int32 min_clusters = sil_indices.empty() ? 1 : 2;
  if (max_clusters < min_clusters)
    KALDI_ERR << "RegressionTree::BuildTree: at most " << max_clusters
              << " clusters, need at least " << min_clusters;
  const BaseFloat var_floor = 0.01;
  // Owns the objects that points refers to, so they are freed on return and on error alike.
  std::vector<std::unique_ptr<Clusterable> > owned;
  std::vector<Clusterable *> points;
  // Runs in step with points: entry i names the pdf and Gaussian behind points[i], and so behind
  // leaves[i] after clustering.
  std::vector<std::pair<int32, int32> > gauss_indices;
  std::vector<std::vector<int32> > gauss2bclass(num_pdfs);
  Vector<BaseFloat> mean(dim), x2(dim);
  for (int32 pdf = 0; pdf < num_pdfs; pdf++) {
    const DiagGmm &gmm = am.GetPdf(pdf);
    gauss2bclass[pdf].assign(gmm.NumGauss(), 0);
    if (std::binary_search(sil_indices.begin(), sil_indices.end(), pdf))
      continue;
    for (int32 g = 0; g < gmm.NumGauss(); g++) {
      am.GetGaussianMean(pdf, g, &mean);
      am.GetGaussianVariance(pdf, g, &x2);
      // Must come before mean is scaled. Mean 3 and variance 4 give 4 + 9 = 13; a weight of 2 then
      // makes the pair 6 and 26.
      x2.AddVec2(1.0, mean);  // Second-order statistics.
      BaseFloat weight = state_occs(pdf) * gmm.weights()(g);
      mean.Scale(weight);
      x2.Scale(weight);
      gauss_indices.push_back(std::make_pair(pdf, g));
      owned.emplace_back(new GaussClusterable(mean, x2, var_floor, weight));
      points.push_back(owned.back().get());
    }
  }
  // Reached when all pdfs are listed as silence, for example.
  if (points.empty())
    KALDI_ERR << "RegressionTree::BuildTree: no Gaussians to cluster";
  std::vector<int32> leaves, clust_parents;
  int32 num_leaves = 0;
  // With silence one cluster fewer is requested, so that the total stays within the limit: a
  // maximum of 8 allows 7 clusters plus silence.
  TreeCluster(points, sil_indices.empty() ? max_clusters : max_clusters - 1,
              NULL, &leaves, &clust_parents, &num_leaves, TreeClusterOptions());
  std::vector<int32> parents;
  std::vector<std::vector<std::pair<int32, int32> > > baseclasses;
  int32 num_baseclasses;
  if (sil_indices.empty()) {
    num_baseclasses = num_leaves;
    baseclasses.resize(num_leaves);
    parents = clust_parents;
    for (size_t i = 0; i < gauss_indices.size(); i++) {
      baseclasses[leaves[i]].push_back(gauss_indices[i]);
      gauss2bclass[gauss_indices[i].first][gauss_indices[i].second] = leaves[i];
    }
  } else {
    // Silence is leaf 0; a new root joins it and the old root.
    num_baseclasses = num_leaves + 1;
    baseclasses.resize(num_leaves + 1);
    // The two extra nodes are the silence leaf at 0 and a new root at the end. Clustered parents
    // {2, 2, 2}, two leaves under a root, become {4, 3, 3, 4, 4}: the old leaves are 1 and 2, the
    // old root is 3 and the new root 4.
    int32 top = clust_parents.size() + 1;
    parents.resize(clust_parents.size() + 2);
    for (size_t i = 0; i < clust_parents.size(); i++)
      parents[i + 1] = clust_parents[i] + 1;
    parents[0] = top;
    // Has to follow the loop, which left the old root as its own parent.
    parents[clust_parents.size()] = top;
    parents[top] = top;
    for (size_t i = 0; i < gauss_indices.size(); i++) {
      baseclasses[leaves[i] + 1].push_back(gauss_indices[i]);
      gauss2bclass[gauss_indices[i].first][gauss_indices[i].second] =
          leaves[i] + 1;
    }
    for (int32 pdf : sil_indices)
      for (int32 g = 0; g < am.GetPdf(pdf).NumGauss(); g++) {
        baseclasses[0].push_back(std::make_pair(pdf, g));
        gauss2bclass[pdf][g] = 0;
      }
  }
  // Checked while the members still hold the previous tree.
  CheckParents(parents, num_baseclasses, "BuildTree");
  num_nodes_ = parents.size();
  parents_.swap(parents);
  num_baseclasses_ = num_baseclasses;
  baseclasses_.swap(baseclasses);
  gauss2bclass_.swap(gauss2bclass);
}

// Enforces the numbering that GatherStats and GetActiveParents rely on without testing it
// themselves; what names the caller in the message.
void RegressionTree::CheckParents(const std::vector<int32> &parents,
                                  int32 num_baseclasses, const char *what) {
  int32 num_nodes = parents.size();
  // One base class means a tree of one node, which is leaf and root at once.
  if (num_nodes == 0 || num_baseclasses <= 0 || num_baseclasses > num_nodes ||
      (num_baseclasses == 1 && num_nodes != 1))
    KALDI_ERR << "RegressionTree::" << what << ": " << num_baseclasses
              << " base classes among " << num_nodes << " nodes";
  // A parent above its child excludes cycles, so a climb from any node ends at the root.
  for (int32 i = 0; i + 1 < num_nodes; i++)
    if (parents[i] <= i || parents[i] >= num_nodes)
      KALDI_ERR << "RegressionTree::" << what << ": node " << i
                << " has parent " << parents[i] << " (nodes: " << num_nodes
                << ")";
  if (parents[num_nodes - 1] != num_nodes - 1)
    KALDI_ERR << "RegressionTree::" << what << ": the root is not its own "
              << "parent";
  // Every inner node has a child: leaves first, inner nodes after.
  std::vector<bool> has_child(num_nodes, false);
  for (int32 i = 0; i + 1 < num_nodes; i++) has_child[parents[i]] = true;
  // The two sides are equal in just the bad cases: a leaf with a child (true, true) or an inner
  // node without one (false, false).
  for (int32 i = 0; i < num_nodes; i++)
    if ((i < num_baseclasses) == has_child[i] && num_nodes != 1)
      KALDI_ERR << "RegressionTree::" << what << ": node " << i
                << (i < num_baseclasses ? " is a base class with children"
                                        : " is an inner node without children");
}

const std::vector<std::pair<int32, int32> > &RegressionTree::GetBaseclass(
    int32 bclass) const {
  if (bclass < 0 || bclass >= num_baseclasses_)
    KALDI_ERR << "RegressionTree::GetBaseclass: base class " << bclass
              << " out of range [0, " << num_baseclasses_ << ")";
  // A reference into the tree; it must not be used after the next BuildTree or Read, which replace
  // the lists.
  return baseclasses_[bclass];
}

int32 RegressionTree::Gauss2BaseclassId(size_t pdf_id, size_t gauss_id) const {
  // The arguments are unsigned, so a negative id passed in arrives as a huge value and is refused
  // here.
  if (pdf_id >= gauss2bclass_.size() ||
      gauss_id >= gauss2bclass_[pdf_id].size())
    KALDI_ERR << "RegressionTree::Gauss2BaseclassId: Gaussian " << gauss_id
              << " of pdf " << pdf_id << " is not in the tree";
  return gauss2bclass_[pdf_id][gauss_id];
}

// Compares the layout alone, the number of pdfs and of Gaussians in each, so a model whose means
// or variances were changed still fits.
bool RegressionTree::FitsModel(const AmDiagGmm &am) const {
  if (static_cast<int32>(gauss2bclass_.size()) != am.NumPdfs()) return false;
  for (int32 p = 0; p < am.NumPdfs(); p++)
    if (static_cast<int32>(gauss2bclass_[p].size()) != am.NumGaussInPdf(p))
      return false;
  return true;
}

// The active ancestors of node (not the node itself, unless it is the root),
// nearest first; false when there are none.
static bool GetActiveParents(int32 node, const std::vector<int32> &parents,
                             const std::vector<bool> &is_active,
                             std::vector<int32> *active_parents_out) {
  active_parents_out->clear();
  int32 root = parents.size() - 1;
  // The root is its own parent, and the loop below does not run for it, so it needs a case of its
  // own.
  if (node == root) {
    if (!is_active[node]) return false;
    active_parents_out->push_back(node);
    return true;
  }
  // Moves up before testing, which leaves out the starting node, and ends once the root has been
  // tested. With parents {4, 3, 3, 4, 4}, node 1 tests 3 and then 4.
  while (node < root) {
    node = parents[node];
    if (is_active[node]) active_parents_out->push_back(node);
  }
  return !active_parents_out->empty();
}

// Works in three passes: the leaves and then the inner nodes decide which nodes get a transform
// and number them, and a last pass adds each leaf's statistics to the chosen nodes above it.
// regclasses_out gives, per base class, the index into stats_out.
bool RegressionTree::GatherStats(
    const std::vector<AffineXformStats *> &stats_in, double min_count,
    std::vector<int32> *regclasses_out,
    std::vector<AffineXformStats *> *stats_out) const {
  KALDI_ASSERT(regclasses_out != NULL && stats_out != NULL);
  if (num_nodes_ == 0)
    KALDI_ERR << "RegressionTree::GatherStats: the tree was never built or "
                 "read";
  if (static_cast<int32>(stats_in.size()) != num_baseclasses_)
    KALDI_ERR << "RegressionTree::GatherStats: " << stats_in.size()
              << " statistics for " << num_baseclasses_ << " base classes";
  for (size_t i = 0; i < stats_in.size(); i++) {
    if (stats_in[i] == NULL)
      KALDI_ERR << "RegressionTree::GatherStats: statistics " << i
                << " missing";
    if (stats_in[i]->Dim() != stats_in[0]->Dim() ||
        stats_in[i]->G_.size() != stats_in[0]->G_.size())
      KALDI_ERR << "RegressionTree::GatherStats: statistics " << i
                << " of dimension " << stats_in[i]->Dim() << ", statistics 0 "
                << "of dimension " << stats_in[0]->Dim();
  }
  // What the vector held is deleted, so its pointers must come from new and must not be shared
  // with stats_in. This waits until the inputs have been checked, so a refusal above leaves the
  // caller's vector intact.
  for (AffineXformStats *p : *stats_out) delete p;
  stats_out->clear();
  regclasses_out->assign(num_baseclasses_, -1);
  double total_occ = 0.0;
  int32 num_regclasses = 0;
  std::vector<double> occ(num_nodes_, 0.0);
  std::vector<bool> generate(num_nodes_, false);
  std::vector<int32> regclasses(num_nodes_, -1);
  // The leaves: a transform of their own where their count suffices, else
  // their parent's.
  for (int32 b = 0; b < num_baseclasses_; b++) {
    total_occ += stats_in[b]->beta_;
    occ[b] = stats_in[b]->beta_;
    // In a tree of one node the leaf is its own parent, and adding would double its count.
    if (num_baseclasses_ != 1) occ[parents_[b]] += occ[b];
    if (occ[b] < min_count) {
      generate[b] = false;
      // Just a request: whether the parent has enough data is settled later, when the counts of
      // all its children have arrived.
      generate[parents_[b]] = true;
    } else {
      generate[b] = true;
      regclasses[b] = num_regclasses++;
    }
  }
  // Past this point the whole tree holds at least min_count, so the root can serve leaves that
  // nothing lower can. On this return stats_out is empty and the zeros in regclasses_out refer to
  // no statistics.
  if (total_occ < min_count) {
    regclasses_out->assign(num_baseclasses_, 0);
    KALDI_WARN << "Not enough data to compute global transform. Occupancy at "
               << "root = " << total_occ << "<" << min_count;
    return false;
  }
  // The inner nodes (the root's count is complete already).
  for (int32 node = num_baseclasses_; node < num_nodes_ - 1; node++) {
    // Passed up whether or not the node gets a transform. Ascending order means the node's own
    // count is complete by now; the loop stops short of the root, which would add its count to
    // itself.
    occ[parents_[node]] += occ[node];
    // A node is considered only if some child lacked data. If all its children have their own
    // transforms it gets none, however large its count.
    if (generate[node]) {
      // With parents {4, 3, 3, 4, 4}, min_count 100 and leaf counts 500, 30 and 40, leaf 0 gets
      // transform 0. Leaves 1 and 2 ask node 3, whose 70 is too few, so the root gets transform 1
      // and regclasses_out is {0, 1, 1}.
      if (occ[node] < min_count) {
        generate[node] = false;
        generate[parents_[node]] = true;
      } else {
        regclasses[node] = num_regclasses++;
      }
    }
  }
  int32 root = num_nodes_ - 1;
  // In a tree of one node the leaf loop has already numbered the root; a second number would leave
  // one output without statistics.
  if (generate[root] && regclasses[root] < 0)
    regclasses[root] = num_regclasses++;
  // Built here and handed out only when complete, so that a refusal below
  // leaves the caller nothing to free.
  std::vector<std::unique_ptr<AffineXformStats> > out(num_regclasses);
  for (int32 r = 0; r < num_regclasses; r++) {
    out[r].reset(new AffineXformStats());
    // Sized after the first input, which is enough because the inputs were checked to agree in
    // dimension and number of matrices.
    out[r]->Init(stats_in[0]->dim_, stats_in[0]->G_.size());
  }
  std::vector<int32> active;
  for (int32 b = 0; b < num_baseclasses_; b++) {
    bool found = GetActiveParents(b, parents_, generate, &active);
    if (generate[b]) {
      // A leaf with its own transform still contributes to the chosen nodes above it, so their
      // transforms are estimated on the whole subtree. In the example above the root's statistics
      // count 570, not 70.
      out[regclasses[b]]->CopyStats(*stats_in[b]);
      (*regclasses_out)[b] = regclasses[b];
      // (In a tree of one node the leaf is the root, its own active parent:
      // its statistics are counted once.)
      if (found)
        for (int32 p : active)
          if (p != b) out[regclasses[p]]->Add(*stats_in[b]);
    } else {
      // Holds because a leaf short of data marks its parent, and the mark climbs until a node has
      // enough or the root is reached.
      KALDI_ASSERT(found);
      // All active ancestors receive the data, but the leaf itself uses the nearest, which is
      // first in the list.
      for (int32 p : active) out[regclasses[p]]->Add(*stats_in[b]);
      (*regclasses_out)[b] = regclasses[active[0]];
    }
  }
  stats_out->clear();
  // Ownership passes to the caller, who frees the objects or hands the same vector to the next
  // call, which deletes them.
  for (auto &p : out) stats_out->push_back(p.release());
  return true;
}

// The class of each Gaussian is not written, as Read rebuilds it from the class lists.
// </BASECLASSES> is the last token; <REGTREE> has no closing one.
void RegressionTree::Write(std::ostream &out, bool binary) const {
  WriteToken(out, binary, "<REGTREE>");
  WriteToken(out, binary, "<NUMNODES>");
  WriteBasicType(out, binary, num_nodes_);
  if (!binary) out << '\n';
  WriteToken(out, binary, "<PARENTS>");
  if (!binary) out << '\n';
  WriteIntegerVector(out, binary, parents_);
  WriteToken(out, binary, "</PARENTS>");
  if (!binary) out << '\n';
  WriteToken(out, binary, "<BASECLASSES>");
  if (!binary) out << '\n';
  WriteToken(out, binary, "<NUMBASECLASSES>");
  WriteBasicType(out, binary, num_baseclasses_);
  if (!binary) out << '\n';
  for (int32 b = 0; b < num_baseclasses_; b++) {
    WriteToken(out, binary, "<CLASS>");
    // The index is redundant but lets Read confirm that the classes come in order.
    WriteBasicType(out, binary, b);
    WriteBasicType(out, binary, static_cast<int32>(baseclasses_[b].size()));
    if (!binary) out << '\n';
    for (const auto &g : baseclasses_[b]) {
      WriteBasicType(out, binary, g.first);
      WriteBasicType(out, binary, g.second);
      if (!binary) out << '\n';
    }
    WriteToken(out, binary, "</CLASS>");
    if (!binary) out << '\n';
  }
  WriteToken(out, binary, "</BASECLASSES>");
  if (!binary) out << '\n';
}

// The model is needed to check the file against it: each Gaussian has to appear in exactly one
// base class.
void RegressionTree::Read(std::istream &in, bool binary, const AmDiagGmm &am) {
  ExpectToken(in, binary, "<REGTREE>");
  ExpectToken(in, binary, "<NUMNODES>");
  int32 num_nodes;
  ReadBasicType(in, binary, &num_nodes);
  if (num_nodes <= 0)
    KALDI_ERR << "RegressionTree::Read: " << num_nodes << " nodes";
  std::vector<int32> parents;
  ExpectToken(in, binary, "<PARENTS>");
  ReadIntegerVector(in, binary, &parents);
  ExpectToken(in, binary, "</PARENTS>");
  if (static_cast<int32>(parents.size()) != num_nodes)
    KALDI_ERR << "RegressionTree::Read: " << parents.size() << " parents for "
              << num_nodes << " nodes";
  ExpectToken(in, binary, "<BASECLASSES>");
  ExpectToken(in, binary, "<NUMBASECLASSES>");
  int32 num_baseclasses;
  ReadBasicType(in, binary, &num_baseclasses);
  // Done before num_baseclasses sizes the lists below, which bounds it by the number of parents
  // actually read.
  CheckParents(parents, num_baseclasses, "Read");
  int32 num_pdfs = am.NumPdfs();
  std::vector<std::vector<int32> > gauss2bclass(num_pdfs);
  // -1 marks a Gaussian not yet assigned, so a second appearance can be recognised.
  for (int32 p = 0; p < num_pdfs; p++)
    gauss2bclass[p].assign(am.NumGaussInPdf(p), -1);
  std::vector<std::vector<std::pair<int32, int32> > > baseclasses(
      num_baseclasses);
  int32 total_gauss = 0;
  for (int32 b = 0; b < num_baseclasses; b++) {
    ExpectToken(in, binary, "<CLASS>");
    int32 class_id, num_comp;
    ReadBasicType(in, binary, &class_id);
    ReadBasicType(in, binary, &num_comp);
    if (class_id != b || num_comp <= 0)
      KALDI_ERR << "RegressionTree::Read: class " << class_id << " of "
                << num_comp << " Gaussians where class " << b
                << " was expected";
    // Compared before the members are read, so a count that is too large stops here and not after
    // a long run of entries.
    total_gauss += num_comp;
    if (total_gauss > am.NumGauss())
      KALDI_ERR << "Expecting " << am.NumGauss()
                << " Gaussians in regression tree, found more";
    for (int32 i = 0; i < num_comp; i++) {
      int32 pdf_id, gauss_id;
      ReadBasicType(in, binary, &pdf_id);
      ReadBasicType(in, binary, &gauss_id);
      if (pdf_id < 0 || pdf_id >= num_pdfs || gauss_id < 0 ||
          gauss_id >= static_cast<int32>(gauss2bclass[pdf_id].size()))
        KALDI_ERR << "RegressionTree::Read: Gaussian " << gauss_id << " of pdf "
                  << pdf_id << " is not in the model";
      if (gauss2bclass[pdf_id][gauss_id] != -1)
        KALDI_ERR << "RegressionTree::Read: Gaussian " << gauss_id << " of pdf "
                  << pdf_id << " is in two base classes";
      gauss2bclass[pdf_id][gauss_id] = b;
      baseclasses[b].push_back(std::make_pair(pdf_id, gauss_id));
    }
    ExpectToken(in, binary, "</CLASS>");
  }
  ExpectToken(in, binary, "</BASECLASSES>");
  // As duplicates were refused, an equal total means that no Gaussian is left out and no -1
  // remains in gauss2bclass.
  if (total_gauss != am.NumGauss())
    KALDI_ERR << "Expecting " << am.NumGauss()
              << " Gaussians in regression tree, found " << total_gauss;
  num_nodes_ = num_nodes;
  parents_.swap(parents);
  num_baseclasses_ = num_baseclasses;
  baseclasses_.swap(baseclasses);
  gauss2bclass_.swap(gauss2bclass);
}

}  // namespace kaldi
