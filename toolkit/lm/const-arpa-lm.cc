/*
 * Stores an n-gram model as one block of int32 words and answers probability queries by walking it
 * with back-off. A record in the block holds a log-probability, a back-off weight, a child count
 * and then (word, child_info) pairs; side tables give the offsets of unigram records and of
 * children too far away for a direct pointer. The builder gathers histories while an ARPA file is
 * parsed, lays out the block in ReadComplete and hands it to ConstArpaLm, whose Validate must pass
 * before queries or writing. The deterministic FST makes its states on demand from those queries.
 */
#include "lm/const-arpa-lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <utility>

#include "base/io-funcs.h"
#include "util/kaldi-io.h"

namespace kaldi {

namespace {

// Floats share the int32 block with counts and word ids, so they are stored by bit pattern. memcpy
// does this without breaking the aliasing rules, as a pointer cast would.
inline int32 FloatBits(float f) {
  int32 i;
  std::memcpy(&i, &f, sizeof(i));
  return i;
}

inline float BitsFloat(int32 i) {
  float f;
  std::memcpy(&f, &i, sizeof(f));
  return f;
}

// Reads `count` raw values of T, growing the vector as data arrives, so that
// a damaged count fails at the end of the stream instead of allocating it.
template <class T>
bool ReadRawArray(std::istream &is, int64 count, std::vector<T> *out) {
  out->clear();
  if (count < 0) return false;
  const int64 kChunk = 1 << 20;
  for (int64 done = 0; done < count;) {
    // At most 2^20 elements are added per round, so a false count costs at most one chunk beyond
    // the data really present. A count of 0 skips the loop and succeeds with an empty vector.
    int64 n = std::min(kChunk, count - done);
    out->resize(done + n);
    is.read(reinterpret_cast<char *>(out->data() + done), sizeof(T) * n);
    if (!is.good()) return false;
    done += n;
  }
  return true;
}

template <class T>
void WriteRawArray(std::ostream &os, const std::vector<T> &v) {
  if (!v.empty())
    os.write(reinterpret_cast<const char *>(v.data()), sizeof(T) * v.size());
}

// The base-10 value WriteArpa prints for a stored natural-log value: the
// float that the parser, multiplying by ln 10, turns back into `stored`
// (or, for a leaf, whose lowest bit the block clears, into a value equal
// to it but for that bit).
float ArpaValue(float stored, bool leaf) {
  // Zero and infinities come through the scaling by ln 10 unchanged, so there is nothing to search
  // for.
  if (!std::isfinite(stored) || stored == 0.0f) return stored;
  // Repeats the parser's conversion and compares bit patterns rather than values. For a leaf the
  // lowest bit is masked on both sides, because ReadComplete clears it again when the printed file
  // is compiled.
  auto matches = [stored, leaf](float x) {
    float back = static_cast<float>(x * M_LN10);
    int32 a = FloatBits(back), b = FloatBits(stored);
    return leaf ? (a & ~1) == (b & ~1) : a == b;
  };
  float x = static_cast<float>(stored / M_LN10);
  float up = x, down = x;
  // Rounding in the division can land next to the float wanted, so x is tried first and then up to
  // seven neighbours on each side, nearest first. If none converts back, the plain quotient is
  // returned.
  for (int i = 0; i < 8; i++) {
    if (matches(up)) return up;
    if (matches(down)) return down;
    up = std::nextafter(up, std::numeric_limits<float>::infinity());
    down = std::nextafter(down, -std::numeric_limits<float>::infinity());
  }
  return x;
}

// Prints a float so that it reads back exactly.
void PrintArpaValue(std::ostream &os, float value) {
  char buf[32];
  // Nine significant digits are enough to tell any two floats apart. A long result such as
  // -1.17549435e-38 takes 15 characters, well inside the buffer.
  std::snprintf(buf, sizeof(buf), "%.9g", value);
  os << buf;
}

}  // namespace

// One line of WriteArpa's output; sorted by order, then by words.
struct ConstArpaLm::ArpaLine {
  std::vector<int32> words;
  float logprob;
  float backoff_logprob;
  bool leaf = false;  // logprob stored with its lowest bit cleared
  bool operator<(const ArpaLine &other) const {
    if (words.size() != other.words.size())
      return words.size() < other.words.size();
    return words < other.words;
  }
};

ConstArpaLm::ConstArpaLm()
    : initialized_(false),
      bos_symbol_(0),
      eos_symbol_(0),
      unk_symbol_(0),
      ngram_order_(0) {}

// Takes over finished tables from the builder. They go through the same Validate as tables read
// from a stream, so a layout mistake shows up here rather than in a later lookup.
ConstArpaLm::ConstArpaLm(int32 bos_symbol, int32 eos_symbol, int32 unk_symbol,
                         int32 ngram_order, std::vector<int32> lm_states,
                         std::vector<int64> unigram_states,
                         std::vector<int64> overflow_buffer)
    : initialized_(false),
      bos_symbol_(bos_symbol),
      eos_symbol_(eos_symbol),
      unk_symbol_(unk_symbol),
      ngram_order_(ngram_order),
      lm_states_(std::move(lm_states)),
      unigram_states_(std::move(unigram_states)),
      overflow_buffer_(std::move(overflow_buffer)) {
  Validate();
}

void ConstArpaLm::Read(std::istream &is, bool binary) {
  // An object can be filled only once, as Validate sets the flag and nothing here clears it again.
  KALDI_ASSERT(!initialized_);
  if (!binary)
    KALDI_ERR << "text-mode reading is not implemented for ConstArpaLm.";
  // The older format starts with the size byte of an int32.
  if (is.peek() == 4)
    ReadInternalOldFormat(is, binary);
  else
    ReadInternal(is, binary);
}

void ConstArpaLm::ReadInternal(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<ConstArpaLm>");
  ExpectToken(is, binary, "<LmInfo>");
  ReadBasicType(is, binary, &bos_symbol_);
  ReadBasicType(is, binary, &eos_symbol_);
  ReadBasicType(is, binary, &unk_symbol_);
  ReadBasicType(is, binary, &ngram_order_);
  ExpectToken(is, binary, "</LmInfo>");

  ExpectToken(is, binary, "<LmStates>");
  int64 lm_states_size;
  // The block size is an int64 while the two table sizes below are int32. These types must stay
  // equal to those in Write, since ReadBasicType checks the stored size of the value.
  ReadBasicType(is, binary, &lm_states_size);
  if (!ReadRawArray(is, lm_states_size, &lm_states_))
    KALDI_ERR << "ConstArpaLm <LmStates> section reading failed.";
  ExpectToken(is, binary, "</LmStates>");

  ExpectToken(is, binary, "<LmUnigram>");
  int32 num_words;
  ReadBasicType(is, binary, &num_words);
  if (!ReadRawArray(is, num_words, &unigram_states_))
    KALDI_ERR << "ConstArpaLm <LmUnigram> section reading failed.";
  ExpectToken(is, binary, "</LmUnigram>");

  ExpectToken(is, binary, "<LmOverflow>");
  int32 overflow_size;
  ReadBasicType(is, binary, &overflow_size);
  if (!ReadRawArray(is, overflow_size, &overflow_buffer_))
    KALDI_ERR << "ConstArpaLm <LmOverflow> section reading failed.";
  ExpectToken(is, binary, "</LmOverflow>");
  ExpectToken(is, binary, "</ConstArpaLm>");
  Validate();
}

void ConstArpaLm::ReadInternalOldFormat(std::istream &is, bool binary) {
  ReadBasicType(is, binary, &bos_symbol_);
  ReadBasicType(is, binary, &eos_symbol_);
  ReadBasicType(is, binary, &unk_symbol_);
  ReadBasicType(is, binary, &ngram_order_);
  // Each value with its own size byte; the block size was an int32 there.
  // Vectors grow as values arrive (a damaged size ends at the stream's end).
  int32 lm_states_size;
  ReadBasicType(is, binary, &lm_states_size);
  if (lm_states_size < 0)
    KALDI_ERR << "ConstArpaLm: negative block size " << lm_states_size;
  lm_states_.clear();
  for (int32 i = 0; i < lm_states_size; ++i) {
    int32 v;
    ReadBasicType(is, binary, &v);
    lm_states_.push_back(v);
  }
  int32 num_words;
  ReadBasicType(is, binary, &num_words);
  if (num_words < 0)
    KALDI_ERR << "ConstArpaLm: negative number of words " << num_words;
  unigram_states_.clear();
  for (int32 i = 0; i < num_words; ++i) {
    int64 v;
    ReadBasicType(is, binary, &v);
    unigram_states_.push_back(v);
  }
  int32 overflow_size;
  ReadBasicType(is, binary, &overflow_size);
  if (overflow_size < 0)
    KALDI_ERR << "ConstArpaLm: negative overflow size " << overflow_size;
  overflow_buffer_.clear();
  for (int32 i = 0; i < overflow_size; ++i) {
    int64 v;
    ReadBasicType(is, binary, &v);
    overflow_buffer_.push_back(v);
  }
  Validate();
}

// Checks the tables and is the only place that sets initialized_, which the query methods assert.
// The lookups follow offsets without bounds checks of their own, so what they rely on about
// offsets has to be established here.
void ConstArpaLm::Validate() {
  const int64 num_words = unigram_states_.size();
  KALDI_ASSERT(ngram_order_ > 0);
  KALDI_ASSERT(bos_symbol_ < num_words && bos_symbol_ > 0);
  KALDI_ASSERT(eos_symbol_ < num_words && eos_symbol_ > 0);
  // An unk_symbol_ of -1 means that unlisted words are not mapped to another word.
  KALDI_ASSERT(unk_symbol_ < num_words &&
               (unk_symbol_ > 0 || unk_symbol_ == -1));
  if (ngram_order_ > ArpaFileParser::kMaxNgramOrder)
    KALDI_ERR << "ConstArpaLm: n-gram order " << ngram_order_
              << " is too large (at most " << ArpaFileParser::kMaxNgramOrder
              << " is supported)";
  // Write stores both table sizes as int32, so larger tables could not be written back.
  if (num_words > std::numeric_limits<int32>::max() ||
      overflow_buffer_.size() >
          static_cast<size_t>(std::numeric_limits<int32>::max()))
    KALDI_ERR << "ConstArpaLm: tables too large";

  // The records must tile the block exactly.
  const int64 size = lm_states_.size();
  std::vector<int64> starts;
  // Walks from record to record by their child counts. A record with 2 children takes 3 + 2 * 2 =
  // 7 words, so one at offset 10 puts the next at 17. The arithmetic is in int64, so a huge stored
  // count cannot overflow the test.
  for (int64 pos = 0; pos < size;) {
    if (pos + 3 > size)
      KALDI_ERR << "ConstArpaLm: record at offset " << pos
                << " runs past the end of the block of " << size << " words";
    const int64 num_children = lm_states_[pos + 2];
    if (num_children < 0 || pos + 3 + 2 * num_children > size)
      KALDI_ERR << "ConstArpaLm: record at offset " << pos << " has "
                << num_children << " children, which do not fit in the block "
                << "of " << size << " words";
    starts.push_back(pos);
    pos += 3 + 2 * num_children;
  }
  // Record number of an offset, or -1 if no record starts there.
  auto record_at = [&starts](int64 offset) -> int64 {
    // The starts were collected in ascending order, which is what makes binary search possible.
    auto it = std::lower_bound(starts.begin(), starts.end(), offset);
    if (it == starts.end() || *it != offset) return -1;
    return it - starts.begin();
  };
  // Every record is reached at most once (the histories form a tree), from
  // a record before it, no deeper than the model's order allows.
  std::vector<int32> depth(starts.size(), 0);
  // Highest-order n-grams have no record, so a model of order 3 has records at depth 1 and 2 only.
  // An order of 1 still needs depth 1 for its unigrams.
  const int32 max_depth = std::max(ngram_order_ - 1, 1);
  for (int64 w = 0; w < num_words; ++w) {
    const int64 address = unigram_states_[w];
    // Offsets are stored plus one so that 0 can mean a word id with no unigram; offset 0 itself is
    // a valid record and is stored as 1.
    if (address == 0) continue;
    if (address < 0)
      KALDI_ERR << "ConstArpaLm: unigram " << w << " has the bad offset "
                << address << " (stored plus one)";
    const int64 r = record_at(address - 1);
    if (r < 0)
      KALDI_ERR << "ConstArpaLm: unigram " << w << " points to offset "
                << address - 1 << ", where no record of the block of " << size
                << " words starts";
    if (depth[r] != 0)
      KALDI_ERR << "ConstArpaLm: record at offset " << address - 1
                << " is reached twice";
    depth[r] = 1;
  }
  for (size_t o = 0; o < overflow_buffer_.size(); ++o) {
    const int64 address = overflow_buffer_[o];
    if (address < 0)
      KALDI_ERR << "ConstArpaLm: overflow entry " << o << " has the bad offset "
                << address << " (stored plus one)";
    // A zero entry passes here but is rejected below if a child names it.
    if (address != 0 && record_at(address - 1) < 0)
      KALDI_ERR << "ConstArpaLm: overflow entry " << o << " points to offset "
                << address - 1 << ", where no record of the block of " << size
                << " words starts";
  }
  // Records are visited in ascending offset and children must lie later, so the depth of a record
  // is final by the time its own children are checked. That lets one pass settle the whole tree.
  for (size_t r = 0; r < starts.size(); ++r) {
    const int64 pos = starts[r];
    const int32 num_children = lm_states_[pos + 2];
    for (int32 c = 0; c < num_children; ++c) {
      const int32 child_info = lm_states_[pos + 4 + 2 * c];
      // An even child_info is a leaf's probability and points nowhere.
      if (child_info % 2 == 0) continue;
      const int32 child_offset = child_info / 2;
      int64 target;
      if (child_offset > 0) {
        target = pos + child_offset;
      } else {
        // Same decoding as DecodeChildInfo, but with the index checked first. An offset of 0 names
        // overflow entry 0, since a direct pointer is at least 1.
        const int64 index = -static_cast<int64>(child_offset);
        if (index >= static_cast<int64>(overflow_buffer_.size()) ||
            overflow_buffer_[index] == 0)
          KALDI_ERR << "ConstArpaLm: record at offset " << pos
                    << " names overflow entry " << index << ", of "
                    << overflow_buffer_.size();
        target = overflow_buffer_[index] - 1;
      }
      const int64 t = record_at(target);
      // Requiring a later target rules out cycles, so the recursion in WriteArpaRecurse ends.
      if (t < 0 || target <= pos)
        KALDI_ERR << "ConstArpaLm: child " << c << " of the record at offset "
                  << pos << " points to offset " << target
                  << ", where no later record starts";
      if (depth[t] != 0)
        KALDI_ERR << "ConstArpaLm: record at offset " << target
                  << " is reached twice";
      // A depth of 0 here means that neither a unigram nor an earlier record led to this parent,
      // so its child cannot be placed in the tree.
      if (depth[r] == 0 || depth[r] + 1 > max_depth)
        KALDI_ERR << "ConstArpaLm: record at offset " << target
                  << " lies deeper than a model of order " << ngram_order_
                  << " allows";
      depth[t] = depth[r] + 1;
    }
  }
  initialized_ = true;
}

// Writes the tables as raw memory between tokens, in the order ReadInternal expects. Only this
// newer layout is written, even for a model that was read from the older one.
void ConstArpaLm::Write(std::ostream &os, bool binary) const {
  KALDI_ASSERT(initialized_);
  if (!binary)
    KALDI_ERR << "text-mode writing is not implemented for ConstArpaLm.";
  WriteToken(os, binary, "<ConstArpaLm>");
  WriteToken(os, binary, "<LmInfo>");
  WriteBasicType(os, binary, bos_symbol_);
  WriteBasicType(os, binary, eos_symbol_);
  WriteBasicType(os, binary, unk_symbol_);
  WriteBasicType(os, binary, ngram_order_);
  WriteToken(os, binary, "</LmInfo>");

  WriteToken(os, binary, "<LmStates>");
  WriteBasicType(os, binary, static_cast<int64>(lm_states_.size()));
  WriteRawArray(os, lm_states_);
  if (!os.good()) KALDI_ERR << "ConstArpaLm <LmStates> section writing failed.";
  WriteToken(os, binary, "</LmStates>");

  WriteToken(os, binary, "<LmUnigram>");
  WriteBasicType(os, binary, static_cast<int32>(unigram_states_.size()));
  WriteRawArray(os, unigram_states_);
  if (!os.good())
    KALDI_ERR << "ConstArpaLm <LmUnigram> section writing failed.";
  WriteToken(os, binary, "</LmUnigram>");

  WriteToken(os, binary, "<LmOverflow>");
  WriteBasicType(os, binary, static_cast<int32>(overflow_buffer_.size()));
  WriteRawArray(os, overflow_buffer_);
  if (!os.good())
    KALDI_ERR << "ConstArpaLm <LmOverflow> section writing failed.";
  WriteToken(os, binary, "</LmOverflow>");
  WriteToken(os, binary, "</ConstArpaLm>");
}

// Offset of the record of a unigram, or -1 if there is none. An id past the table gives -1
// directly, and an empty entry gives it as 0 - 1. Negative ids raise an error.
int64 ConstArpaLm::UnigramState(int32 word) const {
  if (word < 0) KALDI_ERR << "ConstArpaLm: negative word id " << word;
  if (static_cast<size_t>(word) >= unigram_states_.size()) return -1;
  return unigram_states_[word] - 1;
}

bool ConstArpaLm::HistoryStateExists(const std::vector<int32> &hist) const {
  // The empty history precedes every unigram.
  if (hist.empty()) return true;
  int64 lm_state = GetLmState(hist);
  if (lm_state < 0) return false;
  // Finding a record is not enough: a unigram has one even when nothing follows it. Only a record
  // with children counts as a history here.
  return lm_states_[lm_state + 2] > 0;
}

// Natural-log probability of word after hist, whose oldest word comes first. Brings the arguments
// into the form the recursion expects: a history of at most order - 1 words, with unlisted words
// replaced by unk_symbol_ if there is one.
float ConstArpaLm::GetNgramLogprob(const int32 word,
                                   const std::vector<int32> &hist) const {
  KALDI_ASSERT(initialized_);
  // Only the last order - 1 words matter.
  const size_t keep = ngram_order_ - 1;
  std::vector<int32> mapped_hist(
      hist.size() > keep ? hist.end() - keep : hist.begin(), hist.end());
  int32 mapped_word = word;
  if (unk_symbol_ != -1) {
    KALDI_ASSERT(mapped_word >= 0);
    // Whether a word is known depends on its having a unigram. With an unk_symbol_ of -1 this step
    // is skipped, and an unlisted word ends up at minus infinity in the recursion.
    if (UnigramState(mapped_word) < 0) mapped_word = unk_symbol_;
    for (size_t i = 0; i < mapped_hist.size(); ++i) {
      KALDI_ASSERT(mapped_hist[i] >= 0);
      if (UnigramState(mapped_hist[i]) < 0) mapped_hist[i] = unk_symbol_;
    }
  }
  return GetNgramLogprobRecurse(mapped_word, mapped_hist);
}

// Looks for word directly under hist; failing that, adds the back-off weight of hist and retries
// without its oldest word. For word 7 after [5 9] it tries 7 under [5 9], then under [9], then the
// unigram 7, adding the weights of [5 9] and [9] on the way.
float ConstArpaLm::GetNgramLogprobRecurse(
    const int32 word, const std::vector<int32> &hist) const {
  KALDI_ASSERT(initialized_);
  KALDI_ASSERT(hist.size() + 1 <= static_cast<size_t>(ngram_order_));
  if (hist.empty()) {
    int64 state = UnigramState(word);
    // Adding finite back-off weights leaves this at minus infinity, the value GetArc tests for to
    // report that there is no arc.
    if (state < 0) return -std::numeric_limits<float>::infinity();
    return BitsFloat(lm_states_[state]);
  }
  // Stays 0 when hist has no record. That is right for a history the builder stored as a leaf,
  // because it does so only when the back-off weight is 0.
  float backoff_logprob = 0.0;
  int64 state = GetLmState(hist);
  if (state >= 0) {
    int32 child_info;
    if (GetChildInfo(word, state, &child_info)) {
      int64 child;
      float logprob;
      DecodeChildInfo(child_info, state, &child, &logprob);
      return logprob;
    }
    backoff_logprob = BitsFloat(lm_states_[state + 1]);
  }
  std::vector<int32> shorter(hist.begin() + 1, hist.end());
  return backoff_logprob + GetNgramLogprobRecurse(word, shorter);
}

// Follows seq from its first word down the tree and returns the offset of its record. The result
// is -1 for an empty sequence, for a word missing on the way and for an n-gram stored as a leaf,
// which has no record to return.
int64 ConstArpaLm::GetLmState(const std::vector<int32> &seq) const {
  KALDI_ASSERT(initialized_);
  if (seq.empty()) return -1;
  int64 parent = UnigramState(seq[0]);
  if (parent < 0) return -1;
  for (size_t i = 1; i < seq.size(); ++i) {
    int32 child_info;
    if (!GetChildInfo(seq[i], parent, &child_info)) return -1;
    int64 child;
    float logprob;
    DecodeChildInfo(child_info, parent, &child, &logprob);
    if (child < 0) return -1;
    parent = child;
  }
  return parent;
}

bool ConstArpaLm::GetChildInfo(const int32 word, int64 parent,
                               int32 *child_info) const {
  // Binary search over the (word, child_info) pairs after the header.
  const int32 *children = lm_states_.data() + parent + 3;
  // The search needs the pairs in ascending word order, which the builder ensures with
  // SortChildren. With no children hi starts at -1 and the loop is skipped.
  int32 lo = 0, hi = lm_states_[parent + 2] - 1;
  while (lo <= hi) {
    int32 mid = lo + (hi - lo) / 2;
    int32 mid_word = children[2 * mid];
    if (mid_word == word) {
      *child_info = children[2 * mid + 1];
      return true;
    }
    if (mid_word < word)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return false;
}

// The lowest bit of child_info tells a leaf (even) from a pointer (odd). A child 12 words after
// its parent is stored as 25, and 25 / 2 gives 12 again. Overflow entry 3 is stored as -7, and -7
// / 2 truncates to -3. Overflow entry 0 is stored as -1, which gives 0 and therefore belongs to
// the overflow branch.
void ConstArpaLm::DecodeChildInfo(const int32 child_info, int64 parent,
                                  int64 *child_lm_state, float *logprob) const {
  if (child_info % 2 == 0) {
    *child_lm_state = -1;
    *logprob = BitsFloat(child_info);
    return;
  }
  const int32 child_offset = child_info / 2;
  if (child_offset > 0)
    *child_lm_state = parent + child_offset;
  else
    *child_lm_state = overflow_buffer_[-static_cast<int64>(child_offset)] - 1;
  *logprob = BitsFloat(lm_states_[*child_lm_state]);
}

// Appends the line for seq, then those of all n-grams that extend it, depth first. The order of
// output does not matter, as WriteArpa sorts the lines.
void ConstArpaLm::WriteArpaRecurse(int64 lm_state,
                                   const std::vector<int32> &seq,
                                   std::vector<ArpaLine> *output) const {
  ArpaLine line;
  line.words = seq;
  line.logprob = BitsFloat(lm_states_[lm_state]);
  line.backoff_logprob = BitsFloat(lm_states_[lm_state + 1]);
  output->push_back(line);
  const int32 num_children = lm_states_[lm_state + 2];
  for (int32 i = 0; i < num_children; ++i) {
    std::vector<int32> child_seq(seq);
    child_seq.push_back(lm_states_[lm_state + 3 + 2 * i]);
    int64 child;
    float logprob;
    DecodeChildInfo(lm_states_[lm_state + 4 + 2 * i], lm_state, &child,
                    &logprob);
    if (child < 0) {
      ArpaLine leaf;
      leaf.words = child_seq;
      leaf.logprob = logprob;
      // A leaf has no place for a back-off weight. It is either of the highest order or had a
      // weight of 0 when it was built, so 0 loses nothing.
      leaf.backoff_logprob = 0.0;
      leaf.leaf = true;
      output->push_back(leaf);
    } else {
      WriteArpaRecurse(child, child_seq, output);
    }
  }
}

void ConstArpaLm::WriteArpa(std::ostream &os) const {
  KALDI_ASSERT(initialized_);
  std::vector<ArpaLine> lines;
  for (size_t w = 0; w < unigram_states_.size(); ++w)
    if (unigram_states_[w] != 0)
      WriteArpaRecurse(unigram_states_[w] - 1,
                       std::vector<int32>(1, static_cast<int32>(w)), &lines);
  // The tree walk mixes the orders, while an ARPA file lists them one section after another and
  // states their counts first. That is why the lines are collected before anything is printed.
  std::sort(lines.begin(), lines.end());
  // Indexed by order, so element 0 stays unused. The orders come from the lines found, not from
  // ngram_order_.
  std::vector<int32> ngram_count(1, 0);
  for (const ArpaLine &line : lines) {
    if (line.words.size() >= ngram_count.size())
      ngram_count.resize(line.words.size() + 1, 0);
    ngram_count[line.words.size()]++;
  }
  os << std::endl;
  os << "\\data\\" << std::endl;
  for (size_t i = 1; i < ngram_count.size(); ++i)
    os << "ngram " << i << "=" << ngram_count[i] << std::endl;
  size_t current_order = 0;
  for (const ArpaLine &line : lines) {
    if (line.words.size() != current_order) {
      current_order = line.words.size();
      os << std::endl;
      os << "\\" << current_order << "-grams:" << std::endl;
    }
    PrintArpaValue(os, ArpaValue(line.logprob, line.leaf));
    os << '\t';
    for (size_t j = 0; j < line.words.size(); ++j) {
      os << line.words[j];
      if (j + 1 != line.words.size()) os << " ";
    }
    // A missing back-off column stands for a weight of 0 in an ARPA file, so zero weights are left
    // out.
    if (line.backoff_logprob != 0.0) {
      os << '\t';
      PrintArpaValue(os, ArpaValue(line.backoff_logprob, false));
    }
    os << std::endl;
  }
  os << std::endl << "\\end\\" << std::endl;
}

// A history while building: its probabilities and its children, either
// histories of their own or, below the highest order, bare probabilities.
class ConstArpaLmBuilder::LmState {
 public:
  LmState(bool is_unigram, bool is_child_final_order, float logprob,
          float backoff_logprob)
      : is_unigram_(is_unigram),
        is_child_final_order_(is_child_final_order),
        logprob_(logprob),
        backoff_logprob_(backoff_logprob),
        address_(0) {}

  // The two overloads are not interchangeable: is_child_final_order_ decides which one a history
  // accepts, and ReadComplete uses the same flag to know whether child.state can be followed.
  void AddChild(int32 word, LmState *child) {
    KALDI_ASSERT(!is_child_final_order_);
    children_.push_back(Child{word, child, 0.0f});
  }
  void AddChild(int32 word, float prob) {
    KALDI_ASSERT(is_child_final_order_);
    children_.push_back(Child{word, nullptr, prob});
  }
  void SortChildren() {
    std::sort(children_.begin(), children_.end(),
              [](const Child &a, const Child &b) { return a.word < b.word; });
  }
  bool IsUnigram() const { return is_unigram_; }
  bool IsChildFinalOrder() const { return is_child_final_order_; }
  float Logprob() const { return logprob_; }
  float BackoffLogprob() const { return backoff_logprob_; }
  int64 Address() const { return address_; }
  void SetAddress(int64 address) { address_ = address; }
  // Words in the block: none for a leaf above the unigrams (its parent
  // keeps its probability in place of a pointer).
  int64 MemSize() const {
    // A unigram gets a record even when it is bare, since the unigram table can hold only an
    // offset. The result grows as children are added, so it is settled only once parsing has
    // ended. A history with 4 children takes 11 words.
    if (!is_unigram_ && backoff_logprob_ == 0.0 && children_.empty()) return 0;
    return 3 + 2 * static_cast<int64>(children_.size());
  }

  // Children of the highest order carry prob and a null state; others point to their LmState, and
  // their prob is not used.
  struct Child {
    int32 word;
    LmState *state;  // null below the highest order
    float prob;
  };
  const std::vector<Child> &Children() const { return children_; }

 private:
  bool is_unigram_;
  bool is_child_final_order_;
  float logprob_;
  float backoff_logprob_;
  int64 address_;
  std::vector<Child> children_;
};

// Maps word sequences to histories by open addressing with linear probing. The words lie end to
// end in words_, and slots_ refers to entries by index, so growing the slots moves neither. The
// number of slots is a power of two, as mask_ requires.
class ConstArpaLmBuilder::HistoryTable {
 public:
  struct Entry {
    int64 offset;  // of the words in words_
    uint64 hash;
    int32 length;
    LmState *state;
  };

  HistoryTable() { Rehash(16); }

  // Makes room for n entries at no more than half load: 100 entries need 200 slots, so the
  // doubling stops at 256. It never shrinks the table.
  void Reserve(size_t n) {
    size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) Rehash(capacity);
    entries_.reserve(n);
  }

  // The state of words[0..n), or null.
  LmState *Find(const int32 *words, size_t n) const {
    const uint64 h = Hash(words, n);
    // The loop ends because Insert keeps at least half of the slots empty, so a probe must meet
    // either the entry or a 0.
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == 0) return nullptr;
      const Entry &e = entries_[slots_[i] - 1];
      if (Matches(e, h, words, n)) return e.state;
    }
  }

  // Adds words[0..n) with `state`; false (and nothing added) if the
  // sequence is there already.
  bool Insert(const int32 *words, size_t n, LmState *state) {
    // Must come before the slot is computed, since growing changes mask_. With 16 slots, the ninth
    // entry triggers the growth to 32.
    if (2 * (entries_.size() + 1) > slots_.size()) Rehash(2 * slots_.size());
    const uint64 h = Hash(words, n);
    size_t i = h & mask_;
    for (; slots_[i] != 0; i = (i + 1) & mask_)
      if (Matches(entries_[slots_[i] - 1], h, words, n)) return false;
    // A slot holds the index plus one in a uint32, so one more entry than this would wrap to 0 and
    // look like an empty slot.
    if (entries_.size() >= std::numeric_limits<uint32>::max())
      KALDI_ERR << "ConstArpaLmBuilder: too many histories";
    entries_.push_back(Entry{static_cast<int64>(words_.size()), h,
                             static_cast<int32>(n), state});
    words_.insert(words_.end(), words, words + n);
    // The entry has just been added, so the new size equals its index plus one.
    slots_[i] = entries_.size();
    return true;
  }

  const std::vector<Entry> &Entries() const { return entries_; }
  // The pointer is good only until the next Insert, which may move words_. For the same reason it
  // must not be passed back to Insert as the new words.
  const int32 *Words(const Entry &e) const { return words_.data() + e.offset; }

 private:
  static uint64 Hash(const int32 *words, size_t n) {
    uint64 h = 0x9E3779B97F4A7C15ull ^ n;
    for (size_t i = 0; i < n; i++)
      h = (h ^ static_cast<uint32>(words[i])) * 0x100000001B3ull + (h >> 31);
    // The slot is taken from the low bits, so the high bits are folded down at the end.
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }
  // The hash and length rule out most candidates cheaply; the comparison of the words settles real
  // collisions.
  bool Matches(const Entry &e, uint64 h, const int32 *words, size_t n) const {
    return e.hash == h && static_cast<size_t>(e.length) == n &&
           std::equal(words, words + n, words_.data() + e.offset);
  }
  void Rehash(size_t capacity) {
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    // Reuses the stored hashes. No comparison of words is needed, as the entries are already known
    // to differ.
    for (size_t k = 0; k < entries_.size(); k++) {
      size_t i = entries_[k].hash & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = k + 1;
    }
  }

  std::vector<int32> words_;
  std::vector<Entry> entries_;
  std::vector<uint32> slots_;  // entry index plus one; 0: empty
  size_t mask_ = 0;
};

