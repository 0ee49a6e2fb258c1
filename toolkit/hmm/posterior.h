// Posteriors (per frame, (id, weight) pairs), Gaussian posteriors, their
// holders and the operations on them.
#ifndef KALDI_HMM_POSTERIOR_H_
#define KALDI_HMM_POSTERIOR_H_

#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "hmm/transition-model.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "util/const-integer-set.h"
#include "util/kaldi-table.h"

namespace kaldi {

// Per frame, a list of (id, weight) pairs; the ids are usually
// transition-ids or pdf-ids.
typedef std::vector<std::vector<std::pair<int32, BaseFloat> > > Posterior;

// Per frame, a list of (pdf-id, vector of Gaussian posteriors) pairs.
typedef std::vector<std::vector<std::pair<int32, Vector<BaseFloat> > > >
    GaussPost;

// Holder of a Posterior for tables.
class PosteriorHolder {
 public:
  typedef Posterior T;
  PosteriorHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  void Clear() { Posterior().swap(t_); }
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }
  T &Value() { return t_; }
  void Swap(PosteriorHolder *other) { t_.swap(other->t_); }
  bool ExtractRange(const PosteriorHolder &other, const std::string &range) {
    KALDI_ERR << "ExtractRange is not defined for this type of holder.";
    return false;
  }

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(PosteriorHolder);
  T t_;
};

// Writes a posterior: binary, a frame count then per frame a pair count and
// the pairs; text, one line of "[ id weight ... ]" groups.
void WritePosterior(std::ostream &os, bool binary, const Posterior &post);
// Reads what WritePosterior writes (text: one line).
void ReadPosterior(std::istream &is, bool binary, Posterior *post);

// Holder of a GaussPost for tables.
class GaussPostHolder {
 public:
  typedef GaussPost T;
  GaussPostHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  void Clear() { GaussPost().swap(t_); }
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }
  const T &Value() const { return t_; }
  void Swap(GaussPostHolder *other) { t_.swap(other->t_); }
  bool ExtractRange(const GaussPostHolder &other, const std::string &range) {
    KALDI_ERR << "ExtractRange is not defined for this type of holder.";
    return false;
  }

 private:
  KALDI_DISALLOW_COPY_AND_ASSIGN(GaussPostHolder);
  T t_;
};

typedef TableWriter<PosteriorHolder> PosteriorWriter;
typedef SequentialTableReader<PosteriorHolder> SequentialPosteriorReader;
typedef RandomAccessTableReader<PosteriorHolder> RandomAccessPosteriorReader;
typedef TableWriter<GaussPostHolder> GaussPostWriter;
typedef SequentialTableReader<GaussPostHolder> SequentialGaussPostReader;
typedef RandomAccessTableReader<GaussPostHolder> RandomAccessGaussPostReader;

// Multiplies every weight by scale (scale 0 empties every frame).
void ScalePosterior(BaseFloat scale, Posterior *post);

// The sum of all weights.
BaseFloat TotalPosterior(const Posterior &post);

// True if no id occurs in both frames.
bool PosteriorEntriesAreDisjoint(
    const std::vector<std::pair<int32, BaseFloat> > &post_elem1,
    const std::vector<std::pair<int32, BaseFloat> > &post_elem2);

// Merges two posteriors of the same length frame by frame, the entries of
// each frame sorted; with merge, entries with the same id are summed; with
// drop_frames, frames on which the two were disjoint are emptied.  Returns
// the number of such disjoint frames.
int32 MergePosteriors(const Posterior &post1, const Posterior &post2,
                      bool merge, bool drop_frames, Posterior *post);

// Orders pairs by decreasing weight.
struct CompareReverseSecond {
  bool operator()(const std::pair<int32, BaseFloat> &a,
                  const std::pair<int32, BaseFloat> &b) const {
    return a.second > b.second;
  }
};

// The softmax of log_likes, keeping at most num_gselect entries (>= 1) and
// dropping those below min_post (0 <= min_post < 1) of the total, at least
// one kept, sorted by decreasing posterior and renormalised.  Returns the
// log of the summed likelihoods of the kept entries.
BaseFloat VectorToPosteriorEntry(
    const VectorBase<BaseFloat> &log_likes, int32 num_gselect,
    BaseFloat min_post, std::vector<std::pair<int32, BaseFloat> > *post_entry);

// One (id, 1.0) entry per frame.
void AlignmentToPosterior(const std::vector<int32> &ali, Posterior *post);

// Sorts each frame's entries by the pdf of their transition-id (stable
// within a pdf).
void SortPosteriorByPdfs(const TransitionModel &tmodel, Posterior *post);

// Sums the weights of each frame by pdf; the entries of a frame are in
// increasing pdf order, zero sums dropped.
void ConvertPosteriorToPdfs(const TransitionModel &tmodel,
                            const Posterior &post_in, Posterior *post_out);

// Sums the weights of each frame by phone; increasing phone order, zero sums
// dropped.
void ConvertPosteriorToPhones(const TransitionModel &tmodel,
                              const Posterior &post_in, Posterior *post_out);

// Scales the weight of each entry whose phone is in silence_set by
// silence_scale (a scale of 0 removes those entries).
void WeightSilencePost(const TransitionModel &trans_model,
                       const ConstIntegerSet<int32> &silence_set,
                       BaseFloat silence_scale, Posterior *post);

// Scales all entries of a frame by the factor by which silence weighting
// would reduce the frame's total.
void WeightSilencePostDistributed(const TransitionModel &trans_model,
                                  const ConstIntegerSet<int32> &silence_set,
                                  BaseFloat silence_scale, Posterior *post);

// The pdf-level posterior of a transition-id posterior after silence
// weighting (WeightSilencePostDistributed when `distributed`, else
// WeightSilencePost), as the fMLLR and MLLT accumulation programs make it;
// `post` is weighted in place.
void WeightSilencePostToPdfs(const TransitionModel &trans_model,
                             const ConstIntegerSet<int32> &silence_set,
                             BaseFloat silence_scale, bool distributed,
                             Posterior *post, Posterior *pdf_post);

// A matrix of post.size() rows and post_dim columns holding each entry's
// weight at its id (0 <= id < post_dim), zero elsewhere.
template <typename Real>
void PosteriorToMatrix(const Posterior &post, const int32 post_dim,
                       Matrix<Real> *mat);

// The same with one column per pdf of the model, transition-ids mapped to
// their pdfs and summed.
template <typename Real>
void PosteriorToPdfMatrix(const Posterior &post, const TransitionModel &model,
                          Matrix<Real> *mat);

}  // namespace kaldi

#endif  // KALDI_HMM_POSTERIOR_H_
