// HMM topologies: for each phone, its HMM states with their pdf-classes and
// transitions.
#ifndef KALDI_HMM_HMM_TOPOLOGY_H_
#define KALDI_HMM_HMM_TOPOLOGY_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {

// The pdf-class of a non-emitting state.
static const int32 kNoPdf = -1;

// A class for storing topology information for phones.  Each covered phone
// has an entry: its HMM states in order, the first being the start state and
// the last the (non-emitting) final state.  A state has a forward pdf-class
// (of the transitions leaving it to other states), a self-loop pdf-class and
// a list of (destination state, probability) transitions.  Phones sharing a
// topology share one entry.
class HmmTopology {
 public:
  // A structure defined inside HmmTopology to represent a HMM state.
  struct HmmState {
    // Pdf-class of the transitions out of this state (other than the
    // self-loop); kNoPdf for a non-emitting state.
    int32 forward_pdf_class;
    // Pdf-class of the self-loop; equal to forward_pdf_class in an HMM.
    int32 self_loop_pdf_class;
    // (destination state, probability) pairs.
    std::vector<std::pair<int32, BaseFloat> > transitions;

    explicit HmmState(int32 pdf_class)
        : forward_pdf_class(pdf_class), self_loop_pdf_class(pdf_class) {}
    HmmState(int32 forward_pdf_class, int32 self_loop_pdf_class)
        : forward_pdf_class(forward_pdf_class),
          self_loop_pdf_class(self_loop_pdf_class) {}
    HmmState() : forward_pdf_class(kNoPdf), self_loop_pdf_class(kNoPdf) {}

    bool operator==(const HmmState &other) const {
      return forward_pdf_class == other.forward_pdf_class &&
             self_loop_pdf_class == other.self_loop_pdf_class &&
             transitions == other.transitions;
    }
  };

  typedef std::vector<HmmState> TopologyEntry;

  // Reads the text form (<Topology> <TopologyEntry> ...) or the binary form,
  // replacing the whole contents, then checks the result.
  void Read(std::istream &is, bool binary);
  void Write(std::ostream &os, bool binary) const;

  // Checks that the object is valid, and throws an exception otherwise.
  void Check();

  // True if every state's forward and self-loop pdf-classes are equal (a
  // conventional HMM); such topologies keep the older file formats.
  bool IsHmm() const;

  // The entry of a phone; throws if the phone is not covered.
  const TopologyEntry &TopologyForPhone(int32 phone) const;

  // The same entry, for changing its states in place (the topology is not
  // checked again).
  TopologyEntry &MutableTopologyForPhone(int32 phone);

  // One more than the largest pdf-class of the phone's states.
  int32 NumPdfClasses(int32 phone) const;

  // The sorted, unique list of covered phones.
  const std::vector<int32> &GetPhones() const { return phones_; }

  // Fills a vector indexed by phone with NumPdfClasses(phone); -1 for
  // phones not covered.  Requires a non-empty topology.
  void GetPhoneToNumPdfClasses(std::vector<int32> *phone2num_pdf_classes) const;

  // The smallest number of emitting states (frames) on any path through the
  // phone's HMM.
  int32 MinLength(int32 phone) const;

  HmmTopology() {}

  bool operator==(const HmmTopology &other) const {
    return phones_ == other.phones_ && phone2idx_ == other.phone2idx_ &&
           entries_ == other.entries_;
  }

 private:
  // Sorted, unique covered phones.
  std::vector<int32> phones_;
  // Indexed by phone: its entry in entries_, or -1.
  std::vector<int32> phone2idx_;
  std::vector<TopologyEntry> entries_;
};

}  // namespace kaldi

#endif  // KALDI_HMM_HMM_TOPOLOGY_H_
