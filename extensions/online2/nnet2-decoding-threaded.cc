// The threaded nnet2 decoder, its configuration and the producer-consumer
// synchroniser of its threads.
#include <pybind11/pybind11.h>

#include "extensions/common/fst-trampolines.h"
#include "extensions/common/options.h"
#include "extensions/common/storage-guard.h"
#include "extensions/common/unconstructed.h"
#include "extensions/nnet2/trampolines.h"
#include "extensions/online2/online2.h"
#include "online2/online-nnet2-decoding-threaded.h"

namespace py = pybind11;

using kaldi::BaseFloat;

namespace {

// True when the component, or the one a handle stands for, is a Python
// subclass: its operations need the interpreter lock.
bool IsPythonComponent(const kaldi::nnet2::Component &c) {
  using namespace zemba::nnet2;  // NOLINT
  // A handle's own dynamic type says nothing about what it stands for, so the test is made on the
  // unwrapped target. Without this step a Python component behind a handle would pass as a C++
  // one.
  const kaldi::nnet2::Component *target = Unwrapped(&c);
  // A component counts as Python's if it derives from one of these three trampoline classes, so
  // all three are tried. A pointer dynamic_cast yields null on a mismatch and does not throw. A
  // further trampoline class would need its own test here.
  return dynamic_cast<const PyNnet2Component *>(target) != nullptr ||
         dynamic_cast<const PyNnet2UpdatableComponent *>(target) != nullptr ||
         dynamic_cast<const PyNnet2NonlinearComponent *>(target) != nullptr;
}

// The decoder's threads run without the interpreter lock while Wait and
// destruction hold it: a graph or a component defined in Python would
// deadlock them, so they are refused.
void RefusePythonParts(const kaldi::nnet2::AmNnet &am_nnet,
                       const fst::Fst<fst::StdArc> &fst) {
  // Tests for a tag type and not for one concrete class, so a graph is recognised by the tag
  // whatever else it derives from. KALDI_ERR throws once its message is complete, which Python
  // sees as a RuntimeError, so nothing below runs after a refusal.
  if (dynamic_cast<const zemba::PyFstTrampolineTag *>(&fst) != nullptr)
    KALDI_ERR << "SingleUtteranceNnet2DecoderThreaded cannot decode with a "
              << "graph defined in Python: its threads run without the "
              << "interpreter lock";
  // Walks the components by index from 0 to NumComponents() - 1 and stops at the first one defined
  // in Python. The number in the message is that zero-based index, so 2 means the third component.
  // A network without components passes.
  const kaldi::nnet2::Nnet &nnet = am_nnet.GetNnet();
  for (int32 c = 0; c < nnet.NumComponents(); c++)
    if (IsPythonComponent(nnet.GetComponent(c)))
      KALDI_ERR << "SingleUtteranceNnet2DecoderThreaded cannot use component "
                << c << " of the network, defined in Python: its threads run "
                << "without the interpreter lock";
}

}  // namespace

