#include "lm/arpa-lm-compiler.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/kaldi-error.h"
#include "fstext/remove-eps-local.h"
#include "util/stl-utils.h"

namespace kaldi {

namespace {

typedef fst::StdArc::StateId StateId;
typedef int32 Symbol;

// A history of any length, as its word vector.
class GeneralHistKey {
 public:
  template <class It>
  GeneralHistKey(It begin, It end) : words_(begin, end) {}
  GeneralHistKey() {}
  // The history without its first (oldest) word.
  GeneralHistKey Tails() const {
    return GeneralHistKey(words_.begin() + 1, words_.end());
  }
  bool operator==(const GeneralHistKey &other) const {
    return words_ == other.words_;
  }
  struct HashType {
    size_t operator()(const GeneralHistKey &key) const {
      return VectorHasher<Symbol>()(key.words_);
    }
  };
  // History -> state.
  class Map {
   public:
    void Reserve(size_t n) { map_.reserve(n); }
    const StateId *Find(const GeneralHistKey &key) const {
      auto it = map_.find(key);
      return it == map_.end() ? nullptr : &it->second;
    }
    void Insert(const GeneralHistKey &key, StateId s) { map_[key] = s; }

   private:
    std::unordered_map<GeneralHistKey, StateId, HashType> map_;
  };

 private:
  std::vector<Symbol> words_;
};

// Up to three words of at most 21 bits each packed in one 64-bit word, the
// oldest in the lowest bits: enough for models up to 4-grams.
class OptimizedHistKey {
 public:
  enum { kShift = 21, kMaxData = (1 << kShift) - 1 };
  template <class It>
  OptimizedHistKey(It begin, It end) : data_(0) {
    for (uint32 shift = 0; begin != end; ++begin, shift += kShift)
      data_ |= static_cast<uint64_t>(*begin) << shift;
  }
  OptimizedHistKey() : data_(0) {}
  OptimizedHistKey Tails() const { return OptimizedHistKey(data_ >> kShift); }
  bool operator==(const OptimizedHistKey &other) const {
    return data_ == other.data_;
  }
  // History -> state in one open-addressed table (linear probing, at most
  // half full): a lookup touches one cache line where a node-based map
  // touches two or three, and lookups are most of compiling a large model.
  // All bits set is never a key (three 21-bit words fill 63 bits).
  class Map {
   public:
    Map() { Rehash(16); }
    void Reserve(size_t n) {
      size_t capacity = 16;
      while (capacity < 2 * n) capacity *= 2;
      if (capacity > slots_.size()) Rehash(capacity);
    }
    const StateId *Find(const OptimizedHistKey &key) const {
      for (size_t i = Slot(key.data_);; i = (i + 1) & mask_) {
        if (slots_[i].key == key.data_) return &slots_[i].state;
        if (slots_[i].key == kEmpty) return nullptr;
      }
    }
    void Insert(const OptimizedHistKey &key, StateId s) {
      if (2 * (size_ + 1) > slots_.size()) Rehash(2 * slots_.size());
      size_t i = Slot(key.data_);
      while (slots_[i].key != kEmpty && slots_[i].key != key.data_)
        i = (i + 1) & mask_;
      if (slots_[i].key == kEmpty) size_++;
      slots_[i].key = key.data_;
      slots_[i].state = s;
    }

   private:
    static constexpr uint64_t kEmpty = ~uint64_t{0};
    struct Entry {
      uint64_t key;
      StateId state;
    };
    // The packed words mixed (Fibonacci hashing), so that neighbouring ids
    // do not crowd neighbouring slots.
    size_t Slot(uint64_t data) const {
      uint64_t h = data * 0x9E3779B97F4A7C15ull;
      return (h ^ (h >> 29)) & mask_;
    }
    void Rehash(size_t capacity) {
      std::vector<Entry> old;
      old.swap(slots_);
      slots_.assign(capacity, Entry{kEmpty, 0});
      mask_ = capacity - 1;
      size_ = 0;
      for (const Entry &e : old)
        if (e.key != kEmpty) Insert(OptimizedHistKey(e.key), e.state);
    }
    std::vector<Entry> slots_;
    size_t mask_ = 0;
    size_t size_ = 0;
  };

