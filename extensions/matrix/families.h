// The dense families, each registered from a translation unit of its own to
// keep compile times short.
#ifndef ZEMBA_EXTENSIONS_MATRIX_FAMILIES_H_
#define ZEMBA_EXTENSIONS_MATRIX_FAMILIES_H_

#include <pybind11/pybind11.h>

namespace zemba {

// FloatVectorBase, FloatVector, FloatSubVector.
void RegisterFloatVectors(pybind11::module &m);
// DoubleVectorBase, DoubleVector, DoubleSubVector.
void RegisterDoubleVectors(pybind11::module &m);
// FloatMatrixBase, FloatMatrix, FloatSubMatrix.
void RegisterFloatMatrices(pybind11::module &m);
// DoubleMatrixBase, DoubleMatrix, DoubleSubMatrix.
void RegisterDoubleMatrices(pybind11::module &m);

}  // namespace zemba

#endif  // ZEMBA_EXTENSIONS_MATRIX_FAMILIES_H_
