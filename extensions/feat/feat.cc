/*
 * Fills one module topic by topic; online must precede pitch, which derives from its interface.
 */
#include "extensions/feat/feat.h"

void init_feat(pybind11::module &m) {
  pybind_feat_options(m);
  pybind_feat_offline(m);
  pybind_feat_online(m);
  pybind_feat_wave(m);
  pybind_feat_pitch(m);
  pybind_feat_deltas(m);
  pybind_feat_signal(m);
  pybind_feat_frame_selection(m);
}