 private:
  explicit OptimizedHistKey(uint64_t data) : data_(data) {}
  uint64_t data_;
};

}  // namespace

template <class HistKey>
class ArpaLmCompilerImpl : public ArpaLmCompilerImplInterface {
 public:
  // `num_histories`: how many histories to make room for.
  ArpaLmCompilerImpl(ArpaLmCompiler *parent, fst::StdVectorFst *fst,
                     Symbol sub_eps, size_t num_histories);
  void ConsumeNGram(const NGram &ngram, bool is_highest) override;

 private:
  // The state of history `key`, made (with its back-off arc) if new.
  StateId AddStateWithBackoff(const HistKey &key, float backoff);
  // The back-off arc of `state` to the longest existing suffix of `key`.
  void CreateBackoff(HistKey key, StateId state, float weight);

  ArpaLmCompiler *parent_;  // not owned
  fst::StdVectorFst *fst_;  // not owned
  Symbol bos_symbol_;
  Symbol eos_symbol_;
  Symbol sub_eps_;
  StateId eos_state_;
  typename HistKey::Map history_;
};

template <class HistKey>
ArpaLmCompilerImpl<HistKey>::ArpaLmCompilerImpl(ArpaLmCompiler *parent,
                                                fst::StdVectorFst *fst,
                                                Symbol sub_eps,
                                                size_t num_histories)
    : parent_(parent),
      fst_(fst),
      bos_symbol_(parent->Options().bos_symbol),
      eos_symbol_(parent->Options().eos_symbol),
      sub_eps_(sub_eps),
      eos_state_(fst::kNoStateId) {
  history_.Reserve(num_histories);
  fst_->ReserveStates(num_histories + 2);
  // State 0: the empty history, where the unigrams back off to.
  history_.Insert(HistKey(), fst_->AddState());
  // With </s> kept as a symbol, every </s> arc ends in one final state.
  if (sub_eps_ == 0) {
    eos_state_ = fst_->AddState();
    fst_->SetFinal(eos_state_, 0);
  }
}

template <class HistKey>
void ArpaLmCompilerImpl<HistKey>::ConsumeNGram(const NGram &ngram,
                                               bool is_highest) {
  HistKey heads(ngram.words.begin(), ngram.words.end() - 1);
  const StateId *source_ptr = history_.Find(heads);
  if (source_ptr == nullptr) {
    if (parent_->ShouldWarn())
      KALDI_WARN << parent_->LineReference()
                 << " skipped: no parent (n-1)-gram exists";
    return;
  }
  StateId source = *source_ptr;
  Symbol sym = ngram.words.back();
  float weight = -ngram.logprob;
  if (sym == sub_eps_ || sym == 0)
    KALDI_ERR << " <eps> or disambiguation symbol " << sym
              << "found in the ARPA file. ";
  StateId dest;
  if (sym == eos_symbol_) {
    if (sub_eps_ != 0) {
      // </s> as epsilon: the history itself becomes final.
      fst_->SetFinal(source, weight);
      return;
    }
    dest = eos_state_;
  } else {
    // A highest-order n-gram leads to the state of its tails directly.
    dest = AddStateWithBackoff(
        HistKey(ngram.words.begin() + (is_highest ? 1 : 0), ngram.words.end()),
        -ngram.backoff);
  }
  if (sym == bos_symbol_) {
    weight = 0;
    if (sub_eps_ != 0) {
      fst_->SetStart(dest);
      return;
    }
    source = fst_->AddState();
    fst_->SetStart(source);
  }
  fst_->AddArc(source, fst::StdArc(sym, sym, weight, dest));
}

template <class HistKey>
StateId ArpaLmCompilerImpl<HistKey>::AddStateWithBackoff(const HistKey &key,
                                                         float backoff) {
  const StateId *found = history_.Find(key);
  if (found != nullptr) return *found;
  StateId dest = fst_->AddState();
  history_.Insert(key, dest);
  CreateBackoff(key.Tails(), dest, backoff);
  return dest;
}

template <class HistKey>
void ArpaLmCompilerImpl<HistKey>::CreateBackoff(HistKey key, StateId state,
                                                float weight) {
  // The empty history always exists, so this ends.
  const StateId *found = history_.Find(key);
  while (found == nullptr) {
    key = key.Tails();
    found = history_.Find(key);
  }
  fst_->AddArc(state, fst::StdArc(sub_eps_, 0, weight, *found));
}

ArpaLmCompiler::ArpaLmCompiler(const ArpaParseOptions &options, int sub_eps,
                               fst::SymbolTable *symbols)
    : ArpaFileParser(options, symbols), sub_eps_(sub_eps) {}

ArpaLmCompiler::~ArpaLmCompiler() {}

void ArpaLmCompiler::HeaderAvailable() {
  KALDI_ASSERT(impl_ == NULL);
  // The packed key serves models up to 4-grams whose ids fit in 21 bits;
  // with kAddToSymbols every unigram may be a new word. The ids of a file
  // read without a table are not known in advance: they get the general key
  // (packing larger ids would merge different histories).
  int64 max_symbol = 0;
  if (Symbols() != nullptr) max_symbol = Symbols()->AvailableKey() - 1;
  if (Options().oov_handling == ArpaParseOptions::kAddToSymbols)
    max_symbol += NgramCounts()[0];
  // Every n-gram below the highest order is a history: room for them as
  // the header announces (up to a bound, the header being untrusted).
  size_t num_histories = 1;
  for (size_t i = 0; i + 1 < NgramCounts().size(); ++i)
    num_histories += NgramCounts()[i];
  num_histories = std::min<size_t>(num_histories, size_t{1} << 22);
  if (Symbols() != nullptr && NgramCounts().size() <= 4 &&
      max_symbol < OptimizedHistKey::kMaxData) {
    impl_.reset(new ArpaLmCompilerImpl<OptimizedHistKey>(this, &fst_, sub_eps_,
                                                         num_histories));
  } else {
    impl_.reset(new ArpaLmCompilerImpl<GeneralHistKey>(this, &fst_, sub_eps_,
                                                       num_histories));
    KALDI_LOG << "Reverting to slower state tracking because model is large: "
              << NgramCounts().size() << "-gram with symbols up to "
              << max_symbol;
  }
}

void ArpaLmCompiler::ConsumeNGram(const NGram &ngram) {
  // <s> may only start an n-gram and </s> only end one.
  const size_t n = ngram.words.size();
  for (size_t i = 0; i < n; ++i) {
    if ((i > 0 && ngram.words[i] == Options().bos_symbol) ||
        (i + 1 < n && ngram.words[i] == Options().eos_symbol)) {
      if (ShouldWarn())
        KALDI_WARN << LineReference()
                   << " skipped: n-gram has invalid BOS/EOS placement";
      return;
    }
  }
  impl_->ConsumeNGram(ngram, n == NgramCounts().size());
}

void ArpaLmCompiler::RemoveRedundantStates() {
  const fst::StdArc::Label backoff_symbol = sub_eps_;
  // Without a disambiguation symbol this would make G non-deterministic.
  if (backoff_symbol == 0) return;
  const StateId num_states = fst_.NumStates();
  for (StateId state = 0; state < num_states; state++) {
    if (fst_.NumArcs(state) == 1 &&
        fst_.Final(state) == fst::TropicalWeight::Zero()) {
      fst::MutableArcIterator<fst::StdVectorFst> iter(&fst_, state);
      fst::StdArc arc = iter.Value();
      if (arc.ilabel == backoff_symbol) {
        arc.ilabel = 0;
        iter.SetValue(arc);
      }
    }
  }
  fst::RemoveEpsLocal(&fst_);
  KALDI_LOG << "Reduced num-states from " << num_states << " to "
            << fst_.NumStates();
}

void ArpaLmCompiler::Check() const {
  if (fst_.Start() == fst::kNoStateId) {
    // Integer files have no table to name the symbol from.
    std::string bos = Symbols() != nullptr
                          ? Symbols()->Find(Options().bos_symbol)
                          : std::to_string(Options().bos_symbol);
    KALDI_ERR << "Arpa file did not contain the beginning-of-sentence symbol "
              << bos << ".";
  }
}

void ArpaLmCompiler::ReadComplete() {
  fst_.SetInputSymbols(Symbols());
  fst_.SetOutputSymbols(Symbols());
  RemoveRedundantStates();
  Check();
}

}  // namespace kaldi
