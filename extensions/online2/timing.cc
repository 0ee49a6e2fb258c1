// OnlineTimingStats and OnlineTimer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "extensions/common/unconstructed.h"
#include "extensions/online2/online2.h"
#include "online2/online-timing.h"

namespace py = pybind11;
using kaldi::OnlineTimer;
using kaldi::OnlineTimingStats;

// Exposes to Python the bookkeeping that measures how far decoding lags behind live audio. A timer
// belongs to one utterance and starts counting when it is created. The caller reports audio time
// to it through SleepUntil or WaitUntil while decoding, then calls OutputStats at the end. That
// adds the utterance to a statistics object, which can collect many utterances before Print gives
// the averages.
void pybind_online2_timing(py::module &m) {
  // Bound before OnlineTimer because pybind11 builds the signature text of OutputStats when it is
  // defined, and only a type registered by then appears under its Python name.
  zemba::BoundClass<OnlineTimingStats>(
      m, "OnlineTimingStats",
      "class OnlineTimingStats stores statistics from timing of online "
      "decoding, which will enable the Print() function to print out the "
      "average real-time factor and average delay per utterance.  See class "
      "OnlineTimer.")
      .def(py::init<>())
      .def("Print", &OnlineTimingStats::Print, py::arg("online") = true);

  // If 2 s of real time have passed, WaitUntil(5) adds 3 to the counter and Elapsed() then gives 5
  // without any sleep.
  zemba::BoundClass<OnlineTimer>(
      m, "OnlineTimer",
      "class OnlineTimer is used to test real-time decoding algorithms and "
      "evaluate how long the decoding of a particular utterance would take: "
      "it follows the audio time the caller reports and the time the "
      "decoding really takes, and adds the result of an utterance to an "
      "OnlineTimingStats.")
      .def(py::init<const std::string &>(), py::arg("utterance_id"))
      .def("SleepUntil", &OnlineTimer::SleepUntil,
           "The call to SleepUntil(t) will sleep until cur_utterance_length "
           "seconds after this object was initialized, or return immediately "
           "if we've already passed that time.",
           py::arg("cur_utterance_length"))
      .def("WaitUntil", &OnlineTimer::WaitUntil,
           "The call to WaitUntil(t) simulates the effect of sleeping until "
           "cur_utterance_length seconds after this object was initialized;  "
           "but instead of actually sleeping, it increases a counter.",
           py::arg("cur_utterance_length"))
      .def("OutputStats", &OnlineTimer::OutputStats,
           "This call, which should be made after decoding is done, writes "
           "the stats to the object that accumulates them.",
           py::arg("stats").none(false))
      .def("Elapsed", &OnlineTimer::Elapsed,
           "Returns the simulated time elapsed in seconds since the timer was "
           "started; this equals waited_ plus the real time elapsed.");
}
