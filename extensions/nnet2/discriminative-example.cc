// DiscriminativeNnetExample with its tables, SplitDiscriminativeExampleConfig,
// SplitExampleStats and the discriminative-example functions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "extensions/common/table.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/nnet2.h"
#include "nnet2/nnet-example-functions.h"
#include "nnet2/nnet-example.h"

namespace py = pybind11;

namespace {

using kaldi::BaseFloat;
using kaldi::CompactLattice;
using kaldi::Matrix;
using kaldi::TransitionModel;
using kaldi::Vector;
using kaldi::nnet2::DiscriminativeNnetExample;
using kaldi::nnet2::SplitDiscriminativeExampleConfig;
using kaldi::nnet2::SplitExampleStats;
using Examples = std::vector<DiscriminativeNnetExample>;

// The example `item` of a list argument; None and other objects raise
// TypeError.
DiscriminativeNnetExample &ExampleItem(py::handle item, const char *what) {
  // Testing before the cast lets the error name the calling function, which pybind11's own cast
  // error would not do.
  if (item.is_none() || !py::isinstance<DiscriminativeNnetExample>(item))
    throw py::type_error(std::string(what) +
                         ": every element must be a DiscriminativeNnetExample");
  // The reference points into the object held by the Python item, so it is valid only while
  // something keeps that item alive.
  return item.cast<DiscriminativeNnetExample &>();
}

// Checks that every element of the output list `out` is an example, as the
// toolkit's output vector would receive them.
void CheckExampleList(const py::list &out, const char *what) {
  // The returned references are dropped, since the exception for a wrong element is all that
  // matters here. An empty list passes.
  for (py::handle item : out) ExampleItem(item, what);
}

// Replaces the contents of `out` by new objects holding `egs`.
void FillExampleList(py::list out, Examples *egs) {
  // The new objects are collected in a separate list first, so a failure while converting leaves
  // the caller's list as it was.
  py::list fresh;
  // Each example is moved into its Python object to avoid copying lattices and features, which
  // leaves the elements of `egs` in a moved-from state.
  for (DiscriminativeNnetExample &eg : *egs)
    fresh.append(py::cast(std::move(eg)));
  // Clearing in place keeps the identity of the list: `out` is another handle to the caller's
  // list, so the caller sees the new contents.
  out.attr("clear")();
  for (py::handle item : fresh) out.append(item);
}

// Common path of the split and excise bindings: check the output list, run the toolkit on a C++
// vector, then replace the list contents. If the toolkit throws, the list keeps its old elements.
// Results replace rather than extend: a list of three examples passed to an excise that yields one
// ends with one.
void SplitOrExcise(bool split, const SplitDiscriminativeExampleConfig &config,
                   const TransitionModel &tmodel,
                   const DiscriminativeNnetExample &eg, py::list egs_out,
                   SplitExampleStats *stats_out) {
  // This comes before the toolkit call so that a bad list raises TypeError while `stats_out` is
  // still untouched.
  CheckExampleList(egs_out, split ? "SplitDiscriminativeExample"
                                  : "ExciseDiscriminativeExample");
  Examples out;
  if (split)
    kaldi::nnet2::SplitDiscriminativeExample(config, tmodel, eg, &out,
                                             stats_out);
  else
    kaldi::nnet2::ExciseDiscriminativeExample(config, tmodel, eg, &out,
                                              stats_out);
  FillExampleList(egs_out, &out);
}

// Binds the example and its table classes. The lattice, frames and speaker vector are read as
// copies, and num_ali is converted to a new Python list, so changing a value that was read does
// not change the example. Python code must read the field, modify the result and assign it back.
void BindExample(py::module &m) {
  using E = DiscriminativeNnetExample;
  zemba::BoundClass<E>(m, "DiscriminativeNnetExample")
      .def(py::init<>())
      .def_readwrite("weight", &E::weight)
      .def_readwrite("num_ali", &E::num_ali)
      .def_property(
          "den_lat", [](const E &self) { return CompactLattice(self.den_lat); },
          [](E &self, const CompactLattice &value) { self.den_lat = value; })
      .def_property(
          "input_frames",
          [](const E &self) { return Matrix<BaseFloat>(self.input_frames); },
          [](E &self, const kaldi::MatrixBase<BaseFloat> &value) {
            // The full copy is made before the field is touched, so a failed allocation leaves the
            // example unchanged. Swap then works whatever the two sizes are, and the old frames
            // are freed with `copy` at the end of the setter.
            Matrix<BaseFloat> copy(value);
            self.input_frames.Swap(&copy);
          })
      .def_readwrite("left_context", &E::left_context)
      .def_property(
          "spk_info",
          [](const E &self) { return Vector<BaseFloat>(self.spk_info); },
          [](E &self, const kaldi::VectorBase<BaseFloat> &value) {
            // Same copy and swap as for the frames. A vector of length zero is accepted and means
            // that the example carries no speaker information.
            Vector<BaseFloat> copy(value);
            self.spk_info.Swap(&copy);
          })
      .def("Check", &E::Check)
      .def("Read", &E::Read, py::arg("is"), py::arg("binary"))
      .def("Write", &E::Write, py::arg("os"), py::arg("binary"));

  using Holder = kaldi::KaldiObjectHolder<E>;
  // KaldiObjectHolder stores and loads values through the default constructor, Read and Write of
  // the example, so the tables depend on those three members keeping their form.
  pybind_table_writer<Holder>(m, "_DiscriminativeNnetExampleWriter");
  pybind_sequential_table_reader<Holder>(
      m, "_SequentialDiscriminativeNnetExampleReader");
  pybind_random_access_table_reader<Holder>(
      m, "_RandomAccessDiscriminativeNnetExampleReader");
}

}  // namespace