// The default limit is the largest offset that still fits in child_info: (2^30 - 1) * 2 + 1 = 2^31
// - 1, the maximum of int32.
ConstArpaLmBuilder::ConstArpaLmBuilder(ArpaParseOptions options)
    : ArpaFileParser(options, nullptr),
      is_built_(false),
      max_address_offset_((1 << 30) - 1),
      ngram_order_(0),
      num_words_(0),
      histories_(new HistoryTable) {}

ConstArpaLmBuilder::~ConstArpaLmBuilder() {}

// Takes effect in ReadComplete, so it must be called before the file is read. A lower limit sends
// more children through the overflow table without changing the model.
void ConstArpaLmBuilder::SetMaxAddressOffset(const int32 max_address_offset) {
  KALDI_WARN << "You are changing <max_address_offset_>; the default should "
             << "not be changed unless you are in testing mode.";
  max_address_offset_ = max_address_offset;
}

void ConstArpaLmBuilder::HeaderAvailable() {
  ngram_order_ = NgramCounts().size();
  // Every n-gram below the highest order becomes a state: room for as many
  // as the header announces (up to a bound, the header being untrusted).
  const size_t order = NgramCounts().size();
  size_t num_states = 0;
  for (size_t i = 0; i < order; ++i)
    if (i + 1 < order || order == 1) num_states += NgramCounts()[i];
  // Only a starting size; the table still grows if more histories arrive than were reserved.
  histories_->Reserve(std::min<size_t>(num_states, size_t{1} << 22));
}

