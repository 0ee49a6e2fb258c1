// The nnet2 training example: labels for a run of frames and the input
// frames around them, with an optional speaker vector.
#ifndef KALDI_NNET2_NNET_EXAMPLE_H_
#define KALDI_NNET2_NNET_EXAMPLE_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/table-types.h"

namespace kaldi {
namespace nnet2 {

struct NnetExample {
  // Per labelled frame, (pdf-id, weight) pairs.
  std::vector<std::vector<std::pair<int32, BaseFloat> > > labels;
  // Frames of input: left_context frames before the first labelled frame,
  // and whatever right context follows the last.
  CompressedMatrix input_frames;
  int32 left_context;
  // Appended to every input frame when not empty.
  Vector<BaseFloat> spk_info;

  NnetExample() : left_context(0) {}
  // Frames start_frame .. start_frame + num_frames - 1 of the labels of
  // `input` (num_frames -1 or too many: to the end), with the given context
  // (-1: as much as `input` has; more than it has is cut to that).
  NnetExample(const NnetExample &input, int32 start_frame, int32 num_frames,
              int32 left_context, int32 right_context);

  void Write(std::ostream &os, bool binary) const;
  // A stream that does not hold a whole example raises; allocations follow
  // what the stream holds.
  void Read(std::istream &is, bool binary);
  void SetLabelSingle(int32 frame, int32 pdf_id, BaseFloat weight = 1.0);
  // The pdf-id of the frame's largest weight (-1 if none); that weight is
  // stored in *weight when it is not NULL.
  int32 GetLabelSingle(int32 frame, BaseFloat *weight = NULL);
};

typedef TableWriter<KaldiObjectHolder<NnetExample> > NnetExampleWriter;
typedef SequentialTableReader<KaldiObjectHolder<NnetExample> >
    SequentialNnetExampleReader;
typedef RandomAccessTableReader<KaldiObjectHolder<NnetExample> >
    RandomAccessNnetExampleReader;

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_EXAMPLE_H_
