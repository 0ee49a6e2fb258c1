// The nnet2 training example: labels for a run of frames and the input
// frames around them, with an optional speaker vector.
#ifndef KALDI_NNET2_NNET_EXAMPLE_H_
#define KALDI_NNET2_NNET_EXAMPLE_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "lat/kaldi-lattice.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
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

// An example for sequence-discriminative training (MMI, MPFE, SMBR): the
// numerator alignment and the denominator lattice of a run of frames, with
// the input frames around them. The input is held uncompressed; it is
// compressed when written.
struct DiscriminativeNnetExample {
  // The weight of the example (normally 1).
  BaseFloat weight;
  // One transition-id per frame.
  std::vector<int32> num_ali;
  // The denominator lattice over the same frames; its acoustic costs are
  // recomputed in training.
  CompactLattice den_lat;
  // left_context frames, then one row per frame of num_ali, then the right
  // context.
  Matrix<BaseFloat> input_frames;
  int32 left_context;
  // Appended to every input frame when not empty.
  Vector<BaseFloat> spk_info;

  DiscriminativeNnetExample() : weight(1.0), left_context(0) {}

  // Raises unless the weight is positive, the alignment not empty, the
  // lattice (topologically sorted from state 0) spans as many frames as
  // the alignment and the input frames (all finite, so that they can be
  // compressed) cover left_context (not negative) and the alignment.
  void Check() const;
  void Write(std::ostream &os, bool binary) const;
  // Refuses (raises) what does not pass Check; *this then stays unchanged.
  void Read(std::istream &is, bool binary);
};

typedef TableWriter<KaldiObjectHolder<DiscriminativeNnetExample> >
    DiscriminativeNnetExampleWriter;
typedef SequentialTableReader<KaldiObjectHolder<DiscriminativeNnetExample> >
    SequentialDiscriminativeNnetExampleReader;
typedef RandomAccessTableReader<KaldiObjectHolder<DiscriminativeNnetExample> >
    RandomAccessDiscriminativeNnetExampleReader;

}  // namespace nnet2
}  // namespace kaldi

#endif  // KALDI_NNET2_NNET_EXAMPLE_H_