// Registers the types before the functions that use them, since pybind11 writes each signature
// when the function is defined and shows a C++ name for a type it does not know yet.
void pybind_nnet2_nnet_example_functions(py::module &m) {
  using C = SplitDiscriminativeExampleConfig;
  zemba::BoundClass<C>(m, "SplitDiscriminativeExampleConfig")
      .def(py::init<>())
      .def_readwrite("max_length", &C::max_length)
      .def_readwrite("criterion", &C::criterion)
      .def_readwrite("collapse_transition_ids", &C::collapse_transition_ids)
      .def_readwrite("determinize", &C::determinize)
      .def_readwrite("minimize", &C::minimize)
      .def_readwrite("test", &C::test)
      .def_readwrite("drop_frames", &C::drop_frames)
      .def_readwrite("split", &C::split)
      .def_readwrite("excise", &C::excise);

  using S = SplitExampleStats;
  // The toolkit adds to these counters, so one object passed to successive split or excise calls
  // gathers totals over all of them. Use a new object to start from zero.
  zemba::BoundClass<S>(m, "SplitExampleStats")
      .def(py::init<>())
      .def_readwrite("num_lattices", &S::num_lattices)
      .def_readwrite("longest_lattice", &S::longest_lattice)
      .def_readwrite("num_segments", &S::num_segments)
      .def_readwrite("num_kept_segments", &S::num_kept_segments)
      .def_readwrite("num_frames_orig", &S::num_frames_orig)
      .def_readwrite("num_frames_must_keep", &S::num_frames_must_keep)
      .def_readwrite("num_frames_kept_after_split",
                     &S::num_frames_kept_after_split)
      .def_readwrite("longest_segment_after_split",
                     &S::longest_segment_after_split)
      .def_readwrite("num_frames_kept_after_excise",
                     &S::num_frames_kept_after_excise)
      .def_readwrite("longest_segment_after_excise",
                     &S::longest_segment_after_excise)
      .def("Print", &S::Print);

  BindExample(m);

  m.def("LatticeToDiscriminativeExample",
        &kaldi::nnet2::LatticeToDiscriminativeExample, py::arg("alignment"),
        py::arg("feats"), py::arg("clat"), py::arg("weight"),
        py::arg("left_context"), py::arg("right_context"),
        py::arg("eg").none(false),
        "Converts lattice to discriminative training example.  returns true "
        "on success, false on failure such as mismatched input (will also "
        "warn in this case).");
  m.def(
      "SplitDiscriminativeExample",
      [](const C &config, const TransitionModel &tmodel,
         const DiscriminativeNnetExample &eg, py::list egs_out,
         SplitExampleStats *stats_out) {
        SplitOrExcise(true, config, tmodel, eg, egs_out, stats_out);
      },
      py::arg("config"), py::arg("tmodel"), py::arg("eg"), py::arg("egs_out"),
      py::arg("stats_out").none(false),
      "Split a discriminative example into pieces at the frames where its "
      "lattice narrows to a single state (\"pinch points\").");
  m.def(
      "ExciseDiscriminativeExample",
      [](const C &config, const TransitionModel &tmodel,
         const DiscriminativeNnetExample &eg, py::list egs_out,
         SplitExampleStats *stats_out) {
        SplitOrExcise(false, config, tmodel, eg, egs_out, stats_out);
      },
      py::arg("config"), py::arg("tmodel"), py::arg("eg"), py::arg("egs_out"),
      py::arg("stats_out").none(false),
      "Remove unnecessary frames from discriminative training example.  The "
      "output egs_out will be of size zero or one (usually one) after being "
      "called.");
  m.def(
      "AppendDiscriminativeExamples",
      [](py::list input, DiscriminativeNnetExample *output) {
        // Holds pointers to the examples inside the Python list, so no lattice or feature matrix
        // is copied. They stay valid during the call because the list keeps its items alive.
        std::vector<const DiscriminativeNnetExample *> egs;
        // Every item is checked before the toolkit runs, so a wrong element raises TypeError with
        // `output` unchanged.
        for (py::handle item : input)
          egs.push_back(&ExampleItem(item, "AppendDiscriminativeExamples"));
        kaldi::nnet2::AppendDiscriminativeExamples(egs, output);
      },
      py::arg("input"), py::arg("output").none(false),
      "Appends the examples (a non-empty list of equal weights, contexts and "
      "feature dimensions) into one output example: the input frames one "
      "after another, speaker vectors moved into the frames, and between two "
      "examples a linear filler of transition-id 1 in alignment and lattice, "
      "as long as the context, so that the network's context stays right.");
  // Unlike the append binding, this one takes its input as a C++ vector, so pybind11 copies every
  // example on the way in. The inputs are therefore unaffected even if the same list is passed as
  // `output`.
  m.def(
      "CombineDiscriminativeExamples",
      [](int32_t max_length, const Examples &input, py::list output) {
        // Checking first avoids doing the whole combination only to find that the output list
        // holds something else.
        CheckExampleList(output, "CombineDiscriminativeExamples");
        Examples out;
        kaldi::nnet2::CombineDiscriminativeExamples(max_length, input, &out);
        FillExampleList(output, &out);
      },
      py::arg("max_length"), py::arg("input"), py::arg("output"),
      "Combines examples into groups of at most max_length input frames "
      "each (an example longer than that forms a group of its own), each "
      "group appended as AppendDiscriminativeExamples does. Fails unless all "
      "examples have the same weight.");
  // First fit puts each index in the earliest group with room. With max_cost 10 and costs 6, 5 and
  // 3, index 0 opens a group, index 1 opens a second since 6 + 5 is over 10, and index 2 joins the
  // first at a total of 9, giving [[0, 2], [1]].
  m.def(
      "SolvePackingProblem",
      [](BaseFloat max_cost, const std::vector<BaseFloat> &costs,
         py::list groups) {
        std::vector<std::vector<size_t> > out;
        kaldi::nnet2::SolvePackingProblem(max_cost, costs, &out);
        // The old groups are dropped only after the packing has succeeded. The inner lists are new
        // Python lists of indices into `costs`, not the costs themselves.
        groups.attr("clear")();
        for (const auto &group : out) groups.append(py::cast(group));
      },
      py::arg("max_cost"), py::arg("costs"), py::arg("groups"),
      "Solves the packing problem by first fit: groups the indices of costs "
      "so that no group's total cost exceeds max_cost (an index whose own "
      "cost exceeds it gets a group of its own). Quadratic in the number of "
      "costs.");
  m.def(
      "ExampleToPdfPost",
      [](const TransitionModel &tmodel,
         const std::vector<int32_t> &silence_phones,
         const std::string &criterion, bool drop_frames, bool one_silence_class,
         const DiscriminativeNnetExample &eg, py::list post) {
        kaldi::Posterior out;
        kaldi::nnet2::ExampleToPdfPost(tmodel, silence_phones, criterion,
                                       drop_frames, one_silence_class, eg,
                                       &out);
        // As with the other output lists, clearing waits until the toolkit has returned, so an
        // exception leaves the earlier posteriors in place.
        post.attr("clear")();
        // One list is appended per frame, holding (pdf, weight) tuples: a frame with weight 0.5 on
        // pdf 4 becomes [(4, 0.5)], and a frame without entries becomes an empty list, which keeps
        // list positions equal to frame numbers.
        for (const auto &frame : out) post.append(py::cast(frame));
      },
      py::arg("tmodel"), py::arg("silence_phones"), py::arg("criterion"),
      py::arg("drop_frames"), py::arg("one_silence_class"), py::arg("eg"),
      py::arg("post"),
      "Works out the pdf-level discriminative-training posteriors of an "
      "example (positive or negative) for criterion \"mmi\", \"mpfe\" or "
      "\"smbr\"; the lattice must already hold up-to-date, scaled acoustic "
      "scores. With MMI, drop_frames gives no derivative on frames whose "
      "numerator pdf is not in the lattice; silence_phones and "
      "one_silence_class concern MPFE and SMBR.");
  // Results come back in two ways: `hash` is updated in place, while the three totals are
  // returned, because Python floats cannot be changed through a pointer.
  m.def(
      "UpdateHash",
      [](const TransitionModel &tmodel, const DiscriminativeNnetExample &eg,
         const std::string &criterion, bool drop_frames, bool one_silence_class,
         Matrix<double> *hash, double num_weight, double den_weight,
         double tot_t) {
        // The addresses are those of this lambda's own parameters, which start at the values
        // passed in and are added to by the toolkit.
        kaldi::nnet2::UpdateHash(tmodel, eg, criterion, drop_frames,
                                 one_silence_class, hash, &num_weight,
                                 &den_weight, &tot_t);
        // Callers must feed the returned values into the next call to keep a running sum: passing
        // num_weight 2.0 for an example that adds 1.5 returns 3.5, while the caller's own variable
        // still holds 2.0.
        return py::make_tuple(num_weight, den_weight, tot_t);
      },
      py::arg("tmodel"), py::arg("eg"), py::arg("criterion"),
      py::arg("drop_frames"), py::arg("one_silence_class"),
      py::arg("hash").none(false), py::arg("num_weight"), py::arg("den_weight"),
      py::arg("tot_t"),
      "Adds to a test hash (pdfs by feature dimension, sized when empty) the "
      "example's (denominator minus numerator) pdf posteriors times the mean "
      "of each frame's context window of features, a quantity that splitting "
      "and excising preserve; also adds the totals of positive and negative "
      "weights to num_weight and den_weight and the frames to tot_t.");
}
