// Ranges of matrices and vectors named in script files.
#include <algorithm>

#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sparse-matrix.h"
#include "util/kaldi-holder.h"
#include "util/kaldi-io.h"

namespace kaldi {

namespace {
// How far past the end a row or element range may run.
const int32 kLengthTolerance = 3;

// Parses "first:last" or ":" (everything) over a dimension of `size`.
bool ParseIndexRange(const std::string &text, int32 size,
                     std::vector<int32> *out) {
  out->clear();
  // Over a dimension of 10, ":" gives 0 and 9. Over an empty dimension it gives 0 and -1, which
  // the callers reject because the first index exceeds the last.
  if (text == ":") {
    out->push_back(0);
    out->push_back(size - 1);
    return true;
  }
  // Two integers are required: "5" yields one and "1:2:3" yields three, so both return false.
  // Order and bounds are left to the callers.
  return SplitStringToIntegers(text, ":", false, out) && out->size() == 2;
}
}  // namespace

// Failures are raised through KALDI_ERR, which throws, so the result is true whenever this
// returns. The extraction functions below rely on that and ignore the return value.
bool ParseMatrixRangeSpecifier(const std::string &range, const int rows,
                               const int cols, std::vector<int32> *row_range,
                               std::vector<int32> *col_range) {
  if (range.empty()) KALDI_ERR << "Empty range specifier.";
  std::vector<std::string> parts;
  // The split keeps empty fields, so "0:9," produces an empty second part and is refused instead
  // of passing as a plain row range.
  SplitStringToVector(range, ",", false, &parts);
  if (parts.empty() || parts.size() > 2 ||
      std::any_of(parts.begin(), parts.end(),
                  [](const std::string &p) { return p.empty(); }))
    KALDI_ERR << "Invalid range specifier for matrix: " << range;
  // Without a comma the columns default to ":", so "0:9" on a matrix with 40 columns selects
  // columns 0 to 39.
  bool ok =
      ParseIndexRange(parts[0], rows, row_range) &&
      ParseIndexRange(parts.size() == 2 ? parts[1] : ":", cols, col_range);
  // `ok` must be tested first: after a failed parse the vectors may hold fewer than two numbers.
  // The tolerance applies to the row end; the column end has to lie inside the matrix.
  if (!ok || (*row_range)[0] < 0 || (*row_range)[0] > (*row_range)[1] ||
      (*row_range)[1] >= rows + kLengthTolerance || (*col_range)[0] < 0 ||
      (*col_range)[0] > (*col_range)[1] || (*col_range)[1] >= cols)
    KALDI_ERR << "Invalid range specifier: " << range << " for matrix of size "
              << rows << "x" << cols;
  // The overlong end stays in row_range as it was given, so whoever uses the pair has to cut it to
  // the real number of rows.
  if ((*row_range)[1] >= rows)
    KALDI_WARN << "Row range " << (*row_range)[0] << ":" << (*row_range)[1]
               << " goes beyond the number of rows of the matrix " << rows;
  return true;
}

template <class Real>
bool ExtractObjectRange(const Matrix<Real> &input, const std::string &range,
                        Matrix<Real> *output) {
  std::vector<int32> rows, cols;
  ParseMatrixRangeSpecifier(range, input.NumRows(), input.NumCols(), &rows,
                            &cols);
  // With 100 rows, "90:101" passes the parser and gives min(101, 99) - 90 + 1 = 10 rows. Columns
  // need no cut because the parser has already held their end below NumCols().
  int32 num_rows = std::min(rows[1], input.NumRows() - 1) - rows[0] + 1,
        num_cols = cols[1] - cols[0] + 1;
  // kUndefined skips zeroing the new elements, since the copy overwrites them all.
  output->Resize(num_rows, num_cols, kUndefined);
  output->CopyFromMat(input.Range(rows[0], num_rows, cols[0], num_cols));
  return true;
}

template <class Real>
bool ExtractObjectRange(const CompressedMatrix &input, const std::string &range,
                        Matrix<Real> *output) {
  std::vector<int32> rows, cols;
  ParseMatrixRangeSpecifier(range, input.NumRows(), input.NumCols(), &rows,
                            &cols);
  int32 num_rows = std::min(rows[1], input.NumRows() - 1) - rows[0] + 1,
        num_cols = cols[1] - cols[0] + 1;
  output->Resize(num_rows, num_cols, kUndefined);
  // The block's size is taken from output, so the Resize has to come first. The block is expanded
  // straight into place, without a full-size copy of the matrix in between.
  input.CopyToMat(rows[0], cols[0], output);
  return true;
}

template <class Real>
bool ExtractObjectRange(const Vector<Real> &input, const std::string &range,
                        Vector<Real> *output) {
  if (range.empty()) KALDI_ERR << "Empty range specifier.";
  std::vector<int32> index;
  // index is read only once the parse has succeeded, which guarantees its two elements.
  if (range.find(',') != std::string::npos ||
      !ParseIndexRange(range, input.Dim(), &index) || index[0] < 0 ||
      index[0] > index[1] || index[1] >= input.Dim() + kLengthTolerance)
    KALDI_ERR << "Invalid range specifier: " << range << " for vector of size "
              << input.Dim();
  if (index[1] >= input.Dim())
    KALDI_WARN << "Range " << index[0] << ":" << index[1]
               << " goes beyond the vector dimension " << input.Dim();
  // For dimension 50, "40:51" is accepted with a warning and gives min(51, 49) - 40 + 1 = 10
  // elements.
  int32 size = std::min(index[1], input.Dim() - 1) - index[0] + 1;
  output->Resize(size, kUndefined);
  output->CopyFromVec(input.Range(index[0], size));
  return true;
}

// Works in a local full matrix, so a range that throws leaves output with its old value.
bool ExtractObjectRange(const GeneralMatrix &input, const std::string &range,
                        GeneralMatrix *output) {
  Matrix<BaseFloat> out;
  if (input.Type() == kFullMatrix) {
    ExtractObjectRange(input.GetFullMatrix(), range, &out);
  } else if (input.Type() == kCompressedMatrix) {
    ExtractObjectRange(input.GetCompressedMatrix(), range, &out);
  } else {
    // The remaining storage type has no direct extraction here, so the whole matrix is expanded
    // first and then cut.
    Matrix<BaseFloat> full;
    input.GetMatrix(&full);
    ExtractObjectRange(full, range, &out);
  }
  // The part is complete in `out` by now; swapping hands over its storage without another copy.
  output->Clear();
  output->SwapFullMatrix(&out);
  return true;
}

namespace {
template <class Real>
void ReadMatrixObject(const std::string &filename, Matrix<Real> *m) {
  // A closing bracket is what marks a range, so a name ending in ']' is never opened as it stands.
  if (filename.empty() || filename.back() != ']') {
    bool binary;
    Input ki(filename, &binary);
    m->Read(ki.Stream(), binary);
    return;
  }
  std::string rxfilename, range;
  if (!ExtractRangeSpecifier(filename, &rxfilename, &range))
    KALDI_ERR << "Could not make sense of possible range specifier in "
                 "filename while reading matrix: "
              << filename;
  // The whole matrix is read before the part is copied out, so memory must hold both for a moment.
  Matrix<Real> whole;
  bool binary;
  Input ki(rxfilename, &binary);
  whole.Read(ki.Stream(), binary);
  ExtractObjectRange(whole, range, m);
}
}  // namespace

template <>
void ReadKaldiObject(const std::string &filename, Matrix<float> *m) {
  ReadMatrixObject(filename, m);
}

template <>
void ReadKaldiObject(const std::string &filename, Matrix<double> *m) {
  ReadMatrixObject(filename, m);
}

// The template bodies are in this source file, so other files can link only against the element
// types instantiated here.
template bool ExtractObjectRange(const Matrix<float> &, const std::string &,
                                 Matrix<float> *);
template bool ExtractObjectRange(const Matrix<double> &, const std::string &,
                                 Matrix<double> *);
template bool ExtractObjectRange(const CompressedMatrix &, const std::string &,
                                 Matrix<float> *);
template bool ExtractObjectRange(const CompressedMatrix &, const std::string &,
                                 Matrix<double> *);
template bool ExtractObjectRange(const Vector<float> &, const std::string &,
                                 Vector<float> *);
template bool ExtractObjectRange(const Vector<double> &, const std::string &,
                                 Vector<double> *);

}  // namespace kaldi
