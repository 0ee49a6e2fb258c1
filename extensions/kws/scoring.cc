// KwsTerm, DetectionDecision, AlignedTermsPair, KwsAlignment, the aligner
// and the term-weighted-value metrics.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "extensions/common/options.h"
#include "extensions/common/unconstructed.h"
#include "extensions/kws/kws.h"
#include "kws/kws-scoring.h"

namespace py = pybind11;
using kaldi::KwsTerm;

// KwsTerm is registered ahead of the classes that use it because pybind11 writes a signature when
// a method is defined: a class registered later would appear there under its C++ name.
void pybind_kws_scoring(py::module &m) {
  zemba::BoundClass<KwsTerm>(m, "KwsTerm")
      .def(py::init<>())
      .def(py::init([](const std::string &kw_id,
                       const std::vector<double> &vec) {
             // This test comes first because the loop below reads vec[0] to vec[2] without a
             // bounds check. A vector of five numbers still passes.
             if (vec.size() < 4)
               throw py::value_error(
                   "KwsTerm: vec has " + std::to_string(vec.size()) +
                   " numbers; it takes four (utterance, start, end, score)");
             // Utterance, start and end become 32-bit integers, and converting an out-of-range
             // double to int is undefined in C++. The condition is negated so that NaN, which
             // fails both comparisons, is refused too. The limits are half open: -2147483648.0
             // passes and 2147483648.0 does not, while 2147483647.5 passes and truncates to
             // 2147483647. The score, vec[3], is not range-checked.
             for (int i = 0; i < 3; i++)
               if (!(vec[i] >= -2147483648.0 && vec[i] < 2147483648.0))
                 throw py::value_error("KwsTerm: element " + std::to_string(i) +
                                       " of vec is outside the range of a "
                                       "32-bit integer");
             return KwsTerm(kw_id, vec);
           }),
           py::arg("kw_id"), py::arg("vec"))
      .def("valid", &KwsTerm::valid)
      .def("utt_id", &KwsTerm::utt_id)
      .def("set_utt_id", &KwsTerm::set_utt_id, py::arg("utt_id"))
      .def("kw_id", &KwsTerm::kw_id)
      .def("set_kw_id", &KwsTerm::set_kw_id, py::arg("kw_id"))
      .def("start_time", &KwsTerm::start_time)
      .def("set_start_time", &KwsTerm::set_start_time, py::arg("start_time"))
      .def("end_time", &KwsTerm::end_time)
      .def("set_end_time", &KwsTerm::set_end_time, py::arg("end_time"))
      .def("score", &KwsTerm::score)
      .def("set_score", &KwsTerm::set_score, py::arg("score"));

  // export_values also puts the enumerators on the module itself, so kKwsMiss can be reached with
  // or without the DetectionDecision prefix.
  py::enum_<kaldi::DetectionDecision>(m, "DetectionDecision")
      .value("kKwsFalseAlarm", kaldi::kKwsFalseAlarm)
      .value("kKwsMiss", kaldi::kKwsMiss)
      .value("kKwsCorr", kaldi::kKwsCorr)
      .value("kKwsCorrUndetected", kaldi::kKwsCorrUndetected)
      .value("kKwsUnseen", kaldi::kKwsUnseen)
      .export_values();

  using Pair = kaldi::AlignedTermsPair;
  // Reading ref or hyp gives a reference into the pair, not a copy, so a setter called on pair.ref
  // changes the pair.
  zemba::BoundClass<Pair>(m, "AlignedTermsPair")
      .def(py::init<>())
      .def_readwrite("ref", &Pair::ref)
      .def_readwrite("hyp", &Pair::hyp)
      .def_readwrite("aligner_score", &Pair::aligner_score);

  using Alignment = kaldi::KwsAlignment;
  // Links the two halves of the scoring: AlignTerms returns one of these and
  // TwvMetrics.AddAlignment takes it.
  zemba::BoundClass<Alignment>(m, "KwsAlignment")
      .def(py::init<>())
      .def("WriteCsv", &Alignment::WriteCsv, py::arg("os"),
           py::arg("frames_per_sec"))
      .def("begin", &Alignment::begin)
      .def("end", &Alignment::end)
      .def("size", &Alignment::size);

  using AlignerOpts = kaldi::KwsTermsAlignerOptions;
  zemba::OptionsBinder<AlignerOpts>(m, "KwsTermsAlignerOptions")
      .init()
      .field("max_distance", &AlignerOpts::max_distance,
             "Largest distance (in frames) between the centres of a "
             "reference and a hypothesis for them to count as a potential "
             "match");

  using Aligner = kaldi::KwsTermsAligner;
  // Add the references and hypotheses before calling AlignTerms, which pairs up the terms
  // collected so far. none(false) makes pybind11 raise TypeError for None before the C++ code is
  // entered.
  zemba::BoundClass<Aligner>(m, "KwsTermsAligner")
      .def(py::init<const AlignerOpts &>(), py::arg("opts").none(false))
      .def("AddRef", &Aligner::AddRef, py::arg("ref").none(false))
      .def("AddHyp", &Aligner::AddHyp, py::arg("hyp").none(false))
      .def("nof_hyps", &Aligner::nof_hyps)
      .def("nof_refs", &Aligner::nof_refs)
      .def("AlignTerms", &Aligner::AlignTerms)
      .def("AlignerScore", &Aligner::AlignerScore, py::arg("ref").none(false),
           py::arg("hyp").none(false));

  using TwvOpts = kaldi::TwvMetricsOptions;
  // beta is a function of the cost, value and prior fields, so Python calls it as a method and
  // changes it through those fields.
  zemba::OptionsBinder<TwvOpts>(m, "TwvMetricsOptions")
      .init()
      .def("beta", &TwvOpts::beta)
      .field("cost_fa", &TwvOpts::cost_fa)
      .field("value_corr", &TwvOpts::value_corr)
      .field("prior_probability", &TwvOpts::prior_probability)
      .field("score_threshold", &TwvOpts::score_threshold)
      .field("sweep_step", &TwvOpts::sweep_step)
      .field("audio_duration", &TwvOpts::audio_duration);

  using Twv = kaldi::TwvMetrics;
  // Alignments accumulate over AddAlignment calls until Reset, so one object can gather a whole
  // corpus before its metrics are read.
  zemba::BoundClass<Twv>(m, "TwvMetrics")
      .def(py::init<const TwvOpts &>(), py::arg("opts").none(false))
      .def("AddAlignment", &Twv::AddAlignment, py::arg("ali").none(false))
      .def("Reset", &Twv::Reset)
      .def("Atwv", &Twv::Atwv)
      .def("Stwv", &Twv::Stwv)
      .def("GetOracleMeasures", [](Twv &self) {
        // The C++ routine writes its results through three pointers; they come back to Python as
        // one tuple, in the same order.
        float mtwv = 0, threshold = 0, otwv = 0;
        self.GetOracleMeasures(&mtwv, &threshold, &otwv);
        return std::make_tuple(mtwv, threshold, otwv);
      });
}
