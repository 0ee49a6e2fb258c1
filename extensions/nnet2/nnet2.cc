/*
 * Fills the one Python module object it is given by passing it through a fixed chain of
 * registration routines, one per topic. The module is the only thing handed from step to step.
 * Order matters: pybind11 can only derive a class from a base that an earlier step has already
 * registered.
 */
#include "extensions/nnet2/nnet2.h"

void init_nnet2(pybind11::module &m) {
  pybind_nnet2_components(m);
  pybind_nnet2_nnet_nnet(m);
  pybind_nnet2_am_nnet(m);
  pybind_nnet2_combine_nnet_a(m);
  pybind_nnet2_combine_nnet_fast(m);
  pybind_nnet2_combine_nnet(m);
  pybind_nnet2_decodable_am_nnet(m);
  pybind_nnet2_get_feature_transform(m);
  pybind_nnet2_mixup_nnet(m);
  pybind_nnet2_nnet_compute_discriminative_parallel(m);
  pybind_nnet2_nnet_compute_discriminative(m);
  pybind_nnet2_nnet_compute_online(m);
  pybind_nnet2_nnet_compute(m);
  pybind_nnet2_nnet_example_functions(m);
  pybind_nnet2_nnet_example(m);
  pybind_nnet2_nnet_edits(m);
  pybind_nnet2_nnet_precondition_online(m);
  pybind_nnet2_nnet_precondition(m);
  pybind_nnet2_nnet_stats(m);
  pybind_nnet2_nnet_update_parallel(m);
  pybind_nnet2_nnet_update(m);
  pybind_nnet2_online_nnet2_decodable(m);
  pybind_nnet2_rescale_nnet(m);
  pybind_nnet2_shrink_nnet(m);
  pybind_nnet2_train_nnet_ensemble(m);
  pybind_nnet2_train_nnet(m);
  pybind_nnet2_widen_nnet(m);
}
