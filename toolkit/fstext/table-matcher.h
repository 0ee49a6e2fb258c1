// The table matcher and table composition. A table matcher looks labels up
// in a per-state table from label to the first arc with it, built the first
// time a state is visited when the state has enough arcs and its labels are
// dense enough (TableMatcherOptions); other states go to a sorted matcher.
// That suits the output side of a lexicon, whose states have either only
// epsilons or most of the vocabulary. Building tables costs a pass over the
// arcs of each state, so a matcher kept in a TableComposeCache pays off over
// repeated compositions with the same FST.
#ifndef KALDI_FSTEXT_TABLE_MATCHER_H_
#define KALDI_FSTEXT_TABLE_MATCHER_H_

#include <fst/cache.h>
#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/expanded-fst.h>
#include <fst/fst.h>
#include <fst/matcher.h>
#include <fst/mutable-fst.h>

#include <memory>
#include <vector>

#include "base/kaldi-common.h"
#include "fstext/fst-error.h"
#include "fstext/table-compose-options.h"

namespace fst {

// The state of a matcher shared by its copies (the composition copies the
// matcher it is given; a cache keeps one across compositions).
template <class F, class BackoffMatcher = SortedMatcher<F>>
class TableMatcherImpl : public MatcherBase<typename F::Arc> {
 public:
  typedef F FST;
  typedef typename F::Arc Arc;
  typedef typename Arc::Label Label;
  typedef typename Arc::StateId StateId;
  typedef StateId ArcId;  // an arc's position within its state
  typedef typename Arc::Weight Weight;

  // `fst` must be sorted on the matched side (input for MATCH_INPUT, output
  // for MATCH_OUTPUT); it is copied (OpenFst's shallow copy).
  TableMatcherImpl(const FST &fst, MatchType match_type,
                   const TableMatcherOptions &opts = TableMatcherOptions())
      : match_type_(CheckedMatchType(match_type)),
        fst_(fst.Copy()),
        loop_(match_type == MATCH_INPUT
                  ? Arc(kNoLabel, 0, Weight::One(), kNoStateId)
                  : Arc(0, kNoLabel, Weight::One(), kNoStateId)),
        opts_(opts),
        backoff_matcher_(*fst_, match_type) {
    if (opts_.min_table_size <= 0)
      KALDI_ERR << "TableMatcher: min_table_size must be positive, got "
                << opts_.min_table_size;
    uint64 sorted = match_type == MATCH_INPUT ? kILabelSorted : kOLabelSorted;
    if (fst_->Properties(sorted, true) != sorted)
      KALDI_ERR << "TableMatcher: the FST is not sorted on its "
                << (match_type == MATCH_INPUT ? "input" : "output")
                << " labels";
    if (fst_->Properties(kExpanded, false) & kExpanded)
      num_states_ = static_cast<const ExpandedFst<Arc> &>(*fst_).NumStates();
  }

  TableMatcherImpl(const TableMatcherImpl &) = delete;
  TableMatcherImpl &operator=(const TableMatcherImpl &) = delete;

  const FST &GetFst() const override { return *fst_; }
  MatchType Type(bool) const override { return match_type_; }

  void SetState(StateId s) override {
    if (s < 0 || (num_states_ >= 0 && s >= num_states_))
      KALDI_ERR << "TableMatcher: SetState(" << s << ") is out of range";
    aiter_.reset();
    s_ = s;
    found_ = false;
    current_loop_ = false;
    if (static_cast<size_t>(s) >= kinds_.size()) {
      kinds_.resize(s + 1, kUnseen);
      tables_.resize(s + 1);
    }
    if (kinds_[s] == kUnseen) kinds_[s] = BuildTable(s) ? kTable : kBackoff;
    if (kinds_[s] == kBackoff) {
      backoff_matcher_.SetState(s);
      return;
    }
    aiter_.reset(new ArcIterator<FST>(*fst_, s));
    aiter_->SetFlags(kArcNoCache, kArcNoCache);
    loop_.nextstate = s;
  }

  bool Find(Label match_label) override {
    CheckPositioned("Find");
    found_ = true;
    if (!aiter_) return backoff_matcher_.Find(match_label);
    // Epsilon matches the implicit self-loop too; kNoLabel stands for that
    // loop on the other FST and matches the real epsilons only.
    current_loop_ = (match_label == 0);
    match_label_ = (match_label == kNoLabel ? 0 : match_label);
    const std::vector<ArcId> &table = tables_[s_];
    if (match_label_ >= 0 && static_cast<size_t>(match_label_) < table.size() &&
        table[match_label_] != kNoStateId) {
      aiter_->Seek(table[match_label_]);
      return true;
    }
    return current_loop_;
  }

  const Arc &Value() const override {
    CheckFound("Value");
    if (!aiter_) return backoff_matcher_.Value();
    return current_loop_ ? loop_ : aiter_->Value();
  }

