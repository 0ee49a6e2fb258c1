/*
 * Builds, splits, trims, joins and hashes training examples that pair a numerator alignment with a
 * denominator lattice and input frames. The code relies on one row rule: input_frames holds the
 * left context, a row per aligned frame and then the right context, so frame t sits at row
 * left_context + t. Splitting and excising share ExampleSplitter, which first normalizes the
 * lattice, then describes each frame by the arcs on it and finally cuts or removes frames.
 * Combining packs examples by row count and appends each group. ExampleToPdfPost gives signed
 * posteriors per pdf, which UpdateHash sums against the input.
 */
#include "nnet2/nnet-example-functions.h"

#include <fst/concat.h>
#include <fst/connect.h>
#include <fst/determinize.h>
#include <fst/project.h>
#include <fst/reverse.h>
#include <fst/rmepsilon.h>
#include <fst/topsort.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "fstext/lattice-utils.h"
#include "lat/lattice-functions-transition-model.h"
#include "lat/lattice-functions.h"

namespace kaldi {
namespace nnet2 {

// Returns false with a warning when the alignment is empty or when features or lattice differ from
// it in length; a negative context raises instead. The example is built in a local object and
// moved to *eg after Check, so *eg is unchanged on each of these failures.
bool LatticeToDiscriminativeExample(const std::vector<int32> &alignment,
                                    const Matrix<BaseFloat> &feats,
                                    const CompactLattice &clat,
                                    BaseFloat weight, int32 left_context,
                                    int32 right_context,
                                    DiscriminativeNnetExample *eg) {
  if (left_context < 0 || right_context < 0)
    KALDI_ERR << "LatticeToDiscriminativeExample: negative context ("
              << left_context << ", " << right_context << ")";
  int32 num_frames = alignment.size();
  if (num_frames == 0) {
    KALDI_WARN << "Empty alignment";
    return false;
  }
  if (num_frames != feats.NumRows()) {
    KALDI_WARN << "Dimension mismatch: alignment " << num_frames
               << " versus feats " << feats.NumRows();
    return false;
  }
  std::vector<int32> times;
  // The lattice has to span the same number of frames as the alignment, because later steps index
  // both by the same frame number.
  int32 num_frames_clat = CompactLatticeStateTimes(clat, &times);
  if (num_frames_clat != num_frames) {
    KALDI_WARN << "Numerator/frames versus denlat frames mismatch: "
               << num_frames << " versus " << num_frames_clat;
    return false;
  }
  DiscriminativeNnetExample made;
  made.weight = weight;
  made.num_ali = alignment;
  made.den_lat = clat;
  made.left_context = left_context;
  int32 dim = feats.NumCols();
  made.input_frames.Resize(left_context + num_frames + right_context, dim);
  for (int32 r = 0; r < made.input_frames.NumRows(); r++) {
    // Clamping repeats the first and last feature rows as context. With left context 2, right
    // context 1 and 5 frames, the 8 rows are taken from frames 0, 0, 0, 1, 2, 3, 4, 4.
    int32 t = std::min(std::max(r - left_context, 0), num_frames - 1);
    made.input_frames.Row(r).CopyFromVec(feats.Row(t));
  }
  made.Check();
  eg->weight = made.weight;
  eg->num_ali.swap(made.num_ali);
  eg->den_lat = made.den_lat;
  eg->input_frames.Swap(&made.input_frames);
  eg->left_context = made.left_context;
  eg->spk_info.Resize(0);
  return true;
}

namespace {

typedef LatticeArc Arc;
typedef Arc::StateId StateId;

// The conversion to a compact lattice takes words from the output side and transition-ids from the
// input side. Zeroing the output labels therefore leaves a lattice without words, while the
// transition-ids survive in its strings.
void ClearOutputLabels(Lattice *lat) {
  for (StateId s = 0; s < lat->NumStates(); s++) {
    for (fst::MutableArcIterator<Lattice> aiter(lat, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      arc.olabel = 0;
      aiter.SetValue(arc);
    }
  }
}

// Raises unless `arc` carries one transition-id on both sides.
inline void CheckLabelled(const Arc &arc) {
  if (arc.ilabel == 0 || arc.ilabel != arc.olabel)
    KALDI_ERR << "Discriminative example: unexpected lattice arc with labels "
              << arc.ilabel << ":" << arc.olabel;
}

// Splits or excises one example: the lattice is made an epsilon-free
// acceptor of transition-ids, and each frame is judged by what its
// denominator arcs hold.
class ExampleSplitter {
 public:
  // The configuration, model and example are held by reference and must outlive this object. The
  // lattice and frame tables stay empty until Split or Excise fills them.
  ExampleSplitter(const SplitDiscriminativeExampleConfig &config,
                  const TransitionModel &tmodel,
                  const DiscriminativeNnetExample &eg,
                  std::vector<DiscriminativeNnetExample> *egs_out)
      : config_(config), tmodel_(tmodel), eg_(eg), egs_out_(egs_out) {}

  // The order matters: ComputeFrameInfo reads the prepared lat_ and fills the state times and
  // frame table that DoSplit uses. With splitting turned off the example is copied as it is and
  // the statistics are not touched.
  void Split(SplitExampleStats *stats) {
    if (!config_.split) {
      egs_out_->assign(1, eg_);
      return;
    }
    eg_.Check();
    PrepareLattice(true);
    ComputeFrameInfo();
    DoSplit(stats);
  }

  void Excise(SplitExampleStats *stats) {
    eg_.Check();
    // Passing false skips the collapsing and determinizing and only brings the lattice into the
    // form that ComputeFrameInfo requires.
    PrepareLattice(false);
    ComputeFrameInfo();
    if (!config_.excise)
      egs_out_->assign(1, eg_);
    else
      DoExcise(stats);
  }

 private:
  struct FrameInfo {
    int32 den_state_count = 0;   // states of lat_ at this time
    int32 den_pdf_count = 0;     // distinct pdfs on the arcs leaving them
    bool multiple_tids = false;  // more than one transition-id on them
    bool nonzero_derivative = false;
    bool can_excise = false;  // ignoring the context the network needs
  };

  int32 NumFrames() const { return eg_.num_ali.size(); }
  int32 RightContext() const {
    // What remains of the rows after the frames and the left context: 15 rows, 10 frames and left
    // context 3 leave 2.
    return eg_.input_frames.NumRows() - NumFrames() - eg_.left_context;
  }

  // Gives every pdf on one frame a single transition-id (the first met),
  // so that determinizing merges more.
  void CollapseTransitionIds() {
    std::vector<int32> times;
    // State times are computed on a topologically sorted lattice, so the sort has to come first.
    fst::TopSort(&lat_);
    int32 num_frames = LatticeStateTimes(lat_, &times);
    std::vector<std::map<int32, int32> > first_tid(num_frames);
    for (StateId s = 0; s < lat_.NumStates(); s++) {
      int32 t = times[s];
      for (fst::MutableArcIterator<Lattice> aiter(&lat_, s); !aiter.Done();
           aiter.Next()) {
        Arc arc = aiter.Value();
        CheckLabelled(arc);
        if (t < 0 || t >= num_frames)
          KALDI_ERR << "Discriminative example: lattice arc at frame " << t;
        // Replacing an id by another of the same pdf keeps the acoustic score and lets paths that
        // differed only in such ids merge. If ids 7 and 9 share a pdf and 7 is met first on a
        // frame, each 9 on that frame becomes 7.
        int32 pdf = tmodel_.TransitionIdToPdf(arc.ilabel);
        auto it = first_tid[t].find(pdf);
        if (it == first_tid[t].end()) {
          first_tid[t][pdf] = arc.ilabel;
        } else {
          arc.ilabel = arc.olabel = it->second;
          aiter.SetValue(arc);
        }
      }
    }
  }

  void PrepareLattice(bool first_time) {
    // The conversion expands each string of transition-ids into a chain of arcs. Projecting on the
    // input side then replaces the words by transition-ids, and removing epsilons leaves arcs that
    // each span exactly one frame, which is what CheckLabelled and the state times rely on.
    fst::ConvertLattice(eg_.den_lat, &lat_);
    fst::Project(&lat_, fst::PROJECT_INPUT);
    fst::RmEpsilon(&lat_);
    if (first_time) {
      // MPFE is left out because it compares phones: an id swapped for another of the same pdf
      // might belong to a different phone.
      if (config_.collapse_transition_ids && config_.criterion != "mpfe")
        CollapseTransitionIds();
      if (config_.determinize) {
        if (!config_.minimize) {
          Lattice det;
          fst::Determinize(lat_, &det);
          lat_ = det;
        } else {
          // Reversing and determinizing twice merges common suffixes as well as common prefixes,
          // which gives a minimal lattice in the original direction. Reversal adds a new start
          // state with epsilon arcs, so epsilons have to be removed once more at the end.
          Lattice reversed;
          fst::Reverse(lat_, &reversed);
          fst::Determinize(reversed, &lat_);
          fst::Reverse(lat_, &reversed);
          fst::Determinize(reversed, &lat_);
          fst::RmEpsilon(&lat_);
        }
      }
    }
    // Every path above ends here, since the steps before may leave the states out of topological
    // order and ComputeFrameInfo computes state times next.
    fst::TopSort(&lat_);
  }

  void ComputeFrameInfo() {
    int32 num_frames = NumFrames();
    // States lie between frames, so there is one more time than there are frames. A lattice of 10
    // frames has states at times 0 to 10, and the last entry only counts the states at the end.
    frame_info_.assign(num_frames + 1, FrameInfo());
    LatticeStateTimes(lat_, &state_times_);
    // Sets are used so that several arcs with the same transition-id or pdf count once on a frame.
    std::vector<std::set<int32> > pdfs(num_frames), tids(num_frames);
    for (StateId s = 0; s < lat_.NumStates(); s++) {
      int32 t = state_times_[s];
      if (t < 0 || t > num_frames)
        KALDI_ERR << "Discriminative example: lattice state " << s
                  << " at frame " << t << " of " << num_frames;
      frame_info_[t].den_state_count++;
      for (fst::ArcIterator<Lattice> aiter(lat_, s); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        CheckLabelled(arc);
        if (t == num_frames)
          KALDI_ERR << "Discriminative example: lattice arc after the last "
                    << "frame";
        tids[t].insert(arc.ilabel);
        pdfs[t].insert(tmodel_.TransitionIdToPdf(arc.ilabel));
      }
    }
    const std::string &criterion = config_.criterion;
    bool mpe = (criterion == "mpfe" || criterion == "smbr");
    if (!mpe && criterion != "mmi")
      KALDI_ERR << "Unknown criterion " << criterion
                << " (expected mmi, mpfe or smbr)";
    for (int32 t = 0; t < num_frames; t++) {
      FrameInfo &info = frame_info_[t];
      if (pdfs[t].empty())
        KALDI_ERR << "Discriminative example: no lattice arc on frame " << t;
      int32 num_pdf = tmodel_.TransitionIdToPdf(eg_.num_ali[t]);
      bool overlap = pdfs[t].count(num_pdf) != 0;
      info.multiple_tids = tids[t].size() > 1;
      info.den_pdf_count = pdfs[t].size();
      // For MPFE and SMBR the signed posteriors of a frame sum to zero, so when its arcs all share
      // one pdf the positive and negative parts cancel on that pdf and no derivative is left.
      if (mpe)
        info.nonzero_derivative = info.den_pdf_count > 1;
      else if (config_.drop_frames)
        info.nonzero_derivative = overlap && info.den_state_count > 1;
      else
        info.nonzero_derivative = !overlap || info.den_state_count > 1;
      // With MPFE two transition-ids of one pdf may still be two phones.
      if (criterion == "mpfe")
        info.can_excise = !info.nonzero_derivative && !info.multiple_tids;
      else
        info.can_excise = !info.nonzero_derivative && info.den_pdf_count == 1;
    }
  }

  // The part of lat_ from frame seg_begin to frame seg_end (a time where
  // it has one state), as a compact lattice.
  void CreateOutputLattice(int32 seg_begin, int32 seg_end,
                           CompactLattice *clat_out) {
    // Output states are created when first met, either as the state visited or as the target of an
    // arc, so the new numbering need not follow the old one. Targets lie one frame later and so
    // never pass seg_end.
    Lattice out;
    std::unordered_map<StateId, StateId> state_map;
    auto out_state = [&](StateId s) {
      auto it = state_map.find(s);
      if (it != state_map.end()) return it->second;
      StateId n = out.AddState();
      state_map[s] = n;
      return n;
    };
    for (StateId s = 0; s < lat_.NumStates(); s++) {
      int32 t = state_times_[s];
      if (t < seg_begin || t > seg_end) continue;
      StateId this_state = out_state(s);
      // This relies on a single state at seg_begin; with several, the last one visited would
      // become the start. The cuts of DoSplit and the beginning of the lattice meet this.
      if (t == seg_begin) out.SetStart(this_state);
      if (t == seg_end) {
        // At an inner cut the path simply stops with weight One, since the weights after it belong
        // to the following segment. Only the last segment takes the final weights of the whole
        // lattice.
        out.SetFinal(this_state, seg_end == NumFrames() ? lat_.Final(s)
                                                        : LatticeWeight::One());
        continue;
      }
      for (fst::ArcIterator<Lattice> aiter(lat_, s); !aiter.Done();
           aiter.Next()) {
        const Arc &arc = aiter.Value();
        StateId next = out_state(arc.nextstate);
        out.AddArc(this_state, Arc(arc.ilabel, arc.olabel, arc.weight, next));
      }
    }
    fst::Connect(&out);
    if (out.NumStates() == 0)
      KALDI_ERR << "Discriminative example: frames " << seg_begin << " to "
                << seg_end << " of the lattice hold no path";
    ClearOutputLabels(&out);
    fst::ConvertLattice(out, clat_out);
  }

  void OutputOneSplit(int32 seg_begin, int32 seg_end) {
    // A segment takes its own context along from the neighbouring rows. With left context 3 and
    // right context 2, frames 10 to 19 need 15 rows starting at row 10; frame 10 is at row 13
    // there and at row 3 of the piece, again the left context.
    int32 context = eg_.left_context + RightContext();
    egs_out_->resize(egs_out_->size() + 1);
    DiscriminativeNnetExample &out = egs_out_->back();
    out.weight = eg_.weight;
    out.num_ali.assign(eg_.num_ali.begin() + seg_begin,
                       eg_.num_ali.begin() + seg_end);
    CreateOutputLattice(seg_begin, seg_end, &out.den_lat);
    out.input_frames =
        eg_.input_frames.RowRange(seg_begin, seg_end - seg_begin + context);
    out.left_context = eg_.left_context;
    out.spk_info = eg_.spk_info;
    out.Check();
  }

  void DoSplit(SplitExampleStats *stats) {
    int32 num_frames = NumFrames();
    // Cut where the lattice narrows to one state after more than one.
    std::vector<int32> cuts(1, 0);
    // A run of single states after a cut stays at the head of the next segment. State counts 1, 1,
    // 3, 2, 1, 1, 4, 1 over 8 frames give cuts at 0, 4, 7 and 8, hence the segments 0 to 3, 4 to 6
    // and 7.
    for (int32 t = 1; t < num_frames; t++)
      if (frame_info_[t].den_state_count == 1 &&
          frame_info_[t - 1].den_state_count > 1)
        cuts.push_back(t);
    cuts.push_back(num_frames);
    int32 num_segments = cuts.size() - 1;
    // Cleared before anything is added, because OutputOneSplit appends. The result stays empty if
    // no segment has a frame marked nonzero_derivative.
    egs_out_->clear();
    stats->num_lattices++;
    stats->longest_lattice = std::max(stats->longest_lattice, num_frames);
    stats->num_segments += num_segments;
    stats->num_frames_orig += num_frames;
    for (int32 t = 0; t < num_frames; t++)
      if (frame_info_[t].nonzero_derivative) stats->num_frames_must_keep++;
    for (int32 i = 0; i < num_segments; i++) {
      int32 begin = cuts[i], end = cuts[i + 1];
      bool keep = false;
      for (int32 t = begin; t < end; t++)
        keep = keep || frame_info_[t].nonzero_derivative;
      if (!keep) continue;
      stats->num_kept_segments++;
      OutputOneSplit(begin, end);
      stats->num_frames_kept_after_split += end - begin;
      stats->longest_segment_after_split =
          std::max(stats->longest_segment_after_split, end - begin);
    }
  }

  void DoExcise(SplitExampleStats *stats) {
    int32 left_context = eg_.left_context, right_context = RightContext(),
          num_frames = NumFrames();
    std::vector<bool> can_excise(num_frames);
    bool need_some_frame = false;
    for (int32 t = 0; t < num_frames; t++) {
      can_excise[t] = frame_info_[t].can_excise;
      if (!can_excise[t]) need_some_frame = true;
    }
    // At least one frame must stay from here on: the two loops that trim the edges stop only at
    // such a frame and would otherwise run past the vector.
    if (!need_some_frame) {
      KALDI_WARN << "Example completely removed when excising.";
      egs_out_->clear();
      return;
    }
    // [start_t, end_t): the frames between the excisable edges.
    int32 start_t = 0, end_t = num_frames;
    while (can_excise[start_t]) start_t++;
    while (can_excise[end_t - 1]) end_t--;
    // Inside it a frame stays when a frame that must stay has it in its
    // context window.
    std::vector<bool> will_excise(can_excise);
    // Frame t is in the window of t2 when t2 lies between t - right_context and t + left_context.
    // With left 2, right 1 and frames 0, 5 and 9 of 10 having to stay, frames 1, 3, 4, 6, 7 and 8
    // stay as context and only frame 2 goes. Context frames next to a gap see spliced input, which
    // does no harm because they carry no derivative.
    for (int32 t = start_t; t < end_t; t++)
      for (int32 t2 = std::max(start_t, t - right_context);
           t2 <= t + left_context && t2 < end_t; t2++)
        if (!can_excise[t2]) will_excise[t] = false;

    for (StateId s = 0; s < lat_.NumStates(); s++) {
      int32 t = state_times_[s];
      // States at the end time have no frame of their own, so the bound is tested before
      // will_excise is indexed.
      if (t >= num_frames || !will_excise[t]) continue;
      for (fst::MutableArcIterator<Lattice> aiter(&lat_, s); !aiter.Done();
           aiter.Next()) {
        Arc arc = aiter.Value();
        // Only the labels go; the weight stays on the arc. Removing epsilons then folds it into
        // the remaining arcs or final weights, so path costs are kept while the lattice gets
        // shorter by the excised frames.
        arc.ilabel = arc.olabel = 0;
        aiter.SetValue(arc);
      }
    }
    fst::RmEpsilon(&lat_);
    ClearOutputLabels(&lat_);

    egs_out_->resize(1);
    DiscriminativeNnetExample &out = (*egs_out_)[0];
    // After the resize the element may still hold an earlier example, so it is reset before being
    // filled.
    out = DiscriminativeNnetExample();
    fst::ConvertLattice(lat_, &out.den_lat);
    // The alignment drops the same frames as the lattice and the input rows below; Check would
    // find different lengths otherwise.
    for (int32 t = 0; t < num_frames; t++)
      if (!will_excise[t]) out.num_ali.push_back(eg_.num_ali[t]);
    int32 num_kept = out.num_ali.size();
    stats->num_frames_kept_after_excise += num_kept;
    stats->longest_segment_after_excise =
        std::max(stats->longest_segment_after_excise, num_kept);

    // The left context moves right by start_t, the right context is what
    // follows end_t, and between them the frames kept.
    const Matrix<BaseFloat> &in = eg_.input_frames;
    out.input_frames.Resize(num_kept + left_context + right_context,
                            in.NumCols());
    int32 row = 0;
    // Frame start_t is at row left_context + start_t, so its left context begins at row start_t.
    // These rows come from the excised edge or from the original context.
    for (int32 i = 0; i < left_context; i++)
      out.input_frames.Row(row++).CopyFromVec(in.Row(start_t + i));
    for (int32 t = start_t; t < end_t; t++)
      if (!will_excise[t])
        out.input_frames.Row(row++).CopyFromVec(in.Row(left_context + t));
    for (int32 i = 0; i < right_context; i++)
      out.input_frames.Row(row++).CopyFromVec(in.Row(end_t + left_context + i));
    out.weight = eg_.weight;
    out.left_context = left_context;
    out.spk_info = eg_.spk_info;
    out.Check();
  }

  const SplitDiscriminativeExampleConfig &config_;
  const TransitionModel &tmodel_;
  const DiscriminativeNnetExample &eg_;
  std::vector<DiscriminativeNnetExample> *egs_out_;
  Lattice lat_;
  std::vector<FrameInfo> frame_info_;
  std::vector<int32> state_times_;
};

}  // namespace

void SplitExampleStats::Print() {
  KALDI_LOG << "Split " << num_lattices << " lattices.  Stats:";
  // The factor 1.0 comes first to make the division a real one: 7 segments from 2 lattices give
  // 3.5.
  double segs = num_segments * 1.0 / num_lattices,
         kept = num_kept_segments * 1.0 / num_lattices;
  KALDI_LOG << "Made on average " << segs << " segments per lattice, "
            << "of which " << kept << " were kept.";
  double needed = num_frames_must_keep * 100.0 / num_frames_orig,
         after_split = num_frames_kept_after_split * 100.0 / num_frames_orig,
         after_excise = num_frames_kept_after_excise * 100.0 / num_frames_orig;
  KALDI_LOG << "Needed to keep " << needed << "% of frames, after split "
            << "kept " << after_split << "%, after excising frames kept "
            << after_excise << "%.";
  KALDI_LOG << "Longest lattice had " << longest_lattice
            << " frames, longest segment after splitting had "
            << longest_segment_after_split
            << " frames, longest segment after excising had "
            << longest_segment_after_excise;
}

void SplitDiscriminativeExample(const SplitDiscriminativeExampleConfig &config,
                                const TransitionModel &tmodel,
                                const DiscriminativeNnetExample &eg,
                                std::vector<DiscriminativeNnetExample> *egs_out,
                                SplitExampleStats *stats_out) {
  ExampleSplitter(config, tmodel, eg, egs_out).Split(stats_out);
}

void ExciseDiscriminativeExample(
    const SplitDiscriminativeExampleConfig &config,
    const TransitionModel &tmodel, const DiscriminativeNnetExample &eg,
    std::vector<DiscriminativeNnetExample> *egs_out,
    SplitExampleStats *stats_out) {
  ExampleSplitter(config, tmodel, eg, egs_out).Excise(stats_out);
}

// Joins examples into one long example whose frames are still trained with their own context. The
// weight of the result is shared, so the examples must agree in weight, left and right context and
// total input dimension. The result is built aside and *output is written only at the end, so a
// mismatch leaves it unchanged.
void AppendDiscriminativeExamples(
    const std::vector<const DiscriminativeNnetExample *> &input,
    DiscriminativeNnetExample *output) {
  if (input.empty())
    KALDI_ERR << "AppendDiscriminativeExamples: no examples to append";
  const DiscriminativeNnetExample &eg0 = *input[0];
  // Speaker information counts as extra input columns, because it is appended to every row below
  // and spk_info of the result is left empty. With 40 features and a speaker vector of 10 the rows
  // become 50 wide.
  int32 dim = eg0.input_frames.NumCols() + eg0.spk_info.Dim(),
        left_context = eg0.left_context,
        right_context =
            eg0.input_frames.NumRows() - eg0.num_ali.size() - left_context;
  int32 tot_rows = 0;
  for (size_t i = 0; i < input.size(); i++) {
    const DiscriminativeNnetExample &eg = *input[i];
    int32 eg_right =
        eg.input_frames.NumRows() - eg.num_ali.size() - eg.left_context;
    if (eg.weight != eg0.weight)
      KALDI_ERR << "AppendDiscriminativeExamples: example " << i
                << " has weight " << eg.weight << ", example 0 " << eg0.weight;
    if (eg.input_frames.NumCols() + eg.spk_info.Dim() != dim)
      KALDI_ERR << "AppendDiscriminativeExamples: example " << i
                << " has input dimension "
                << eg.input_frames.NumCols() + eg.spk_info.Dim()
                << ", example 0 " << dim;
    if (eg.left_context != left_context || eg_right != right_context ||
        right_context < 0)
      KALDI_ERR << "AppendDiscriminativeExamples: example " << i
                << " has context (" << eg.left_context << ", " << eg_right
                << "), example 0 (" << left_context << ", " << right_context
                << ")";
    tot_rows += eg.input_frames.NumRows();
  }
  DiscriminativeNnetExample out;
  out.weight = eg0.weight;
  out.left_context = left_context;
  out.den_lat = eg0.den_lat;
  out.input_frames.Resize(tot_rows, dim, kUndefined);
  // Between two examples the context frames of both stand for frames of a
  // linear stretch of one arbitrary transition-id: no derivative there.
  const int32 filler_tid = 1;
  // At a join lie the right context rows of one example and the left context rows of the next, and
  // each needs a frame. With left 3 and right 2, examples of 10 and 6 frames have 15 + 11 = 26
  // rows, and 10 + 5 + 6 = 21 frames plus context 5 match that.
  std::vector<int32> filler(left_context + right_context, filler_tid);
  CompactLattice filler_clat;
  // One state serves as both start and final state, and the whole filler string sits on its final
  // weight, so the piece has a single path and adds no cost.
  StateId s0 = filler_clat.AddState();
  filler_clat.SetStart(s0);
  CompactLatticeWeight filler_weight = CompactLatticeWeight::One();
  filler_weight.SetString(filler);
  filler_clat.SetFinal(s0, filler_weight);
  int32 offset = 0;
  for (size_t i = 0; i < input.size(); i++) {
    const DiscriminativeNnetExample &eg = *input[i];
    int32 rows = eg.input_frames.NumRows(), cols = eg.input_frames.NumCols();
    out.input_frames.Range(offset, rows, 0, cols).CopyFromMat(eg.input_frames);
    if (eg.spk_info.Dim() != 0)
      out.input_frames.Range(offset, rows, cols, eg.spk_info.Dim())
          .CopyRowsFromVec(eg.spk_info);
    // The lattice of the first example was copied before the loop, so only later ones are preceded
    // by filler and concatenated. Alignment and lattice have to grow in the same order.
    if (i > 0) {
      out.num_ali.insert(out.num_ali.end(), filler.begin(), filler.end());
      fst::Concat(&out.den_lat, filler_clat);
      fst::Concat(&out.den_lat, eg.den_lat);
    }
    out.num_ali.insert(out.num_ali.end(), eg.num_ali.begin(), eg.num_ali.end());
    offset += rows;
  }
  output->weight = out.weight;
  output->num_ali.swap(out.num_ali);
  output->den_lat = out.den_lat;
  output->input_frames.Swap(&out.input_frames);
  output->left_context = out.left_context;
  output->spk_info.Resize(0);
}

// The cost of an example is its row count including context, since appending keeps all rows;
// max_length thus limits the rows of a combined example. An example that is longer by itself is
// kept and forms its own group.
void CombineDiscriminativeExamples(
    int32 max_length, const std::vector<DiscriminativeNnetExample> &input,
    std::vector<DiscriminativeNnetExample> *output) {
  std::vector<BaseFloat> costs(input.size());
  for (size_t i = 0; i < input.size(); i++)
    costs[i] = static_cast<BaseFloat>(input[i].input_frames.NumRows());
  std::vector<std::vector<size_t> > groups;
  SolvePackingProblem(max_length, costs, &groups);
  std::vector<DiscriminativeNnetExample> combined(groups.size());
  for (size_t g = 0; g < groups.size(); g++) {
    std::vector<const DiscriminativeNnetExample *> members;
    for (size_t index : groups[g]) members.push_back(&input[index]);
    AppendDiscriminativeExamples(members, &combined[g]);
  }
  output->swap(combined);
}

// Packs greedily: each item goes, in input order, into the first group with room, and a new group
// is opened if there is none. The result is quick to find but need not have the fewest groups.
void SolvePackingProblem(BaseFloat max_cost,
                         const std::vector<BaseFloat> &costs,
                         std::vector<std::vector<size_t> > *groups) {
  groups->clear();
  std::vector<BaseFloat> totals;
  for (size_t i = 0; i < costs.size(); i++) {
    // With max_cost 10 the costs 6, 5, 4, 3 and 12 give the groups 6 + 4, 5 + 3 and 12. Opening a
    // group does not test the limit, which is how an item above it still finds a place.
    size_t g = 0;
    while (g < groups->size() && !(totals[g] + costs[i] <= max_cost)) g++;
    if (g == groups->size()) {
      groups->emplace_back();
      totals.push_back(0.0);
    }
    (*groups)[g].push_back(i);
    totals[g] += costs[i];
  }
}

// Computes the signed posteriors per frame and pdf from the costs already in the lattice, without
// running a network, and scales them by the weight of the example.
void ExampleToPdfPost(const TransitionModel &tmodel,
                      const std::vector<int32> &silence_phones,
                      std::string criterion, bool drop_frames,
                      bool one_silence_class,
                      const DiscriminativeNnetExample &eg, Posterior *post) {
  if (criterion != "mpfe" && criterion != "smbr" && criterion != "mmi")
    KALDI_ERR << "Unknown criterion " << criterion
              << " (expected mmi, mpfe or smbr)";
  Lattice lat;
  fst::ConvertLattice(eg.den_lat, &lat);
  // The forward-backward functions require a topologically sorted lattice.
  fst::TopSort(&lat);
  if (criterion == "mmi") {
    // The two true arguments ask for pdfs instead of transition-ids and for cancelling numerator
    // against denominator on the same pdf. The other branch gets transition-ids and therefore
    // converts them itself.
    LatticeForwardBackwardMmi(tmodel, lat, eg.num_ali, drop_frames, true, true,
                              post);
  } else {
    Posterior tid_post;
    LatticeForwardBackwardMpeVariants(tmodel, silence_phones, lat, eg.num_ali,
                                      criterion, one_silence_class, &tid_post);
    ConvertPosteriorToPdfs(tmodel, tid_post, post);
  }
  ScalePosterior(eg.weight, post);
}

// Adds to row p of the hash the mean input window of each frame times its signed posterior for pdf
// p. Everything is accumulated, so one matrix and one set of totals can serve many examples,
// provided that the model and feature dimension stay the same.
void UpdateHash(const TransitionModel &tmodel,
                const DiscriminativeNnetExample &eg, std::string criterion,
                bool drop_frames, bool one_silence_class, Matrix<double> *hash,
                double *num_weight, double *den_weight, double *tot_t) {
  int32 feat_dim = eg.input_frames.NumCols(), left_context = eg.left_context,
        num_frames = eg.num_ali.size(),
        right_context = eg.input_frames.NumRows() - num_frames - left_context,
        window = left_context + 1 + right_context;
  if (left_context < 0 || right_context < 0)
    KALDI_ERR << "UpdateHash: example of " << eg.input_frames.NumRows()
              << " input frames has context (" << left_context << ", "
              << right_context << ")";
  // An empty matrix is taken as the first call and is sized here.
  if (hash->NumRows() == 0) {
    hash->Resize(tmodel.NumPdfs(), feat_dim);
  } else if (hash->NumRows() != tmodel.NumPdfs() ||
             hash->NumCols() != feat_dim) {
    KALDI_ERR << "UpdateHash: hash of " << hash->NumRows() << " by "
              << hash->NumCols() << " where " << tmodel.NumPdfs() << " by "
              << feat_dim << " is expected";
  }
  *tot_t += num_frames;
  Posterior post;
  // With an empty list no phone is treated as silence.
  std::vector<int32> no_silence;
  ExampleToPdfPost(tmodel, no_silence, criterion, drop_frames,
                   one_silence_class, eg, &post);
  Vector<BaseFloat> mean(feat_dim);
  for (int32 t = 0; t < num_frames; t++) {
    // Rows t to t + window - 1 are the context window of frame t, whose own row is t +
    // left_context.
    SubMatrix<BaseFloat> frames(eg.input_frames, t, window, 0, feat_dim);
    // The final 0.0 discards the mean of the previous frame, so the vector can be reused.
    mean.AddRowSumMat(1.0 / window, frames, 0.0);
    Vector<double> mean_dbl(mean);
    for (const auto &p : post[t]) {
      hash->Row(p.first).AddVec(p.second, mean_dbl);
      // Both totals grow as positive amounts: posteriors 0.75 and -0.25 add 0.75 to *num_weight
      // and 0.25 to *den_weight.
      if (p.second > 0.0)
        *num_weight += p.second;
      else
        *den_weight += -p.second;
    }
  }
}

}  // namespace nnet2
}  // namespace kaldi
