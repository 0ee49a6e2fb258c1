/*
 * Writes training examples as streams of tagged tokens, reads them back, and cuts a shorter
 * example out of a longer one. In both types the input rows are the left context, then one row per
 * labelled or aligned frame, then the right context; that last part has no field of its own and
 * follows from the row count. Each Read parses into a local example and hands its fields to *this
 * only at the end, so a stream that raises midway leaves the old contents alone. Write picks
 * between two label layouts through SimpleLabels, and Read tells them apart by their token. For
 * discriminative examples, Check stands between parsing and that final hand-over.
 */
#include "nnet2/nnet-example.h"

#include <cmath>
#include <memory>
#include <string>

#include "lat/lattice-functions.h"

namespace kaldi {
namespace nnet2 {

namespace {

// The pdf-ids when every frame has one label of weight 1.
bool SimpleLabels(const NnetExample &eg, std::vector<int32> *ids) {
  // A frame with no label, with several, or with a weight that is not exactly 1 gives false and
  // leaves *ids untouched. An example without frames gives true and an empty list.
  for (const auto &frame : eg.labels)
    if (frame.size() != 1 || frame[0].second != 1.0) return false;
  ids->clear();
  for (const auto &frame : eg.labels) ids->push_back(frame[0].first);
  return true;
}

// Reads `count` (pdf-id, weight) pairs, growing by what the stream holds.
void ReadPairs(std::istream &is, bool binary, int32 count,
               std::vector<std::pair<int32, BaseFloat> > *pairs) {
  if (count < 0) KALDI_ERR << "Reading NnetExample: bad label count " << count;
  pairs->clear();
  // The count comes from the stream, so no memory is reserved for it: a huge count in a short
  // stream raises at the first missing pair instead of first allocating room for all of them.
  for (int32 i = 0; i < count; i++) {
    std::pair<int32, BaseFloat> p;
    ReadBasicType(is, binary, &p.first);
    ReadBasicType(is, binary, &p.second);
    pairs->push_back(p);
  }
}

}  // namespace

void NnetExample::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<NnetExample>");
  std::vector<int32> ids;
  if (SimpleLabels(*this, &ids)) {
    WriteToken(os, binary, "<Lab1>");
    WriteIntegerVector(os, binary, ids);
  } else {
    WriteToken(os, binary, "<Lab2>");
    int32 num_frames = labels.size();
    WriteBasicType(os, binary, num_frames);
    for (const auto &frame : labels) {
      int32 size = frame.size();
      WriteBasicType(os, binary, size);
      for (const auto &p : frame) {
        WriteBasicType(os, binary, p.first);
        WriteBasicType(os, binary, p.second);
      }
    }
  }
  WriteToken(os, binary, "<InputFrames>");
  input_frames.Write(os, binary);
  WriteToken(os, binary, "<LeftContext>");
  WriteBasicType(os, binary, left_context);
  WriteToken(os, binary, "<SpkInfo>");
  spk_info.Write(os, binary);
  WriteToken(os, binary, "</NnetExample>");
}

void NnetExample::Read(std::istream &is, bool binary) {
  NnetExample read;
  ExpectToken(is, binary, "<NnetExample>");
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "<Lab1>") {
    std::vector<int32> ids;
    ReadIntegerVector(is, binary, &ids);
    for (int32 id : ids)
      read.labels.push_back(std::vector<std::pair<int32, BaseFloat> >(
          1, std::make_pair(id, 1.0f)));
  } else if (token == "<Lab2>") {
    int32 num_frames;
    ReadBasicType(is, binary, &num_frames);
    // Zero is refused here because Write never produces it: an example without frames passes
    // SimpleLabels and is written as <Lab1> with an empty vector.
    if (num_frames <= 0)
      KALDI_ERR << "Reading NnetExample: bad number of frames " << num_frames;
    for (int32 t = 0; t < num_frames; t++) {
      int32 size;
      ReadBasicType(is, binary, &size);
      read.labels.emplace_back();
      ReadPairs(is, binary, size, &read.labels.back());
    }
  } else if (token == "<Labels>") {
    // This form has no frame count: its pairs all belong to one labelled frame. Write does not
    // produce it, but Read accepts it.
    int32 size;
    ReadBasicType(is, binary, &size);
    read.labels.emplace_back();
    ReadPairs(is, binary, size, &read.labels.back());
  } else {
    KALDI_ERR << "Expected token <Lab1>, <Lab2> or <Labels>, got " << token;
  }
  ExpectToken(is, binary, "<InputFrames>");
  read.input_frames.Read(is, binary);
  ExpectToken(is, binary, "<LeftContext>");
  ReadBasicType(is, binary, &read.left_context);
  ExpectToken(is, binary, "<SpkInfo>");
  read.spk_info.Read(is, binary);
  ExpectToken(is, binary, "</NnetExample>");
  labels.swap(read.labels);
  input_frames.Swap(&read.input_frames);
  left_context = read.left_context;
  spk_info.Swap(&read.spk_info);
}

