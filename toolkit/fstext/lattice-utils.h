// Conversions between lattice forms and scaling of lattice weights.
//
// A Lattice carries a lattice weight and an input and output label on each
// arc; a CompactLattice is an acceptor (the words) whose weights carry the
// cost pair and the sequence of input labels (transition ids).
#ifndef KALDI_FSTEXT_LATTICE_UTILS_H_
#define KALDI_FSTEXT_LATTICE_UTILS_H_

#include <fst/arc-map.h>
#include <fst/arc.h>
#include <fst/expanded-fst.h>
#include <fst/invert.h>
#include <fst/mutable-fst.h>
#include <fst/topsort.h>
#include <fst/vector-fst.h>

#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/factor.h"
#include "fstext/lattice-weight.h"

namespace fst {

namespace lattice_internal {

// Raises KaldiFatalError unless the start state and every arc's destination
// are states of `fst` (a start of kNoStateId is allowed).
template <class Arc>
void CheckStateIds(const ExpandedFst<Arc> &fst, const char *what) {
  typedef typename Arc::StateId StateId;
  StateId n = fst.NumStates(), start = fst.Start();
  if (start != kNoStateId && (start < 0 || start >= n))
    KALDI_ERR << what << ": start state " << start << " is not a state of an "
              << "FST with " << n << " states";
  for (StateId s = 0; s < n; s++)
    for (ArcIterator<ExpandedFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next())
      if (aiter.Value().nextstate < 0 || aiter.Value().nextstate >= n)
        KALDI_ERR << what << ": an arc of state " << s << " leads to state "
                  << aiter.Value().nextstate << " of an FST with " << n
                  << " states";
}

}  // namespace lattice_internal

// Lattice -> CompactLattice. Chains of states are merged into single arcs
// (Factor); with invert (the usual case) the output labels become the labels
// of the acceptor and the input labels go into the strings, otherwise the
// other way round. The result is topologically sorted when it is acyclic.
template <class Weight, class Int>
void ConvertLattice(
    const ExpandedFst<ArcTpl<Weight>> &ifst,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, Int>>> *ofst,
    bool invert = true) {
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::StateId StateId;
  typedef CompactLatticeWeightTpl<Weight, Int> CompactWeight;
  typedef ArcTpl<CompactWeight> CompactArc;
  KALDI_ASSERT(ofst != nullptr);
  lattice_internal::CheckStateIds(ifst, "ConvertLattice");

  VectorFst<Arc> factored;
  std::vector<std::vector<Int>> labels;
  if (invert) {
    Factor(ifst, &factored, &labels);
  } else {
    VectorFst<Arc> inverted(ifst);
    Invert(&inverted);
    Factor(inverted, &factored, &labels);
  }
  TopSort(&factored);

  ofst->DeleteStates();
  StateId num_states = factored.NumStates();
  for (StateId s = 0; s < num_states; s++) ofst->AddState();
  ofst->SetStart(factored.Start());
  for (StateId s = 0; s < num_states; s++) {
    Weight final_weight = factored.Final(s);
    if (final_weight != Weight::Zero())
      ofst->SetFinal(s, CompactWeight(final_weight, std::vector<Int>()));
    for (ArcIterator<VectorFst<Arc>> aiter(factored, s); !aiter.Done();
         aiter.Next()) {
      const Arc &arc = aiter.Value();
      ofst->AddArc(s, CompactArc(arc.olabel, arc.olabel,
                                 CompactWeight(arc.weight, labels[arc.ilabel]),
                                 arc.nextstate));
    }
  }
}

// CompactLattice -> Lattice: each string becomes a chain of arcs (new states
// are added after the original ones, whose numbers are kept). With invert the
// string labels become input labels and the acceptor labels output labels.
template <class Weight, class Int>
void ConvertLattice(
    const ExpandedFst<ArcTpl<CompactLatticeWeightTpl<Weight, Int>>> &ifst,
    MutableFst<ArcTpl<Weight>> *ofst, bool invert = true) {
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::StateId StateId;
  typedef typename Arc::Label Label;
  typedef CompactLatticeWeightTpl<Weight, Int> CompactWeight;
  typedef ArcTpl<CompactWeight> CompactArc;
  KALDI_ASSERT(ofst != nullptr);
  lattice_internal::CheckStateIds(ifst, "ConvertLattice");
  ofst->DeleteStates();
  StateId num_states = ifst.NumStates();
  for (StateId s = 0; s < num_states; s++) ofst->AddState();
  ofst->SetStart(ifst.Start());
  auto add = [&](StateId from, Label ilabel, Label olabel, const Weight &w,
                 StateId to) {
    Arc arc(ilabel, olabel, w, to);
    if (invert) std::swap(arc.ilabel, arc.olabel);
    ofst->AddArc(from, arc);
  };
  for (StateId s = 0; s < num_states; s++) {
    CompactWeight final_weight = ifst.Final(s);
    if (final_weight != CompactWeight::Zero()) {
      const std::vector<Int> &str = final_weight.String();
      StateId cur = s;
      for (size_t n = 0; n < str.size(); n++) {
        StateId next = ofst->AddState();
        add(cur, 0, str[n], n == 0 ? final_weight.Weight() : Weight::One(),
            next);
        cur = next;
      }
      ofst->SetFinal(cur, str.empty() ? final_weight.Weight() : Weight::One());
    }
    for (ArcIterator<ExpandedFst<CompactArc>> aiter(ifst, s); !aiter.Done();
         aiter.Next()) {
      const CompactArc &arc = aiter.Value();
      const std::vector<Int> &str = arc.weight.String();
      size_t len = str.size();
      StateId cur = s;
      for (size_t n = 0; n + 1 < len; n++) {
        StateId next = ofst->AddState();
        add(cur, n == 0 ? arc.ilabel : 0, static_cast<Label>(str[n]),
            n == 0 ? arc.weight.Weight() : Weight::One(), next);
        cur = next;
      }
      add(cur, len <= 1 ? arc.ilabel : 0,
          len > 0 ? static_cast<Label>(str[len - 1]) : 0,
          len <= 1 ? arc.weight.Weight() : Weight::One(), arc.nextstate);
    }
  }
}

// Between weight types for which ConvertLatticeWeight exists (float <->
// double, and lattice -> tropical); states keep their numbers.
template <class WeightIn, class WeightOut>
void ConvertLattice(const ExpandedFst<ArcTpl<WeightIn>> &ifst,
                    MutableFst<ArcTpl<WeightOut>> *ofst) {
  typedef ArcTpl<WeightIn> ArcIn;
  typedef ArcTpl<WeightOut> ArcOut;
  typedef typename ArcIn::StateId StateId;
  KALDI_ASSERT(ofst != nullptr);
  ofst->DeleteStates();
  StateId num_states = ifst.NumStates();
  for (StateId s = 0; s < num_states; s++) ofst->AddState();
  ofst->SetStart(ifst.Start());
  for (StateId s = 0; s < num_states; s++) {
    WeightIn final_weight = ifst.Final(s);
    if (final_weight != WeightIn::Zero()) {
      WeightOut w;
      ConvertLatticeWeight(final_weight, &w);
      ofst->SetFinal(s, w);
    }
    for (ArcIterator<ExpandedFst<ArcIn>> aiter(ifst, s); !aiter.Done();
         aiter.Next()) {
      const ArcIn &arc = aiter.Value();
      ArcOut oarc;
      ConvertLatticeWeight(arc.weight, &oarc.weight);
      oarc.ilabel = arc.ilabel;
      oarc.olabel = arc.olabel;
      oarc.nextstate = arc.nextstate;
      ofst->AddArc(s, oarc);
    }
  }
}

// Lattice <-> CompactLattice across float and double, through the
// same-precision compact form.
template <class Int>
void ConvertLattice(
    const ExpandedFst<ArcTpl<LatticeWeightTpl<float>>> &ifst,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<double>, Int>>>
        *ofst) {
  VectorFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<float>, Int>>> tmp;
  ConvertLattice(ifst, &tmp);
  ConvertLattice(tmp, ofst);
}

template <class Int>
void ConvertLattice(
    const ExpandedFst<ArcTpl<LatticeWeightTpl<double>>> &ifst,
    MutableFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<float>, Int>>>
        *ofst) {
  VectorFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<double>, Int>>> tmp;
  ConvertLattice(ifst, &tmp);
  ConvertLattice(tmp, ofst);
}

template <class Int>
void ConvertLattice(
    const ExpandedFst<
        ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<double>, Int>>> &ifst,
    MutableFst<ArcTpl<LatticeWeightTpl<float>>> *ofst) {
  VectorFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<float>, Int>>> tmp;
  ConvertLattice(ifst, &tmp);
  ConvertLattice(tmp, ofst);
}

template <class Int>
void ConvertLattice(
    const ExpandedFst<
        ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<float>, Int>>> &ifst,
    MutableFst<ArcTpl<LatticeWeightTpl<double>>> *ofst) {
  VectorFst<ArcTpl<CompactLatticeWeightTpl<LatticeWeightTpl<double>, Int>>> tmp;
  ConvertLattice(ifst, &tmp);
  ConvertLattice(tmp, ofst);
}

// The 2x2 scales applied by ScaleLattice / ScaleTupleWeight: row 0 gives the
// new graph cost, row 1 the new acoustic cost.
inline std::vector<std::vector<double>> LatticeScale(double lmwt, double acwt) {
  return {{lmwt, 0.0}, {0.0, acwt}};
}
inline std::vector<std::vector<double>> DefaultLatticeScale() {
  return LatticeScale(1.0, 1.0);
}
inline std::vector<std::vector<double>> AcousticLatticeScale(double acwt) {
  return LatticeScale(1.0, acwt);
}
inline std::vector<std::vector<double>> GraphLatticeScale(double lmwt) {
  return LatticeScale(lmwt, 1.0);
}

// Multiplies the cost pair of every arc and final weight (Zero finals are
// left alone) by the 2x2 matrix `scale`; does nothing for the identity.
template <class Weight, class ScaleFloat>
void ScaleLattice(const std::vector<std::vector<ScaleFloat>> &scale,
                  MutableFst<ArcTpl<Weight>> *fst) {
  KALDI_ASSERT(fst != nullptr);
  KALDI_ASSERT(scale.size() == 2 && scale[0].size() == 2 &&
               scale[1].size() == 2);
  if (scale[0][0] == 1 && scale[0][1] == 0 && scale[1][0] == 0 &&
      scale[1][1] == 1)
    return;
  typedef ArcTpl<Weight> Arc;
  typedef typename Arc::StateId StateId;
  StateId num_states = fst->NumStates();
  for (StateId s = 0; s < num_states; s++) {
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = Weight(ScaleTupleWeight(arc.weight, scale));
      aiter.SetValue(arc);
    }
    Weight final_weight = fst->Final(s);
    if (final_weight != Weight::Zero())
      fst->SetFinal(s, Weight(ScaleTupleWeight(final_weight, scale)));
  }
}

