/*
 * Builds the starting tree that sends each phone set to its own leaf or leaves. GetStubMap checks
 * the sets, then a recursive helper builds the map: one set becomes a leaf or a pdf-class table,
 * single-phone sets become a table on the phone, and other lists are halved under a yes/no split.
 * The caller's leaf counter is passed through the whole recursion, so leaves are numbered in the
 * order of the sets.
 */
#include "tree/build-tree-utils.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "tree/context-dep.h"
#include "util/stl-utils.h"

namespace kaldi {

namespace {

// Needs at least one set, each non-empty and sorted, since back() is read as the largest phone.
// Sets {1}, {2}, {3, 4} split into {1} against the other two, which then split again.
EventMap *StubMapInternal(int32 P,
                          const std::vector<std::vector<int32> > &phone_sets,
                          const std::vector<int32> &phone2num_pdf_classes,
                          const std::vector<bool> &share_roots,
                          int32 *num_leaves_out) {
  size_t max_set_size = 0;
  int32 highest_phone = 0;
  for (const auto &set : phone_sets) {
    max_set_size = std::max(max_set_size, set.size());
    highest_phone = std::max(highest_phone, set.back());
  }
  if (phone_sets.size() == 1) {
    if (share_roots[0]) return new ConstantEventMap((*num_leaves_out)++);
    EventAnswerType max_len = 0;
    for (size_t i = 0; i < phone_sets[0].size(); i++) {
      int32 phone = phone_sets[0][i];
      // Checked only for unshared sets; a shared set takes one leaf without looking up its
      // pdf-classes.
      if (phone < 0 ||
          static_cast<size_t>(phone) >= phone2num_pdf_classes.size())
        KALDI_ERR << "GetStubMap(): phone " << phone
                  << " has no number of pdf-classes.";
      EventAnswerType len = phone2num_pdf_classes[phone];
      if (len <= 0)
        KALDI_ERR << "GetStubMap(): phone " << phone << " has " << len
                  << " pdf-classes (must be positive).";
      if (i == 0) {
        max_len = len;
      } else if (len != max_len) {
        KALDI_WARN << "Mismatching lengths within a phone set: " << len
                   << " vs. " << max_len
                   << " [unusual, but not necessarily fatal]. ";
        max_len = std::max(len, max_len);
      }
    }
    std::map<EventValueType, EventAnswerType> m;
    // The longest length in the set decides the table. Lengths 3 and 5 with the counter at 7 give
    // classes 0 to 4 the leaves 7 to 11 and leave the counter at 12.
    for (EventAnswerType p = 0; p < max_len; p++) m[p] = (*num_leaves_out)++;
    return new TableEventMap(kPdfClass, m);
  }
  if (max_set_size == 1 && static_cast<int64>(phone_sets.size()) <=
                               2 * static_cast<int64>(highest_phone)) {
    // A table on the phone: each set a single phone, and not too sparse.
    std::map<EventValueType, EventMap *> m;
    try {
      for (size_t i = 0; i < phone_sets.size(); i++) {
        std::vector<std::vector<int32> > one_set(1, phone_sets[i]);
        std::vector<bool> one_share(1, share_roots[i]);
        // A list of one set ends the recursion at once, in the first case above.
        EventMap *stub = StubMapInternal(P, one_set, phone2num_pdf_classes,
                                         one_share, num_leaves_out);
        m[phone_sets[i][0]] = stub;
      }
      return new TableEventMap(P, m);
    } catch (...) {
      // Until the table exists, the finished stubs are held only by m, so they are freed here.
      for (auto &e : m) delete e.second;
      throw;
    }
  }
  // At least two sets remain here, so neither half is empty: 5 sets split into 2 and 3.
  size_t half = phone_sets.size() / 2;
  std::vector<std::vector<int32> > sets1(phone_sets.begin(),
                                         phone_sets.begin() + half),
      sets2(phone_sets.begin() + half, phone_sets.end());
  std::vector<bool> share1(share_roots.begin(), share_roots.begin() + half),
      share2(share_roots.begin() + half, share_roots.end());
  // The first half is built first and so gets the lower leaf numbers; the smart pointer frees it
  // if building the second half throws.
  std::unique_ptr<EventMap> map1(
      StubMapInternal(P, sets1, phone2num_pdf_classes, share1, num_leaves_out));
  std::unique_ptr<EventMap> map2(
      StubMapInternal(P, sets2, phone2num_pdf_classes, share2, num_leaves_out));
  std::vector<EventValueType> in_first;
  for (const auto &set : sets1)
    in_first.insert(in_first.end(), set.begin(), set.end());
  // Each set is sorted, but their concatenation need not be: {5, 6}, {1, 2} becomes 1, 2, 5, 6.
  std::sort(in_first.begin(), in_first.end());
  EventMap *yes = map1.release(), *no = map2.release();
  return new SplitEventMap(P, in_first, yes, no);
}

}  // namespace

EventMap *GetStubMap(int32 P,
                     const std::vector<std::vector<int32> > &phone_sets,
                     const std::vector<int32> &phone2num_pdf_classes,
                     const std::vector<bool> &share_roots,
                     int32 *num_leaves_out) {
  if (phone_sets.empty()) KALDI_ERR << "GetStubMap(): no phone sets.";
  if (share_roots.size() != phone_sets.size())
    KALDI_ERR << "GetStubMap(): " << share_roots.size() << " share_roots for "
              << phone_sets.size() << " phone sets.";
  // Catches a phone shared between sets, which would make its path through the tree ambiguous.
  std::set<int32> all_phones;
  for (const auto &set : phone_sets) {
    if (set.empty()) KALDI_ERR << "GetStubMap(): empty phone set.";
    if (!IsSortedAndUniq(set))
      KALDI_ERR << "GetStubMap(): a phone set is not sorted and unique.";
    for (int32 phone : set) {
      if (phone < 0) KALDI_ERR << "GetStubMap(): negative phone " << phone;
      if (!all_phones.insert(phone).second)
        KALDI_ERR << "GetStubMap(): phone " << phone
                  << " is in more than one set.";
    }
  }
  return StubMapInternal(P, phone_sets, phone2num_pdf_classes, share_roots,
                         num_leaves_out);
}

}  // namespace kaldi
