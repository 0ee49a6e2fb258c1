// Compression, decompression and I/O of CompressedMatrix.
//
// The arithmetic below reproduces the toolkit's mix of float and double
// operations exactly, so that compressed bytes and decompressed values are
// identical to the toolkit's.
#include "matrix/compressed-matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/io-funcs.h"

namespace kaldi {

namespace {

// Largest block (header and data, in bytes) built or read.
const int64 kMaxCompressedBytes = (static_cast<int64>(1) << 31) - 64;

// static_cast<int>(x) clamped to [lo, hi]; NaN maps to lo.
inline int TruncateAndClamp(double x, int lo, int hi) {
  // The negated test is also true for NaN, and it must run before the cast, because converting NaN
  // or an out-of-range double to int is undefined.
  if (!(x >= lo)) return lo;
  if (x >= hi + 1.0) return hi;
  int ans = static_cast<int>(x);
  return ans < lo ? lo : (ans > hi ? hi : ans);
}

}  // namespace

// static
MatrixIndexT CompressedMatrix::DataSize(const GlobalHeader &header) {
  // Widened to 64 bits so the products below cannot overflow: even 2 * rows * cols with both at
  // 2^31 - 1 stays just under 2^63.
  int64 rows = header.num_rows, cols = header.num_cols;
  if (rows < 0 || cols < 0)
    KALDI_ERR << "Compressed matrix has negative dimensions " << rows << " x "
              << cols;
  int64 bytes;
  switch (header.format) {
    case kOneByteWithColHeaders:
      // 100 rows by 40 columns take 40 * (8 + 100) = 4320 bytes here, against 8000 in the two-byte
      // form, each plus the 20-byte global header.
      bytes = cols * (static_cast<int64>(sizeof(PerColHeader)) + rows);
      break;
    case kTwoByte:
      bytes = 2 * rows * cols;
      break;
    case kOneByte:
      bytes = rows * cols;
      break;
    default:
      KALDI_ERR << "Compressed matrix has invalid format " << header.format;
  }
  bytes += sizeof(GlobalHeader);
  // Staying under this limit lets the size fit the 32-bit return type and leaves room for the
  // num_bytes + 3 rounding in AllocateData.
  if (bytes > kMaxCompressedBytes)
    KALDI_ERR << "Compressed matrix of " << rows << " x " << cols
              << " is too large (" << bytes << " bytes)";
  return static_cast<MatrixIndexT>(bytes);
}

// static
void *CompressedMatrix::AllocateData(int32 num_bytes) {
  KALDI_ASSERT(num_bytes > 0);
  KALDI_COMPILE_TIME_ASSERT(sizeof(float) == 4);
  // Rounds up to whole floats, so 21 bytes become 6 floats. The block belongs to the caller and
  // must be released as an array of float, which is what Clear() does.
  return static_cast<void *>(new float[(num_bytes + 3) / 4]);
}

// Returns the object to the empty state. Resetting the pointer makes repeated calls harmless,
// including the one from the destructor.
void CompressedMatrix::Clear() {
  if (data_ != NULL) {
    delete[] static_cast<float *>(data_);
    data_ = NULL;
  }
}

void CompressedMatrix::Scale(float alpha) {
  if (data_ == NULL) return;
  // Every stored integer is relative to the global interval, so scaling the
  // interval scales every element.
  GlobalHeader *h = static_cast<GlobalHeader *>(data_);
  // Both fields must change together: an element is min_value plus a fraction of range. With
  // min_value 1, range 4 and alpha 0.5 the interval [1, 5] becomes [0.5, 2.5], and no stored
  // integer is touched.
  h->min_value *= alpha;
  h->range *= alpha;
}

// Maps the value's position in the global interval to 0..65535, saturating outside it; the negated
// comparison sends NaN to 0. Adding 0.499 before truncation rounds to nearest with exact halves
// going down: for min_value -1 and range 2, value 0 gives 32767.5 + 0.499, stored as 32767.
inline uint16 CompressedMatrix::FloatToUint16(const GlobalHeader &global_header,
                                              float value) {
  float f = (value - global_header.min_value) / global_header.range;
  if (f > 1.0) f = 1.0;
  if (!(f >= 0.0)) f = 0.0;
  return static_cast<int>(f * 65535 + 0.499);
}

// Same scheme as FloatToUint16 with 255 steps. Over [0, 1], 0.5 gives 127.5 + 0.499, stored as
// 127, which decodes to about 0.498.
inline uint8 CompressedMatrix::FloatToUint8(const GlobalHeader &global_header,
                                            float value) {
  float f = (value - global_header.min_value) / global_header.range;
  if (f > 1.0) f = 1.0;
  if (!(f >= 0.0)) f = 0.0;
  return static_cast<int>(f * 255 + 0.499);
}

// Decodes column percentiles, both when compressing and when decompressing, so the two sides work
// from identical breakpoints. Elements of the kTwoByte form are decoded inside CopyBlock instead.
inline float CompressedMatrix::Uint16ToFloat(const GlobalHeader &global_header,
                                             uint16 value) {
  // 1.52590218966964e-05 is 1 / 65535.
  return global_header.min_value +
         global_header.range * 1.52590218966964e-05F * value;
}

// Bytes 0..64 cover [p0, p25), 64..192 cover [p25, p75), 192..255 cover
// [p75, p100].
inline uint8 CompressedMatrix::FloatToChar(float p0, float p25, float p75,
                                           float p100, float value) {
  // Each piece is linear and rounds to the nearest step. With percentiles 0, 1, 2 and 10, value
  // 1.25 is a quarter into the middle piece: 64 + int(32.5) = 96. Value 6 is halfway into the
  // last: 192 + int(32.0) = 224. Values beyond p0 or p100 saturate at 0 or 255.
  int ans;
  if (value < p25) {
    float f = (value - p0) / (p25 - p0);
    ans = TruncateAndClamp(f * 64 + 0.5, 0, 64);
  } else if (value < p75) {
    float f = (value - p25) / (p75 - p25);
    ans = 64 + TruncateAndClamp(f * 128 + 0.5, 0, 128);
  } else {
    // p75 and p100 can coincide as floats when the global range is tiny beside min_value. The
    // quotient is then NaN or infinite, and the clamp turns it into 0 or 63.
    float f = (value - p75) / (p100 - p75);
    ans = 192 + TruncateAndClamp(f * 63 + 0.5, 0, 63);
  }
  return static_cast<uint8>(ans);
}

// Inverse of FloatToChar. The shared bytes 64 and 192 are handled by the lower piece, whose end is
// p25 or p75. With percentiles 0, 1, 2 and 10, byte 96 gives 1 + 32/128 = 1.25 and byte 224 gives
// 2 + 8 * 32/63, about 6.06.
inline float CompressedMatrix::CharToFloat(float p0, float p25, float p75,
                                           float p100, uint8 value) {
  if (value <= 64)
    return p0 + (p25 - p0) * value * (1 / 64.0);
  else if (value <= 192)
    return p25 + (p75 - p25) * (value - 64) * (1 / 128.0);
  else
    return p75 + (p100 - p75) * (value - 192) * (1 / 63.0);
}

// Fills every header field in two passes over the method: first the storage format, then the value
// interval. The matrix must not be empty, since the scan starts from its first element;
// CopyFromMat returns before calling this for an empty one.
template <typename Real>
void CompressedMatrix::ComputeGlobalHeader(const MatrixBase<Real> &mat,
                                           CompressionMethod method,
                                           GlobalHeader *header) {
  // Resolved first so that both switches see a concrete method. At 8 rows a column costs 16 bytes
  // either way (8 + 8 or 2 * 8); from 9 rows on, the column-header form is smaller, 17 against 18.
  if (method == kAutomaticMethod)
    method = (mat.NumRows() > 8) ? kSpeechFeature : kTwoByteAuto;

  switch (method) {
    case kSpeechFeature:
      header->format = kOneByteWithColHeaders;
      break;
    case kTwoByteAuto:
    case kTwoByteSignedInteger:
      header->format = kTwoByte;
      break;
    case kOneByteAuto:
    case kOneByteUnsignedInteger:
    case kOneByteZeroOne:
      header->format = kOneByte;
      break;
    default:
      KALDI_ERR << "Invalid compression type: " << static_cast<int32>(method);
  }
  header->num_rows = mat.NumRows();
  header->num_cols = mat.NumCols();

  switch (method) {
    case kSpeechFeature:
    case kTwoByteAuto:
    case kOneByteAuto: {
      Real lo = mat.Data()[0], hi = lo;
      bool finite = true;
      for (MatrixIndexT r = 0; r < mat.NumRows(); r++) {
        // Rows lie Stride() elements apart, which may be more than NumCols(), so each row is
        // located separately and padding stays out of the minimum and maximum.
        const Real *row = mat.Data() + static_cast<size_t>(r) * mat.Stride();
        for (MatrixIndexT c = 0; c < mat.NumCols(); c++) {
          Real v = row[c];
          if (v < lo) lo = v;
          if (v > hi) hi = v;
          // Tracked separately because NaN fails both comparisons above and could pass through
          // without showing in lo or hi.
          finite = finite && std::isfinite(v);
        }
      }
      if (!finite)
        KALDI_ERR << "Cannot compress a matrix with NaN or Inf elements";
      // For double input this narrowing can leave an extreme element slightly outside the
      // interval; the clamps in the FloatTo functions absorb that.
      float min_value = lo, max_value = hi;
      // A constant matrix still gets a non-empty interval.
      if (max_value == min_value)
        max_value = min_value + (1.0 + std::fabs(min_value));
      // A matrix filled with 3.0 gets max_value 3 + (1 + 3) = 7, hence range 4. Its elements then
      // sit at the bottom of the interval and decode to 3.0, and no division by a zero range
      // occurs.
      header->min_value = min_value;
      header->range = max_value - min_value;
      KALDI_ASSERT(header->range > 0.0);
      break;
    }
    case kTwoByteSignedInteger:
      // One step is exactly 1 with this range, so integers in the interval are preserved: -32768
      // is stored as 0, 0 as 32768 and 32767 as 65535. Values outside saturate.
      header->min_value = -32768.0;
      header->range = 65535.0;
      break;
    case kOneByteUnsignedInteger:
      // Again a step of 1, so the stored byte equals an integer input from 0 to 255.
      header->min_value = 0.0;
      header->range = 255.0;
      break;
    case kOneByteZeroOne:
      header->min_value = 0.0;
      header->range = 1.0;
      break;
    default:
      KALDI_ERR << "Unknown compression method " << static_cast<int32>(method);
  }
  // Write and Read transfer this struct as raw bytes, so padding or a changed field size would
  // alter the stream format.
  KALDI_COMPILE_TIME_ASSERT(sizeof(GlobalHeader) == 20);
}

// Finds four order statistics of one column and stores them as strictly increasing 16-bit
// positions in the global interval. Consecutive column elements are stride apart in data.
template <typename Real>
void CompressedMatrix::ComputeColHeader(const GlobalHeader &global_header,
                                        const Real *data, MatrixIndexT stride,
                                        int32 num_rows, PerColHeader *header) {
  KALDI_ASSERT(num_rows > 0);
  // Works on a contiguous copy because the selection below reorders its input.
  std::vector<Real> sdata(num_rows);
  for (int32 i = 0; i < num_rows; i++)
    sdata[i] = data[static_cast<size_t>(i) * stride];

  // The order statistics at 0, n/4, 3n/4 and n - 1 (for n >= 5), or the
  // sorted values themselves for fewer rows.
  Real s0, s1, s2, s3;
  // nth_element leaves nothing larger before the chosen position and nothing smaller after it, so
  // the minimum is in the first part and the second selection need only handle the rest. For 10
  // rows quarter is 2, and the sorted positions taken are 0, 2, 6 and 9. Five rows is the smallest
  // count where 3 * quarter lies beyond quarter.
  if (num_rows >= 5) {
    int32 quarter = num_rows / 4;
    typename std::vector<Real>::iterator b = sdata.begin(), e = sdata.end();
    std::nth_element(b, b + quarter, e);
    s1 = b[quarter];
    s0 = *std::min_element(b, b + quarter + 1);
    std::nth_element(b + quarter + 1, b + 3 * quarter, e);
    s2 = b[3 * quarter];
    s3 = *std::max_element(b + 3 * quarter, e);
  } else {
    std::sort(sdata.begin(), sdata.end());
    s0 = sdata[0];
    // The zeros for absent rows are placeholders; the row-count tests below keep them from being
    // used.
    s1 = num_rows > 1 ? sdata[1] : 0;
    s2 = num_rows > 2 ? sdata[2] : 0;
    s3 = num_rows > 3 ? sdata[3] : 0;
  }

  // Each percentile is kept strictly above the previous one, leaving room
  // for those that follow.
  uint16 p0 = std::min<uint16>(FloatToUint16(global_header, s0), 65532);
  // The caps 65532, 65533 and 65534 guarantee that adding 1 cannot wrap. A column sitting entirely
  // at the global maximum gets 65532, 65533, 65534, 65535; one entirely at the minimum gets 0, 1,
  // 2, 3.
  uint16 p25, p75, p100;
  if (num_rows > 1)
    p25 = std::min<uint16>(
        std::max<uint16>(FloatToUint16(global_header, s1), p0 + 1), 65533);
  else
    p25 = p0 + 1;
  if (num_rows > 2)
    p75 = std::min<uint16>(
        std::max<uint16>(FloatToUint16(global_header, s2), p25 + 1), 65534);
  else
    p75 = p25 + 1;
  if (num_rows > 3)
    p100 = std::max<uint16>(FloatToUint16(global_header, s3), p75 + 1);
  else
    p100 = p75 + 1;
  header->percentile_0 = p0;
  header->percentile_25 = p25;
  header->percentile_75 = p75;
  header->percentile_100 = p100;
}

// Compresses one column into its header and num_rows bytes. The header comes first because the
// bytes are computed against the percentiles decoded from it, not the raw statistics; this way the
// rounding of the percentiles does not shift the pieces seen by the decoder.
template <typename Real>
void CompressedMatrix::CompressColumn(const GlobalHeader &global_header,
                                      const Real *data, MatrixIndexT stride,
                                      int32 num_rows, PerColHeader *header,
                                      uint8 *byte_data) {
  ComputeColHeader(global_header, data, stride, num_rows, header);
  float p0 = Uint16ToFloat(global_header, header->percentile_0),
        p25 = Uint16ToFloat(global_header, header->percentile_25),
        p75 = Uint16ToFloat(global_header, header->percentile_75),
        p100 = Uint16ToFloat(global_header, header->percentile_100);
  for (int32 i = 0; i < num_rows; i++)
    byte_data[i] =
        FloatToChar(p0, p25, p75, p100, data[static_cast<size_t>(i) * stride]);
}

template <typename Real>
void CompressedMatrix::CopyFromMat(const MatrixBase<Real> &mat,
                                   CompressionMethod method) {
  // The old block goes first, so if the header computation or size check raises an error, the
  // object is left empty.
  Clear();
  if (mat.NumRows() == 0 || mat.NumCols() == 0) return;  // empty: no block

  GlobalHeader global_header;
  ComputeGlobalHeader(mat, method, &global_header);
  // The size depends on the format as well as the dimensions, so the header has to be complete
  // before anything is allocated.
  int32 data_size = DataSize(global_header);
  data_ = AllocateData(data_size);
  *static_cast<GlobalHeader *>(data_) = global_header;

  int32 num_rows = mat.NumRows(), num_cols = mat.NumCols();
  MatrixIndexT stride = mat.Stride();
  const Real *mat_data = mat.Data();
  char *payload = static_cast<char *>(data_) + sizeof(GlobalHeader);
  switch (global_header.format) {
    case kOneByteWithColHeaders: {
      // The bytes follow directly after the last column header. For 3 columns of 10 rows the
      // headers fill payload bytes 0 to 23, and column c starts at 24 + 10 * c.
      PerColHeader *col_headers = reinterpret_cast<PerColHeader *>(payload);
      uint8 *bytes = reinterpret_cast<uint8 *>(col_headers + num_cols);
      for (int32 c = 0; c < num_cols; c++)
        CompressColumn(global_header, mat_data + c, stride, num_rows,
                       col_headers + c,
                       bytes + static_cast<size_t>(c) * num_rows);
      break;
    }
    case kTwoByte: {
      uint16 *out = reinterpret_cast<uint16 *>(payload);
      // The output is packed, advancing by num_cols per row, while source rows are stride apart.
      for (int32 r = 0; r < num_rows; r++, out += num_cols) {
        const Real *row = mat_data + static_cast<size_t>(r) * stride;
        for (int32 c = 0; c < num_cols; c++)
          out[c] = FloatToUint16(global_header, row[c]);
      }
      break;
    }
    // Reached for kOneByte, the one remaining format that ComputeGlobalHeader sets.
    default: {
      uint8 *out = reinterpret_cast<uint8 *>(payload);
      for (int32 r = 0; r < num_rows; r++, out += num_cols) {
        const Real *row = mat_data + static_cast<size_t>(r) * stride;
        for (int32 c = 0; c < num_cols; c++)
          out[c] = FloatToUint8(global_header, row[c]);
      }
      break;
    }
  }
}

template <typename Real>
CompressedMatrix &CompressedMatrix::operator=(const MatrixBase<Real> &mat) {
  CopyFromMat(mat);
  return *this;
}

// data_ must be NULL before the assignment, which begins by clearing the target and would
// otherwise free an uninitialized pointer.
CompressedMatrix::CompressedMatrix(const CompressedMatrix &mat) : data_(NULL) {
  *this = mat;
}

CompressedMatrix &CompressedMatrix::operator=(const CompressedMatrix &mat) {
  // Without this test, Clear() would free the very block about to be copied.
  if (&mat == this) return *this;
  Clear();
  if (mat.data_ != NULL) {
    // The header alone determines the block length, so the copy is one memcpy of header and data,
    // and each object owns its own storage.
    MatrixIndexT size = DataSize(*static_cast<GlobalHeader *>(mat.data_));
    data_ = AllocateData(size);
    std::memcpy(data_, mat.data_, size);
  }
  return *this;
}

// Copies the stored integers under a header with new dimensions. The global interval is kept, and
// so are the percentiles of the full source columns, so elements decode exactly as in the source
// unless the short-block step at the end re-stores them.
CompressedMatrix::CompressedMatrix(const CompressedMatrix &cmat,
                                   const MatrixIndexT row_offset,
                                   const MatrixIndexT num_rows,
                                   const MatrixIndexT col_offset,
                                   const MatrixIndexT num_cols,
                                   bool allow_padding)
    : data_(NULL) {
  int32 old_num_rows = cmat.NumRows(), old_num_cols = cmat.NumCols();
  // An empty source admits only a 0 x 0 block.
  if (old_num_rows == 0) {
    KALDI_ASSERT(num_rows == 0 && num_cols == 0);
    return;
  }
  KALDI_ASSERT(num_rows >= 0 && num_cols >= 0);
  // Holds even with padding: the block may start before the first row but not after the last.
  // Columns are not padded at all. The sums below are taken in 64 bits to avoid overflow.
  KALDI_ASSERT(row_offset < old_num_rows);
  KALDI_ASSERT(col_offset < old_num_cols);
  KALDI_ASSERT(row_offset >= 0 || allow_padding);
  KALDI_ASSERT(col_offset >= 0);
  KALDI_ASSERT(static_cast<int64>(row_offset) + num_rows <= old_num_rows ||
               allow_padding);
  KALDI_ASSERT(static_cast<int64>(col_offset) + num_cols <= old_num_cols);
  // data_ stays NULL, so the result reports 0 x 0 even if one of the requested dimensions was
  // positive.
  if (num_rows == 0 || num_cols == 0) return;

  const GlobalHeader *old_header =
      static_cast<const GlobalHeader *>(cmat.Data());
  GlobalHeader new_header = *old_header;
  new_header.num_rows = num_rows;
  new_header.num_cols = num_cols;
  data_ = AllocateData(DataSize(new_header));
  *static_cast<GlobalHeader *>(data_) = new_header;

  // Source row of each new row, clamped into range for padding.
  auto source_row = [&](int32 r) {
    // With 10 source rows, offset -2 and 5 new rows read source rows 0, 0, 0, 1, 2; offset 8 and 4
    // new rows read 8, 9, 9, 9.
    int32 old_r = r + row_offset;
    return old_r < 0 ? 0 : (old_r >= old_num_rows ? old_num_rows - 1 : old_r);
  };
  const char *old_payload =
      reinterpret_cast<const char *>(old_header) + sizeof(GlobalHeader);
  char *new_payload = static_cast<char *>(data_) + sizeof(GlobalHeader);
  int32 format = old_header->format;
  if (format == kOneByteWithColHeaders) {
    const PerColHeader *old_col_headers =
        reinterpret_cast<const PerColHeader *>(old_payload);
    PerColHeader *new_col_headers =
        reinterpret_cast<PerColHeader *>(new_payload);
    std::memcpy(new_col_headers, old_col_headers + col_offset,
                sizeof(PerColHeader) * num_cols);
    const uint8 *old_bytes =
        reinterpret_cast<const uint8 *>(old_col_headers + old_num_cols);
    uint8 *new_bytes = reinterpret_cast<uint8 *>(new_col_headers + num_cols);
    // Data is stored by column here, and source columns are old_num_rows bytes apart. Rows are
    // picked one at a time because padding repeats some of them.
    for (int32 c = 0; c < num_cols; c++) {
      const uint8 *old_col =
          old_bytes + static_cast<size_t>(c + col_offset) * old_num_rows;
      uint8 *new_col = new_bytes + static_cast<size_t>(c) * num_rows;
      for (int32 r = 0; r < num_rows; r++) new_col[r] = old_col[source_row(r)];
    }
  } else {
    // These formats are stored by row, so a whole row segment is copied at once; elem converts
    // element positions to bytes.
    size_t elem = (format == kTwoByte) ? 2 : 1;
    for (int32 r = 0; r < num_rows; r++)
      std::memcpy(new_payload + elem * static_cast<size_t>(r) * num_cols,
                  old_payload + elem * (static_cast<size_t>(source_row(r)) *
                                            old_num_cols +
                                        col_offset),
                  elem * num_cols);
  }

  // At 7 rows a column takes 8 + 7 = 15 bytes here against 14 in the two-byte form; at 8 rows the
  // two are equal. This must follow the copying above, since it decodes the finished block. After
  // the swap, the local object frees the old block.
  if (num_rows < 8 && format == kOneByteWithColHeaders) {
    // Column headers cost more than they save for so few rows: store the
    // block in the two-byte form, which reproduces it almost exactly.
    Matrix<float> temp(num_rows, num_cols, kUndefined);
    this->CopyToMat(&temp);
    CompressedMatrix recompressed(temp, kTwoByteAuto);
    this->Swap(&recompressed);
  }
}

// Decoder behind all the copy-out methods. The two strides let the same loops fill a matrix, its
// transpose or a vector, whichever order the data is stored in.
template <typename Real>
void CompressedMatrix::CopyBlock(int32 row_offset, int32 col_offset,
                                 int32 num_rows, int32 num_cols, Real *dest,
                                 MatrixIndexT row_stride,
                                 MatrixIndexT col_stride) const {
  // Must precede any use of data_, which is NULL for an empty matrix.
  if (num_rows == 0 || num_cols == 0) return;
  const GlobalHeader *h = static_cast<const GlobalHeader *>(data_);
  int32 total_rows = h->num_rows, total_cols = h->num_cols;
  const char *payload =
      reinterpret_cast<const char *>(h) + sizeof(GlobalHeader);
  if (h->format == kOneByteWithColHeaders) {
    const PerColHeader *col_headers =
        reinterpret_cast<const PerColHeader *>(payload) + col_offset;
    const uint8 *bytes =
        reinterpret_cast<const uint8 *>(
            reinterpret_cast<const PerColHeader *>(payload) + total_cols) +
        static_cast<size_t>(col_offset) * total_rows + row_offset;
    // Each column's 256 possible values (when the column is long enough to
    // repay the table), then the block decoded in strips of rows so that the
    // strided writes stay in cache.
    bool use_table = (num_rows >= 512);
    // Four decoded percentiles per column, computed once rather than for every element.
    std::vector<float> p(4 * static_cast<size_t>(num_cols)), table;
    for (int32 c = 0; c < num_cols; c++) {
      p[4 * c] = Uint16ToFloat(*h, col_headers[c].percentile_0);
      p[4 * c + 1] = Uint16ToFloat(*h, col_headers[c].percentile_25);
      p[4 * c + 2] = Uint16ToFloat(*h, col_headers[c].percentile_75);
      p[4 * c + 3] = Uint16ToFloat(*h, col_headers[c].percentile_100);
    }
    if (use_table) {
      table.resize(256 * static_cast<size_t>(num_cols));
      for (int32 c = 0; c < num_cols; c++)
        for (int32 b = 0; b < 256; b++)
          table[256 * static_cast<size_t>(c) + b] = CharToFloat(
              p[4 * c], p[4 * c + 1], p[4 * c + 2], p[4 * c + 3], b);
    }
    const int32 kStrip = 64;
    // For 150 rows the strips are 0 to 63, 64 to 127 and 128 to 149; within each strip the columns
    // are visited in turn.
    for (int32 r0 = 0; r0 < num_rows; r0 += kStrip) {
      int32 r1 = std::min(num_rows, r0 + kStrip);
      for (int32 c = 0; c < num_cols; c++) {
        // Advances by the stored column length, not the block's, because the block may cover only
        // some of the rows.
        const uint8 *col_bytes = bytes + static_cast<size_t>(c) * total_rows;
        Real *out = dest + static_cast<ptrdiff_t>(c) * col_stride +
                    static_cast<ptrdiff_t>(r0) * row_stride;
        if (use_table) {
          const float *t = &table[256 * static_cast<size_t>(c)];
          for (int32 r = r0; r < r1; r++, out += row_stride)
            *out = t[col_bytes[r]];
        } else {
          const float *pc = &p[4 * c];
          for (int32 r = r0; r < r1; r++, out += row_stride)
            *out = CharToFloat(pc[0], pc[1], pc[2], pc[3], col_bytes[r]);
        }
      }
    }
  } else if (h->format == kTwoByte) {
    // For the signed-integer interval the increment comes out as 1, so stored 32773 decodes to
    // -32768 + 32773 = 5.
    float min_value = h->min_value, increment = h->range * (1.0 / 65535.0);
    const uint16 *data = reinterpret_cast<const uint16 *>(payload) +
                         static_cast<size_t>(row_offset) * total_cols +
                         col_offset;
    for (int32 r = 0; r < num_rows; r++, data += total_cols) {
      Real *out = dest + static_cast<ptrdiff_t>(r) * row_stride;
      for (int32 c = 0; c < num_cols; c++, out += col_stride)
        *out = min_value + data[c] * increment;
    }
  } else {
    // Same linear decoding with 255 steps: over [0, 1], byte 51 decodes to about 0.2.
    float min_value = h->min_value, increment = h->range * (1.0 / 255.0);
    const uint8 *data = reinterpret_cast<const uint8 *>(payload) +
                        static_cast<size_t>(row_offset) * total_cols +
                        col_offset;
    for (int32 r = 0; r < num_rows; r++, data += total_cols) {
      Real *out = dest + static_cast<ptrdiff_t>(r) * row_stride;
      for (int32 c = 0; c < num_cols; c++, out += col_stride)
        *out = min_value + data[c] * increment;
    }
  }
}

template <typename Real>
void CompressedMatrix::CopyToMat(MatrixBase<Real> *mat,
                                 MatrixTransposeType trans) const {
  int32 num_rows = NumRows(), num_cols = NumCols();
  if (trans == kNoTrans) {
    if (mat->NumRows() != num_rows || mat->NumCols() != num_cols)
      KALDI_ERR << "CopyToMat: compressed matrix is " << num_rows << " x "
                << num_cols << ", destination is " << mat->NumRows() << " x "
                << mat->NumCols();
    CopyBlock(0, 0, num_rows, num_cols, mat->Data(), mat->Stride(), 1);
  } else {
    if (mat->NumRows() != num_cols || mat->NumCols() != num_rows)
      KALDI_ERR << "CopyToMat (transposed): compressed matrix is " << num_rows
                << " x " << num_cols << ", destination is " << mat->NumRows()
                << " x " << mat->NumCols();
    // Swapping the strides does the transposition: element (r, c) lands at Data()[r + c *
    // Stride()], that is row c, column r.
    CopyBlock(0, 0, num_rows, num_cols, mat->Data(), 1, mat->Stride());
  }
}

template <typename Real>
void CompressedMatrix::CopyRowToVec(MatrixIndexT row,
                                    VectorBase<Real> *v) const {
  KALDI_ASSERT(row >= 0 && row < this->NumRows());
  KALDI_ASSERT(v->Dim() == this->NumCols());
  // A block of one row, so the row stride is multiplied only by zero and its value does not
  // matter.
  CopyBlock(row, 0, 1, NumCols(), v->Data(), 0, 1);
}

template <typename Real>
void CompressedMatrix::CopyColToVec(MatrixIndexT col,
                                    VectorBase<Real> *v) const {
  KALDI_ASSERT(col >= 0 && col < this->NumCols());
  KALDI_ASSERT(v->Dim() == this->NumRows());
  // A block of one column; here the column stride is the one without effect.
  CopyBlock(0, col, NumRows(), 1, v->Data(), 1, 0);
}

// Block version: the size comes from dest, and the range checks add in 64 bits so that a large
// offset cannot wrap past them.
template <typename Real>
void CompressedMatrix::CopyToMat(int32 row_offset, int32 column_offset,
                                 MatrixBase<Real> *dest) const {
  KALDI_ASSERT(row_offset >= 0 && column_offset >= 0);
  KALDI_ASSERT(static_cast<int64>(row_offset) + dest->NumRows() <=
               this->NumRows());
  KALDI_ASSERT(static_cast<int64>(column_offset) + dest->NumCols() <=
               this->NumCols());
  CopyBlock(row_offset, column_offset, dest->NumRows(), dest->NumCols(),
            dest->Data(), dest->Stride(), 1);
}

void CompressedMatrix::Write(std::ostream &os, bool binary) const {
  if (binary) {
    if (data_ != NULL) {
      const GlobalHeader &h = *static_cast<const GlobalHeader *>(data_);
      if (h.format == kOneByteWithColHeaders)
        WriteToken(os, binary, "CM");
      else if (h.format == kTwoByte)
        WriteToken(os, binary, "CM2");
      else
        WriteToken(os, binary, "CM3");
      // The format is implied by the token: the header is written from
      // min_value on.
      MatrixIndexT size = DataSize(h);
      // Skips the leading format field. A 9 x 2 matrix in the "CM" form has 20 + 2 * (8 + 9) = 54
      // bytes, of which 50 are written after the token.
      os.write(static_cast<const char *>(data_) + sizeof(int32),
               size - sizeof(int32));
    } else {
      // The empty matrix: a "CM" header of zeros.
      WriteToken(os, binary, "CM");
      // Sixteen zero bytes; Read recognizes the empty matrix by the zero column count among them.
      char zeros[sizeof(GlobalHeader) - sizeof(int32)] = {0};
      os.write(zeros, sizeof(zeros));
    }
  } else {
    // Text mode is the uncompressed dense form.
    Matrix<BaseFloat> temp_mat(this->NumRows(), this->NumCols(), kUndefined);
    // The stored format is lost in text mode: reading the text back compresses again with
    // kAutomaticMethod.
    this->CopyToMat(&temp_mat);
    temp_mat.Write(os, binary);
  }
  if (os.fail()) KALDI_ERR << "Error writing compressed matrix to stream.";
}

void CompressedMatrix::Read(std::istream &is, bool binary) {
  Clear();
  if (binary) {
    // All three compressed tokens start with 'C'; any other first character is left to the dense
    // reader.
    if (Peek(is, binary) == 'C') {
      std::string tok;
      ReadToken(is, binary, &tok);
      GlobalHeader h;
      if (tok == "CM")
        h.format = kOneByteWithColHeaders;
      else if (tok == "CM2")
        h.format = kTwoByte;
      else if (tok == "CM3")
        h.format = kOneByte;
      else
        KALDI_ERR << "Unexpected token " << tok << ", expecting CM, CM2 or CM3";
      // Fills the header from its second field on, the counterpart of what Write emits; the format
      // was set from the token.
      is.read(reinterpret_cast<char *>(&h) + sizeof(int32),
              sizeof(h) - sizeof(int32));
      if (is.fail()) KALDI_ERR << "Failed to read header";
      if (h.num_cols == 0) {
        // Empty.  The toolkit writes its empty matrix with four more zero
        // bytes than it reads; skip them when present.
        if (is.peek() == 0) {
          char extra[sizeof(int32)];
          is.read(extra, sizeof(extra));
          if (is.fail() || extra[0] != 0 || extra[1] != 0 || extra[2] != 0 ||
              extra[3] != 0)
            KALDI_ERR << "Unexpected data after an empty compressed matrix";
        }
        return;
      }
      int32 size = DataSize(h);  // checks the dimensions
      // The data is read into a temporary first, so a stream that ends early is reported while
      // *this is still empty.
      std::vector<char> payload;
      if (!io_internal::ReadRawElements(is, size - sizeof(GlobalHeader),
                                        &payload))
        KALDI_ERR << "Failed to read data of compressed matrix of "
                  << h.num_rows << " x " << h.num_cols;
      // Tested only after reading, so the stream is already past the column headers. With 3
      // columns and no rows, 24 bytes are consumed and dropped.
      if (h.num_rows == 0) return;  // column headers of no rows: empty
      data_ = AllocateData(size);
      *static_cast<GlobalHeader *>(data_) = h;
      if (!payload.empty())
        std::memcpy(static_cast<char *>(data_) + sizeof(GlobalHeader),
                    payload.data(), payload.size());
    } else {
      // A dense matrix where a compressed one was expected.
      Matrix<BaseFloat> M;
      M.Read(is, binary);
      this->CopyFromMat(M);
    }
  } else {
    Matrix<BaseFloat> temp;
    temp.Read(is, binary);
    this->CopyFromMat(temp);
  }
  if (is.fail()) KALDI_ERR << "Failed to read data.";
}

// Dense-matrix members that take a compressed matrix.
template <typename Real>
void MatrixBase<Real>::CopyFromMat(const CompressedMatrix &mat) {
  // The dense matrix must already have the right size; CopyToMat raises an error rather than
  // resizing it.
  mat.CopyToMat(this);
}

template <typename Real>
Matrix<Real>::Matrix(const CompressedMatrix &M) : MatrixBase<Real>() {
  // kUndefined skips initialization, since the copy below writes every element. An empty source
  // gives a 0 x 0 matrix.
  Resize(M.NumRows(), M.NumCols(), kUndefined);
  M.CopyToMat(this);
}

template <typename Real>
void ReadCompressedMatrixInto(std::istream &is, Matrix<Real> *mat) {
  // The compressed form lives only for the duration of the call, so both forms are in memory
  // together while decoding.
  CompressedMatrix cm;
  cm.Read(is, true);
  mat->Resize(cm.NumRows(), cm.NumCols(), kUndefined);
  cm.CopyToMat(mat);
}

// The template bodies are in this source file, so other files can link only against the versions
// instantiated here. A new public template member needs an entry in this list; the private helpers
// are instantiated through the members that call them.
#define KALDI_COMPRESSED_INSTANTIATE(Real)                                    \
  template void CompressedMatrix::CopyFromMat(const MatrixBase<Real> &,       \
                                              CompressionMethod);             \
  template CompressedMatrix &CompressedMatrix::operator=(                     \
      const MatrixBase<Real> &);                                              \
  template void CompressedMatrix::CopyToMat(MatrixBase<Real> *,               \
                                            MatrixTransposeType) const;       \
  template void CompressedMatrix::CopyRowToVec(MatrixIndexT,                  \
                                               VectorBase<Real> *) const;     \
  template void CompressedMatrix::CopyColToVec(MatrixIndexT,                  \
                                               VectorBase<Real> *) const;     \
  template void CompressedMatrix::CopyToMat(int32, int32, MatrixBase<Real> *) \
      const;                                                                  \
  template void MatrixBase<Real>::CopyFromMat(const CompressedMatrix &);      \
  template Matrix<Real>::Matrix(const CompressedMatrix &);                    \
  template void ReadCompressedMatrixInto(std::istream &, Matrix<Real> *);

KALDI_COMPRESSED_INSTANTIATE(float)
KALDI_COMPRESSED_INSTANTIATE(double)
#undef KALDI_COMPRESSED_INSTANTIATE

}  // namespace kaldi
