// Lossily compressed matrices: one or two bytes per element with a small
// header, in the toolkit's "CM", "CM2" and "CM3" binary forms.
#ifndef KALDI_MATRIX_COMPRESSED_MATRIX_H_
#define KALDI_MATRIX_COMPRESSED_MATRIX_H_

#include <iosfwd>
#include <utility>

#include "matrix/kaldi-matrix.h"

namespace kaldi {

// How CopyFromMat chooses the stored format and the range of values that
// the stored integers stand for.
//   kAutomaticMethod: kSpeechFeature for more than 8 rows, else kTwoByteAuto.
//   kSpeechFeature: one byte per element plus an 8-byte header per column
//     (three linear pieces between the column's 0th, 25th, 75th and 100th
//     percentiles), stored column by column.
//   kTwoByteAuto: uint16 per element over [min, max] of the matrix.
//   kTwoByteSignedInteger: uint16 per element over [-32768, 32767].
//   kOneByteAuto: uint8 per element over [min, max] of the matrix.
//   kOneByteUnsignedInteger: uint8 per element over [0, 255].
//   kOneByteZeroOne: uint8 per element over [0, 1].
enum CompressionMethod {
  kAutomaticMethod = 1,
  kSpeechFeature = 2,
  kTwoByteAuto = 3,
  kTwoByteSignedInteger = 4,
  kOneByteAuto = 5,
  kOneByteUnsignedInteger = 6,
  kOneByteZeroOne = 7
};

class CompressedMatrix {
 public:
  CompressedMatrix() : data_(NULL) {}

  ~CompressedMatrix() { Clear(); }

  template <typename Real>
  explicit CompressedMatrix(const MatrixBase<Real> &mat,
                            CompressionMethod method = kAutomaticMethod)
      : data_(NULL) {
    CopyFromMat(mat, method);
  }

  // The block of 'mat' of num_rows x num_cols starting at (row_offset,
  // col_offset), taken without decompressing (a copy, not a view).  With
  // allow_padding the row range may extend past either end of 'mat'; such
  // rows repeat its first or last row.  A kSpeechFeature block of fewer
  // than 8 rows is re-stored as kTwoByteAuto.
  CompressedMatrix(const CompressedMatrix &mat, const MatrixIndexT row_offset,
                   const MatrixIndexT num_rows, const MatrixIndexT col_offset,
                   const MatrixIndexT num_cols, bool allow_padding = false);

  void *Data() const { return this->data_; }

  // Compresses 'mat' into *this, replacing what it held.
  template <typename Real>
  void CopyFromMat(const MatrixBase<Real> &mat,
                   CompressionMethod method = kAutomaticMethod);

  CompressedMatrix(const CompressedMatrix &mat);

  CompressedMatrix &operator=(const CompressedMatrix &mat);

  // Compresses with kAutomaticMethod.
  template <typename Real>
  CompressedMatrix &operator=(const MatrixBase<Real> &mat);

  // Decompresses into 'mat', which must already have the size of *this (or
  // of its transpose with kTrans).
  template <typename Real>
  void CopyToMat(MatrixBase<Real> *mat,
                 MatrixTransposeType trans = kNoTrans) const;

  // Binary: the format token, then the header (without its format field)
  // and the data.  Text: the decompressed matrix in the dense text form.
  void Write(std::ostream &os, bool binary) const;

  // Reads any of the compressed forms; a dense matrix (binary or text) is
  // read and compressed with kAutomaticMethod.
  void Read(std::istream &is, bool binary);

  // Number of rows, 0 for an empty matrix.
  inline MatrixIndexT NumRows() const {
    return (data_ == NULL) ? 0
                           : reinterpret_cast<GlobalHeader *>(data_)->num_rows;
  }

  // Number of columns, 0 for an empty matrix.
  inline MatrixIndexT NumCols() const {
    return (data_ == NULL) ? 0
                           : reinterpret_cast<GlobalHeader *>(data_)->num_cols;
  }