  void Next() override {
    CheckFound("Next");
    if (!aiter_)
      backoff_matcher_.Next();
    else if (current_loop_)
      current_loop_ = false;
    else
      aiter_->Next();
  }

  bool Done() const override {
    CheckFound("Done");
    if (!aiter_) return backoff_matcher_.Done();
    if (current_loop_) return false;
    if (aiter_->Done()) return true;
    return MatchedLabel(aiter_->Value()) != match_label_;
  }

  TableMatcherImpl *Copy(bool) const override {
    KALDI_ERR << "TableMatcherImpl cannot be copied; copy the TableMatcher";
    return nullptr;
  }

  // The matcher does not change its FST.
  uint64 Properties(uint64 props) const override { return props; }

 private:
  enum StateKind : char { kUnseen, kBackoff, kTable };

  // Checked before the sorted matcher is made, which cannot refuse one.
  static MatchType CheckedMatchType(MatchType match_type) {
    if (match_type != MATCH_INPUT && match_type != MATCH_OUTPUT)
      KALDI_ERR << "TableMatcher: the match type must be input or output";
    return match_type;
  }

  Label MatchedLabel(const Arc &arc) const {
    return match_type_ == MATCH_OUTPUT ? arc.olabel : arc.ilabel;
  }

  // Builds the table of state s, if it is worth one: at least
  // min_table_size arcs, labels not negative and at least table_ratio of
  // the label range present.
  bool BuildTable(StateId s) {
    size_t num_arcs = fst_->NumArcs(s);
    if (num_arcs == 0 || num_arcs < static_cast<size_t>(opts_.min_table_size))
      return false;
    ArcIterator<FST> aiter(*fst_, s);
    aiter.SetFlags(
        kArcNoCache |
            (match_type_ == MATCH_OUTPUT ? kArcOLabelValue : kArcILabelValue),
        kArcNoCache | kArcValueFlags);
    Label lowest = MatchedLabel(aiter.Value());
    aiter.Seek(num_arcs - 1);
    Label highest = MatchedLabel(aiter.Value());
    if (lowest < 0) return false;
    if ((static_cast<double>(highest) + 1.0) * opts_.table_ratio >
        static_cast<double>(num_arcs))
      return false;  // too sparse
    std::vector<ArcId> &table = tables_[s];
    table.assign(static_cast<size_t>(highest) + 1, kNoStateId);
    ArcId pos = 0;
    for (aiter.Seek(0); !aiter.Done(); aiter.Next(), pos++) {
      Label label = MatchedLabel(aiter.Value());
      if (table[label] == kNoStateId) table[label] = pos;
    }
    return true;
  }

  void CheckPositioned(const char *what) const {
    if (s_ == kNoStateId)
      KALDI_ERR << "TableMatcher: " << what << " before SetState";
  }
  void CheckFound(const char *what) const {
    CheckPositioned(what);
    if (!found_) KALDI_ERR << "TableMatcher: " << what << " before Find";
  }

  MatchType match_type_;
  std::unique_ptr<FST> fst_;
  int64 num_states_ = -1;  // known for expanded FSTs
  bool current_loop_ = false;
  bool found_ = false;
  Label match_label_ = kNoLabel;
  Arc loop_;
  std::unique_ptr<ArcIterator<FST>> aiter_;  // set on states with a table
  StateId s_ = kNoStateId;
  std::vector<StateKind> kinds_;
  std::vector<std::vector<ArcId>> tables_;
  TableMatcherOptions opts_;
  BackoffMatcher backoff_matcher_;
};

// The matcher itself: copies share their state (tables included).
template <class F, class BackoffMatcher = SortedMatcher<F>>
class TableMatcher : public MatcherBase<typename F::Arc> {
 public:
  typedef F FST;
  typedef typename F::Arc Arc;
  typedef typename Arc::Label Label;
  typedef typename Arc::StateId StateId;
  typedef StateId ArcId;
  typedef typename Arc::Weight Weight;
  typedef TableMatcherImpl<F, BackoffMatcher> Impl;

  TableMatcher(const FST &fst, MatchType match_type,
               const TableMatcherOptions &opts = TableMatcherOptions())
      : impl_(std::make_shared<Impl>(fst, match_type, opts)) {}

  // A copy sharing the state; a safe (independent) copy is not supported.
  TableMatcher(const TableMatcher<FST, BackoffMatcher> &matcher,
               bool safe = false)
      : impl_(matcher.impl_) {
    if (safe) KALDI_ERR << "TableMatcher: Safe copy not supported";
  }
  TableMatcher &operator=(const TableMatcher &) = delete;

