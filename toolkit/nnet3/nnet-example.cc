/*
 * Builds, stores and compares training examples, each a list of named matrices whose rows carry an
 * Index. The constructors number the rows by time, and the row count must equal the number of
 * indexes whenever an item is written or read. Two kinds of comparison exist: operator== looks at
 * the values with a tolerance, while the structure hashers and comparers look only at names,
 * indexes and dimensions. A hasher and its comparer must use the same fields, since together they
 * serve as the key functions of a hash table.
 */
#include "nnet3/nnet-example.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "util/stl-utils.h"

namespace kaldi {
namespace nnet3 {

namespace {

// Row i gets t_begin + i * t_stride: from -2 with stride 3 the rows get -2, 1, 4. Only t is
// written, so n and x keep the values a new Index has.
void SetFrameIndexes(int32 num_rows, int32 t_begin, int32 t_stride,
                     std::vector<Index> *indexes) {
  KALDI_ASSERT(num_rows > 0);
  indexes->resize(num_rows);
  for (int32 i = 0; i < num_rows; i++) (*indexes)[i].t = t_begin + i * t_stride;
}

void CheckRowsMatchIndexes(const NnetIo &io) {
  if (static_cast<size_t>(io.features.NumRows()) != io.indexes.size())
    KALDI_ERR << "NnetIo '" << io.name << "' has " << io.indexes.size()
              << " indexes but its features have " << io.features.NumRows()
              << " rows";
}

}  // namespace

NnetIo::NnetIo(const std::string &name, int32 t_begin,
               const MatrixBase<BaseFloat> &feats, int32 t_stride)
    : name(name), features(feats) {
  SetFrameIndexes(feats.NumRows(), t_begin, t_stride, &indexes);
}

NnetIo::NnetIo(const std::string &name, int32 t_begin,
               const GeneralMatrix &feats, int32 t_stride)
    : name(name), features(feats) {
  SetFrameIndexes(feats.NumRows(), t_begin, t_stride, &indexes);
}

NnetIo::NnetIo(const std::string &name, int32 dim, int32 t_begin,
               const Posterior &labels, int32 t_stride)
    : name(name) {
  KALDI_ASSERT(!labels.empty());
  SparseMatrix<BaseFloat> sparse(dim, labels);
  features = sparse;
  SetFrameIndexes(static_cast<int32>(labels.size()), t_begin, t_stride,
                  &indexes);
}

void NnetIo::Swap(NnetIo *other) {
  name.swap(other->name);
  indexes.swap(other->indexes);
  features.Swap(&other->features);
}

void NnetIo::Write(std::ostream &os, bool binary) const {
  CheckRowsMatchIndexes(*this);
  WriteToken(os, binary, "<NnetIo>");
  WriteToken(os, binary, name);
  WriteIndexVector(os, binary, indexes);
  features.Write(os, binary);
  WriteToken(os, binary, "</NnetIo>");
}

// Fills the members in place, so an error midway leaves them partly replaced; NnetExample::Read
// keeps its own io out of this by reading into a temporary vector.
void NnetIo::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<NnetIo>");
  ReadToken(is, binary, &name);
  ReadIndexVector(is, binary, &indexes);
  features.Read(is, binary);
  ExpectToken(is, binary, "</NnetIo>");
  CheckRowsMatchIndexes(*this);
}

namespace {

// The elements of row r of m as (column, value), sorted by column with
// repeated columns summed; a sparse row holds only its stored elements.
void RowElements(const GeneralMatrix &m, const Matrix<BaseFloat> &dense,
                 int32 r, std::vector<std::pair<int32, BaseFloat> > *row) {
  row->clear();
  if (m.Type() != kSparseMatrix) {
    for (int32 c = 0; c < dense.NumCols(); c++)
      row->emplace_back(c, dense(r, c));
    return;
  }
  const SparseVector<BaseFloat> &v = m.GetSparseMatrix().Row(r);
  for (int32 i = 0; i < v.NumElements(); i++) row->push_back(v.GetElement(i));
  std::sort(
      row->begin(), row->end(),
      [](const std::pair<int32, BaseFloat> &a,
         const std::pair<int32, BaseFloat> &b) { return a.first < b.first; });
  // Merges equal neighbours in place; out never passes i, so no unread element is overwritten.
  // Sorted (3, 0.5), (3, 0.25), (7, 1) becomes (3, 0.75), (7, 1).
  size_t out = 0;
  for (size_t i = 0; i < row->size(); i++) {
    if (out > 0 && (*row)[out - 1].first == (*row)[i].first)
      (*row)[out - 1].second += (*row)[i].second;
    else
      (*row)[out++] = (*row)[i];
  }
  row->resize(out);
}

// ApproxEqual of the two matrices (Frobenius norm of the difference at most
// 0.01 times the larger norm) without making dense copies of sparse ones,
// whose declared columns may be many more than their stored elements.
bool GeneralMatricesApproxEqual(const GeneralMatrix &a,
                                const GeneralMatrix &b) {
  Matrix<BaseFloat> a_dense, b_dense;
  if (a.Type() != kSparseMatrix) a.GetMatrix(&a_dense);
  if (b.Type() != kSparseMatrix) b.GetMatrix(&b_dense);
  if (a.Type() != kSparseMatrix && b.Type() != kSparseMatrix)
    return ApproxEqual(a_dense, b_dense);
  // For a row {2: 1.0} against {2: 1.0, 5: 0.02} the difference has norm 0.02, above 0.01 times
  // the larger norm 1.0002, so they differ. Two all-zero matrices compare equal, as 0 <= 0.
  double diff = 0.0, a_sq = 0.0, b_sq = 0.0;
  std::vector<std::pair<int32, BaseFloat> > ra, rb;
  for (int32 r = 0; r < a.NumRows(); r++) {
    RowElements(a, a_dense, r, &ra);
    RowElements(b, b_dense, r, &rb);
    size_t i = 0, j = 0;
    while (i < ra.size() || j < rb.size()) {
      double x = 0.0, y = 0.0;
      // Walks both rows in column order; a column that one side lacks counts as 0 there. If j is
      // at its end, the loop condition guarantees that i is not.
      if (j == rb.size() || (i < ra.size() && ra[i].first < rb[j].first)) {
        x = ra[i++].second;
      } else if (i == ra.size() || rb[j].first < ra[i].first) {
        y = rb[j++].second;
      } else {
        x = ra[i++].second;
        y = rb[j++].second;
      }
      diff += (x - y) * (x - y);
      a_sq += x * x;
      b_sq += y * y;
    }
  }
  return std::sqrt(diff) <= 0.01 * std::sqrt(std::max(a_sq, b_sq));
}

}  // namespace

bool NnetIo::operator==(const NnetIo &other) const {
  // Names, indexes and dimensions must match exactly, and go first as the cheaper tests. The value
  // comparison loops over the rows of one matrix only, so it needs the equal row counts
  // established here.
  if (name != other.name || indexes != other.indexes) return false;
  if (features.NumRows() != other.features.NumRows() ||
      features.NumCols() != other.features.NumCols())
    return false;
  return GeneralMatricesApproxEqual(features, other.features);
}

// Uses just the fields that NnetIoStructureCompare compares; a further field added only here could
// give equal structures different hashes.
size_t NnetIoStructureHasher::operator()(const NnetIo &io) const noexcept {
  StringHasher string_hasher;
  IndexVectorHasher indexes_hasher;
  return string_hasher(io.name) + indexes_hasher(io.indexes) +
         19249 * static_cast<size_t>(io.features.NumRows()) +
         14731 * static_cast<size_t>(io.features.NumCols());
}

bool NnetIoStructureCompare::operator()(const NnetIo &a,
                                        const NnetIo &b) const {
  return a.name == b.name && a.features.NumRows() == b.features.NumRows() &&
         a.features.NumCols() == b.features.NumCols() && a.indexes == b.indexes;
}

void NnetExample::Write(std::ostream &os, bool binary) const {
  // Read refuses a count below one, so an empty example could not be read back.
  if (io.empty()) KALDI_ERR << "Writing empty nnet example";
  WriteToken(os, binary, "<Nnet3Eg>");
  WriteToken(os, binary, "<NumIo>");
  int32 size = static_cast<int32>(io.size());
  WriteBasicType(os, binary, size);
  for (const NnetIo &item : io) item.Write(os, binary);
  WriteToken(os, binary, "</Nnet3Eg>");
}

void NnetExample::Read(std::istream &is, bool binary) {
  ExpectToken(is, binary, "<Nnet3Eg>");
  ExpectToken(is, binary, "<NumIo>");
  int32 size;
  ReadBasicType(is, binary, &size);
  if (size <= 0 || size > 1000000) KALDI_ERR << "Invalid size " << size;
  // Grows with what is read: the count alone allocates nothing.
  std::vector<NnetIo> ans;
  ans.reserve(std::min<int32>(size, 16));
  for (int32 i = 0; i < size; i++) {
    ans.emplace_back();
    ans.back().Read(is, binary);
  }
  ExpectToken(is, binary, "</Nnet3Eg>");
  // Reached only after the closing token, so a failed read keeps the old io.
  io.swap(ans);
}

void NnetExample::Compress() {
  for (NnetIo &item : io) item.features.Compress();
}

size_t NnetExampleStructureHasher::operator()(
    const NnetExample &eg) const noexcept {
  NnetIoStructureHasher io_hasher;
  size_t size = eg.io.size(), ans = size * 35099;
  // Multiplying before each addition makes the hash depend on the order of the items, as does the
  // position-by-position NnetExampleStructureCompare.
  for (const NnetIo &item : eg.io) ans = ans * 19157 + io_hasher(item);
  return ans;
}

bool NnetExampleStructureCompare::operator()(const NnetExample &a,
                                             const NnetExample &b) const {
  if (a.io.size() != b.io.size()) return false;
  NnetIoStructureCompare io_compare;
  for (size_t i = 0; i < a.io.size(); i++)
    if (!io_compare(a.io[i], b.io[i])) return false;
  return true;
}

}  // namespace nnet3

// The header declares these instantiations extern, so code using the tables relies on the
// definitions here to link. They stand outside nnet3 because the templates belong to the enclosing
// namespace.
template class TableWriter<KaldiObjectHolder<nnet3::NnetExample> >;
template class SequentialTableReader<KaldiObjectHolder<nnet3::NnetExample> >;
template class RandomAccessTableReader<KaldiObjectHolder<nnet3::NnetExample> >;

}  // namespace kaldi