// Stores one n-gram as a child of the history made of its words but the last. The 3-gram [4 8 2]
// adds child 2 to history [4 8], so shorter n-grams must arrive before the longer ones that extend
// them.
void ConstArpaLmBuilder::ConsumeNGram(const NGram &ngram) {
  const int32 cur_order = ngram.words.size();
  // The highest order keeps no history of its own (unless it is 1).
  LmState *lm_state = nullptr;
  if (cur_order != ngram_order_ || ngram_order_ == 1) {
    states_.emplace_back(cur_order == 1, cur_order == ngram_order_ - 1,
                         ngram.logprob, ngram.backoff);
    // The history table and the parent keep this pointer until the block is built, so states_ must
    // not move its elements as it grows.
    lm_state = &states_.back();
    if (!histories_->Insert(ngram.words.data(), cur_order, lm_state)) {
      std::ostringstream os;
      os << "[ ";
      for (int32 w : ngram.words) os << w << " ";
      os << "]";
      KALDI_ERR << "N-gram " << os.str() << " appears twice in the arpa file";
    }
  }
  const int32 last_word = ngram.words.back();
  if (cur_order == 1) {
    // The unigram table has one entry per id up to the largest.
    if (last_word > kMaxUnigramId)
      KALDI_ERR << "In line " << LineNumber() << ": word id " << last_word
                << " is too large (unigram ids up to " << kMaxUnigramId
                << " are supported)";
    num_words_ = std::max(num_words_, last_word + 1);
    return;
  }
  LmState *parent = histories_->Find(ngram.words.data(), cur_order - 1);
  if (parent == nullptr) {
    std::ostringstream ss;
    for (int i = 0; i < cur_order; ++i)
      ss << (i == 0 ? '[' : ' ') << ngram.words[i];
    KALDI_ERR << "In line " << LineNumber() << ": " << cur_order << "-gram "
              << ss.str() << "] does not have a parent model " << cur_order
              << "-gram.";
  }
  // A null lm_state means the highest order, whose parent was created to accept bare
  // probabilities.
  if (lm_state != nullptr)
    parent->AddChild(last_word, lm_state);
  else
    parent->AddChild(last_word, ngram.logprob);
}