// Empties the string of every arc and final weight of a compact lattice.
template <class Weight, class Int>
void RemoveAlignmentsFromCompactLattice(
    MutableFst<ArcTpl<CompactLatticeWeightTpl<Weight, Int>>> *fst) {
  typedef CompactLatticeWeightTpl<Weight, Int> W;
  typedef ArcTpl<W> Arc;
  typedef typename Arc::StateId StateId;
  KALDI_ASSERT(fst != nullptr);
  StateId num_states = fst->NumStates();
  for (StateId s = 0; s < num_states; s++) {
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      arc.weight = W(arc.weight.Weight(), std::vector<Int>());
      aiter.SetValue(arc);
    }
    W final_weight = fst->Final(s);
    if (final_weight != W::Zero())
      fst->SetFinal(s, W(final_weight.Weight(), std::vector<Int>()));
  }
}

// True if any arc or final weight carries a non-empty string.
template <class Weight, class Int>
bool CompactLatticeHasAlignment(
    const ExpandedFst<ArcTpl<CompactLatticeWeightTpl<Weight, Int>>> &fst) {
  typedef CompactLatticeWeightTpl<Weight, Int> W;
  typedef ArcTpl<W> Arc;
  typedef typename Arc::StateId StateId;
  StateId num_states = fst.NumStates();
  for (StateId s = 0; s < num_states; s++) {
    for (ArcIterator<ExpandedFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next())
      if (!aiter.Value().weight.String().empty()) return true;
    if (!fst.Final(s).String().empty()) return true;
  }
  return false;
}

