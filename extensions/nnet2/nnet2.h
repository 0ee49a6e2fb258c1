// The submodule `nnet2`: nnet2 components, networks, examples and training.
// init_nnet2 registers the topics in the order declared here; a topic not
// built yet has a routine that registers nothing, in pending.cc.
#ifndef ZEMBA_EXTENSIONS_NNET2_NNET2_H_
#define ZEMBA_EXTENSIONS_NNET2_NNET2_H_

#include <pybind11/pybind11.h>

// Fills the submodule `nnet2` (created by the root module body).
void init_nnet2(pybind11::module &m);

// ChunkInfo, the component classes and their bases, ParseFromString.
void pybind_nnet2_components(pybind11::module &m);
// Nnet.
void pybind_nnet2_nnet_nnet(pybind11::module &m);
// AmNnet.
void pybind_nnet2_am_nnet(pybind11::module &m);
// NnetCombineAconfig, CombineNnetsA.
void pybind_nnet2_combine_nnet_a(pybind11::module &m);
// NnetCombineFastConfig, CombineNnetsFast.
void pybind_nnet2_combine_nnet_fast(pybind11::module &m);
// NnetCombineConfig, CombineNnets.
void pybind_nnet2_combine_nnet(pybind11::module &m);
// DecodableAmNnet, DecodableAmNnetParallel.
void pybind_nnet2_decodable_am_nnet(pybind11::module &m);
// FeatureTransformEstimateOptions, FeatureTransformEstimate,
// FeatureTransformEstimateMulti.
void pybind_nnet2_get_feature_transform(pybind11::module &m);
// NnetMixupConfig, MixupNnet.
void pybind_nnet2_mixup_nnet(pybind11::module &m);
// NnetDiscriminativeUpdateParallel.
void pybind_nnet2_nnet_compute_discriminative_parallel(pybind11::module &m);
// NnetDiscriminativeUpdateOptions, NnetDiscriminativeStats,
// NnetDiscriminativeUpdate.
void pybind_nnet2_nnet_compute_discriminative(pybind11::module &m);
// NnetOnlineComputer.
void pybind_nnet2_nnet_compute_online(pybind11::module &m);
// NnetComputation, NnetComputationChunked.
void pybind_nnet2_nnet_compute(pybind11::module &m);
// SplitDiscriminativeExampleConfig, SplitExampleStats and the
// discriminative-example functions.
void pybind_nnet2_nnet_example_functions(pybind11::module &m);
// NnetExample and its tables.
void pybind_nnet2_nnet_example(pybind11::module &m);
// NnetFixConfig, FixNnet, IndexOfSoftmaxLayer, InsertComponents,
// ReplaceLastComponents, NnetLimitRankOpts, LimitRankParallel.
void pybind_nnet2_nnet_edits(pybind11::module &m);
// OnlinePreconditioner.
void pybind_nnet2_nnet_precondition_online(pybind11::module &m);
// PreconditionDirections, PreconditionDirectionsAlphaRescaled.
void pybind_nnet2_nnet_precondition(pybind11::module &m);
// NnetStatsConfig, NnetStats, GetNnetStats.
void pybind_nnet2_nnet_stats(pybind11::module &m);
// DoBackpropParallel, ComputeNnetObjfParallel.
void pybind_nnet2_nnet_update_parallel(pybind11::module &m);
// NnetUpdater, FormatNnetInput, DoBackprop, TotalNnetTrainingWeight,
// ComputeNnetObjf, ComputeNnetGradient.
void pybind_nnet2_nnet_update(pybind11::module &m);
// DecodableNnet2OnlineOptions, DecodableNnet2Online.
void pybind_nnet2_online_nnet2_decodable(pybind11::module &m);
// NnetRescaleConfig, RescaleNnet.
void pybind_nnet2_rescale_nnet(pybind11::module &m);
// NnetShrinkConfig, ShrinkNnet.
void pybind_nnet2_shrink_nnet(pybind11::module &m);
// NnetEnsembleTrainerConfig, NnetEnsembleTrainer.
void pybind_nnet2_train_nnet_ensemble(pybind11::module &m);
// NnetSimpleTrainerConfig, TrainNnetSimple.
void pybind_nnet2_train_nnet(pybind11::module &m);
// NnetWidenConfig, WidenNnet.
void pybind_nnet2_widen_nnet(pybind11::module &m);

#endif  // ZEMBA_EXTENSIONS_NNET2_NNET2_H_
