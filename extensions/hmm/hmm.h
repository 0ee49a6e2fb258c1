// The submodule `hmm`: topologies, transition models, posteriors,
// tree-statistics accumulation, H transducers, alignment conversion and
// pronunciations. init_hmm registers the topics in the order declared here.
#ifndef ZEMBA_EXTENSIONS_HMM_HMM_H_
#define ZEMBA_EXTENSIONS_HMM_HMM_H_

#include <pybind11/pybind11.h>

// Fills the submodule `hmm` (created by the root module body).
void init_hmm(pybind11::module &m);

// HmmTopology with the nested HmmState.
void pybind_hmm_topology(pybind11::module &m);
// H transducers and self-loops; splitting, converting and reordering
// alignments, random alignments of a phone, pronunciations from a phone
// sequence with word boundaries, the phones of each pdf.
void pybind_hmm_graph(pybind11::module &m);
// TransitionModel, GetPdfsForPhones, GetPhonesForPdfs.
void pybind_hmm_transition_model(pybind11::module &m);
// Posteriors and Gaussian posteriors.
void pybind_hmm_posterior(pybind11::module &m);
// AccumulateTreeStatsOptions, AccumulateTreeStatsInfo, AccumulateTreeStats,
// accumulate_tree_stats, ReadPhoneMap.
void pybind_hmm_tree_accu(pybind11::module &m);
// make_h_transducer, convert_alignments, phones_to_prons.
void pybind_hmm_procedures(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_HMM_HMM_H_