void NnetExample::SetLabelSingle(int32 frame, int32 pdf_id, BaseFloat weight) {
  if (frame < 0 || frame >= static_cast<int32>(labels.size()))
    KALDI_ERR << "Frame " << frame << " out of range: the example has "
              << labels.size() << " labelled frames";
  labels[frame].clear();
  labels[frame].push_back(std::make_pair(pdf_id, weight));
}

int32 NnetExample::GetLabelSingle(int32 frame, BaseFloat *weight) {
  if (frame < 0 || frame >= static_cast<int32>(labels.size()))
    KALDI_ERR << "Frame " << frame << " out of range: the example has "
              << labels.size() << " labelled frames";
  // The comparison is strict, so the first of equal weights wins: pairs (3, 0.4), (7, 0.6), (9,
  // 0.6) give pdf-id 7. A frame without pairs leaves both starting values in place, so the result
  // and *weight are both -1.
  BaseFloat max = -1.0;
  int32 pdf_id = -1;
  for (const auto &p : labels[frame]) {
    if (p.second > max) {
      pdf_id = p.first;
      max = p.second;
    }
  }
  if (weight != NULL) *weight = max;
  return pdf_id;
}

NnetExample::NnetExample(const NnetExample &input, int32 start_frame,
                         int32 num_frames, int32 new_left_context,
                         int32 new_right_context)
    : spk_info(input.spk_info) {
  int32 num_label_frames = input.labels.size();
  // A negative start is moved to 0 without shortening num_frames, so start -2 with 5 frames yields
  // frames 0 to 4, not 0 to 2.
  if (start_frame < 0) start_frame = 0;
  if (start_frame >= num_label_frames)
    KALDI_ERR << "Start frame " << start_frame << " is not below the "
              << num_label_frames << " labelled frames of the example";
  if (num_frames < -1 || num_frames == 0)
    KALDI_ERR << "Bad number of frames " << num_frames;
  if (num_frames == -1 || start_frame + num_frames > num_label_frames)
    num_frames = num_label_frames - start_frame;
  // Derived from the rows left over after the left context and all labelled frames. A negative
  // value means the input has too few rows, and the row arithmetic below would then run past its
  // end.
  int32 input_right_context =
      input.input_frames.NumRows() - input.left_context - num_label_frames;
  if (input.left_context < 0 || input_right_context < 0)
    KALDI_ERR << "Example has " << input.input_frames.NumRows()
              << " input frames for " << num_label_frames
              << " labelled frames and left context " << input.left_context;
  if (new_left_context < -1 || new_right_context < -1)
    KALDI_ERR << "Bad context " << new_left_context << ", "
              << new_right_context;
  if (new_left_context == -1 || new_left_context > input.left_context)
    new_left_context = input.left_context;
  // The limit is the right context of the whole input, even when the chosen range stops early and
  // labelled frames after it could serve as context. This keeps lost + total within the input's
  // rows.
  if (new_right_context == -1 || new_right_context > input_right_context)
    new_right_context = input_right_context;
  // `lost` is the number of rows dropped in front, `total` the number kept. With 18 rows, left
  // context 4 and 10 labelled frames, asking for start 3, 2 frames and contexts 2 and 1 gives lost
  // = (4 - 2) + 3 = 5 and total = 2 + 2 + 1 = 5, so rows 5 to 9 are kept. The first chosen frame
  // was row 4 + 3 = 7 and is now row 2, which equals the new left context.
  int32 total = new_left_context + num_frames + new_right_context,
        lost = (input.left_context - new_left_context) + start_frame;
  CompressedMatrix part(input.input_frames, lost, total, 0,
                        input.input_frames.NumCols());
  input_frames.Swap(&part);
  left_context = new_left_context;
  labels.assign(input.labels.begin() + start_frame,
                input.labels.begin() + start_frame + num_frames);
}

