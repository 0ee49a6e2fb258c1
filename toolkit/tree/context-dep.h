// ContextDependency: the phonetic decision tree as the rest of the system
// uses it, a wrapper around an EventMap from phones in context to pdfs.
#ifndef KALDI_TREE_CONTEXT_DEP_H_
#define KALDI_TREE_CONTEXT_DEP_H_

#include <istream>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "itf/context-dep-itf.h"
#include "tree/event-map.h"

namespace kaldi {

// The event key that holds the pdf-class; keys 0 .. N-1 hold the phones of
// the context window.
static const EventKeyType kPdfClass = -1;

// A decision tree over phone windows: a phone window of N phones with the
// central one at position P, together with a pdf-class, makes an event
// (key -1 the pdf-class, key i the i'th phone) that the tree's EventMap
// turns into a pdf-id.
class ContextDependency : public ContextDependencyInterface {
 public:
  int32 ContextWidth() const override { return N_; }
  int32 CentralPosition() const override { return P_; }

  // Maps the window (exactly N phones, 0 meaning none at an edge) and the
  // pdf-class to a pdf-id; false if the tree has no answer.
  bool Compute(const std::vector<int32> &phoneseq, int32 pdf_class,
               int32 *pdf_id) const override;

  // One more than the largest answer of the tree.
  int32 NumPdfs() const override;

  ContextDependencyInterface *Copy() const override;

  // Replaces N, P and the map; on failure the object is left unchanged.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  // No map: only ContextWidth, CentralPosition and Read may be used.
  ContextDependency() : N_(0), P_(0) {}
  // Takes ownership of to_pdf (which may be null: no map).
  ContextDependency(int32 N, int32 P, EventMap *to_pdf)
      : N_(N), P_(P), to_pdf_(to_pdf) {}

  // Whether the object has a map.
  bool HasMap() const { return to_pdf_ != nullptr; }
  const EventMap &ToPdfMap() const;

  void GetPdfInfo(const std::vector<int32> &phones,
                  const std::vector<int32> &num_pdf_classes,
                  std::vector<std::vector<std::pair<int32, int32> > > *pdf_info)
      const override;
  void GetPdfInfo(
      const std::vector<int32> &phones,
      const std::vector<std::vector<std::pair<int32, int32> > >
          &pdf_class_pairs,
      std::vector<std::vector<std::vector<std::pair<int32, int32> > > >
          *pdf_info) const override;

 private:
  void CheckHasMap(const char *what) const;
  // Adds to pairs every (forward pdf, self-loop pdf) pair that the windows
  // matching phone_window (-1 for an unknown position) can give.
  void EnumeratePairs(const std::vector<int32> &phones,
                      int32 self_loop_pdf_class, int32 forward_pdf_class,
                      const std::vector<int32> &phone_window,
                      std::vector<std::pair<int32, int32> > *pairs) const;

  int32 N_;
  int32 P_;
  std::unique_ptr<EventMap> to_pdf_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(ContextDependency);
};

// A monophone tree: each phone its own root, one leaf per pdf-class
// (phone2num_pdf_classes is indexed by phone).  The caller owns the result.
ContextDependency *MonophoneContextDependency(
    const std::vector<int32> &phones,
    const std::vector<int32> &phone2num_pdf_classes);

// The same with each set of phones sharing its pdfs.
ContextDependency *MonophoneContextDependencyShared(
    const std::vector<std::vector<int32> > &phone_sets,
    const std::vector<int32> &phone2num_pdf_classes);

// A tree built from random statistics over the phones (sorted, unique) with
// a random context window of width 2 to 4; hmm_lengths gets a random HMM
// length (1 to 3) per phone index.  For testing.  The caller owns the result.
ContextDependency *GenRandContextDependency(const std::vector<int32> &phones,
                                            bool ensure_all_covered,
                                            std::vector<int32> *hmm_lengths);

// The same with a larger number of contexts and the window given.
ContextDependency *GenRandContextDependencyLarge(
    const std::vector<int32> &phones, int N, int P, bool ensure_all_covered,
    std::vector<int32> *hmm_lengths);

}  // namespace kaldi

#endif  // KALDI_TREE_CONTEXT_DEP_H_
