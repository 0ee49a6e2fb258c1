/*
 * Finds the word sequence with the lowest expected edit cost against all paths of a lattice, with
 * word posteriors, times and confidences per position. A constructor copies the lattice,
 * PrepareLatticeAndInitStats turns it into arc lists with nodes numbered from 1, and MbrDecode
 * starts from a hypothesis in R_. Each round AccStats aligns the lattice with that hypothesis and
 * fills the bins, from which MbrDecode picks the best words; it stops when no bin improves. Bins
 * and hypothesis positions correspond one to one, so R_ must be normalised before each AccStats.
 */
#include "lat/sausages.h"

#include <fst/fstlib.h>

#include <algorithm>

#include "fstext/fstext-utils.h"
#include "fstext/lattice-utils.h"
#include "fstext/pre-determinize.h"
#include "lat/lattice-functions.h"

namespace kaldi {

void MinimumBayesRiskOptions::Register(OptionsItf *opts) {
  opts->Register("decode-mbr", &decode_mbr,
                 "If true, do Minimum Bayes Risk decoding (else, Maximum a "
                 "Posteriori)");
  opts->Register("print-silence", &print_silence,
                 "Keep the inter-word '<eps>' bins in the 1-best output (ctm, "
                 "<eps> can be a 'silence' or a 'deleted' word)");
}

void MinimumBayesRisk::RemoveEps(std::vector<int32> *vec) {
  vec->erase(std::remove(vec->begin(), vec->end(), 0), vec->end());
}

// Puts a 0 before, between and after the words, giving each gap a bin where a missing word can
// appear. Existing zeros go first, so repeated calls do not pile them up: 0 5 7 becomes 0 5 0 7 0,
// and an empty input becomes a single 0.
void MinimumBayesRisk::NormalizeEps(std::vector<int32> *vec) {
  RemoveEps(vec);
  std::vector<int32> out(1 + 2 * vec->size(), 0);
  for (size_t i = 0; i < vec->size(); i++) out[2 * i + 1] = (*vec)[i];
  vec->swap(out);
}

void MinimumBayesRisk::MbrDecode() {
  for (size_t iter = 0;; iter++) {
    NormalizeEps(&R_);
    AccStats();
    double delta_q = 0.0;  // change of the objective; 0 or negative
    // Cleared each round, so only the results of the last round remain.
    one_best_times_.clear();
    one_best_confidences_.clear();
    for (size_t q = 0; q < R_.size(); q++) {
      const std::vector<std::pair<int32, BaseFloat>> &bin = gamma_[q];
      if (bin.empty()) {
        // No posterior mass at all in this bin (a lattice whose paths have
        // no weight): nothing to choose or time.
        if (R_[q] != 0 || opts_.print_silence) {
          one_best_times_.push_back(sausage_times_[q]);
          one_best_confidences_.push_back(0.0);
        }
        continue;
      }
      if (opts_.decode_mbr) {
        // Each bin's most likely word replaces the hypothesis's.
        double old_gamma = 0.0, new_gamma = bin[0].second;
        for (const auto &pr : bin)
          if (pr.first == R_[q]) old_gamma = pr.second;
        delta_q += old_gamma - new_gamma;
        R_[q] = bin[0].first;
      }
      if (R_[q] == 0 && !opts_.print_silence) continue;
      // Without decode_mbr the hypothesis word need not be the most likely one, so its entry has
      // to be searched for. If it is absent, the times of the top entry are used.
      size_t s = 0;
      for (size_t j = 0; j < bin.size(); j++)
        if (bin[j].first == R_[q]) {
          s = j;
          break;
        }
      one_best_times_.push_back(times_[q][s]);
      size_t i = one_best_times_.size();
      // Times are averages over paths, so neighbours can overlap. For 10 to 30 and 20 to 40 the
      // span is 10 to 40 and both lengths are 20, so mid is 25 and the words become 10 to 25 and
      // 25 to 40.
      if (i > 1 &&
          one_best_times_[i - 2].second > one_best_times_[i - 1].first) {
        // Overlapping words share the overlap in proportion to their
        // lengths.
        std::pair<BaseFloat, BaseFloat> &prev = one_best_times_[i - 2],
                                        &cur = one_best_times_[i - 1];
        // The end of the word before the pair bounds the span on the left, so that this repair
        // does not create a new overlap there.
        BaseFloat prev_right = i > 2 ? one_best_times_[i - 3].second : 0.0;
        BaseFloat left = std::max(prev_right, std::min(prev.first, cur.first));
        BaseFloat right = std::max(prev.second, cur.second);
        BaseFloat first_dur = prev.second - prev.first,
                  second_dur = cur.second - cur.first;
        // A first word of zero length gets no part of the span, which also avoids dividing zero by
        // zero.
        BaseFloat mid = first_dur > 0 ? left + (right - left) * first_dur /
                                                   (first_dur + second_dur)
                                      : left;
        prev.first = left;
        prev.second = cur.first = mid;
        cur.second = right;
      }
      BaseFloat confidence = 0.0;
      for (const auto &pr : bin)
        if (pr.first == R_[q]) {
          confidence = pr.second;
          break;
        }
      one_best_confidences_.push_back(confidence);
    }
    // Without decode_mbr delta_q stays 0, so a single round fills the statistics and the
    // hypothesis is kept.
    if (delta_q == 0) break;
    if (iter > 100) {
      KALDI_WARN << "Iterating too many times in MbrDecode; stopping.";
      break;
    }
  }
  // Zero words were given no times or confidences above, so removing them keeps R_ parallel to
  // both lists. The bins of gamma_ still include the gaps.
  if (!opts_.print_silence) RemoveEps(&R_);
}

// Forward pass over the nodes. alpha gets the log of the summed path weights up to each node, and
// row n of alpha_dash the average cost of aligning paths into n with each prefix of the
// hypothesis. The matrix must come in zeroed, because rows are accumulated. Returns the average
// cost for the last node and the whole hypothesis.
double MinimumBayesRisk::EditDistance(int32 N, int32 Q, Vector<double> *alpha,
                                      Matrix<double> *alpha_dash,
                                      Vector<double> *alpha_dash_arc) {
  Vector<double> &a = *alpha, &ada = *alpha_dash_arc;
  Matrix<double> &ad = *alpha_dash;
  a(1) = 0.0;
  ad(1, 0) = 0.0;
  // No arc has been read at node 1, so every hypothesis position up to q is priced as one without
  // a lattice word.
  for (int32 q = 1; q <= Q; q++) ad(1, q) = ad(1, q - 1) + l(0, r(q));
  for (int32 n = 2; n <= N; n++) {
    double alpha_n = kLogZeroDouble;
    // Arcs into n start at lower nodes, so their alpha values are ready. This loop must finish
    // before the next one, which divides by the total.
    for (int32 k : pre_[n]) {
      const Arc &arc = arcs_[k];
      alpha_n = LogAdd(alpha_n, a(arc.start_node) + arc.loglike);
    }
    a(n) = alpha_n;
    for (int32 k : pre_[n]) {
      const Arc &arc = arcs_[k];
      int32 s_a = arc.start_node, w_a = arc.word;
      // The share of this arc among all arcs into n; these shares sum to 1. Weights of 0.3 and 0.1
      // before normalising give 0.75 and 0.25.
      double post = Exp(a(s_a) + arc.loglike - a(n));
      for (int32 q = 0; q <= Q; q++) {
        if (q == 0) {
          ada(0) = ad(s_a, 0) + l(w_a, 0, true);
        } else {
          int32 r_q = r(q);
          // The three choices are pairing the arc's word with position q, skipping the arc's word,
          // and leaving position q without a word on this arc.
          double a1 = ad(s_a, q - 1) + l(w_a, r_q),
                 a2 = ad(s_a, q) + l(w_a, 0, true), a3 = ada(q - 1) + l(0, r_q);
          ada(q) = std::min(a1, std::min(a2, a3));
        }
        ad(n, q) += post * ada(q);
      }
    }
  }
  return ad(N, Q);
}

// Runs EditDistance, then sends one unit of mass back from the end of the lattice along the
// cheapest alignment choices. Where the mass passes a hypothesis position, it is credited to the
// word aligned there. That gives the posteriors in gamma_, and weighting the same mass with node
// times gives the times.
void MinimumBayesRisk::AccStats() {
  int32 N = static_cast<int32>(pre_.size()) - 1,
        Q = static_cast<int32>(R_.size());
  Vector<double> alpha(N + 1);
  Matrix<double> alpha_dash(N + 1, Q + 1);
  Vector<double> alpha_dash_arc(Q + 1);
  Matrix<double> beta_dash(N + 1, Q + 1);
  Vector<double> beta_dash_arc(Q + 1);
  std::vector<char> b_arc(Q + 1);  // which of the three terms won
  std::vector<std::map<int32, double>> gamma(Q + 1), tau_b(Q + 1), tau_e(Q + 1);

  double risk = EditDistance(N, Q, &alpha, &alpha_dash, &alpha_dash_arc);
  // Successive rounds should not raise the cost; a rise is only reported. A zero L_ skips the
  // comparison.
  if (L_ != 0 && risk > L_)
    KALDI_WARN << "Edit distance increased: " << risk << " > " << L_;
  L_ = risk;

  beta_dash(N, Q) = 1.0;
  // Nodes are visited backwards, so all mass arriving at n from later nodes is in beta_dash before
  // it is divided among the arcs into n.
  for (int32 n = N; n >= 2; n--) {
    for (int32 k : pre_[n]) {
      const Arc &arc = arcs_[k];
      int32 s_a = arc.start_node, w_a = arc.word;
      double post = Exp(alpha(s_a) + arc.loglike - alpha(n));
      // The costs are worked out again for each arc, since EditDistance leaves only those of the
      // last arc it handled. The formulas must stay the same as there.
      alpha_dash_arc(0) = alpha_dash(s_a, 0) + l(w_a, 0, true);
      for (int32 q = 1; q <= Q; q++) {
        int32 r_q = r(q);
        double a1 = alpha_dash(s_a, q - 1) + l(w_a, r_q),
               a2 = alpha_dash(s_a, q) + l(w_a, 0, true),
               a3 = alpha_dash_arc(q - 1) + l(0, r_q);
        // On a tie, pairing the word wins over both other choices, and skipping the arc's word
        // wins over leaving the position empty.
        if (a1 <= a2) {
          b_arc[q] = a1 <= a3 ? 1 : 3;
          alpha_dash_arc(q) = a1 <= a3 ? a1 : a3;
        } else {
          b_arc[q] = a2 <= a3 ? 2 : 3;
          alpha_dash_arc(q) = a2 <= a3 ? a2 : a3;
        }
      }
      beta_dash_arc.SetZero();
      // q must go down, because an insertion passes its mass to q - 1 of the same arc, where the
      // next step picks it up.
      for (int32 q = Q; q >= 1; q--) {
        beta_dash_arc(q) += post * beta_dash(n, q);
        switch (b_arc[q]) {
          case 1:  // substitution or match
            beta_dash(s_a, q - 1) += beta_dash_arc(q);
            AddToMap(w_a, beta_dash_arc(q), &gamma[q]);
            AddToMap(w_a, state_times_[s_a] * beta_dash_arc(q), &tau_b[q]);
            AddToMap(w_a, state_times_[n] * beta_dash_arc(q), &tau_e[q]);
            break;
          case 2:  // deletion of the arc's word
            // Position q is still unaligned, so its mass moves to the earlier node and nothing is
            // credited to a bin yet.
            beta_dash(s_a, q) += beta_dash_arc(q);
            break;
          default:  // insertion of r_q
            beta_dash_arc(q - 1) += beta_dash_arc(q);
            AddToMap(0, beta_dash_arc(q), &gamma[q]);
            // No arc is used up by an insertion, so the empty word begins and ends at the time of
            // node n and has no length.
            AddToMap(0, state_times_[n] * beta_dash_arc(q), &tau_b[q]);
            AddToMap(0, state_times_[n] * beta_dash_arc(q), &tau_e[q]);
            break;
        }
      }
      beta_dash_arc(0) += post * beta_dash(n, 0);
      beta_dash(s_a, 0) += beta_dash_arc(0);
    }
  }
  // Mass left at node 1 belongs to positions before the first arc. It runs down to q = 1,
  // crediting the empty word in each bin on the way.
  beta_dash_arc.SetZero();
  for (int32 q = Q; q >= 1; q--) {
    beta_dash_arc(q) += beta_dash(1, q);
    beta_dash_arc(q - 1) += beta_dash_arc(q);
    AddToMap(0, beta_dash_arc(q), &gamma[q]);
    AddToMap(0, state_times_[1] * beta_dash_arc(q), &tau_b[q]);
    AddToMap(0, state_times_[1] * beta_dash_arc(q), &tau_e[q]);
  }
  // The unit of mass passes each position once, so each bin should sum to about 1.
  for (int32 q = 1; q <= Q; q++) {
    double sum = 0.0;
    for (const auto &kv : gamma[q]) sum += kv.second;
    if (std::fabs(sum - 1.0) > 0.1)
      KALDI_WARN << "sum of gamma[" << q << ",s] is " << sum;
  }
  gamma_.assign(Q, {});
  for (int32 q = 1; q <= Q; q++) {
    for (const auto &kv : gamma[q])
      gamma_[q - 1].emplace_back(kv.first, static_cast<BaseFloat>(kv.second));
    // Most likely first; ties by the higher word id.
    std::sort(gamma_[q - 1].begin(), gamma_[q - 1].end(),
              [](const std::pair<int32, BaseFloat> &a,
                 const std::pair<int32, BaseFloat> &b) {
                if (a.second != b.second) return a.second > b.second;
                return a.first > b.first;
              });
  }
  times_.assign(Q, {});
  sausage_times_.assign(Q, {});
  for (int32 q = 1; q <= Q; q++) {
    double t_b = 0.0, t_e = 0.0;
    for (const auto &pr : gamma_[q - 1]) {
      double w_b = tau_b[q][pr.first], w_e = tau_e[q][pr.first];
      if (w_b > w_e) KALDI_WARN << "Times out of order";
      // Dividing by the posterior turns a weighted sum into an average. A word starting at 10 and
      // at 20 with mass 0.2 each has a sum of 6, and 6 / 0.4 = 15.
      times_[q - 1].emplace_back(static_cast<BaseFloat>(w_b / pr.second),
                                 static_cast<BaseFloat>(w_e / pr.second));
      t_b += w_b;
      t_e += w_e;
    }
    // The bin's masses sum to about 1, so these totals already are averages over its words.
    sausage_times_[q - 1] = {t_b, t_e};
    if (t_b > t_e) KALDI_WARN << "Times out of order";
    // Overlapping neighbouring bins meet in the middle: an end of 12 and a following start of 10
    // both become 11.
    if (q > 1 && sausage_times_[q - 2].second > sausage_times_[q - 1].first)
      sausage_times_[q - 2].second = sausage_times_[q - 1].first =
          0.5 * (sausage_times_[q - 2].second + sausage_times_[q - 1].first);
  }
}

void MinimumBayesRisk::PrepareLatticeAndInitStats(CompactLattice *clat) {
  if (clat->Start() == fst::kNoStateId)
    KALDI_ERR << "MinimumBayesRisk: the lattice has no start state";
  // A single final state lets the passes treat node N as the end of every complete path. It has to
  // be added before sorting, which gives it its place.
  fst::CreateSuperFinal(clat);
  // The flags are read without being computed, so a lattice whose order is unknown is sorted too.
  if (!(clat->Properties(fst::kFstProperties, false) & fst::kTopSorted) &&
      !fst::TopSort(clat))
    KALDI_ERR << "Cycles detected in lattice.";
  std::vector<int32> times;
  CompactLatticeStateTimes(*clat, &times);
  // Nodes are numbered from 1.
  state_times_.assign(1, 0);
  // The leading 0 shifts the times by one, so that they are indexed by node number like pre_.
  state_times_.insert(state_times_.end(), times.begin(), times.end());
  int32 N = clat->NumStates();
  pre_.assign(N + 1, {});
  for (int32 n = 1; n <= N; n++) {
    for (fst::ArcIterator<CompactLattice> it(*clat, n - 1); !it.Done();
         it.Next()) {
      const CompactLatticeArc &carc = it.Value();
      Arc arc;
      arc.word = carc.ilabel;
      arc.start_node = n;
      arc.end_node = carc.nextstate + 1;
      // Both costs are added and negated into a log-likelihood: 2.5 and 10 give -12.5. No scaling
      // is applied here, so it has to be done beforehand.
      arc.loglike =
          -(carc.weight.Weight().Value1() + carc.weight.Weight().Value2());
      // Arcs are listed under the node they enter, because both passes ask for the arcs into a
      // node.
      pre_[arc.end_node].push_back(arcs_.size());
      arcs_.push_back(arc);
    }
  }
}

MinimumBayesRisk::MinimumBayesRisk(const CompactLattice &clat_in,
                                   MinimumBayesRiskOptions opts)
    : opts_(opts) {
  CompactLattice clat(clat_in);
  // Must come before the alignments are removed below, because the state times are derived from
  // the lengths of the alignment strings.
  PrepareLatticeAndInitStats(&clat);
  // Start from the best path's words.
  fst::RemoveAlignmentsFromCompactLattice(&clat);
  Lattice lat;
  fst::ConvertLattice(clat, &lat);
  fst::VectorFst<fst::StdArc> fst, best;
  fst::ConvertLattice(lat, &fst);
  // The tropical best path is the most likely single path, and its output labels become the first
  // hypothesis.
  fst::ShortestPath(fst, &best);
  std::vector<int32> alignment;
  fst::TropicalWeight weight;
  fst::GetLinearSymbolSequence(best, &alignment, &R_, &weight);
  L_ = 0.0;
  MbrDecode();
}

// Starts from the caller's words instead of the best path. They may contain zeros, which the first
// round strips and puts back in its own pattern. With decode_mbr off, these words are kept and
// only scored and timed.
MinimumBayesRisk::MinimumBayesRisk(const CompactLattice &clat_in,
                                   const std::vector<int32> &words,
                                   MinimumBayesRiskOptions opts)
    : opts_(opts), R_(words) {
  CompactLattice clat(clat_in);
  PrepareLatticeAndInitStats(&clat);
  MbrDecode();
}

MinimumBayesRisk::MinimumBayesRisk(
    const CompactLattice &clat_in, const std::vector<int32> &words,
    const std::vector<std::pair<BaseFloat, BaseFloat>> &times,
    MinimumBayesRiskOptions opts)
    : opts_(opts), R_(words), sausage_times_(times) {
  CompactLattice clat(clat_in);
  PrepareLatticeAndInitStats(&clat);
  MbrDecode();
}

}  // namespace kaldi