// Lays out the block in two passes: the first gives each record its offset, the second writes the
// records, by which time the offsets of the children are known.
void ConstArpaLmBuilder::ReadComplete() {
  // Histories that take room in the block, in word-sequence order, so that
  // every record lies after its parent.
  typedef HistoryTable::Entry Entry;
  const HistoryTable &table = *histories_;
  std::vector<const Entry *> sorted;
  for (const Entry &entry : table.Entries())
    if (entry.state->MemSize() > 0) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [&table](const Entry *a, const Entry *b) {
              // A sequence sorts before its own extensions, as in [3], [3 5], [3 5 2], [4].
              // Children therefore lie after their parent, and their offsets are positive.
              const int32 *wa = table.Words(*a), *wb = table.Words(*b);
              return std::lexicographical_compare(wa, wa + a->length, wb,
                                                  wb + b->length);
            });
  int64 size = 0;
  for (const Entry *entry : sorted) {
    entry->state->SetAddress(size);
    size += entry->state->MemSize();
  }

  std::vector<int32> lm_states;
  std::vector<int64> unigram_states;
  try {
    lm_states.resize(size);
    unigram_states.assign(num_words_, 0);
  } catch (const std::exception &e) {
    KALDI_ERR << e.what();
  }
  std::vector<int64> overflow;
  int64 index = 0;
  for (const Entry *entry : sorted) {
    LmState *state = entry->state;
    // Equal to state->Address(), because both passes walk the same list and advance by the same
    // sizes. The assertion after the loop checks the total.
    const int64 address = index;
    lm_states[index++] = FloatBits(state->Logprob());
    lm_states[index++] = FloatBits(state->BackoffLogprob());
    lm_states[index++] = state->Children().size();
    state->SortChildren();
    for (const LmState::Child &child : state->Children()) {
      int32 child_info;
      // The flag must be tested first, since child.state is null for children of the highest
      // order.
      if (state->IsChildFinalOrder() || child.state->MemSize() == 0) {
        // A leaf: its probability in place of the pointer, made even.
        float prob =
            state->IsChildFinalOrder() ? child.prob : child.state->Logprob();
        // Clearing the lowest bit marks the value as a leaf and changes the probability by at most
        // the last place of its mantissa.
        child_info = FloatBits(prob) & ~1;
      } else {
        int64 offset = child.state->Address() - state->Address();
        KALDI_ASSERT(offset > 0);
        if (offset <= max_address_offset_) {
          child_info = static_cast<int32>(offset * 2) | 1;
        } else {
          // Too far for a direct pointer: the table keeps the absolute offset plus one, not the
          // distance from the parent. The first such child gets index 0 and is stored as -1, the
          // next one as -3.
          overflow.push_back(address + offset + 1);
          int32 overflow_index = overflow.size() - 1;
          child_info = -((overflow_index * 2) | 1);
        }
      }
      lm_states[index++] = child.word;
      lm_states[index++] = child_info;
    }
    if (state->IsUnigram()) {
      KALDI_ASSERT(entry->length == 1);
      // Ids that had no unigram in the file keep the 0 assigned above.
      unigram_states[table.Words(*entry)[0]] = address + 1;
    }
  }
  KALDI_ASSERT(index == size);
  // The constructor validates the tables, so a sentence-start, sentence-end or unknown-word id
  // outside the unigram table is caught here.
  lm_.reset(new ConstArpaLm(Options().bos_symbol, Options().eos_symbol,
                            Options().unk_symbol, ngram_order_,
                            std::move(lm_states), std::move(unigram_states),
                            std::move(overflow)));
  is_built_ = true;
}

