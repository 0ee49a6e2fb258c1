// Topics of `nnet2` not built yet: each routine keeps its place in the
// registration order and registers nothing until its topic lands in a
// file of its own.
#include "extensions/nnet2/nnet2.h"

void pybind_nnet2_combine_nnet_a(pybind11::module &) {}
void pybind_nnet2_combine_nnet_fast(pybind11::module &) {}
void pybind_nnet2_combine_nnet(pybind11::module &) {}
void pybind_nnet2_get_feature_transform(pybind11::module &) {}
void pybind_nnet2_mixup_nnet(pybind11::module &) {}
void pybind_nnet2_nnet_stats(pybind11::module &) {}
void pybind_nnet2_nnet_update_parallel(pybind11::module &) {}
void pybind_nnet2_rescale_nnet(pybind11::module &) {}
void pybind_nnet2_shrink_nnet(pybind11::module &) {}
void pybind_nnet2_train_nnet(pybind11::module &) {}
void pybind_nnet2_widen_nnet(pybind11::module &) {}
