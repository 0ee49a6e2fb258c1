/*
 * Wraps a decision tree that turns a window of phones plus a pdf-class into a pdf-id, and lists in
 * reverse which phones and pdf-classes reach which pdfs. The queries build an event, a list of key
 * and value pairs, and pass it to the EventMap held in to_pdf_: a complete event gives one answer
 * through Map, a partial one gives all candidates through MultiMap. Methods that need the tree
 * first check that it is there, since a default-constructed object has none until Read fills it.
 * The free functions at the end build trees, either with one phone of context or from random
 * statistics, and hand ownership to the caller.
 */
#include "tree/context-dep.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/kaldi-math.h"
#include "tree/build-tree-utils.h"
#include "tree/build-tree.h"
#include "util/stl-utils.h"

namespace kaldi {

namespace {

// Context windows wider than this are refused when reading: the pdf
// enumeration of non-HMM topologies recurses over the window.
const int32 kMaxContextWidth = 32;

// Trees answering more pdfs than this are refused where a table indexed by
// pdf is made (a single leaf can claim any number).
const int32 kMaxNumPdfs = 1 << 22;

}  // namespace

// KALDI_ERR throws, so code after a call to this may dereference to_pdf_. The name passed in what
// only serves the message.
void ContextDependency::CheckHasMap(const char *what) const {
  if (to_pdf_ == nullptr)
    KALDI_ERR << "ContextDependency::" << what
              << "(): the object has no tree (not read or constructed "
              << "without a map).";
}

// The reference points into this object, so it is valid only while the object lives and until Read
// replaces the tree.
const EventMap &ContextDependency::ToPdfMap() const {
  CheckHasMap("ToPdfMap");
  return *to_pdf_;
}

bool ContextDependency::Compute(const std::vector<int32> &phoneseq,
                                int32 pdf_class, int32 *pdf_id) const {
  CheckHasMap("Compute");
  if (static_cast<int32>(phoneseq.size()) != N_)
    KALDI_ERR << "ContextDependency::Compute(), " << phoneseq.size()
              << " phones given for a context width of " << N_;
  // Keys must be pushed in ascending order, because the maps find a key by binary search. With N_
  // = 3, pdf_class 1 and phones {4, 7, 0} the event is (-1,1) (0,4) (1,7) (2,0).
  EventType event;
  event.reserve(N_ + 1);
  event.push_back(std::make_pair(kPdfClass, pdf_class));
  for (int32 i = 0; i < N_; i++) {
    if (phoneseq[i] < 0)
      KALDI_ERR << "ContextDependency::Compute(), negative phone "
                << phoneseq[i];
    event.push_back(std::make_pair(static_cast<EventKeyType>(i), phoneseq[i]));
  }
  return to_pdf_->Map(event, pdf_id);
}

int32 ContextDependency::NumPdfs() const {
  CheckHasMap("NumPdfs");
  // Gaps in the numbering count too: a tree whose answers are 0 and 5 reports 6. A negative
  // maximum means there is no usable answer and gives 0.
  EventAnswerType max_result = to_pdf_->MaxResult();
  return max_result < 0 ? 0 : max_result + 1;
}

ContextDependencyInterface *ContextDependency::Copy() const {
  CheckHasMap("Copy");
  return new ContextDependency(N_, P_, to_pdf_->Copy());
}

void ContextDependency::Write(std::ostream &os, bool binary) const {
  CheckHasMap("Write");
  WriteToken(os, binary, "ContextDependency");
  WriteBasicType(os, binary, N_);
  WriteBasicType(os, binary, P_);
  WriteToken(os, binary, "ToPdf");
  to_pdf_->Write(os, binary);
  WriteToken(os, binary, "EndContextDependency");
}

// Everything is read into locals and checked before the members are assigned at the end, which is
// how a failed read leaves the object as it was. A stream that holds NULL in place of the tree
// gives an object without a map.
void ContextDependency::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "ContextDependency");
  int32 N, P;
  ReadBasicType(is, binary, &N);
  ReadBasicType(is, binary, &P);
  // The central position must lie inside the window, because GetPdfInfo writes to phone_window[P_]
  // without a further check.
  if (N < 1 || N > kMaxContextWidth || P < 0 || P >= N)
    KALDI_ERR << "Reading ContextDependency: invalid context width " << N
              << " and central position " << P;
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "ToLength") {
    // Older files: a map no longer used, before the pdf map.
    delete EventMap::Read(is, binary);
    ReadToken(is, binary, &token);
  }
  if (token != "ToPdf")
    KALDI_ERR << "Got unexpected token " << token
              << " reading context-dependency object.";
  std::unique_ptr<EventMap> to_pdf(EventMap::Read(is, binary));
  ExpectToken(is, binary, "EndContextDependency");
  N_ = N;
  P_ = P;
  to_pdf_ = std::move(to_pdf);
}