void ConstArpaLmBuilder::Write(std::ostream &os, bool binary) const {
  if (!binary)
    KALDI_ERR << "text-mode writing is not implemented for "
                 "ConstArpaLmBuilder.";
  // The model exists only after ReadComplete, so Read must have finished first.
  KALDI_ASSERT(is_built_);
  lm_->Write(os, binary);
}

// State 0 is the history holding only the sentence-start symbol. A state id is an index into
// state_to_wseq_, and wseq_to_state_ is the inverse map, so the two must always be extended
// together.
ConstArpaLmDeterministicFst::ConstArpaLmDeterministicFst(const ConstArpaLm &lm)
    : lm_(lm) {
  std::vector<Label> bos_state(1, lm_.BosSymbol());
  state_to_wseq_.push_back(bos_state);
  wseq_to_state_[bos_state] = 0;
  start_state_ = 0;
}

// The cost of ending the sentence here. Weights are negated log-probabilities, so an impossible
// end becomes infinity, which marks a non-final state.
fst::StdArc::Weight ConstArpaLmDeterministicFst::Final(StateId s) {
  KALDI_ASSERT(static_cast<size_t>(s) < state_to_wseq_.size());
  return Weight(-lm_.GetNgramLogprob(lm_.EosSymbol(), state_to_wseq_[s]));
}