// Arc mappers between the standard arc and lattice arcs. A tropical cost c
// becomes the graph cost (c, 0); tropical Zero becomes lattice Zero. The
// reverse mapper adds the two costs.
template <class Real>
class StdToLatticeMapper {
  typedef LatticeWeightTpl<Real> LatticeWeight;
  typedef ArcTpl<LatticeWeight> LatticeArc;

 public:
  LatticeArc operator()(const StdArc &arc) {
    bool zero = (arc.weight == StdArc::Weight::Zero());
    return LatticeArc(
        arc.ilabel, arc.olabel,
        LatticeWeight(arc.weight.Value(), zero ? arc.weight.Value() : 0.0),
        arc.nextstate);
  }
  MapFinalAction FinalAction() { return MAP_NO_SUPERFINAL; }
  MapSymbolsAction InputSymbolsAction() { return MAP_COPY_SYMBOLS; }
  MapSymbolsAction OutputSymbolsAction() { return MAP_COPY_SYMBOLS; }
  uint64 Properties(uint64 props) { return props; }
};

template <class Real>
class LatticeToStdMapper {
  typedef LatticeWeightTpl<Real> LatticeWeight;
  typedef ArcTpl<LatticeWeight> LatticeArc;

 public:
  StdArc operator()(const LatticeArc &arc) {
    return StdArc(arc.ilabel, arc.olabel,
                  StdArc::Weight(arc.weight.Value1() + arc.weight.Value2()),
                  arc.nextstate);
  }
  MapFinalAction FinalAction() { return MAP_NO_SUPERFINAL; }
  MapSymbolsAction InputSymbolsAction() { return MAP_COPY_SYMBOLS; }
  MapSymbolsAction OutputSymbolsAction() { return MAP_COPY_SYMBOLS; }
  uint64 Properties(uint64 props) { return props; }
};

// Standard FST -> lattice with the costs as graph costs.
template <class Real>
void ConvertFstToLattice(const ExpandedFst<StdArc> &ifst,
                         MutableFst<ArcTpl<LatticeWeightTpl<Real>>> *ofst) {
  KALDI_ASSERT(ofst != nullptr);
  StdToLatticeMapper<Real> mapper;
  ArcMap(ifst, ofst, &mapper);
}

// Sorts `fst` topologically in place unless the property bits it stores
// (read without testing) already say it is sorted. On a cyclic `fst` the
// states stay as they are, the stored bits record the cycle, and
// KaldiFatalError "Cycles detected in lattice." is raised.
template <class Arc>
void TopSortUnlessMarkedSorted(MutableFst<Arc> *fst) {
  KALDI_ASSERT(fst != nullptr);
  if (fst->Properties(kFstProperties, false) & kTopSorted) return;
  if (!TopSort(fst)) KALDI_ERR << "Cycles detected in lattice.";
}

}  // namespace fst

#endif  // KALDI_FSTEXT_LATTICE_UTILS_H_