// Asks the tree for the pdfs of each class separately. The two sets may be combined freely only if
// one of them has a single member; otherwise a pair could mix pdfs from two different windows, so
// the window is narrowed and the question asked again. The same pair may be added many times; the
// caller removes duplicates.
void ContextDependency::EnumeratePairs(
    const std::vector<int32> &phones, int32 self_loop_pdf_class,
    int32 forward_pdf_class, const std::vector<int32> &phone_window,
    std::vector<std::pair<int32, int32> > *pairs) const {
  // The event of the known window positions with a pdf-class.
  auto event_for = [&](int32 pdf_class) {
    EventType vec;
    vec.push_back(std::make_pair(kPdfClass, pdf_class));
    // Unknown positions are left out of the event rather than given a value, which makes MultiMap
    // follow all branches that ask about them. Going up from key -1 keeps the event sorted.
    for (int32 i = 0; i < N_; i++)
      if (phone_window[i] >= 0)
        vec.push_back(
            std::make_pair(static_cast<EventKeyType>(i),
                           static_cast<EventValueType>(phone_window[i])));
    return vec;
  };
  std::vector<EventAnswerType> forward_pdfs, self_loop_pdfs;
  to_pdf_->MultiMap(event_for(forward_pdf_class), &forward_pdfs);
  SortAndUniq(&forward_pdfs);
  // A negative self-loop class means there is no separate self-loop pdf; -1 then stands in the
  // second place of each pair.
  if (self_loop_pdf_class < 0) {
    for (int32 pdf : forward_pdfs) pairs->push_back(std::make_pair(pdf, -1));
    return;
  }
  to_pdf_->MultiMap(event_for(self_loop_pdf_class), &self_loop_pdfs);
  SortAndUniq(&self_loop_pdfs);
  // With one side constant, every combination really occurs: forward {3} and self-loop {8, 9} give
  // (3,8) and (3,9).
  if (forward_pdfs.size() == 1 || self_loop_pdfs.size() == 1) {
    for (int32 f : forward_pdfs)
      for (int32 s : self_loop_pdfs) pairs->push_back(std::make_pair(f, s));
    return;
  }
  // Both depend on the context: fix the unknown position nearest the
  // centre to each possible value (0 or a phone) and recurse.
  int32 position = -1, min_dist = N_;
  // The strict comparison lets the lower index win a tie: with N_ = 3 and P_ = 1, position 0 is
  // fixed before position 2. Starting min_dist at N_ works because no distance exceeds N_ - 1.
  for (int32 i = 0; i < N_; i++) {
    int32 dist = P_ > i ? P_ - i : i - P_;
    if (phone_window[i] == -1 && dist < min_dist) {
      position = i;
      min_dist = dist;
    }
  }
  if (position < 0 || position == P_) {
    // The whole window is known and the tree still gives several pdfs.
    for (int32 f : forward_pdfs)
      for (int32 s : self_loop_pdfs) pairs->push_back(std::make_pair(f, s));
    return;
  }
  // The copy keeps the caller's window intact. Each level fixes one more position, so the
  // recursion is at most N_ deep, but the number of calls can multiply by phones.size() + 1 per
  // level: two phones and two unknown positions can lead to 9 full windows.
  std::vector<int32> new_window(phone_window);
  new_window[position] = 0;
  EnumeratePairs(phones, self_loop_pdf_class, forward_pdf_class, new_window,
                 pairs);
  for (int32 phone : phones) {
    new_window[position] = phone;
    EnumeratePairs(phones, self_loop_pdf_class, forward_pdf_class, new_window,
                   pairs);
  }
}

