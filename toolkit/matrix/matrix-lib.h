// The whole matrix library in one include.
#ifndef KALDI_MATRIX_MATRIX_LIB_H_
#define KALDI_MATRIX_MATRIX_LIB_H_

#include "base/kaldi-common.h"
#include "matrix/compressed-matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"
#include "matrix/matrix-functions.h"
#include "matrix/optimization.h"
#include "matrix/sp-matrix.h"
#include "matrix/sparse-matrix.h"
#include "matrix/srfft.h"
#include "matrix/tp-matrix.h"

#endif  // KALDI_MATRIX_MATRIX_LIB_H_