void DiscriminativeNnetExample::Check() const {
  // Written as a negated comparison so that a NaN weight is refused too; `weight <= 0.0` would let
  // it through.
  if (!(weight > 0.0))
    KALDI_ERR << "DiscriminativeNnetExample: weight " << weight
              << " is not positive";
  if (num_ali.empty())
    KALDI_ERR << "DiscriminativeNnetExample: empty numerator alignment";
  // This has to come before the state times are computed, which needs a start state to count
  // frames from.
  if (den_lat.Start() == fst::kNoStateId)
    KALDI_ERR << "DiscriminativeNnetExample: empty denominator lattice";
  int32 num_frames = static_cast<int32>(num_ali.size());
  std::vector<int32> times;
  int32 num_frames_den = CompactLatticeStateTimes(den_lat, &times);
  if (num_frames_den != num_frames)
    KALDI_ERR << "DiscriminativeNnetExample: the alignment has " << num_frames
              << " frames, the denominator lattice " << num_frames_den;
  for (int32 r = 0; r < input_frames.NumRows(); r++)
    for (int32 c = 0; c < input_frames.NumCols(); c++)
      if (!std::isfinite(input_frames(r, c)))
        KALDI_ERR << "DiscriminativeNnetExample: input frame " << r << " holds "
                  << input_frames(r, c);
  // Subtracting avoids the overflow that left_context + num_frames could reach with a huge context
  // read from a stream. The sign test comes first, so the subtraction itself cannot overflow. Rows
  // beyond the sum are the right context.
  if (left_context < 0 || input_frames.NumRows() - left_context < num_frames)
    KALDI_ERR << "DiscriminativeNnetExample: " << input_frames.NumRows()
              << " input frames do not hold left context " << left_context
              << " and " << num_frames << " frames";
}

void DiscriminativeNnetExample::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<DiscriminativeNnetExample>");
  WriteToken(os, binary, "<Weight>");
  WriteBasicType(os, binary, weight);
  WriteToken(os, binary, "<NumAli>");
  WriteIntegerVector(os, binary, num_ali);
  if (!WriteCompactLattice(os, binary, den_lat))
    KALDI_ERR << "Error writing CompactLattice to stream";
  WriteToken(os, binary, "<InputFrames>");
  // Compression is lossy, so the features read back are close to those in memory but not
  // identical.
  CompressedMatrix(input_frames).Write(os, binary);
  WriteToken(os, binary, "<LeftContext>");
  WriteBasicType(os, binary, left_context);
  WriteToken(os, binary, "<SpkInfo>");
  spk_info.Write(os, binary);
  WriteToken(os, binary, "</DiscriminativeNnetExample>");
}

void DiscriminativeNnetExample::Read(std::istream &is, bool binary) {
  DiscriminativeNnetExample read;
  ExpectToken(is, binary, "<DiscriminativeNnetExample>");
  ExpectToken(is, binary, "<Weight>");
  ReadBasicType(is, binary, &read.weight);
  ExpectToken(is, binary, "<NumAli>");
  ReadIntegerVector(is, binary, &read.num_ali);
  if (!binary) {
    // The alignment's line ends before the newline that starts the text
    // lattice: without this the lattice would read as empty.
    while (is.peek() == ' ' || is.peek() == '\t' || is.peek() == '\r') is.get();
    if (is.peek() == '\n') is.get();
  }
  CompactLattice *clat = NULL;
  bool ok = ReadCompactLattice(is, binary, &clat);
  // Takes ownership before the result is tested, so the lattice is freed on the error path as well
  // as when the copy below is done.
  std::unique_ptr<CompactLattice> owned(clat);
  if (!ok || clat == NULL)
    KALDI_ERR << "Error reading CompactLattice from stream";
  read.den_lat = *clat;
  owned.reset();
  ExpectToken(is, binary, "<InputFrames>");
  read.input_frames.Read(is, binary);
  ExpectToken(is, binary, "<LeftContext>");
  ReadBasicType(is, binary, &read.left_context);
  ExpectToken(is, binary, "<SpkInfo>");
  read.spk_info.Read(is, binary);
  ExpectToken(is, binary, "</DiscriminativeNnetExample>");
  // Runs on the local example while *this is still untouched; moving it below the assignments
  // would let a refused example overwrite a good one.
  read.Check();
  weight = read.weight;
  num_ali.swap(read.num_ali);
  den_lat = read.den_lat;
  input_frames.Swap(&read.input_frames);
  left_context = read.left_context;
  spk_info.Swap(&read.spk_info);
}

}  // namespace nnet2
}  // namespace kaldi
