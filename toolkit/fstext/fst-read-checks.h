// Checks on FST bytes made before OpenFst reads them, and on what it read.
//
// OpenFst's readers trust the counts in their input: a state or arc count
// larger than the stream reserves that much memory, and an arc whose
// destination lies outside the FST is kept and followed later. Its library
// cannot be changed, so the toolkit's readers walk the body first (on a
// seekable stream), refuse what cannot be genuine with KaldiFatalError, and
// then let OpenFst read the same bytes.
#ifndef KALDI_FSTEXT_FST_READ_CHECKS_H_
#define KALDI_FSTEXT_FST_READ_CHECKS_H_

#include <fst/fst.h>
#include <fst/symbol-table.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "base/kaldi-error.h"

namespace fst {

namespace read_checks_internal {

// Bytes from the read position to the end; -1 when the stream cannot tell.
inline int64_t BytesLeft(std::istream &is) {
  if (is.rdstate() == std::ios::eofbit) return 0;  // tellg() would fail.
  std::streampos here = is.tellg();
  if (here == std::streampos(-1)) {
    is.clear();
    return -1;
  }
  is.seekg(0, std::ios::end);
  std::streampos end = is.tellg();
  is.clear();
  is.seekg(here);
  if (end == std::streampos(-1)) return -1;
  return static_cast<int64_t>(end - here);
}

// The layout of one state in a ConstFst's states region.
template <class Weight>
struct ConstStateImage {
  Weight final_weight;
  uint32_t pos, narcs, niepsilons, noepsilons;
};

// Reads a string as OpenFst writes it (int32 length, bytes), refusing a
// length beyond the bytes left; OpenFst's own reader would loop over it.
inline void SkipString(std::istream &is, int64_t *left, const char *what) {
  int32_t n = 0;
  is.read(reinterpret_cast<char *>(&n), sizeof(n));
  *left -= sizeof(n);
  if (!is || n < 0 || n > *left)
    KALDI_ERR << what << ": bad string length " << n << " (" << *left
              << " bytes left)";
  is.seekg(n, std::ios::cur);
  *left -= n;
}

template <class T>
T ReadPod(std::istream &is, int64_t *left, const char *what) {
  T t = T();
  is.read(reinterpret_cast<char *>(&t), sizeof(t));
  *left -= sizeof(t);
  if (!is) KALDI_ERR << what << ": truncated FST";
  return t;
}

// Skips a symbol table as OpenFst writes it, checking its lengths.
inline void SkipSymbolTable(std::istream &is, int64_t *left, const char *what) {
  ReadPod<int32_t>(is, left, what);  // Magic number.
  SkipString(is, left, what);        // Name.
  ReadPod<int64_t>(is, left, what);  // Available key.
  int64_t size = ReadPod<int64_t>(is, left, what);
  if (size < 0 || size > *left / 12)
    KALDI_ERR << what << ": symbol table of " << size << " symbols in " << *left
              << " bytes";
  for (int64_t i = 0; i < size; i++) {
    SkipString(is, left, what);
    ReadPod<int64_t>(is, left, what);
  }
}

}  // namespace read_checks_internal

// Checks the string lengths of the FST header at the read position of `is`
// (which is restored) before OpenFst's FstHeader::Read, which would loop
// over a damaged length for as long as it says. Streams that cannot seek
// are not checked.
inline void CheckFstHeaderBytes(std::istream &is, const char *what) {
  using namespace read_checks_internal;
  int64_t left = BytesLeft(is);
  if (left < 0) return;
  std::streampos here = is.tellg();
  if (left >= 4) {
    ReadPod<int32_t>(is, &left, what);         // Magic number.
    for (int i = 0; i < 2 && left > 0; i++) {  // FST type, arc type.
      int32_t n = 0;
      is.read(reinterpret_cast<char *>(&n), sizeof(n));
      left -= sizeof(n);
      if (!is) break;
      if (n < 0 || n > left)
        KALDI_ERR << what << ": bad string length " << n
                  << " in the FST header";
      is.seekg(n, std::ios::cur);
      left -= n;
    }
  }
  is.clear();
  is.seekg(here);
}

// Checks the symbol tables and the body that follow `hdr` in `is` (read
// position just after the header) for an FST of type "vector" or "const"
// with arcs of type Arc; the read position is restored. Raises
// KaldiFatalError for a state or arc count of the header larger than the
// bytes left (every state and arc takes at least one byte), a damaged symbol
// table, an arc count per state larger than the bytes left, a truncated
// body, or a start state, state offset or arc destination outside the FST.
// Streams that cannot seek are not checked here (CheckFstBounds still
// applies after the read).
template <class Arc>
void CheckFstBody(const FstHeader &hdr, std::istream &is, const char *what) {
  typedef typename Arc::Weight Weight;
  const int64_t left = read_checks_internal::BytesLeft(is);
  if (left < 0) return;
  const int64_t nstates = hdr.NumStates(), narcs_total = hdr.NumArcs();
  const int64_t start = hdr.Start();
  if (nstates < -1 || narcs_total < -1 || nstates > left || narcs_total > left)
    KALDI_ERR << what << ": the header's counts (" << nstates << " states, "
              << narcs_total << " arcs) exceed the " << left << " bytes left";
  if (start < -1 || (nstates >= 0 && start >= nstates))
    KALDI_ERR << what << ": start state " << start << " is outside the FST";
  std::streampos here = is.tellg();
  // Symbol tables come first.
  {
    int64_t syms_left = left;
    for (auto flag : {FstHeader::HAS_ISYMBOLS, FstHeader::HAS_OSYMBOLS})
      if (hdr.GetFlags() & flag)
        read_checks_internal::SkipSymbolTable(is, &syms_left, what);
  }
  if (hdr.FstType() == "vector") {
    // Per state: final weight, int64 arc count, then per arc two labels,
    // weight and destination (at least 12 bytes besides the weight).
    int64_t s = 0;
    for (; nstates == -1 || s < nstates; s++) {
      Weight w;
      if (!w.Read(is)) break;
      int64_t narcs = 0;
      ReadType(is, &narcs);
      if (!is) KALDI_ERR << what << ": truncated FST at state " << s;
      int64_t now = read_checks_internal::BytesLeft(is);
      if (narcs < 0 || narcs > now / 12)
        KALDI_ERR << what << ": state " << s << " claims " << narcs
                  << " arcs but only " << now << " bytes remain";
      for (int64_t i = 0; i < narcs; i++) {
        Arc arc;
        ReadType(is, &arc.ilabel);
        ReadType(is, &arc.olabel);
        arc.weight.Read(is);
        ReadType(is, &arc.nextstate);
        if (!is) KALDI_ERR << what << ": truncated FST at state " << s;
        if (arc.nextstate < 0 || (nstates >= 0 && arc.nextstate >= nstates))
          KALDI_ERR << what << ": arc of state " << s << " leads to state "
                    << arc.nextstate << ", outside the FST";
      }
    }
    if (nstates >= 0 && s != nstates)
      KALDI_ERR << what << ": truncated FST (" << s << " of " << nstates
                << " states)";
  } else if (hdr.FstType() == "const") {
    typedef read_checks_internal::ConstStateImage<Weight> State;
    if (nstates < 0 || narcs_total < 0 ||
        nstates > left / static_cast<int64_t>(sizeof(State)) ||
        narcs_total > left / static_cast<int64_t>(sizeof(Arc)) ||
        nstates * static_cast<int64_t>(sizeof(State)) +
                narcs_total * static_cast<int64_t>(sizeof(Arc)) >
            left)
      KALDI_ERR << what << ": the header's counts (" << nstates << " states, "
                << narcs_total << " arcs) exceed the " << left << " bytes left";
    bool aligned = (hdr.GetFlags() & FstHeader::IS_ALIGNED) ||
                   hdr.Version() == 1;  // The old aligned file version.
    if (aligned && !AlignInput(is))
      KALDI_ERR << what << ": misaligned const FST";
    for (int64_t s = 0; s < nstates; s++) {
      State st;
      if (!is.read(reinterpret_cast<char *>(&st), sizeof(st)))
        KALDI_ERR << what << ": truncated const FST at state " << s;
      if (static_cast<int64_t>(st.pos) + st.narcs > narcs_total ||
          st.niepsilons > st.narcs || st.noepsilons > st.narcs)
        KALDI_ERR << what << ": state " << s << " names arcs " << st.pos
                  << " to " << static_cast<int64_t>(st.pos) + st.narcs << " of "
                  << narcs_total;
    }
    if (aligned && !AlignInput(is))
      KALDI_ERR << what << ": misaligned const FST";
    for (int64_t i = 0; i < narcs_total; i++) {
      Arc arc;
      if (!is.read(reinterpret_cast<char *>(&arc), sizeof(arc)))
        KALDI_ERR << what << ": truncated const FST at arc " << i;
      if (arc.nextstate < 0 || arc.nextstate >= nstates)
        KALDI_ERR << what << ": an arc leads to state " << arc.nextstate
                  << ", outside the FST";
    }
  }
  is.clear();
  is.seekg(here);
}

// The largest state id that a text FST read from `is` may name. A genuine
// text form has a line for nearly every state, so ids beyond the bytes left
// (with some slack) are damage, not data; they would otherwise create that
// many states. Streams that cannot tell get a fixed cap of 2^24.
inline int64_t MaxTextStateId(std::istream &is) {
  int64_t left = read_checks_internal::BytesLeft(is);
  return left < 0 ? (int64_t(1) << 24) : left + (int64_t(1) << 16);
}

// Raises KaldiFatalError when the start state or an arc's destination of
// `fst` lies outside it. FSTs that do not know their state count (not
// expanded) are not checked. The type is asked, not the stored property
// bits, which come from the bytes read.
template <class Arc>
void CheckFstBounds(const Fst<Arc> &fst, const char *what) {
  typedef typename Arc::StateId StateId;
  const ExpandedFst<Arc> *expanded =
      dynamic_cast<const ExpandedFst<Arc> *>(&fst);
  if (expanded == nullptr) return;
  const ExpandedFst<Arc> &efst = *expanded;
  StateId n = efst.NumStates(), start = efst.Start();
  if (start != kNoStateId && (start < 0 || start >= n))
    KALDI_ERR << what << ": start state " << start << " is outside the FST";
  for (StateId s = 0; s < n; s++)
    for (ArcIterator<ExpandedFst<Arc> > aiter(efst, s); !aiter.Done();
         aiter.Next())
      if (aiter.Value().nextstate < 0 || aiter.Value().nextstate >= n)
        KALDI_ERR << what << ": arc of state " << s << " leads to state "
                  << aiter.Value().nextstate << ", outside the FST";
}

// Runs OpenFst's reader `read` (returning F*), turning a failed allocation
// into KaldiFatalError, and checks the bounds of what it read.
template <class Arc, class F, class ReadF>
F *CheckedFstRead(ReadF read, const char *what) {
  F *ans = nullptr;
  try {
    ans = read();
  } catch (const std::bad_alloc &) {
    KALDI_ERR << what << ": the FST asks for more memory than exists";
  } catch (const std::length_error &) {
    KALDI_ERR << what << ": the FST asks for more memory than exists";
  }
  if (ans != nullptr) {
    try {
      CheckFstBounds<Arc>(*ans, what);
    } catch (...) {
      delete ans;
      throw;
    }
  }
  return ans;
}

}  // namespace fst

#endif  // KALDI_FSTEXT_FST_READ_CHECKS_H_
