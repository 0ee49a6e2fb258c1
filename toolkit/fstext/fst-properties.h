// Property tests and packing checks that avoid two hazards of OpenFst 1.7.9.
//
// 1. Its property computation (test-properties.h) runs a search from the
//    start state; for an FST that has states but no start state it reads
//    outside the search's results.
// 2. When it tests properties it asserts (ending the process) that the bits
//    stored in the FST agree with the computed ones, and the stored bits are
//    whatever SetProperties or a reader took from its input, unchecked.
//
// Every toolkit algorithm that asks for tested properties of an FST it did
// not build itself, or packs one into a ConstFst, goes through these.
#ifndef KALDI_FSTEXT_FST_PROPERTIES_H_
#define KALDI_FSTEXT_FST_PROPERTIES_H_

#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/mutable-fst.h>
#include <fst/properties.h>
#include <fst/test-properties.h>

#include <type_traits>

#include "base/kaldi-error.h"

namespace fst {

// The property bits that OpenFst computes with a search from the start
// state; never computed here for an FST with states but no start state.
constexpr uint64 kSearchProperties =
    kCyclic | kAcyclic | kInitialCyclic | kInitialAcyclic | kAccessible |
    kNotAccessible | kCoAccessible | kNotCoAccessible | kWeightedCycles |
    kUnweightedCycles;

// The properties under `mask` of the expanded FST `f` that can be computed
// safely, ignoring its stored bits; the bits computed are set in *known.
// Cost: one pass over the arcs, plus a search when search bits are asked.
template <class F>
uint64 ComputedProperties(const F &f, uint64 mask, uint64 *known) {
  if (f.Start() == kNoStateId && f.NumStates() > 0) mask &= ~kSearchProperties;
  return internal::ComputeProperties(f, mask, known);
}

// Whether the property bits stored in the expanded FST `f` agree with its
// states and arcs (false as well when they carry kError). Only the bits that
// `f` claims to know are computed.
template <class F>
bool StoredPropertiesHold(const F &f) {
  if (f.Properties(kError, false)) return false;
  const uint64 stored = f.Properties(kFstProperties, false);
  const uint64 claimed = internal::KnownProperties(stored) & kTrinaryProperties;
  if (claimed == 0) return true;
  uint64 known = 0;
  const uint64 computed = ComputedProperties(f, claimed, &known);
  return internal::CompatProperties(stored, computed);
}

// Properties(mask, test) of the expanded FST `f` without the two hazards:
// on an FST without a start state the search bits are reported as far as
// they are stored, and stored bits that disagree with the computed ones are
// replaced by those in a mutable FST (which keeps them) and ignored in any
// other.
template <class F>
uint64 TestedProperties(const F &f, uint64 mask, bool test) {
  if (!test) return f.Properties(mask, false);
  uint64 known = 0;
  const uint64 computed = ComputedProperties(f, mask, &known);
  const uint64 stored = f.Properties(kFstProperties, false);
  if (!internal::CompatProperties(stored, computed)) {
    if constexpr (std::is_base_of<MutableFst<typename F::Arc>, F>::value) {
      const_cast<F &>(f).SetProperties(computed, known & ~kBinaryProperties);
    } else {
      return (computed | (stored & ~known)) & mask;
    }
  }
  if (f.Start() == kNoStateId && f.NumStates() > 0)
    return f.Properties(mask & ~kSearchProperties, true) |
           f.Properties(mask & kSearchProperties, false);
  return f.Properties(mask, true);
}

// Raises KaldiFatalError when OpenFst cannot pack `f` into a ConstFst
// safely: it computes every property of the source while packing, so an
// FST with states but no start state, or an expanded one whose stored bits
// disagree with its arcs, is refused.
template <class A>
void CheckPackable(const Fst<A> &f) {
  if (f.Start() == kNoStateId) {
    bool has_states;
    if (f.Properties(kExpanded, false)) {
      has_states = static_cast<const ExpandedFst<A> &>(f).NumStates() > 0;
    } else {
      StateIterator<Fst<A>> siter(f);
      has_states = !siter.Done();
    }
    if (has_states)
      KALDI_ERR << "ConstFst: the FST has states but no start state";
  }
  if (f.Properties(kExpanded, false)) {
    const auto &e = static_cast<const ExpandedFst<A> &>(f);
    if (!StoredPropertiesHold(e))
      KALDI_ERR << "ConstFst: the stored properties of the FST disagree with "
                   "its arcs";
  }
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FST_PROPERTIES_H_
