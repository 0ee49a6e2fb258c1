// AllKeysType, QuestionsForKey and Questions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "extensions/common/unconstructed.h"
#include "extensions/tree/tree-convert.h"
#include "extensions/tree/tree.h"
#include "tree/build-tree-questions.h"

namespace py = pybind11;
using kaldi::Questions;
using kaldi::QuestionsForKey;

// Sets up the objects that hold decision-tree questions. The enum and QuestionsForKey are
// registered ahead of Questions, whose method signatures mention both, so the generated docstrings
// can show their Python names. InitRand fills a Questions from statistics converted by
// zemba_tree::StatsFromPython.
void pybind_tree_questions(py::module &m) {
  // export_values() also puts the three names in the module itself, so kAllKeysUnion can be
  // reached with or without the enum's name in front.
  py::enum_<kaldi::AllKeysType>(m, "AllKeysType")
      .value("kAllKeysInsistIdentical", kaldi::kAllKeysInsistIdentical)
      .value("kAllKeysIntersection", kaldi::kAllKeysIntersection)
      .value("kAllKeysUnion", kaldi::kAllKeysUnion)
      .export_values();

  py::class_<QuestionsForKey> qfk(
      m, "QuestionsForKey",
      "The questions that may be asked about one key when splitting a "
      "decision tree (sets of values answering yes), with the options for "
      "refining the chosen question.");
  zemba::RefuseUnconstructed(qfk);
  // Overloads are tried in order: a call without arguments takes the default constructor, and
  // QuestionsForKey(3) takes the second one.
  qfk.def(py::init<>())
      .def(py::init<int32_t>(), py::arg("num_iters") = 5)
      .def("Check", &QuestionsForKey::Check)
      .def("Read", &QuestionsForKey::Read, py::arg("is").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Write", &QuestionsForKey::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>());

  py::class_<Questions> q(
      m, "Questions",
      "The QuestionsForKey of every key that decision-tree splitting may ask "
      "about.");
  zemba::RefuseUnconstructed(q);
  q.def(py::init<>())
      .def(
          "GetQuestionsOf",
          [](const Questions &self, int32_t key) {
            // The explicit copy cuts the tie to `self`: editing the result in Python leaves the
            // stored questions alone until it is given to SetQuestionsOf.
            return QuestionsForKey(self.GetQuestionsOf(key));
          },
          py::arg("key"))
      .def("SetQuestionsOf", &Questions::SetQuestionsOf, py::arg("key"),
           py::arg("options_of_key"))
      .def("GetKeysWithQuestions",
           [](const Questions &self) {
             std::vector<kaldi::EventKeyType> keys;
             self.GetKeysWithQuestions(&keys);
             return keys;
           })
      .def("HasQuestionsForKey", &Questions::HasQuestionsForKey, py::arg("key"))
      .def(
          "InitRand",
          [](Questions &self, py::object stats, int32_t num_quest,
             int32_t num_iters_refine, kaldi::AllKeysType all_keys_type) {
            // `s` holds borrowed clusterable pointers, so destroying it at the end of the call
            // deletes none of them. The interpreter lock stays held, as the conversion handles
            // Python objects.
            kaldi::BuildTreeStatsType s = zemba_tree::StatsFromPython(stats);
            self.InitRand(s, num_quest, num_iters_refine, all_keys_type);
          },
          py::arg("stats"), py::arg("num_quest"), py::arg("num_iters_refine"),
          py::arg("all_keys_type"))
      .def("Write", &Questions::Write, py::arg("os").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>())
      .def("Read", &Questions::Read, py::arg("is").none(false),
           py::arg("binary"), py::call_guard<py::gil_scoped_release>());
}