// The synchroniser can be used by itself from Python threads; the decoder runs C++ threads of its
// own, and Python feeds it waveform and collects results. A normal run calls AcceptWaveform
// repeatedly, then InputFinished, Wait and optionally FinalizeDecoding, and after that asks for
// the lattice and the states to carry over.
void pybind_online2_nnet2_decoding_threaded(py::module &m) {
  using kaldi::ThreadSynchronizer;
  // Kept in a variable because the enumeration below is nested in this class and the methods are
  // added after it. A caller has to test what Lock returns: after SetAbort it is false and the
  // mutex is not held, so no unlock may follow.
  zemba::BoundClass<ThreadSynchronizer> sync(
      m, "ThreadSynchronizer",
      "class ThreadSynchronizer acts to guard an arbitrary type of buffer "
      "between a producing and a consuming thread (the two sides behave "
      "alike). A side locks with Lock; if it finds nothing to do (an empty "
      "buffer, or a full one) it unlocks with UnlockFailure, and its next "
      "Lock then waits until the other side has locked and unlocked with "
      "UnlockSuccess; otherwise it unlocks with UnlockSuccess. Unlocking "
      "for a side that does not hold the lock, locking again for the side "
      "that holds it, and both sides unlocking with UnlockFailure in turn "
      "raise.");
  // Registered before the methods that take it, so their signature texts show its Python name.
  // export_values also puts the two values on the class itself, so ThreadSynchronizer.kProducer
  // works as well as ThreadSynchronizer.ThreadType.kProducer.
  py::enum_<ThreadSynchronizer::ThreadType>(sync, "ThreadType")
      .value("kProducer", ThreadSynchronizer::kProducer)
      .value("kConsumer", ThreadSynchronizer::kConsumer)
      .export_values();
  // Only Lock releases the interpreter lock: a stalled Lock leaves the
  // other Python threads running.
  sync.def(py::init<>())
      .def("Lock", &ThreadSynchronizer::Lock, py::arg("t"),
           py::call_guard<py::gil_scoped_release>(),
           "call this to lock the object being guarded.")
      .def("UnlockSuccess", &ThreadSynchronizer::UnlockSuccess, py::arg("t"),
           "Call this to unlock the object being guarded, if you don't want "
           "the next call to Lock to stall.")
      .def("UnlockFailure", &ThreadSynchronizer::UnlockFailure, py::arg("t"),
           "Call this if you want the next call to Lock() to stall until the "
           "other (producer/consumer) thread has locked and then unlocked "
           "with UnlockSuccess. If the other side then unlocks with "
           "UnlockFailure too, that call raises (each would wait for the "
           "other).")
      .def("SetAbort", &ThreadSynchronizer::SetAbort,
           "Sets abort_ flag so future calls will return false, and future "
           "calls to Lock() won't lock the mutex but will immediately return "
           "false.");

  using Config = kaldi::OnlineNnet2DecodingThreadedConfig;
  // Shared by feature_batch_size and decode_batch_size, which make the same trade: a larger batch
  // takes the lock less often but can keep the other side waiting longer.
  const char *kBatchDoc =
      "maximum number of frames at a time that we decode before unlocking "
      "the mutex.  The only real cost here is a mutex lock/unlock, so it's "
      "OK to make this fairly small.";
  // These limits set how long the threads wait for each other. decode_batch_size also bounds the
  // overrun after TerminateDecoding: with a value of 2, up to two more frames may still be decoded
  // before the search stops.
  zemba::OptionsBinder<Config>(
      m, "OnlineNnet2DecodingThreadedConfig",
      "This is the configuration class for "
      "SingleUtteranceNnet2DecoderThreaded. The feature pipeline and the "
      "endpoint rules have configurations of their own.")
      .init()
      .field("decoder_opts", &Config::decoder_opts)
      .field("acoustic_scale", &Config::acoustic_scale)
      .field("max_buffered_features", &Config::max_buffered_features,
             "maximum frames of features we allow to be held in the feature "
             "buffer before we block the feature-processing thread.")
      .field("feature_batch_size", &Config::feature_batch_size, kBatchDoc)
      .field("max_loglikes_copy", &Config::max_loglikes_copy,
             "maximum unused frames of log-likelihoods we will copy from the "
             "decodable object into a new matrix when more arrive: more "
             "blocks the search thread while copying, fewer makes the "
             "network thread wait longer for the search.")
      .field("nnet_batch_size", &Config::nnet_batch_size,
             "batch size (number of frames) we evaluate in the neural net, if "
             "this many is available. Larger batches use BLAS better; 32 or "
             "64 frames are reasonable.")
      .field("decode_batch_size", &Config::decode_batch_size, kBatchDoc)
      .def("Check", &Config::Check);

  using Decoder = kaldi::SingleUtteranceNnet2DecoderThreaded;
  // keep_alive ties all seven constructor arguments, numbered 2 to 8 after self, to the decoder,
  // because its threads go on using models and graph after the constructor returns. It prevents
  // their destruction, not their modification, so Python should leave them unchanged until
  // decoding has ended.
  zemba::BoundClass<Decoder>(
      m, "SingleUtteranceNnet2DecoderThreaded",
      "You will instantiate this class when you want to decode a single "
      "utterance using the online-decoding setup for neural nets from "
      "waveform. It starts threads of its own for the feature extraction "
      "with the network evaluation and for the search; its methods are to "
      "be called from one thread. Graphs and network components defined in "
      "Python are refused.")
      .def(py::init(
               [](const Config &config, const kaldi::TransitionModel &tmodel,
                  const kaldi::nnet2::AmNnet &am_nnet,
                  const fst::Fst<fst::StdArc> &fst,
                  const kaldi::OnlineNnet2FeaturePipelineInfo &feature_info,
                  const kaldi::OnlineIvectorExtractorAdaptationState
                      &adaptation_state,
                  const kaldi::OnlineCmvnState &cmvn_state) {
                 // Has to come before the decoder is created, since creation starts the threads,
                 // and a Python graph or component could then be called without the interpreter
                 // lock. A refusal here leaves no threads to stop.
                 RefusePythonParts(am_nnet, fst);
                 // pybind11 takes ownership of this pointer, so the decoder is destroyed together
                 // with its Python object.
                 return new Decoder(config, tmodel, am_nnet, fst, feature_info,
                                    adaptation_state, cmvn_state);
               }),
           py::arg("config"), py::arg("tmodel"), py::arg("am_nnet"),
           py::arg("fst"), py::arg("feature_info"), py::arg("adaptation_state"),
           py::arg("cmvn_state"), py::keep_alive<1, 2>(),
           py::keep_alive<1, 3>(), py::keep_alive<1, 4>(),
           py::keep_alive<1, 5>(), py::keep_alive<1, 6>(),
           py::keep_alive<1, 7>(), py::keep_alive<1, 8>())
      .def("AcceptWaveform", &Decoder::AcceptWaveform, py::arg("samp_freq"),
           py::arg("wave_part").none(false),
           "You call this to provide this class with more waveform to "
           "decode.  This call is, for all practical purposes, non-blocking.")
      .def("NumWaveformPiecesPending", &Decoder::NumWaveformPiecesPending,
           "Returns the number of pieces of waveform that are still waiting "
           "to be processed.  This may be useful for calling code to judge "
           "whether to supply more waveform or to wait.")
      .def("InputFinished", &Decoder::InputFinished,
           "You call this to inform the class that no more waveform will be "
           "provided; the last frames are then flushed out, and Wait() may "
           "be called. AcceptWaveform may not be called afterwards.")
      .def("TerminateDecoding", &Decoder::TerminateDecoding,
           "You can call this if you don't want the decoding to proceed "
           "further with this utterance; what was decoded stays available. "
           "Up to decode_batch_size more frames may still be decoded; Wait() "
           "waits for them.")
      .def("Wait", &Decoder::Wait,
           "This call will block until all the data has been decoded; it "
           "must only be called after either InputFinished() has been called "
           "or TerminateDecoding() has been called; otherwise, to call it is "
           "an error.")
      .def("FinalizeDecoding", &Decoder::FinalizeDecoding,
           "Finalizes the decoding. Cleans up and prunes remaining tokens, so "
           "the final lattice is faster to obtain. It first waits as Wait() "
           "does, so it may only be called after InputFinished() or "
           "TerminateDecoding().")
      .def("NumFramesReceivedApprox", &Decoder::NumFramesReceivedApprox,
           "Returns *approximately* (ignoring end effects), the number of "
           "frames of data that the waveform received so far gives (0 "
           "before any); compare it with NumFramesDecoded() to judge the "
           "latency.")
      .def("NumFramesDecoded", &Decoder::NumFramesDecoded,
           "Returns the number of frames currently decoded.  Caution: don't "
           "rely on the lattice having exactly this number unless the "
           "decoding has ended (InputFinished() or TerminateDecoding(), then "
           "Wait()).")
      .def(
          "GetLattice",
          [](const Decoder &self, bool end_of_utterance,
             kaldi::CompactLattice *clat) {
            // A Python float cannot be written through a pointer, so the cost goes to a local and
            // becomes the return value, while the lattice is written into the caller's clat.
            BaseFloat cost = 0.0;
            // With end_of_utterance false this gives a partial result while audio is still
            // arriving; the frames it covers can change from call to call as the search thread
            // advances.
            self.GetLattice(end_of_utterance, clat, &cost);
            return cost;
          },
          py::arg("end_of_utterance"), py::arg("clat").none(false),
          "Gets the lattice.  The output lattice has any acoustic scaling in "
          "it; with end_of_utterance the final probabilities are included. "
          "Before any frame is decoded it is a single final state of unit "
          "weight. Returns the final relative cost, a number >= 0 that is "
          "closer to 0 the closer a final state was to the best state on the "
          "last frame.")
      .def(
          "GetBestPath",
          [](const Decoder &self, bool end_of_utterance,
             kaldi::Lattice *best_path) {
            // Follows the same pattern as GetLattice: the path goes into best_path and the cost is
            // returned. Callers that compare or average costs should allow for infinity, which is
            // what they get before the first frame.
            BaseFloat cost = 0.0;
            self.GetBestPath(end_of_utterance, best_path, &cost);
            return cost;
          },
          py::arg("end_of_utterance"), py::arg("best_path").none(false),
          "Outputs an FST corresponding to the single best path through the "
          "current lattice; a single final state of unit weight before any "
          "frame is decoded. Returns the final relative cost (infinity "
          "before any frame).")
      .def("EndpointDetected", &Decoder::EndpointDetected, py::arg("config"),
           "This function calls EndpointDetected from online-endpoint, with "
           "the required arguments.")
      .def(
          "GetAdaptationState",
          [](Decoder &self,
             kaldi::OnlineIvectorExtractorAdaptationState *adaptation_state) {
            // Overwrites the object passed in, so keep a copy if its earlier contents are still
            // wanted. Passing the result as adaptation_state to the next decoder's constructor
            // carries the speaker's i-vector statistics over.
            self.GetAdaptationState(adaptation_state);
          },
          py::arg("adaptation_state").none(false),
          "Outputs the adaptation state of the feature pipeline to "
          "adaptation_state, for the speaker's next utterance. Only after "
          "InputFinished() or TerminateDecoding(), then Wait().")
      .def(
          "GetCmvnState",
          [](Decoder &self, kaldi::OnlineCmvnState *cmvn_state) {
            // Feeds the separate cmvn_state argument of the next decoder's constructor; carrying
            // over only one of the two states would lose part of the adaptation.
            self.GetCmvnState(cmvn_state);
          },
          py::arg("cmvn_state").none(false),
          "Outputs the OnlineCmvnState of the feature pipeline to "
          "cmvn_state, for the speaker's next utterance. Only after "
          "InputFinished() or TerminateDecoding(), then Wait().")
      .def(
          "GetRemainingWaveform",
          [](const Decoder &self, kaldi::Vector<BaseFloat> *waveform_out) {
            // The output vector is resized to however many samples are left, a number the caller
            // cannot know in advance, so an existing numpy view of its memory is refused before
            // the decoder touches it.
            zemba::CheckReallocatable(*waveform_out, "GetRemainingWaveform");
            // The returned rate and the filled vector match the two arguments of AcceptWaveform,
            // so the pair can be passed to a new decoder as it stands.
            return self.GetRemainingWaveform(waveform_out);
          },
          py::arg("waveform_out").none(false),
          "Gets the remaining, un-decoded part of the waveform and returns "
          "the sample rate. Only after Wait(); after TerminateDecoding() it "
          "is the waveform another decoder may go on with.");
}