  // Row 'row' into v, whose dimension must be NumCols().
  template <typename Real>
  void CopyRowToVec(MatrixIndexT row, VectorBase<Real> *v) const;

  // Column 'col' into v, whose dimension must be NumRows().
  template <typename Real>
  void CopyColToVec(MatrixIndexT col, VectorBase<Real> *v) const;

  // The block starting at (row_offset, column_offset) with the size of
  // 'dest', decompressed into 'dest'.
  template <typename Real>
  void CopyToMat(int32 row_offset, int32 column_offset,
                 MatrixBase<Real> *dest) const;

  void Swap(CompressedMatrix *other) { std::swap(data_, other->data_); }

  void Clear();

  // Multiplies every element by alpha (only the header's range changes).
  void Scale(float alpha);

  friend class Matrix<float>;
  friend class Matrix<double>;

 private:
  // The stored layouts (distinct from the methods that choose them).
  //  kOneByteWithColHeaders: a PerColHeader per column, then one byte per
  //    element, column after column.
  //  kTwoByte: uint16 per element, row after row;
  //    value = min_value + i * range / 65535.
  //  kOneByte: uint8 per element, row after row;
  //    value = min_value + i * range / 255.
  enum DataFormat { kOneByteWithColHeaders = 1, kTwoByte = 2, kOneByte = 3 };

  // Storage for num_bytes bytes, aligned for float.
  static void *AllocateData(int32 num_bytes);

  struct GlobalHeader {
    int32 format;     // a DataFormat
    float min_value;  // with range: the value interval of the integers (of
    float range;      // the PerColHeader uint16s in kOneByteWithColHeaders)
    int32 num_rows;
    int32 num_cols;
  };

  template <typename Real>
  static inline void ComputeGlobalHeader(const MatrixBase<Real> &mat,
                                         CompressionMethod method,
                                         GlobalHeader *header);

  // Total bytes of header and data.
  static MatrixIndexT DataSize(const GlobalHeader &header);

  // kOneByteWithColHeaders only: the column's percentiles as uint16 values
  // of the global range.
  struct PerColHeader {
    uint16 percentile_0;
    uint16 percentile_25;
    uint16 percentile_75;
    uint16 percentile_100;
  };

  template <typename Real>
  static void CompressColumn(const GlobalHeader &global_header,
                             const Real *data, MatrixIndexT stride,
                             int32 num_rows, PerColHeader *header,
                             uint8 *byte_data);
  template <typename Real>
  static void ComputeColHeader(const GlobalHeader &global_header,
                               const Real *data, MatrixIndexT stride,
                               int32 num_rows, PerColHeader *header);

  static inline uint16 FloatToUint16(const GlobalHeader &global_header,
                                     float value);

  static inline uint8 FloatToUint8(const GlobalHeader &global_header,
                                   float value);

  static inline float Uint16ToFloat(const GlobalHeader &global_header,
                                    uint16 value);

  static inline uint8 FloatToChar(float p0, float p25, float p75, float p100,
                                  float value);

  static inline float CharToFloat(float p0, float p25, float p75, float p100,
                                  uint8 value);

  // Decompresses the block of num_rows x num_cols starting at (row_offset,
  // col_offset): element (r, c) of the block goes to
  // dest[r * row_stride + c * col_stride].  The block must lie inside.
  template <typename Real>
  void CopyBlock(int32 row_offset, int32 col_offset, int32 num_rows,
                 int32 num_cols, Real *dest, MatrixIndexT row_stride,
                 MatrixIndexT col_stride) const;

  // The GlobalHeader, then (kOneByteWithColHeaders) the PerColHeaders, then
  // the element data; NULL for an empty matrix.
  void *data_;
};

// Reads a compressed matrix (binary) and decompresses it into *mat, which
// is resized.  The dense readers use it for the "CM" forms.
template <typename Real>
void ReadCompressedMatrixInto(std::istream &is, Matrix<Real> *mat);

}  // namespace kaldi

#endif  // KALDI_MATRIX_COMPRESSED_MATRIX_H_
