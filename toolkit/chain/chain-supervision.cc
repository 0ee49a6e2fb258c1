/*
 * Stores, loads, compares and validates the supervision of chain training. Writing and reading go
 * through the same sequence of tokens, with the FSTs passing through a pair of helpers that pick
 * the compact OpenFst form for binary streams and Kaldi's own form for text. Reading fills a
 * temporary object and swaps it in at the end, so an error part way leaves the caller's object as
 * it was. Validation assigns a frame number to each state of the merged FST and compares the
 * resulting path length with the frame counts in the fields.
 */
#include "chain/chain-supervision.h"

#include <fst/compact-fst.h>
#include <fst/equal.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "fstext/fst-read-checks.h"
#include "fstext/kaldi-fst-io.h"

namespace kaldi {
namespace chain {

namespace {

// Reads a value of plain type as OpenFst writes it.
template <class T>
void ReadPlain(std::istream &is, T *t) {
  // Copies raw bytes, so the value has the width and byte order of the running machine.
  is.read(reinterpret_cast<char *>(t), sizeof(*t));
  // Testing after each value, not once at the end, means a count or state number from a short
  // stream is never acted on.
  if (!is) KALDI_ERR << "Error reading compact FST from disk: truncated";
}

// Reads an OpenFst compact acceptor ("compact_acceptor" over the standard
// arc) into *out. The format: the FST header; NumStates() + 1 offsets into
// the element array, from 0 and never decreasing; then the elements, each a
// label, a weight and a destination state, where the label kNoLabel marks a
// final weight. OpenFst's own reader trusts the counts; here every count is
// bounded by what is actually read and every destination is checked.
void ReadCompactAcceptor(std::istream &is, fst::StdVectorFst *out) {
  fst::CheckFstHeaderBytes(is, "Reading compact FST");
  fst::FstHeader hdr;
  if (!hdr.Read(is, "[unknown]"))
    KALDI_ERR << "Error reading compact FST from disk";
  // The element layout read below (int32 label, float weight, int32 state) holds for this FST type
  // and arc type alone; another type would be misparsed, not rejected, further on.
  if (hdr.FstType() != "compact_acceptor" || hdr.ArcType() != "standard")
    KALDI_ERR << "Error reading compact FST from disk: expected a "
              << "compact_acceptor FST of standard arcs, got " << hdr.FstType()
              << " of " << hdr.ArcType();
  // Symbol tables would sit between the header and the offsets, and their bytes would be taken for
  // offsets.
  if (hdr.GetFlags() &
      (fst::FstHeader::HAS_ISYMBOLS | fst::FstHeader::HAS_OSYMBOLS))
    KALDI_ERR << "Error reading compact FST from disk: symbol tables in a "
              << "supervision FST";
  const int64_t nstates = hdr.NumStates(), start = hdr.Start();
  // Keeps state numbers within int32, so the casts below lose nothing. A start of -1 means no
  // start state; with 0 states it is the one value accepted, since a start of 0 is already >=
  // nstates.
  if (nstates < 0 || nstates >= std::numeric_limits<int32>::max() ||
      start < -1 || start >= nstates)
    KALDI_ERR << "Error reading compact FST from disk: " << nstates
              << " states, start state " << start;
  // An aligned file has padding both before the offsets and before the elements, hence the two
  // skips.
  const bool aligned = (hdr.GetFlags() & fst::FstHeader::IS_ALIGNED) != 0;
  if (aligned && !fst::AlignInput(is))
    KALDI_ERR << "Error reading compact FST from disk: misaligned";
  std::vector<uint32_t> offsets;
  // The state count is still just a claim of the header. Reserving at most 4096 entries lets
  // memory grow with the data that really arrives: a header claiming a billion states in a short
  // file fails on a read, not on a huge allocation.
  offsets.reserve(static_cast<size_t>(std::min<int64_t>(nstates + 1, 4096)));
  // Reads one offset more than there are states, so that state s owns elements offsets[s] up to
  // but excluding offsets[s + 1]. Offsets 0, 2, 3 describe two states: the first has elements 0
  // and 1, the second has element 2.
  for (int64_t s = 0; s <= nstates; s++) {
    uint32_t offset;
    ReadPlain(is, &offset);
    // A decreasing offset would give a state a negative number of elements. offsets.back() is
    // evaluated only for s > 0, when the vector already has an entry.
    if ((s == 0 && offset != 0) || (s > 0 && offset < offsets.back()))
      KALDI_ERR << "Error reading compact FST from disk: bad offset " << offset
                << " of state " << s;
    offsets.push_back(offset);
  }
  if (aligned && !fst::AlignInput(is))
    KALDI_ERR << "Error reading compact FST from disk: misaligned";
  fst::StdVectorFst ans;
  // States are created before any arc because arcs may lead to later states. By now nstates + 1
  // offsets have been read, so the count is backed by data.
  for (int64_t s = 0; s < nstates; s++) ans.AddState();
  if (start >= 0) ans.SetStart(static_cast<int32>(start));
  for (int64_t s = 0; s < nstates; s++) {
    // The element total is not checked beforehand; an excessive one ends in a failed read.
    for (uint32_t e = offsets[s]; e < offsets[s + 1]; e++) {
      int32 label, nextstate;
      float weight;
      ReadPlain(is, &label);
      ReadPlain(is, &weight);
      ReadPlain(is, &nextstate);
      // Must come before the destination check: this element describes the state itself and its
      // third field is not a destination.
      if (label == fst::kNoLabel) {
        ans.SetFinal(static_cast<int32>(s), fst::TropicalWeight(weight));
        continue;
      }
      if (nextstate < 0 || nextstate >= nstates)
        KALDI_ERR << "Error reading compact FST from disk: an arc of state "
                  << s << " leads to state " << nextstate
                  << ", outside the FST";
      ans.AddArc(
          static_cast<int32>(s),
          fst::StdArc(label, label, fst::TropicalWeight(weight), nextstate));
    }
  }
  *out = ans;
}

// A compact element has room for one label, so an arc with different input and output labels could
// not be represented. Passing true makes OpenFst work the property out when it is not already
// known.
void WriteCompactAcceptor(std::ostream &os, const fst::StdVectorFst &f) {
  if (f.Properties(fst::kAcceptor, true) != fst::kAcceptor)
    KALDI_ERR << "Writing supervision: its FST is not an acceptor";
  fst::StdCompactAcceptorFst cfst(f);
  if (!cfst.Write(os, fst::FstWriteOptions("<unknown>")))
    KALDI_ERR << "Error writing compact FST";
}

void ReadSupervisionFst(std::istream &is, bool binary, fst::StdVectorFst *f) {
  if (binary)
    ReadCompactAcceptor(is, f);
  else
    fst::ReadFstKaldi(is, binary, f);
}

void WriteSupervisionFst(std::ostream &os, bool binary,
                         const fst::StdVectorFst &f) {
  if (binary)
    WriteCompactAcceptor(os, f);
  else
    fst::WriteFstKaldi(os, binary, f);
}

}  // namespace

// Exchanges every field, which Read relies on to hand over a complete result.
void Supervision::Swap(Supervision *other) {
  std::swap(weight, other->weight);
  std::swap(num_sequences, other->num_sequences);
  std::swap(frames_per_sequence, other->frames_per_sequence);
  std::swap(label_dim, other->label_dim);
  std::swap(fst, other->fst);
  e2e_fsts.swap(other->e2e_fsts);
  alignment_pdfs.swap(other->alignment_pdfs);
}

// fst::Equal compares state by state and arc by arc, so two FSTs that accept the same paths but
// number their states differently are unequal. The supervision weight is compared exactly.
bool Supervision::operator==(const Supervision &other) const {
  return weight == other.weight && num_sequences == other.num_sequences &&
         frames_per_sequence == other.frames_per_sequence &&
         label_dim == other.label_dim && fst::Equal(fst, other.fst);
}

void Supervision::Write(std::ostream &os, bool binary) const {
  // Checked before anything is written, so that a refused supervision
  // leaves no partial object in the stream.
  KALDI_ASSERT(frames_per_sequence > 0 && label_dim > 0 && num_sequences > 0);
  bool e2e = !e2e_fsts.empty();
  // Read takes the number of FSTs from num_sequences, as no separate count is stored; a mismatch
  // would make the stream unreadable.
  KALDI_ASSERT(!e2e || e2e_fsts.size() == static_cast<size_t>(num_sequences));
  WriteToken(os, binary, "<Supervision>");
  WriteToken(os, binary, "<Weight>");
  WriteBasicType(os, binary, weight);
  WriteToken(os, binary, "<NumSequences>");
  WriteBasicType(os, binary, num_sequences);
  WriteToken(os, binary, "<FramesPerSeq>");
  WriteBasicType(os, binary, frames_per_sequence);
  WriteToken(os, binary, "<LabelDim>");
  WriteBasicType(os, binary, label_dim);
  WriteToken(os, binary, "<End2End>");
  WriteBasicType(os, binary, e2e);
  if (!e2e) {
    WriteSupervisionFst(os, binary, fst);
  } else {
    WriteToken(os, binary, "<Fsts>");
    for (const fst::StdVectorFst &f : e2e_fsts)
      WriteSupervisionFst(os, binary, f);
    WriteToken(os, binary, "</Fsts>");
  }
  // Left out when empty; Read tells the two cases apart by the next token.
  if (!alignment_pdfs.empty()) {
    WriteToken(os, binary, "<AlignmentPdfs>");
    WriteIntegerVector(os, binary, alignment_pdfs);
  }
  WriteToken(os, binary, "</Supervision>");
}

void Supervision::Read(std::istream &is, bool binary) {
  Supervision ans;
  ExpectToken(is, binary, "<Supervision>");
  ExpectToken(is, binary, "<Weight>");
  ReadBasicType(is, binary, &ans.weight);
  ExpectToken(is, binary, "<NumSequences>");
  ReadBasicType(is, binary, &ans.num_sequences);
  ExpectToken(is, binary, "<FramesPerSeq>");
  ReadBasicType(is, binary, &ans.frames_per_sequence);
  ExpectToken(is, binary, "<LabelDim>");
  ReadBasicType(is, binary, &ans.label_dim);
  bool e2e;
  ExpectToken(is, binary, "<End2End>");
  ReadBasicType(is, binary, &e2e);
  if (!e2e) {
    ReadSupervisionFst(is, binary, &ans.fst);
  } else {
    // With a count of zero or less the loop below would read nothing and leave e2e_fsts empty,
    // which elsewhere means that 'fst' is in use.
    if (ans.num_sequences <= 0)
      KALDI_ERR << "Reading supervision: " << ans.num_sequences
                << " end-to-end sequences";
    ExpectToken(is, binary, "<Fsts>");
    // One FST at a time: the count alone allocates nothing.
    for (int32 i = 0; i < ans.num_sequences; i++) {
      ans.e2e_fsts.emplace_back();
      ReadSupervisionFst(is, binary, &ans.e2e_fsts.back());
    }
    ExpectToken(is, binary, "</Fsts>");
  }
  // PeekToken gives the first character after '<' without consuming the token: 'A' for the
  // optional section, '/' when the closing token follows directly.
  if (PeekToken(is, binary) == 'A') {
    ExpectToken(is, binary, "<AlignmentPdfs>");
    ReadIntegerVector(is, binary, &ans.alignment_pdfs);
  }
  ExpectToken(is, binary, "</Supervision>");
  Swap(&ans);
}

// Works in one pass over the states by number. Each state's time is settled by arcs from earlier
// states before its own arcs are followed, and any later arc into it must agree.
int32 ComputeFstStateTimes(const fst::StdVectorFst &f,
                           std::vector<int32> *state_times) {
  if (f.NumStates() == 0 || f.Start() != 0)
    KALDI_ERR << "Expecting input FST start state to be zero";
  int32 num_states = f.NumStates();
  int32 total_length = -1;
  state_times->assign(num_states, -1);
  (*state_times)[0] = 0;
  for (int32 state = 0; state < num_states; state++) {
    // Still -1 here means that no arc from a lower-numbered state leads to this one: it is
    // unreachable or out of order.
    if ((*state_times)[state] < 0)
      KALDI_ERR << "Input FST does not have required properties.";
    int32 next_state_time = (*state_times)[state] + 1;
    for (fst::ArcIterator<fst::StdVectorFst> aiter(f, state); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc &arc = aiter.Value();
      // Label 0 is epsilon, which would advance a state without using a frame.
      if (arc.ilabel == 0 || arc.nextstate < 0 || arc.nextstate >= num_states)
        KALDI_ERR << "Input FST does not have required properties.";
      // The first arc into a state sets its time and the others must match. With arcs 0 to 1, 0 to
      // 2 and 1 to 2, state 2 gets time 1 from state 0, then 2 is demanded through state 1, and
      // the FST is refused. A self-loop fails the same way.
      int32 &next_state_ref = (*state_times)[arc.nextstate];
      if (next_state_ref == -1)
        next_state_ref = next_state_time;
      else if (next_state_ref != next_state_time)
        KALDI_ERR << "Input FST does not have required properties.";
    }
    // next_state_time - 1 is this state's own time, so the final states must all lie at the same
    // frame.
    if (f.Final(state) != fst::TropicalWeight::Zero()) {
      if (total_length == -1)
        total_length = next_state_time - 1;
      else if (total_length != next_state_time - 1)
        KALDI_ERR << "Input FST does not have required properties.";
    }
  }
  // States must be in order of time (the top-sorted order).
  for (int32 s = 0; s + 1 < num_states; s++)
    if ((*state_times)[s + 1] < (*state_times)[s])
      KALDI_ERR << "Input FST does not have required properties.";
  // Reached with -1 when the FST has no final state.
  if (total_length < 0)
    KALDI_ERR << "Input FST does not have required properties.";
  return total_length;
}

void Supervision::Check(const TransitionModel &trans_mdl) const {
  if (weight <= 0.0) KALDI_ERR << "Weight should be positive.";
  if (frames_per_sequence <= 0)
    KALDI_ERR << "Invalid frames_per_sequence: " << frames_per_sequence;
  if (num_sequences <= 0)
    KALDI_ERR << "Invalid num_sequences: " << num_sequences;
  // Both label kinds are accepted because labels may be pdf-id + 1 or transition-ids.
  if (!(label_dim == trans_mdl.NumPdfs() ||
        label_dim == trans_mdl.NumTransitionIds()))
    KALDI_ERR << "Invalid label-dim: " << label_dim << ", expected "
              << trans_mdl.NumPdfs() << " or " << trans_mdl.NumTransitionIds();
  std::vector<int32> state_times;
  // Multiplied in 64 bits so that large counts cannot wrap round to a matching length: 150 frames
  // by 128 sequences requires paths of 19200 arcs.
  int64_t frames = static_cast<int64_t>(frames_per_sequence) * num_sequences;
  if (frames != ComputeFstStateTimes(fst, &state_times))
    KALDI_ERR << "Num-frames does not match fst.";
}

}  // namespace chain
}  // namespace kaldi