// For each phone and each of its (forward, self-loop) class pairs, collects the pdf pairs possible
// in any context. The result is indexed by phone and then by the place of the class pair in
// pdf_class_pairs; phones that were not given keep an empty entry.
void ContextDependency::GetPdfInfo(
    const std::vector<int32> &phones,
    const std::vector<std::vector<std::pair<int32, int32> > > &pdf_class_pairs,
    std::vector<std::vector<std::vector<std::pair<int32, int32> > > > *pdf_info)
    const {
  CheckHasMap("GetPdfInfo");
  if (phones.empty())
    KALDI_ERR << "ContextDependency::GetPdfInfo(), no phones.";
  int32 max_phone = *std::max_element(phones.begin(), phones.end());
  if (*std::min_element(phones.begin(), phones.end()) < 0)
    KALDI_ERR << "ContextDependency::GetPdfInfo(), negative phone.";
  // The table is indexed by phone number, not by place in phones: phones {2, 5} need at least 6
  // entries.
  if (pdf_class_pairs.size() <= static_cast<size_t>(max_phone))
    KALDI_ERR << "ContextDependency::GetPdfInfo(), pdf-class pairs for "
              << pdf_class_pairs.size() << " phones, phone " << max_phone
              << " given.";
  pdf_info->clear();
  pdf_info->resize(1 + max_phone);
  // Only the central position is ever set here. The others stay -1, and EnumeratePairs fills them
  // in copies of its own.
  std::vector<int32> phone_window(N_, -1);
  for (int32 phone : phones) {
    (*pdf_info)[phone].resize(pdf_class_pairs[phone].size());
    for (size_t j = 0; j < pdf_class_pairs[phone].size(); j++) {
      phone_window[P_] = phone;
      std::vector<std::pair<int32, int32> > pairs;
      EnumeratePairs(phones, pdf_class_pairs[phone][j].second,
                     pdf_class_pairs[phone][j].first, phone_window, &pairs);
      // Different contexts often lead to the same pair, so duplicates are expected here.
      SortAndUniq(&pairs);
      (*pdf_info)[phone][j] = pairs;
    }
  }
}

// Inverts the tree: for each pdf, lists the (phone, pdf-class) pairs that can reach it in some
// context. Only the central phone and the class are put in the event, so MultiMap returns the pdfs
// of all contexts.
void ContextDependency::GetPdfInfo(
    const std::vector<int32> &phones, const std::vector<int32> &num_pdf_classes,
    std::vector<std::vector<std::pair<int32, int32> > > *pdf_info) const {
  // NumPdfs also checks that there is a tree. The limit is tested before the resize, as one leaf
  // with a huge answer would otherwise decide how much memory is taken.
  int32 num_pdfs = NumPdfs();
  if (num_pdfs > kMaxNumPdfs)
    KALDI_ERR << "ContextDependency::GetPdfInfo(), the tree claims " << num_pdfs
              << " pdfs (more than " << kMaxNumPdfs << ")";
  pdf_info->clear();
  pdf_info->resize(num_pdfs);
  for (int32 phone : phones) {
    if (phone < 0 || static_cast<size_t>(phone) >= num_pdf_classes.size())
      KALDI_ERR << "ContextDependency::GetPdfInfo(), phone " << phone
                << " has no number of pdf-classes.";
    EventAnswerType len = num_pdf_classes[phone];
    for (int32 pos = 0; pos < len; pos++) {
      EventType vec;
      vec.push_back(std::make_pair(kPdfClass, pos));
      vec.push_back(std::make_pair(static_cast<EventKeyType>(P_), phone));
      std::vector<EventAnswerType> pdfs;
      to_pdf_->MultiMap(vec, &pdfs);
      SortAndUniq(&pdfs);
      if (pdfs.empty())
        KALDI_WARN << "ContextDependency::GetPdfInfo, no pdfs returned for "
                   << "position " << pos << " of phone " << phone
                   << ".   Continuing but this is a serious error.";
      for (int32 pdf : pdfs) {
        if (pdf < 0 || pdf >= num_pdfs)
          KALDI_ERR << "ContextDependency::GetPdfInfo(), the tree gives the "
                    << "invalid pdf " << pdf;
        (*pdf_info)[pdf].push_back(std::make_pair(phone, pos));
      }
    }
  }
  for (auto &info : *pdf_info) {
    std::sort(info.begin(), info.end());
    // The pdfs were made unique for each phone and class, so a repeated entry can only come from a
    // phone listed twice in phones.
    if (!IsSortedAndUniq(info))
      KALDI_ERR << "ContextDependency::GetPdfInfo(), duplicate phones.";
  }
}

ContextDependency *MonophoneContextDependency(
    const std::vector<int32> &phones,
    const std::vector<int32> &phone2num_pdf_classes) {
  std::vector<std::vector<int32> > phone_sets(phones.size());
  for (size_t i = 0; i < phones.size(); i++) phone_sets[i].push_back(phones[i]);
  return MonophoneContextDependencyShared(phone_sets, phone2num_pdf_classes);
}

