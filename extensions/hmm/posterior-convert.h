// Fast conversions between Python lists and the integer sequences and
// posteriors that the hmm bindings take and return.
//
// Arguments are declared with the wrapper types below, each with its own
// caster, so that the generic list conversions of pybind11/stl.h keep
// serving every other use of the same C++ types (tables among them). A
// value that does not have the expected shape fails to load, so the call
// matches no overload and raises TypeError.
#ifndef ZEMBA_EXTENSIONS_HMM_POSTERIOR_CONVERT_H_
#define ZEMBA_EXTENSIONS_HMM_POSTERIOR_CONVERT_H_

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "hmm/posterior.h"

namespace zemba_hmm {

// A sequence of Python ints (not floats), each within 32 bits.
struct Int32Sequence {
  std::vector<int32> values;
};

// A posterior: a sequence of frames, each a sequence of (int, number) pairs.
struct PosteriorArg {
  kaldi::Posterior value;
};

// One frame of a posterior.
struct PosteriorFrameArg {
  std::vector<std::pair<int32, kaldi::BaseFloat> > value;
};

bool LoadInt32Sequence(pybind11::handle src, std::vector<int32> *out);
bool LoadPosteriorFrame(pybind11::handle src,
                        std::vector<std::pair<int32, kaldi::BaseFloat> > *out);
bool LoadPosterior(pybind11::handle src, kaldi::Posterior *out);

// New Python lists of tuples (id, weight).
pybind11::list FrameToList(
    const std::vector<std::pair<int32, kaldi::BaseFloat> > &frame);
pybind11::list PosteriorToList(const kaldi::Posterior &post);

}  // namespace zemba_hmm

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zemba_hmm::Int32Sequence> {
  PYBIND11_TYPE_CASTER(zemba_hmm::Int32Sequence, _("List[int]"));
  bool load(handle src, bool) {
    return zemba_hmm::LoadInt32Sequence(src, &value.values);
  }
  static handle cast(const zemba_hmm::Int32Sequence &src, return_value_policy,
                     handle) {
    list out(src.values.size());
    for (size_t i = 0; i < src.values.size(); i++)
      PyList_SET_ITEM(out.ptr(), static_cast<ssize_t>(i),
                      PyLong_FromLong(src.values[i]));
    return out.release();
  }
};

template <>
struct type_caster<zemba_hmm::PosteriorArg> {
  PYBIND11_TYPE_CASTER(zemba_hmm::PosteriorArg,
                       _("List[List[Tuple[int, float]]]"));
  bool load(handle src, bool) {
    return zemba_hmm::LoadPosterior(src, &value.value);
  }
  static handle cast(const zemba_hmm::PosteriorArg &src, return_value_policy,
                     handle) {
    return zemba_hmm::PosteriorToList(src.value).release();
  }
};

template <>
struct type_caster<zemba_hmm::PosteriorFrameArg> {
  PYBIND11_TYPE_CASTER(zemba_hmm::PosteriorFrameArg,
                       _("List[Tuple[int, float]]"));
  bool load(handle src, bool) {
    return zemba_hmm::LoadPosteriorFrame(src, &value.value);
  }
  static handle cast(const zemba_hmm::PosteriorFrameArg &src,
                     return_value_policy, handle) {
    return zemba_hmm::FrameToList(src.value).release();
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZEMBA_EXTENSIONS_HMM_POSTERIOR_CONVERT_H_
