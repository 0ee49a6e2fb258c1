// Reads the bytes as every matrix and vector type the toolkit stores, in
// binary or text mode, and uses what was read: decompressing, densifying and
// writing it back, which is where a header that lies about its contents
// would show.
#ifndef ZEMBA_FUZZ_MATRIX_READ_H_
#define ZEMBA_FUZZ_MATRIX_READ_H_

#include <sstream>
#include <string>

#include "fuzz/fuzz-common.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/sp-matrix.h"
#include "matrix/sparse-matrix.h"
#include "matrix/tp-matrix.h"

namespace zemba_fuzz {

template <class T>
void WriteBack(const T &obj, bool binary) {
  std::ostringstream os;
  obj.Write(os, binary);
}

// Reads once, then again into the same object with add = true (the path
// that must check the second size against the first).
template <class T>
void ReadTwiceAdding(const std::string &bytes, bool binary) {
  std::istringstream is(bytes);
  T obj;
  if (!Refusable([&] { obj.Read(is, binary); })) return;
  Refusable([&] { WriteBack(obj, binary); });
  Refusable([&] { obj.Read(is, binary, true); });
}

// Sparse matrices may declare a large dimension without storing anything;
// they are densified only when the dense form is of a modest size.
inline bool SmallEnoughToDensify(int64_t rows, int64_t cols) {
  return rows * cols <= (int64_t(1) << 22);
}

inline void ReadMatrixTypes(const std::string &bytes, bool binary) {
  using namespace kaldi;
  ReadTwiceAdding<Matrix<float> >(bytes, binary);
  ReadTwiceAdding<Matrix<double> >(bytes, binary);
  ReadTwiceAdding<Vector<float> >(bytes, binary);
  ReadTwiceAdding<Vector<double> >(bytes, binary);
  ReadTwiceAdding<SpMatrix<float> >(bytes, binary);
  ReadTwiceAdding<TpMatrix<double> >(bytes, binary);
  {
    std::istringstream is(bytes);
    CompressedMatrix cm;
    if (Refusable([&] { cm.Read(is, binary); })) {
      Matrix<float> m(cm.NumRows(), cm.NumCols(), kUndefined);
      Refusable([&] { cm.CopyToMat(&m); });
      Refusable([&] { WriteBack(cm, binary); });
    }
  }
  {
    std::istringstream is(bytes);
    SparseMatrix<float> sm;
    if (Refusable([&] { sm.Read(is, binary); })) {
      if (SmallEnoughToDensify(sm.NumRows(), sm.NumCols())) {
        Matrix<float> m(sm.NumRows(), sm.NumCols());
        Refusable([&] { sm.CopyToMat(&m); });
      }
      Refusable([&] { WriteBack(sm, binary); });
    }
  }
  {
    std::istringstream is(bytes);
    SparseVector<double> sv;
    if (Refusable([&] { sv.Read(is, binary); }))
      Refusable([&] { WriteBack(sv, binary); });
  }
  {
    std::istringstream is(bytes);
    GeneralMatrix gm;
    if (Refusable([&] { gm.Read(is, binary); })) {
      Matrix<BaseFloat> m;
      if (SmallEnoughToDensify(gm.NumRows(), gm.NumCols()))
        Refusable([&] { gm.GetMatrix(&m); });
      Refusable([&] { WriteBack(gm, binary); });
    }
  }
}

}  // namespace zemba_fuzz

#endif  // ZEMBA_FUZZ_MATRIX_READ_H_
