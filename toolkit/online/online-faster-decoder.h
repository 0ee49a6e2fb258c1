// The older online decoder: FasterDecoder's search run batch by batch over
// a decodable, with beam adaptation to a real-time target, the end of an
// utterance found from trailing silence, and the best hypothesis handed out
// piece by piece as linear lattices up to the last "immortal" token (the
// latest ancestor of every active token).
#ifndef KALDI_ONLINE_ONLINE_FASTER_DECODER_H_
#define KALDI_ONLINE_ONLINE_FASTER_DECODER_H_

#include <fst/fst.h>

#include <vector>

#include "base/kaldi-common.h"
#include "decoder/faster-decoder.h"
#include "decoder/immortal-traceback-decoder.h"
#include "hmm/transition-model.h"
#include "itf/decodable-itf.h"
#include "lat/kaldi-lattice.h"
#include "util/const-integer-set.h"

namespace kaldi {

// FasterDecoder's options, with beam the largest beam adaptation may reach.
struct OnlineFasterDecoderOpts : public FasterDecoderOptions {
  BaseFloat rt_min;           // minimum decoding runtime factor
  BaseFloat rt_max;           // maximum decoding runtime factor
  int32 batch_size;           // number of features decoded in one go
  int32 inter_utt_sil;        // silence frames that end an utterance
  int32 max_utt_len_;         // past this, shorter silence ends it
  int32 update_interval;      // beam update period in frames
  BaseFloat beam_update;      // rate of adjustment of the beam
  BaseFloat max_beam_update;  // maximum rate of beam adjustment

  OnlineFasterDecoderOpts()
      : rt_min(.7),
        rt_max(.75),
        batch_size(27),
        inter_utt_sil(50),
        max_utt_len_(1500),
        update_interval(3),
        beam_update(.01),
        max_beam_update(0.05) {}
};

class OnlineFasterDecoder : public ImmortalTracebackDecoder {
 public:
  enum DecodeState {
    kEndFeats = 1,  // the decodable has no more frames
    kEndUtt = 2,    // end of utterance (long enough silence)
    kEndBatch = 4   // end of a batch, the utterance goes on
  };

  // Refers to fst and trans_model. Raises for options FasterDecoder
  // refuses and for batch_size, update_interval or max_utt_len_ below one.
  OnlineFasterDecoder(const fst::Fst<fst::StdArc> &fst,
                      const OnlineFasterDecoderOpts &opts,
                      const std::vector<int32> &sil_phones,
                      const TransitionModel &trans_model);

  // Decodes up to batch_size frames, starting from frame(); after kEndFeats
  // or kEndUtt a new utterance starts (from frame 0 after kEndFeats).
  DecodeState Decode(DecodableInterface *decodable);

  // Makes a linear graph, by tracing back from the last "immortal" token
  // to the previous one; false (out_fst unchanged) without a new one.
  bool PartialTraceback(fst::MutableFst<LatticeArc> *out_fst);

  // Makes a linear graph, by tracing back from the best currently active
  // token to the last immortal token: the last piece of the hypothesis at
  // the end of an utterance.
  void FinishTraceBack(fst::MutableFst<LatticeArc> *fst_out);

  // Returns "true" if the best current hypothesis ends with long enough
  // silence.
  bool EndOfUtterance();

  // The next frame to decode.
  int32 frame() { return frame_; }

 protected:
  void SearchRestarted() override;

 private:
  // Starts a new search from the graph's start state; full also starts
  // the frame count again.
  void ResetDecoder(bool full);

  // The linear graph of the last nframes emitting frames of the best
  // token's path.
  void TracebackNFrames(int32 nframes, fst::MutableFst<LatticeArc> *out_fst);

  const OnlineFasterDecoderOpts opts_;
  const ConstIntegerSet<int32> silence_set_;
  const TransitionModel &trans_model_;
  const BaseFloat max_beam_;   // the largest beam allowed
  BaseFloat &effective_beam_;  // the beam in use: the base's
  DecodeState state_;
  int32 frame_;       // the next frame to decode
  int32 utt_frames_;  // frames decoded in the current utterance
  KALDI_DISALLOW_COPY_AND_ASSIGN(OnlineFasterDecoder);
};

}  // namespace kaldi

#endif  // KALDI_ONLINE_ONLINE_FASTER_DECODER_H_
