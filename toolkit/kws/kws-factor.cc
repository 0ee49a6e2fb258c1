// The factor-transducer steps of index building: the factor transducer of
// a clustered lattice, the removal of long silences, factor merging and
// disambiguation, the optimisation of the index and its sanity check.
#include <fst/arc-map.h>
#include <fst/connect.h>
#include <fst/difference.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/rmepsilon.h>
#include <fst/shortest-path.h>

#include <sstream>

#include "fstext/determinize-star.h"
#include "fstext/epsilon-property.h"
#include "fstext/fstext-utils.h"
#include "kws/kws-functions.h"
#include "lat/lattice-functions.h"

namespace kaldi {

namespace {

// Compact-lattice arcs to product-weight arcs: the summed cost, and the
// time part One (Zero for a Zero weight); alignments are dropped.
class CompactLatticeToKwsProductFstMapper {
 public:
  typedef CompactLatticeArc FromArc;
  typedef CompactLatticeWeight FromWeight;
  typedef KwsProductArc ToArc;
  typedef KwsProductWeight ToWeight;

  ToArc operator()(const FromArc &arc) const {
    return ToArc(arc.ilabel, arc.olabel,
                 arc.weight == FromWeight::Zero()
                     ? ToWeight::Zero()
                     : ToWeight(arc.weight.Weight().Value1() +
                                    arc.weight.Weight().Value2(),
                                arc.weight.Weight() == LatticeWeight::Zero()
                                    ? StdXStdprimeWeight::Zero()
                                    : StdXStdprimeWeight::One()),
                 arc.nextstate);
  }
  fst::MapFinalAction FinalAction() const { return fst::MAP_NO_SUPERFINAL; }
  fst::MapSymbolsAction InputSymbolsAction() const {
    return fst::MAP_COPY_SYMBOLS;
  }
  fst::MapSymbolsAction OutputSymbolsAction() const {
    return fst::MAP_COPY_SYMBOLS;
  }
  uint64 Properties(uint64 props) const { return props; }
};

// Replaces `symbol` by epsilon on every arc of the acceptor `fst`.
template <class Arc>
void ReplaceSymbolWithEpsilon(typename Arc::Label symbol,
                              fst::VectorFst<Arc> *fst) {
  typedef typename Arc::StateId StateId;
  for (StateId s = 0; s < fst->NumStates(); s++) {
    for (fst::MutableArcIterator<fst::VectorFst<Arc>> aiter(fst, s);
         !aiter.Done(); aiter.Next()) {
      Arc arc = aiter.Value();
      KALDI_ASSERT(arc.ilabel == arc.olabel);
      if (arc.ilabel == symbol) {
        arc.ilabel = 0;
        arc.olabel = 0;
        aiter.SetValue(arc);
      }
    }
  }
}

// fst1 minus the paths of fst2 (made an acceptor by encoding if needed).
template <class Arc>
void DifferenceWrapper(const fst::VectorFst<Arc> &fst1,
                       const fst::VectorFst<Arc> &fst2,
                       fst::VectorFst<Arc> *difference) {
  if (!fst2.Properties(fst::kAcceptor, true)) {
    fst::EncodeMapper<Arc> encoder(fst::kEncodeLabels, fst::ENCODE);
    fst::VectorFst<Arc> fst1_copy(fst1), fst2_copy(fst2);
    fst::Encode(&fst1_copy, &encoder);
    fst::Encode(&fst2_copy, &encoder);
    DifferenceWrapper(fst1_copy, fst2_copy, difference);
    fst::Decode(difference, encoder);
  } else {
    fst::VectorFst<Arc> fst2_copy(fst2);
    fst::RmEpsilon(&fst2_copy);
    fst::RemoveWeights(&fst2_copy);
    fst::Difference(fst1, fst2_copy, difference);
  }
}

}  // namespace

bool CreateFactorTransducer(const CompactLattice &clat,
                            const std::vector<int32> &state_times,
                            int32 utterance_id,
                            KwsProductFst *factor_transducer) {
  typedef KwsProductArc::StateId StateId;
  if (state_times.size() < static_cast<size_t>(clat.NumStates()))
    KALDI_ERR << "CreateFactorTransducer: " << state_times.size()
              << " state times for a lattice of " << clat.NumStates()
              << " states";
  std::vector<double> alpha, beta;
  if (!ComputeCompactLatticeAlphas(clat, &alpha) ||
      !ComputeCompactLatticeBetas(clat, &beta))
    return false;
  fst::ArcMap(clat, factor_transducer, CompactLatticeToKwsProductFstMapper());

  // Weight pushing towards the start, of the cost part only (the alphas and
  // betas are log-probabilities, the costs their negations).
  for (fst::StateIterator<KwsProductFst> siter(*factor_transducer);
       !siter.Done(); siter.Next()) {
    StateId s = siter.Value();
    for (fst::MutableArcIterator<KwsProductFst> aiter(factor_transducer, s);
         !aiter.Done(); aiter.Next()) {
      KwsProductArc arc = aiter.Value();
      BaseFloat w = arc.weight.Value1().Value();
      w += beta[s] - beta[arc.nextstate];
      arc.weight = KwsProductWeight(w, arc.weight.Value2());
      aiter.SetValue(arc);
    }
    KwsProductWeight final_weight = factor_transducer->Final(s);
    if (final_weight != KwsProductWeight::Zero()) {
      BaseFloat w = final_weight.Value1().Value();
      w += beta[s];
      factor_transducer->SetFinal(s,
                                  KwsProductWeight(w, final_weight.Value2()));
    }
  }
  // The alphas of the pushed transducer.
  for (size_t s = 0; s < alpha.size(); s++) {
    alpha[s] += beta[s] - beta[0];
    if (alpha[s] > 0.1) KALDI_WARN << "Positive alpha " << alpha[s];
  }

  // With the epsilon property (no state has both epsilon and non-epsilon
  // arcs entering, nor leaving), factors start only where words leave and
  // end only where words enter.
  std::vector<char> state_properties;
  fst::ComputeStateInfo(*factor_transducer, &state_properties);
  bool has_epsilon_property = true;
  for (char c : state_properties) {
    if ((c & fst::kStateHasEpsilonArcsEntering) != 0 &&
        (c & fst::kStateHasNonEpsilonArcsEntering) != 0)
      has_epsilon_property = false;
    if ((c & fst::kStateHasEpsilonArcsLeaving) != 0 &&
        (c & fst::kStateHasNonEpsilonArcsLeaving) != 0)
      has_epsilon_property = false;
  }
  if (!has_epsilon_property)
    KALDI_WARN << "Epsilon property does not hold, reverting to old behavior.";

  // A new start state with an arc to every state (weight: its alpha, and
  // its time as the start), and a new final state with an arc from every
  // state (output: the utterance, weight: its time as the end).
  StateId ns = factor_transducer->NumStates();
  StateId ss = factor_transducer->AddState();
  StateId fs = factor_transducer->AddState();
  factor_transducer->SetStart(ss);
  factor_transducer->SetFinal(fs, KwsProductWeight::One());
  for (StateId s = 0; s < ns; s++) {
    if (!has_epsilon_property ||
        (state_properties[s] & fst::kStateHasNonEpsilonArcsLeaving))
      factor_transducer->AddArc(
          ss,
          KwsProductArc(0, 0,
                        KwsProductWeight(
                            -alpha[s], StdXStdprimeWeight(state_times[s],
                                                          ArcticWeight::One())),
                        s));
    if (!has_epsilon_property ||
        (state_properties[s] & fst::kStateHasNonEpsilonArcsEntering))
      factor_transducer->AddArc(
          s, KwsProductArc(
                 0, utterance_id,
                 KwsProductWeight(0, StdXStdprimeWeight(TropicalWeight::One(),
                                                        state_times[s])),
                 fs));
    if (factor_transducer->Final(s) != KwsProductWeight::Zero())
      factor_transducer->SetFinal(s, KwsProductWeight::Zero());
  }
  return true;
}

void RemoveLongSilences(int32 max_silence_frames,
                        const std::vector<int32> &state_times,
                        KwsProductFst *factor_transducer) {
  typedef KwsProductArc::StateId StateId;
  StateId ns = factor_transducer->NumStates();
  StateId ss = factor_transducer->Start();
  StateId bad_state = factor_transducer->AddState();
  for (StateId s = 0; s < ns; s++) {
    if (s == ss) continue;  // The arcs from the start state stay.
    for (fst::MutableArcIterator<KwsProductFst> aiter(factor_transducer, s);
         !aiter.Done(); aiter.Next()) {
      KwsProductArc arc = aiter.Value();
      if (factor_transducer->Final(arc.nextstate) != KwsProductWeight::Zero())
        continue;                     // Nor those to the final state.
      if (arc.ilabel != 0) continue;  // Words stay.
      if (static_cast<size_t>(s) >= state_times.size() ||
          static_cast<size_t>(arc.nextstate) >= state_times.size())
        KALDI_ERR << "RemoveLongSilences: " << state_times.size()
                  << " state times, but an arc from state " << s << " to state "
                  << arc.nextstate << " needs them";
      if (state_times[arc.nextstate] - state_times[s] <= max_silence_frames)
        continue;
      // A long silence: its paths end nowhere and are trimmed below.
      arc.nextstate = bad_state;
      aiter.SetValue(arc);
    }
  }
  fst::Connect(factor_transducer);
}

void DoFactorMerging(KwsProductFst *factor_transducer,
                     KwsLexicographicFst *index_transducer) {
  typedef KwsProductFst::Arc::Label Label;
  fst::EncodeMapper<KwsProductArc> encoder(fst::kEncodeLabels, fst::ENCODE);
  fst::Encode(factor_transducer, &encoder);
  // What the encoding made of epsilon becomes epsilon again, so that
  // determinisation removes it.
  {
    KwsProductArc epsilon_arc(0, 0, KwsProductWeight::One(), 0);
    Label epsilon_label = encoder(epsilon_arc).ilabel;
    ReplaceSymbolWithEpsilon(epsilon_label, factor_transducer);
  }
  MaybeDoSanityCheck(*factor_transducer);
  KwsProductFst dest_transducer;
  fst::DeterminizeStar(*factor_transducer, &dest_transducer);
  MaybeDoSanityCheck(dest_transducer);
  // No minimisation here: it can join the final arcs of paths of one word
  // with different cluster ids, which disambiguation must keep apart.
  fst::Decode(&dest_transducer, encoder);
  fst::ArcMap(dest_transducer, index_transducer,
              KwsProductFstToKwsLexicographicFstMapper());
}

void DoFactorDisambiguation(KwsLexicographicFst *index_transducer) {
  typedef KwsLexicographicArc::StateId StateId;
  StateId ns = index_transducer->NumStates();
  for (StateId s = 0; s < ns; s++) {
    for (fst::MutableArcIterator<KwsLexicographicFst> aiter(index_transducer,
                                                            s);
         !aiter.Done(); aiter.Next()) {
      KwsLexicographicArc arc = aiter.Value();
      if (index_transducer->Final(arc.nextstate) !=
          KwsLexicographicWeight::Zero())
        arc.ilabel = s;  // A disambiguation symbol on each final arc.
      else
        arc.olabel = 0;  // No cluster ids elsewhere.
      aiter.SetValue(arc);
    }
  }
}

void OptimizeFactorTransducer(KwsLexicographicFst *index_transducer,
                              int32 max_states, bool allow_partial) {
  KwsLexicographicFst ifst = *index_transducer;
  fst::EncodeMapper<KwsLexicographicArc> encoder(fst::kEncodeLabels,
                                                 fst::ENCODE);
  fst::Encode(&ifst, &encoder);
  if (allow_partial) {
    fst::DeterminizeStar(ifst, index_transducer, fst::kDelta, nullptr,
                         max_states, true);
  } else {
    try {
      fst::DeterminizeStar(ifst, index_transducer, fst::kDelta, nullptr,
                           max_states, false);
    } catch (const std::exception &e) {
      KALDI_WARN << e.what();
      *index_transducer = ifst;
    }
  }
  fst::Minimize(index_transducer, static_cast<KwsLexicographicFst *>(nullptr),
                fst::kDelta, true);
  fst::Decode(index_transducer, encoder);
}

void MaybeDoSanityCheck(const KwsLexicographicFst &index_transducer) {
  typedef KwsLexicographicFst::Arc::Label Label;
  if (GetVerboseLevel() < 2) return;
  KwsLexicographicFst temp_transducer;
  fst::ShortestPath(index_transducer, &temp_transducer);
  std::vector<Label> isymbols, osymbols;
  KwsLexicographicWeight weight;
  fst::GetLinearSymbolSequence(temp_transducer, &isymbols, &osymbols, &weight);
  std::ostringstream os;
  for (Label l : isymbols) os << l << ' ';
  BaseFloat best_cost = weight.Value1().Value();
  KALDI_VLOG(3) << "Best path: " << isymbols.size() << " isymbols, "
                << osymbols.size() << " osymbols, isymbols are " << os.str()
                << ", best cost is " << best_cost;
  // The second-best path: the best of the rest (the best is usually the
  // empty word sequence, which may cost less than nothing).
  KwsLexicographicFst difference_transducer;
  DifferenceWrapper(index_transducer, temp_transducer, &difference_transducer);
  fst::ShortestPath(difference_transducer, &temp_transducer);
  fst::GetLinearSymbolSequence(temp_transducer, &isymbols, &osymbols, &weight);
  std::ostringstream os2;
  for (Label l : isymbols) os2 << l << ' ';
  BaseFloat second_best_cost = weight.Value1().Value();
  KALDI_VLOG(3) << "Second-best path: " << isymbols.size() << " isymbols, "
                << osymbols.size() << " osymbols, isymbols are " << os2.str()
                << ", second-best cost is " << second_best_cost;
  if (second_best_cost < -0.01)
    KALDI_WARN << "Negative second-best cost found " << second_best_cost;
}

void MaybeDoSanityCheck(const KwsProductFst &product_transducer) {
  if (GetVerboseLevel() < 2) return;
  KwsLexicographicFst index_transducer;
  fst::ArcMap(product_transducer, &index_transducer,
              KwsProductFstToKwsLexicographicFstMapper());
  MaybeDoSanityCheck(index_transducer);
}

}  // namespace kaldi
