// The supervision of chain training: for each of num_sequences sequences of
// frames_per_sequence frames, an acceptor over pdf-id + 1 (or
// transition-id) labels whose paths are the allowed alignments; or one FST
// per sequence for end-to-end training.
#ifndef KALDI_CHAIN_CHAIN_SUPERVISION_H_
#define KALDI_CHAIN_CHAIN_SUPERVISION_H_

#include <fst/vector-fst.h>

#include <iostream>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"

namespace kaldi {
namespace chain {

struct Supervision {
  // Scales the objective of this supervision (normally 1).
  BaseFloat weight;

  // Sequences (minibatch members) appended in 'fst'; 1 before merging.
  int32 num_sequences;

  // Frames of each sequence (all of one length).
  int32 frames_per_sequence;

  // The largest label: the number of pdfs, or of transition-ids.
  int32 label_dim;

  // Acceptor whose labels are pdf-id + 1 (or transition-ids), states in
  // order of time, every path num_sequences * frames_per_sequence long;
  // empty when e2e_fsts is used.
  fst::StdVectorFst fst;

  // For end-to-end training: one FST per sequence (not yet expanded over
  // time), in place of 'fst'.
  std::vector<fst::StdVectorFst> e2e_fsts;

  // The pdf of each frame of a known alignment (optional, for
  // cross-entropy-like objectives).
  std::vector<int32> alignment_pdfs;

  Supervision()
      : weight(1.0), num_sequences(1), frames_per_sequence(-1), label_dim(-1) {}

  Supervision(const Supervision &other) = default;
  Supervision &operator=(const Supervision &other) = default;

  void Swap(Supervision *other);

  // Same weight, counts, label dimension and equal 'fst' (fst::Equal);
  // e2e_fsts and alignment_pdfs are not compared.
  bool operator==(const Supervision &other) const;

  // Checks the fields against the model and that every path of 'fst' has
  // num_sequences * frames_per_sequence arcs.
  void Check(const TransitionModel &trans_model) const;

  // Binary FSTs are written as OpenFst compact acceptors, text ones as
  // WriteFstKaldi writes them.
  void Write(std::ostream &os, bool binary) const;

  // Replaces the contents; refuses FSTs that are not well formed.
  void Read(std::istream &is, bool binary);
};

// Sets (*state_times)[s] to the frame of each state of 'fst' (which must
// start at state 0, have no epsilon arcs and states in order of time) and
// returns the common length of its paths; raises KaldiFatalError for an FST
// without these properties.
int32 ComputeFstStateTimes(const fst::StdVectorFst &fst,
                           std::vector<int32> *state_times);

}  // namespace chain
}  // namespace kaldi

#endif  // KALDI_CHAIN_CHAIN_SUPERVISION_H_