// The window is the phone alone, so N is 1 and P is 0. With share_roots false, the pdf-classes of
// a set do not share a root. The returned object takes over pdf_map.
ContextDependency *MonophoneContextDependencyShared(
    const std::vector<std::vector<int32> > &phone_sets,
    const std::vector<int32> &phone2num_pdf_classes) {
  std::vector<bool> share_roots(phone_sets.size(), false);
  int32 num_leaves = 0, P = 0, N = 1;
  EventMap *pdf_map = GetStubMap(P, phone_sets, phone2num_pdf_classes,
                                 share_roots, &num_leaves);
  return new ContextDependency(N, P, pdf_map);
}

}  // namespace kaldi

namespace kaldi {

namespace {

// Builds the tree of a random context dependency from random statistics.
ContextDependency *RandomTree(const std::vector<int32> &phones, int32 N,
                              int32 P, int32 num_stats, float ctx_dep_prob,
                              bool large, bool ensure_all_covered,
                              std::vector<int32> *hmm_lengths) {
  // hmm_lengths and is_ctx_dep are indexed by phone number, so they cover every value up to the
  // largest phone, including numbers not in phones.
  int32 max_phone = *std::max_element(phones.begin(), phones.end());
  hmm_lengths->assign(max_phone + 1, -1);
  std::vector<bool> is_ctx_dep(max_phone + 1);
  for (int32 i = 0; i <= max_phone; i++) {
    (*hmm_lengths)[i] = 1 + Rand() % 3;
    is_ctx_dep[i] = (RandUniform() < ctx_dep_prob);
  }
  BuildTreeStatsType stats;
  size_t dim = 3 + Rand() % 20;
  GenRandStats(dim, num_stats, N, P, phones, *hmm_lengths, is_ctx_dep,
               ensure_all_covered, &stats);
  // Frees the statistics on return and also when a later step throws. It is declared after stats
  // and so is destroyed before the vector it points to.
  struct Owner {
    BuildTreeStatsType *s;
    ~Owner() { DeleteBuildTreeStats(s); }
  } owner{&stats};
  Questions qopts;
  int32 num_quest, num_iters;
  if (large) {
    num_quest = 40;
    num_iters = 0;
  } else {
    num_quest = Rand() % 10;
    num_iters = Rand() % 5;
  }
  qopts.InitRand(stats, num_quest, num_iters, kAllKeysUnion);
  float thresh = 100.0 * RandUniform();
  std::vector<std::vector<int32> > phone_sets(phones.size());
  for (size_t i = 0; i < phones.size(); i++) phone_sets[i].push_back(phones[i]);
  std::vector<bool> share_roots(phone_sets.size(), true),
      do_split(phone_sets.size(), true);
  EventMap *tree = BuildTree(qopts, phone_sets, *hmm_lengths, share_roots,
                             do_split, stats, thresh, 1000, 0.0, P);
  return new ContextDependency(N, P, tree);
}

// The order of the tests matters: front() needs a non-empty vector, and it is the smallest phone
// only once the vector is known to be sorted.
void CheckRandomPhones(const std::vector<int32> &phones,
                       std::vector<int32> *hmm_lengths) {
  KALDI_ASSERT(hmm_lengths != nullptr);
  if (phones.empty() || !IsSortedAndUniq(phones) || phones.front() < 0)
    KALDI_ERR << "GenRandContextDependency: phones must be non-empty, sorted, "
              << "unique and non-negative";
}

}  // namespace

ContextDependency *GenRandContextDependency(const std::vector<int32> &phones,
                                            bool ensure_all_covered,
                                            std::vector<int32> *hmm_lengths) {
  CheckRandomPhones(phones, hmm_lengths);
  // Gives 1 to 197 statistics, since each factor is 0 to 14. The window below is 2 to 4 wide with
  // the centre at any position in it.
  int32 num_stats = 1 + (Rand() % 15) * (Rand() % 15);
  int32 N = 2 + Rand() % 3;
  int32 P = Rand() % N;
  float ctx_dep_prob = 0.7 + 0.3 * RandUniform();
  return RandomTree(phones, N, P, num_stats, ctx_dep_prob, false,
                    ensure_all_covered, hmm_lengths);
}

ContextDependency *GenRandContextDependencyLarge(
    const std::vector<int32> &phones, int N, int P, bool ensure_all_covered,
    std::vector<int32> *hmm_lengths) {
  CheckRandomPhones(phones, hmm_lengths);
  if (N <= 0 || P < 0 || P >= N)
    KALDI_ERR << "GenRandContextDependencyLarge: need 0 <= P < N, got N = " << N
              << ", P = " << P;
  return RandomTree(phones, N, P, 3000, 0.9, true, ensure_all_covered,
                    hmm_lengths);
}

}  // namespace kaldi