// Computes the single arc for ilabel and creates its target state on first use. Returns false and
// leaves oarc untouched if the model gives the word no probability.
bool ConstArpaLmDeterministicFst::GetArc(StateId s, Label ilabel,
                                         fst::StdArc *oarc) {
  KALDI_ASSERT(static_cast<size_t>(s) < state_to_wseq_.size());
  // A copy, because it is extended and trimmed below while the stored history of s must stay as it
  // is.
  std::vector<Label> wseq = state_to_wseq_[s];
  float logprob = lm_.GetNgramLogprob(ilabel, wseq);
  if (logprob == -std::numeric_limits<float>::infinity()) return false;
  // The next state: the longest suffix of the history plus the word that
  // the model keeps as a history (at most order - 1 words).
  wseq.push_back(ilabel);
  // In a model of order 3, history [4 8] and word 2 give [4 8 2], which is cut to [8 2].
  while (wseq.size() >= static_cast<size_t>(lm_.NgramOrder()))
    wseq.erase(wseq.begin());
  // Ends at the empty sequence at the latest, since HistoryStateExists accepts it; the assertion
  // relies on that.
  while (!lm_.HistoryStateExists(wseq)) {
    KALDI_ASSERT(!wseq.empty());
    wseq.erase(wseq.begin());
  }
  // Offers the next free id. If the history is already known, insert keeps the old id and the
  // number of states does not change.
  std::pair<MapType::iterator, bool> result = wseq_to_state_.insert(
      std::make_pair(wseq, static_cast<StateId>(state_to_wseq_.size())));
  if (result.second) state_to_wseq_.push_back(wseq);
  oarc->ilabel = ilabel;
  oarc->olabel = ilabel;
  oarc->nextstate = result.first->second;
  oarc->weight = Weight(-logprob);
  return true;
}

// Problems in reading or writing are raised as errors rather than returned, so the only value
// returned is true.
bool BuildConstArpaLm(const ArpaParseOptions &options,
                      const std::string &arpa_rxfilename,
                      const std::string &const_arpa_wxfilename) {
  ConstArpaLmBuilder lm_builder(options);
  KALDI_LOG << "Reading " << arpa_rxfilename;
  {
    // The inner scope closes the input before the output is opened.
    Input ki(arpa_rxfilename);
    lm_builder.Read(ki.Stream());
  }
  // Binary mode is required, as Write refuses text.
  WriteKaldiObject(lm_builder, const_arpa_wxfilename, true);
  return true;
}

}  // namespace kaldi
