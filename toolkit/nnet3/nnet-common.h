// The indexes that number the rows of the matrices nnet3 computes on: Index
// (minibatch member n, frame t, extra x), Cindex (a network node with an
// Index), their hashers, printers and the compact vector encodings of the
// toolkit's files.
#ifndef KALDI_NNET3_NNET_COMMON_H_
#define KALDI_NNET3_NNET_COMMON_H_

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"

namespace kaldi {
namespace nnet3 {

// Identifies a row of a matrix that a component processes: n is the member
// of the minibatch, t the frame, x an extra index (convolutional set-ups).
struct Index {
  int32 n;  // member of the minibatch, or zero
  int32 t;  // frame
  int32 x;  // extra index, usually zero

  Index() : n(0), t(0), x(0) {}
  Index(int32 n, int32 t, int32 x = 0) : n(n), t(t), x(x) {}

  bool operator==(const Index &a) const {
    return n == a.n && t == a.t && x == a.x;
  }
  bool operator!=(const Index &a) const { return !(*this == a); }
  // Orders by t, then x, then n.
  bool operator<(const Index &a) const {
    if (t != a.t) return t < a.t;
    if (x != a.x) return x < a.x;
    return n < a.n;
  }
  // Member-wise sums, wrapping around in 32 bits.
  Index operator+(const Index &other) const {
    Index ans(*this);
    ans += other;
    return ans;
  }
  Index &operator+=(const Index &other);

  // "<I1> n t x".
  void Write(std::ostream &os, bool binary) const;
  void Read(std::istream &is, bool binary);
};

// The time value meaning "no frame" (the most negative int32).
extern const int kNoTime;

// Orders by n, then x, then t.
struct IndexLessNxt {
  bool operator()(const Index &a, const Index &b) const {
    if (a.n != b.n) return a.n < b.n;
    if (a.x != b.x) return a.x < b.x;
    return a.t < b.t;
  }
};

// "(n t x)".
std::ostream &operator<<(std::ostream &os, const Index &index);

// "<I1V> size" and the elements: in text each as Index::Write, in binary
// one byte per element where only t changes by less than 125 from the
// previous element (from (0, 0, 0) for the first, where n and x must be 0),
// else the byte 127 and n, t, x as integers.
void WriteIndexVector(std::ostream &os, bool binary,
                      const std::vector<Index> &vec);

// Reads what WriteIndexVector writes, replacing *vec; storage grows with
// what is actually read, never by the size field alone.
void ReadIndexVector(std::istream &is, bool binary, std::vector<Index> *vec);

// A network node index with an Index.
typedef std::pair<int32, Index> Cindex;

// Appends (node, indexes[i]) for every i to *out.
void AppendCindexes(int32 node, const std::vector<Index> &indexes,
                    std::vector<Cindex> *out);

// "<I1V> size" and the elements: in text grouped by node as
// "[node: <I1> n t x ...]"; in binary each run of one node opens with '|'
// and the node, then per element one byte for a change of t by less than
// 124 or a step of n by 0 or 1 (125 + step), else 127 and n, t, x.
void WriteCindexVector(std::ostream &os, bool binary,
                       const std::vector<Cindex> &vec);

// Reads what WriteCindexVector writes, replacing *vec.
void ReadCindexVector(std::istream &is, bool binary, std::vector<Cindex> *vec);

struct IndexHasher {
  size_t operator()(const Index &index) const noexcept;
};

struct CindexHasher {
  size_t operator()(const Cindex &cindex) const noexcept;
};

struct CindexVectorHasher {
  size_t operator()(const std::vector<Cindex> &cindex_vector) const noexcept;
};

// Looks at the first 15 elements and then at every tenth.
struct IndexVectorHasher {
  size_t operator()(const std::vector<Index> &index_vector) const noexcept;
};

// "name(n,t)" or "name(n,t,x)" when x is not zero; the node must have a name.
void PrintCindex(std::ostream &os, const Cindex &cindex,
                 const std::vector<std::string> &node_names);

// Runs of consecutive t (same n and x) as "(n,t1:t2)", within "[...]",
// shortened to the first and last 100 characters around " ... " when longer
// than 200 characters; "[ ]" when empty.
void PrintIndexes(std::ostream &os, const std::vector<Index> &indexes);

// For each run of one node its name followed by PrintIndexes of its indexes.
void PrintCindexes(std::ostream &os, const std::vector<Cindex> &cindexes,
                   const std::vector<std::string> &node_names);

// Runs of equal values as "vxN", of consecutive values as "a:b", others one
// by one, comma-separated within "[...]"; "[ ]" when empty.
void PrintIntegerVector(std::ostream &os, const std::vector<int32> &ints);

// "(node (n t x))".
std::ostream &operator<<(std::ostream &os, const Cindex &cindex);

}  // namespace nnet3
}  // namespace kaldi

#endif  // KALDI_NNET3_NNET_COMMON_H_