  const FST &GetFst() const override { return impl_->GetFst(); }
  MatchType Type(bool test) const override { return impl_->Type(test); }
  void SetState(StateId s) override { impl_->SetState(s); }
  bool Find(Label match_label) override { return impl_->Find(match_label); }
  const Arc &Value() const override { return impl_->Value(); }
  void Next() override { impl_->Next(); }
  bool Done() const override { return impl_->Done(); }
  TableMatcher<FST, BackoffMatcher> *Copy(bool safe = false) const override {
    return new TableMatcher<FST, BackoffMatcher>(*this, safe);
  }
  uint64 Properties(uint64 props) const override {
    return impl_->Properties(props);
  }

 private:
  std::shared_ptr<Impl> impl_;
};

namespace internal {

// Expands the composition into ofst, with the given matchers (owned by the
// composition), connects it if asked and raises on an OpenFst error.
template <class Arc, class M1, class M2>
void ExpandTableCompose(const Fst<Arc> &ifst1, const Fst<Arc> &ifst2,
                        M1 *matcher1, M2 *matcher2, bool connect,
                        MutableFst<Arc> *ofst) {
  CacheOptions cache_opts;
  cache_opts.gc_limit = 0;  // cache only the last state: fastest to copy
  ComposeFstImplOptions<M1, M2> impl_opts(cache_opts, matcher1, matcher2);
  *ofst = ComposeFst<Arc>(ifst1, ifst2, impl_opts);
  if (connect) Connect(ofst);
  CheckFstError(*ofst, "TableCompose");
}

}  // namespace internal

// Composes ifst1 with ifst2 into ofst, the table matcher on ifst1's output
// side (opts.table_match_type MATCH_OUTPUT) or on ifst2's input side
// (MATCH_INPUT); the other FST is matched by a sorted matcher. The filter
// is the sequence filter whatever opts.filter_type says (as in the toolkit).
template <class Arc>
void TableCompose(const Fst<Arc> &ifst1, const Fst<Arc> &ifst2,
                  MutableFst<Arc> *ofst,
                  const TableComposeOptions &opts = TableComposeOptions()) {
  typedef Fst<Arc> F;
  KALDI_ASSERT(ofst != nullptr);
  if (opts.table_match_type == MATCH_OUTPUT) {
    std::unique_ptr<TableMatcher<F>> m(
        new TableMatcher<F>(ifst1, MATCH_OUTPUT, opts));
    internal::ExpandTableCompose<Arc, TableMatcher<F>, SortedMatcher<F>>(
        ifst1, ifst2, m.release(), nullptr, opts.connect, ofst);
  } else if (opts.table_match_type == MATCH_INPUT) {
    std::unique_ptr<TableMatcher<F>> m(
        new TableMatcher<F>(ifst2, MATCH_INPUT, opts));
    internal::ExpandTableCompose<Arc, SortedMatcher<F>, TableMatcher<F>>(
        ifst1, ifst2, nullptr, m.release(), opts.connect, ofst);
  } else {
    KALDI_ERR << "TableCompose: table_match_type must be MATCH_INPUT or "
                 "MATCH_OUTPUT";
  }
}

// Keeps one table matcher for repeated compositions with the same table-side
// FST. The cache owns its matcher (none until the first composition).
template <class F>
struct TableComposeCache {
  std::shared_ptr<TableMatcher<F>> matcher;
  TableComposeOptions opts;
  explicit TableComposeCache(
      const TableComposeOptions &opts = TableComposeOptions())
      : opts(opts) {}
};

// TableCompose with the cache's options and matcher, made on the first call
// from the table-side FST of that call.
template <class Arc>
void TableCompose(const Fst<Arc> &ifst1, const Fst<Arc> &ifst2,
                  MutableFst<Arc> *ofst, TableComposeCache<Fst<Arc>> *cache) {
  typedef Fst<Arc> F;
  KALDI_ASSERT(cache != nullptr && ofst != nullptr);
  if (cache->opts.table_match_type == MATCH_OUTPUT) {
    if (cache->matcher == nullptr)
      cache->matcher =
          std::make_shared<TableMatcher<F>>(ifst1, MATCH_OUTPUT, cache->opts);
    internal::ExpandTableCompose<Arc, TableMatcher<F>, SortedMatcher<F>>(
        ifst1, ifst2, cache->matcher->Copy(), nullptr, cache->opts.connect,
        ofst);
  } else if (cache->opts.table_match_type == MATCH_INPUT) {
    if (cache->matcher == nullptr)
      cache->matcher =
          std::make_shared<TableMatcher<F>>(ifst2, MATCH_INPUT, cache->opts);
    internal::ExpandTableCompose<Arc, SortedMatcher<F>, TableMatcher<F>>(
        ifst1, ifst2, nullptr, cache->matcher->Copy(), cache->opts.connect,
        ofst);
  } else {
    KALDI_ERR << "TableCompose: table_match_type must be MATCH_INPUT or "
                 "MATCH_OUTPUT";
  }
}

}  // namespace fst

#endif  // KALDI_FSTEXT_TABLE_MATCHER_H_
