// Holders: the classes that read, write and keep one table value.
//
// A table (see kaldi-table.h) is templated on a Holder, which supplies:
//   typedef ... T;                     the value type
//   static bool Write(std::ostream &os, bool binary, const T &t);
//                                      writes one value, with the binary-mode
//                                      header where the format has one;
//                                      false on failure, never throws
//   bool Read(std::istream &is);       reads one value, detecting the mode
//                                      from its header; false on failure,
//                                      never throws
//   static bool IsReadInBinary();      whether the stream is opened in
//                                      binary mode for reading
//   T &Value();                        the value held (after a Read)
//   void Clear();                      frees the value
//   void Swap(Holder *other);          exchanges values, cheaply
//   bool ExtractRange(const Holder &other, const std::string &range);
//                                      sets this to a part of other's value
//                                      ("file.ark:12[0:9]" in a script)
#ifndef KALDI_UTIL_KALDI_HOLDER_H_
#define KALDI_UTIL_KALDI_HOLDER_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/kaldi-common.h"
#include "matrix/matrix-common.h"
#include "util/text-utils.h"

namespace kaldi {

// A holder for any class with Read(std::istream&, bool) and
// Write(std::ostream&, bool) const, stored as the class's own format after
// the binary-mode header.
template <class KaldiType>
class KaldiObjectHolder {
 public:
  typedef KaldiType T;
  KaldiObjectHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }
  void Clear() { t_.reset(); }
  T &Value() {
    if (!t_) KALDI_ERR << "KaldiObjectHolder::Value() called wrongly.";
    return *t_;
  }
  void Swap(KaldiObjectHolder<T> *other) { t_.swap(other->t_); }
  bool ExtractRange(const KaldiObjectHolder<T> &other,
                    const std::string &range);

 private:
  std::unique_ptr<T> t_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(KaldiObjectHolder);
};

// A holder for one integer, float, double or bool; in text form the value
// is followed by a newline.
template <class BasicType>
class BasicHolder {
 public:
  typedef BasicType T;
  BasicHolder() : t_(static_cast<T>(-1)) {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }
  void Clear() {}
  T &Value() { return t_; }
  void Swap(BasicHolder<T> *other) { std::swap(t_, other->t_); }
  bool ExtractRange(const BasicHolder<T> &other, const std::string &range);

 private:
  T t_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(BasicHolder);
};

// A holder for a vector of a basic type: in binary the size then the
// elements; in text the elements on one line.
template <class BasicType>
class BasicVectorHolder {
 public:
  typedef std::vector<BasicType> T;
  BasicVectorHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }
  void Clear() { t_.clear(); }
  T &Value() { return t_; }
  void Swap(BasicVectorHolder<BasicType> *other) { t_.swap(other->t_); }
  bool ExtractRange(const BasicVectorHolder<BasicType> &other,
                    const std::string &range);

 private:
  T t_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(BasicVectorHolder);
};

// A holder for a vector of vectors of a basic type; in text each inner
// vector ends with "; " and the whole with a newline.
template <class BasicType>
class BasicVectorVectorHolder {
 public:
  typedef std::vector<std::vector<BasicType> > T;
  BasicVectorVectorHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }
  void Clear() { t_.clear(); }
  T &Value() { return t_; }
  void Swap(BasicVectorVectorHolder<BasicType> *other) { t_.swap(other->t_); }
  bool ExtractRange(const BasicVectorVectorHolder<BasicType> &other,
                    const std::string &range);

 private:
  T t_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(BasicVectorVectorHolder);
};

// A holder for a vector of pairs of a basic type; in text the pairs are
// separated by " ; " ("1 2 ; 3 4").
template <class BasicType>
class BasicPairVectorHolder {
 public:
  typedef std::vector<std::pair<BasicType, BasicType> > T;
  BasicPairVectorHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return true; }
  void Clear() { t_.clear(); }
  T &Value() { return t_; }
  void Swap(BasicPairVectorHolder<BasicType> *other) { t_.swap(other->t_); }
  bool ExtractRange(const BasicPairVectorHolder<BasicType> &other,
                    const std::string &range);

 private:
  T t_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(BasicPairVectorHolder);
};

// A holder for one token (a string without whitespace), always in text
// form followed by a newline.
class TokenHolder {
 public:
  typedef std::string T;
  TokenHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return false; }
  void Clear() { t_.clear(); }
  T &Value() { return t_; }
  void Swap(TokenHolder *other) { t_.swap(other->t_); }
  bool ExtractRange(const TokenHolder &other, const std::string &range);

 private:
  T t_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(TokenHolder);
};

// A holder for a sequence of tokens on one line, always in text form.
class TokenVectorHolder {
 public:
  typedef std::vector<std::string> T;
  TokenVectorHolder() {}
  static bool Write(std::ostream &os, bool binary, const T &t);
  bool Read(std::istream &is);
  static bool IsReadInBinary() { return false; }
  void Clear() { t_.clear(); }
  T &Value() { return t_; }
  void Swap(TokenVectorHolder *other) { t_.swap(other->t_); }
  bool ExtractRange(const TokenVectorHolder &other, const std::string &range);

 private:
  T t_;
  KALDI_DISALLOW_COPY_AND_ASSIGN(TokenVectorHolder);
};

// Sets *output to the part of `input` that `range` names. The generic form
// refuses: ranges exist for matrices and vectors only.
template <class T>
bool ExtractObjectRange(const T &input, const std::string &range, T *output) {
  KALDI_ERR << "Ranges are not supported for objects of this type (range \""
            << range << "\").";
  return false;
}

// Matrix ranges: "r1:r2" (rows r1 to r2 inclusive), "r1:r2,c1:c2", ":" for
// all rows or columns, as in ":,c1:c2". Row ranges may run up to two rows
// past the end (they are cut short, for features a frame or two shorter
// than their labels). Throws for a malformed range.
template <class Real>
bool ExtractObjectRange(const Matrix<Real> &input, const std::string &range,
                        Matrix<Real> *output);
template <class Real>
bool ExtractObjectRange(const CompressedMatrix &input, const std::string &range,
                        Matrix<Real> *output);
// The range of a general matrix is a full matrix, whatever its storage.
bool ExtractObjectRange(const GeneralMatrix &input, const std::string &range,
                        GeneralMatrix *output);
// Vector ranges: "i1:i2", or ":" for all.
template <class Real>
bool ExtractObjectRange(const Vector<Real> &input, const std::string &range,
                        Vector<Real> *output);

// Parses a matrix range for a matrix of rows x cols into [first, last]
// pairs; throws for a malformed or out-of-bounds range.
bool ParseMatrixRangeSpecifier(const std::string &range, const int rows,
                               const int cols, std::vector<int32> *row_range,
                               std::vector<int32> *col_range);

// Splits "rxfilename[range]" into the rxfilename and the range text;
// false if the text is not of that form. Throws if it does not end in ']'.
bool ExtractRangeSpecifier(const std::string &rxfilename_with_range,
                           std::string *data_rxfilename, std::string *range);

}  // namespace kaldi

#include "util/kaldi-holder-inl.h"

#endif  // KALDI_UTIL_KALDI_HOLDER_H_
