/*
 * Stores, restores, hashes and prints the row identifiers of nnet3, alone and in vectors. The
 * binary writers code an element relative to the one before it, and the readers rebuild it from
 * the last element they decoded, so both sides must agree on the byte ranges and go through a
 * vector in order. The vector readers fill a local vector and swap it into the caller's at the
 * end, so an error on the way leaves the caller's vector as it was. The printers fold runs of
 * neighbours into short text for people.
 */
#include "nnet3/nnet-common.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>

namespace kaldi {
namespace nnet3 {

// The extern declaration in the header gives this const external linkage. Index addition does not
// treat the value specially: adding -1 wraps to 2147483647.
const int kNoTime = std::numeric_limits<int32>::min();

namespace {

// Sums and differences in 32 bits with wrap-around, without the undefined
// behaviour of signed overflow.
inline int32 WrapAdd(int32 a, int32 b) {
  return static_cast<int32>(static_cast<uint32_t>(a) +
                            static_cast<uint32_t>(b));
}

// The difference a - b when it lies strictly between -limit and limit,
// else false.
inline bool SmallDifference(int32 a, int32 b, int32 limit, int32 *diff) {
  int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  // Both bounds are excluded, so a limit of 125 lets -124 to 124 through. On failure *diff stays
  // unset, and callers use it only after a true result.
  if (d <= -limit || d >= limit) return false;
  *diff = static_cast<int32>(d);
  return true;
}

// Room reserved before reading a vector of the given size: the size field
// alone never decides how much memory is taken.
inline size_t InitialCapacity(int32 size) {
  // ReadVectorSize has already rejected negative sizes, which would become huge as size_t. A
  // stated size of 1000000 reserves 4096, and push_back grows the vector from there.
  return static_cast<size_t>(std::min<int32>(size, 4096));
}

// Index and Cindex vectors share the <I1V> tag, so the caller must know which of the two follows.
int32 ReadVectorSize(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<I1V>");
  int32 size;
  ReadBasicType(is, binary, &size);
  if (size < 0) KALDI_ERR << "Error reading Index vector: size = " << size;
  return size;
}

// The byte 127 lies outside the range used for differences of t, which end at 124, so the first
// byte tells a spelled-out element from a coded one.
void WriteFullIndex(std::ostream &os, const Index &index) {
  os.put(127);
  WriteBasicType(os, true, index.n);
  WriteBasicType(os, true, index.t);
  WriteBasicType(os, true, index.x);
}

void ReadFullIndex(std::istream &is, Index *index) {
  ReadBasicType(is, true, &index->n);
  ReadBasicType(is, true, &index->t);
  ReadBasicType(is, true, &index->x);
}

// The next byte of a binary vector, as a signed value.
int ReadCodeByte(std::istream &is, const char *what) {
  if (!is.good()) KALDI_ERR << "End of file while reading vector of " << what;
  int c = is.get();
  if (c == std::char_traits<char>::eof())
    KALDI_ERR << "End of file while reading vector of " << what;
  // get() yields 0 to 255; the cast through signed char brings negative differences back, so byte
  // 254 becomes -2.
  return static_cast<signed char>(static_cast<char>(c));
}

// After (0, 5, 0), the element (0, 8, 0) becomes the single byte 3, while (1, 5, 0) changes n and
// is written in full.
void WriteIndexElementBinary(std::ostream &os, const std::vector<Index> &vec,
                             size_t i) {
  const Index &index = vec[i];
  // ReadIndexVector starts from the same (0, 0, 0), so a first element (0, -3, 0) takes one byte.
  Index last = (i == 0 ? Index() : vec[i - 1]);
  int32 diff;
  if (index.n == last.n && index.x == last.x &&
      SmallDifference(index.t, last.t, 125, &diff))
    os.put(static_cast<char>(static_cast<signed char>(diff)));
  else
    WriteFullIndex(os, index);
}

// The node is written when it changes, but the index is coded against the previous element even
// across that change. Byte 126 means that n rose by 1 with t and x unchanged, which keeps a
// minibatch listed member by member short: after (0, 7, 0), the index (1, 7, 0) takes one byte.
void WriteCindexElementBinary(std::ostream &os, const std::vector<Cindex> &vec,
                              size_t i) {
  int32 node = vec[i].first;
  const Index &index = vec[i].second;
  if (i == 0 || node != vec[i - 1].first) {
    os.put('|');
    WriteBasicType(os, true, node);
  }
  int32 diff;
  if (i == 0) {
    // The first element has just had its '|' and node written, so a difference of 124, the code of
    // '|', is not ambiguous here and the limit can be 125. An n of 0 with t and x zero is caught
    // here as difference 0, which leaves n = 1 for the next branch.
    if (index.n == 0 && index.x == 0 && SmallDifference(index.t, 0, 125, &diff))
      os.put(static_cast<char>(static_cast<signed char>(diff)));
    else if (index.t == 0 && index.x == 0 && (index.n == 0 || index.n == 1))
      os.put(static_cast<char>(125 + index.n));
    else
      WriteFullIndex(os, index);
    return;
  }
  // 124 ('|') is kept for the start of a node's run.
  const Index &last = vec[i - 1].second;
  // An element equal to the last one is coded here as difference 0, so the next branch is left
  // with the step of n by 1.
  if (index.n == last.n && index.x == last.x &&
      SmallDifference(index.t, last.t, 124, &diff))
    os.put(static_cast<char>(static_cast<signed char>(diff)));
  else if (index.t == last.t && index.x == last.x &&
           (index.n == last.n ||
            static_cast<int64_t>(index.n) == static_cast<int64_t>(last.n) + 1))
    os.put(static_cast<char>(125 + (index.n == last.n ? 0 : 1)));
  else
    WriteFullIndex(os, index);
}

}  // namespace

Index &Index::operator+=(const Index &other) {
  n = WrapAdd(n, other.n);
  t = WrapAdd(t, other.t);
  x = WrapAdd(x, other.x);
  return *this;
}

void Index::Write(std::ostream &os, bool binary) const {
  WriteToken(os, binary, "<I1>");
  WriteBasicType(os, binary, n);
  WriteBasicType(os, binary, t);
  WriteBasicType(os, binary, x);
}

void Index::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<I1>");
  ReadBasicType(is, binary, &n);
  ReadBasicType(is, binary, &t);
  ReadBasicType(is, binary, &x);
}

std::ostream &operator<<(std::ostream &os, const Index &index) {
  return os << '(' << index.n << ' ' << index.t << ' ' << index.x << ')';
}

std::ostream &operator<<(std::ostream &os, const Cindex &cindex) {
  return os << '(' << cindex.first << ' ' << cindex.second << ')';
}

void WriteIndexVector(std::ostream &os, bool binary,
                      const std::vector<Index> &vec) {
  KALDI_ASSERT(vec.size() <=
               static_cast<size_t>(std::numeric_limits<int32>::max()));
  WriteToken(os, binary, "<I1V>");
  int32 size = static_cast<int32>(vec.size());
  WriteBasicType(os, binary, size);
  for (size_t i = 0; i < vec.size(); i++) {
    if (binary)
      WriteIndexElementBinary(os, vec, i);
    else
      vec[i].Write(os, binary);
  }
  // One check after the loop is enough, since a failed stream stays failed until it is cleared.
  if (!os.good()) KALDI_ERR << "Output stream error detected";
}

void ReadIndexVector(std::istream &is, bool binary, std::vector<Index> *vec) {
  int32 size = ReadVectorSize(is, binary);
  std::vector<Index> ans;
  ans.reserve(InitialCapacity(size));
  for (int32 i = 0; i < size; i++) {
    Index index;
    if (!binary) {
      index.Read(is, binary);
    } else {
      int c = ReadCodeByte(is, "Index.");
      if (c > -125 && c < 125) {
        // The first element builds on the default (0, 0, 0), later ones on the last decoded
        // element, of which t alone changes.
        if (i > 0) index = ans.back();
        index.t = WrapAdd(index.t, c);
      } else if (c == 127) {
        ReadFullIndex(is, &index);
      } else {
        // This leaves -128 to -125, 125 and 126, which WriteIndexVector does not produce; 125 and
        // 126 have a meaning in Cindex vectors only.
        KALDI_ERR << "Unexpected character " << c
                  << " encountered while reading Index vector.";
      }
    }
    ans.push_back(index);
  }
  vec->swap(ans);
}

void AppendCindexes(int32 node, const std::vector<Index> &indexes,
                    std::vector<Cindex> *out) {
  out->reserve(out->size() + indexes.size());
  for (const Index &index : indexes) out->push_back(Cindex(node, index));
}

void WriteCindexVector(std::ostream &os, bool binary,
                       const std::vector<Cindex> &vec) {
  KALDI_ASSERT(vec.size() <=
               static_cast<size_t>(std::numeric_limits<int32>::max()));
  WriteToken(os, binary, "<I1V>");
  int32 size = static_cast<int32>(vec.size());
  WriteBasicType(os, binary, size);
  for (size_t i = 0; i < vec.size(); i++) {
    if (binary) {
      WriteCindexElementBinary(os, vec, i);
      continue;
    }
    int32 node = vec[i].first;
    // Nodes 0, 0, 3 give two groups: the first closes when the node changes, the last one after
    // the final element. An empty vector gets no brackets.
    if (i == 0 || node != vec[i - 1].first) {
      if (i > 0) os.put(']');
      os.put('[');
      WriteBasicType(os, binary, node);
      os.put(':');
    }
    vec[i].second.Write(os, binary);
    if (i + 1 == vec.size()) os.put(']');
  }
  if (!os.good()) KALDI_ERR << "Output stream error detected";
}

namespace {

// In text, skips white space and takes the character ch.
void ExpectCharText(std::istream &is, char ch) {
  is >> std::ws;
  // At the end of the stream peek() returns eof, which differs from ch and so leads to the same
  // error. The message shows the character found as its integer code.
  if (is.peek() != static_cast<int>(ch))
    KALDI_ERR << "ReadCintegerVector: expected to see " << ch << ", saw "
              << is.peek() << ", at file position " << is.tellg();
  is.get();
}

}  // namespace

void ReadCindexVector(std::istream &is, bool binary, std::vector<Cindex> *vec) {
  int32 size = ReadVectorSize(is, binary);
  std::vector<Cindex> ans;
  ans.reserve(InitialCapacity(size));
  for (int32 i = 0; i < size; i++) {
    Cindex cindex;
    if (!binary) {
      is >> std::ws;
      // A ']' before a further element ends a run, so it is taken and a new node header must
      // follow. Otherwise the element belongs to the node of the one before it.
      if (i == 0 || is.peek() == static_cast<int>(']')) {
        if (i != 0) is.get();
        ExpectCharText(is, '[');
        ReadBasicType(is, binary, &cindex.first);
        ExpectCharText(is, ':');
      } else {
        cindex.first = ans.back().first;
      }
      cindex.second.Read(is, binary);
      if (i == size - 1) ExpectCharText(is, ']');
      ans.push_back(cindex);
      continue;
    }
    if (!is.good()) KALDI_ERR << "End of file while reading vector of Cindex.";
    // The writer does not use 124 as a difference after the first element, so one peek settles
    // whether a node comes next.
    if (is.peek() == static_cast<int>('|')) {
      is.get();
      ReadBasicType(is, binary, &cindex.first);
    } else if (i == 0) {
      KALDI_ERR << "Reading Cindex vector: the first element names no node.";
    } else {
      cindex.first = ans.back().first;
    }
    int c = ReadCodeByte(is, "Cindex.");
    Index &index = cindex.second;
    // With no predecessor, t is the byte itself, from -124 to 124, and 125 or 126 gives n = 0 or 1
    // with t and x zero.
    if (i == 0) {
      if (c > -125 && c < 125) {
        index.t = c;
      } else if (c == 125 || c == 126) {
        index.n = c - 125;
      } else if (c == 127) {
        ReadFullIndex(is, &index);
      } else {
        KALDI_ERR << "Unexpected character " << c
                  << " encountered while reading Cindex vector.";
      }
    } else {
      const Index &last = ans.back().second;
      // The range is one narrower than for the first element, as in the writer. After (1, 7, 0),
      // byte -2 gives (1, 5, 0) and byte 126 gives (2, 7, 0).
      if (c > -124 && c < 124) {
        index = last;
        index.t = WrapAdd(last.t, c);
      } else if (c == 125 || c == 126) {
        index = last;
        index.n = WrapAdd(last.n, c - 125);
      } else if (c == 127) {
        ReadFullIndex(is, &index);
      } else {
        KALDI_ERR << "Unexpected character " << c
                  << " encountered while reading Cindex vector.";
      }
    }
    ans.push_back(cindex);
  }
  vec->swap(ans);
}

// Negative members become large size_t values and the sum wraps around, which is well defined for
// unsigned types.
size_t IndexHasher::operator()(const Index &index) const noexcept {
  return static_cast<size_t>(index.n) + 1619 * static_cast<size_t>(index.t) +
         15649 * static_cast<size_t>(index.x);
}

size_t CindexHasher::operator()(const Cindex &cindex) const noexcept {
  return static_cast<size_t>(cindex.first) +
         1619 * static_cast<size_t>(cindex.second.n) +
         15649 * static_cast<size_t>(cindex.second.t) +
         89809 * static_cast<size_t>(cindex.second.x);
}

size_t CindexVectorHasher::operator()(
    const std::vector<Cindex> &cindex_vector) const noexcept {
  const size_t kPrime = 23539;
  CindexHasher hasher;
  // The running value is multiplied before the next hash is added, so the order of the elements
  // counts. An empty vector hashes to 0.
  size_t ans = 0;
  for (const Cindex &cindex : cindex_vector)
    ans = hasher(cindex) + kPrime * ans;
  return ans;
}

// Vectors of equal length that differ just in skipped elements share a hash, and a hash table then
// tells them apart by comparison.
size_t IndexVectorHasher::operator()(
    const std::vector<Index> &index_vector) const noexcept {
  const size_t kFirst = 15, kStride = 10;
  size_t len = index_vector.size();
  size_t ans = 1433 + 34949 * len;
  auto add = [&ans](const Index &index) {
    ans += static_cast<size_t>(index.n) * 1619;
    ans += static_cast<size_t>(index.t) * 15649;
    ans += static_cast<size_t>(index.x) * 89809;
  };
  size_t i = 0;
  for (; i < len && i < kFirst; i++) add(index_vector[i]);
  // i carries on from the first loop, so a vector of 40 elements adds 0 to 14, then 15, 25 and 35.
  for (; i < len; i += kStride) add(index_vector[i]);
  return ans;
}

void PrintCindex(std::ostream &os, const Cindex &cindex,
                 const std::vector<std::string> &node_names) {
  KALDI_ASSERT(cindex.first >= 0 &&
               static_cast<size_t>(cindex.first) < node_names.size());
  os << node_names[cindex.first] << "(" << cindex.second.n << ","
     << cindex.second.t;
  if (cindex.second.x != 0) os << "," << cindex.second.x;
  os << ")";
}

void PrintIndexes(std::ostream &os, const std::vector<Index> &indexes) {
  if (indexes.empty()) {
    os << "[ ]";
    return;
  }
  const size_t kMaxLength = 200;
  std::ostringstream text;
  text << "[";
  size_t start = 0, end = indexes.size();
  while (start < end) {
    size_t stop = start + 1;
    // The step is compared in 64 bits, as t + 1 would overflow at the largest int32. For n = 0 and
    // t = 3, 4, 5, 9 the runs print as (0,3:5) and (0,9).
    while (stop < end && indexes[stop].n == indexes[stop - 1].n &&
           indexes[stop].x == indexes[stop - 1].x &&
           static_cast<int64_t>(indexes[stop].t) ==
               static_cast<int64_t>(indexes[stop - 1].t) + 1)
      stop++;
    const Index &first = indexes[start];
    text << "(" << first.n << "," << first.t;
    if (stop > start + 1) text << ":" << indexes[stop - 1].t;
    if (first.x != 0) text << "," << first.x;
    text << ")";
    if (stop < end) text << ", ";
    start = stop;
  }
  text << "]";
  std::string str = text.str();
  if (str.size() <= kMaxLength)
    os << str;
  else
    os << str.substr(0, kMaxLength / 2) << " ... "
       << str.substr(str.size() - kMaxLength / 2);
}

void PrintCindexes(std::ostream &os, const std::vector<Cindex> &cindexes,
                   const std::vector<std::string> &node_names) {
  if (cindexes.empty()) {
    os << "[ ]";
    return;
  }
  size_t cur = 0;
  std::vector<Index> indexes;
  while (cur < cindexes.size()) {
    int32 node = cindexes[cur].first;
    indexes.clear();
    // Takes neighbours of one node; a node that comes back later opens a new group, so the list
    // keeps its order.
    while (cur < cindexes.size() && cindexes[cur].first == node)
      indexes.push_back(cindexes[cur++].second);
    KALDI_ASSERT(node >= 0 && static_cast<size_t>(node) < node_names.size());
    os << node_names[node];
    PrintIndexes(os, indexes);
  }
}

void PrintIntegerVector(std::ostream &os, const std::vector<int32> &ints) {
  if (ints.empty()) {
    os << "[ ]";
    return;
  }
  // A run continues while every value equals the first, or while values
  // climb by one from it.
  std::vector<size_t> starts;
  size_t cur = 0, end = ints.size();
  for (size_t i = 1; i < end; i++) {
    if (i == cur) continue;
    // i is past cur here, so cur + 1 is within the vector. 64 bits keep first + 1 from
    // overflowing.
    int64_t first = ints[cur], second = ints[cur + 1], value = ints[i];
    // The second value fixes the kind of run. For 4, 4, 4, 7, 8, 9 the run breaks at the 7 and the
    // output is [4x3, 7:9].
    bool equal_run = (second == first && value == first);
    bool climbing_run =
        (second == first + 1 && value == first + static_cast<int64_t>(i - cur));
    if (!equal_run && !climbing_run) {
      starts.push_back(cur);
      cur = i;
    }
  }
  starts.push_back(cur);
  // The end closes the last run, so run r spans starts[r] up to but not including starts[r + 1].
  starts.push_back(end);
  os << "[";
  size_t num_runs = starts.size() - 1;
  for (size_t r = 0; r < num_runs; r++) {
    size_t b = starts[r], e = starts[r + 1];
    if (e == b + 1)
      os << ints[b];
    else if (e == b + 2)
      os << ints[b] << ", " << ints[b + 1];
    else if (ints[b] == ints[b + 1])
      os << ints[b] << "x" << (e - b);
    else
      os << ints[b] << ":" << ints[e - 1];
    if (r + 1 < num_runs) os << ", ";
  }
  os << "]";
}

}  // namespace nnet3
}  // namespace kaldi
