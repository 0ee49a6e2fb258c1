# The Python surface of `matrix` and `cudamatrix`, read back from the
# signatures and docstrings that the binding library generates: for each
# method, its overloads (argument names, with the defaults written as
# name=value) and their docstrings, and for the vector base classes the order
# in which the methods are defined.
import re

import pytest

from _zemba import cudamatrix, matrix

RESIZE_DOC = (
    "Set vector to a specified size (can be zero). The value of the new data "
    "depends on resize_type:   -if kSetZero, the new data will be zero   -if "
    "kUndefined, the new data will be undefined   -if kCopyData, the new data "
    "will be the same as the old data in any      shared positions, and zero "
    "elsewhere. This function takes time proportional to the number of data "
    "elements.")
FLOOR_DOC = ("Applies floor to all elements. Returns number of elements floored "
             "in floored_count if it is non-null.")
CEILING_DOC = ("Applies ceiling to all elements. Returns number of elements "
               "changed in ceiled_count if it is non-null.")

# name: [(arguments, docstring), ...] in overload order; None: no docstring.
VECTOR_BASE = {
    "Dim": [("", "Returns the dimension of the vector.")],
    "SetZero": [("", "Set vector to all zeros.")],
    "IsZero": [("cutoff=1e-06", "Returns true if matrix is all zeros.")],
    "Set": [("f", "Set all members of a vector to a specified value.")],
    "SetRandn": [("", "Set vector to random normally-distributed noise.")],
    "SetRandUniform": [("", "Sets to numbers uniformly distributed on (0,1)")],
    "RandCategorical": [("", "This function returns a random index into this "
                         "vector, chosen with probability proportional to the "
                         "corresponding element.  Requires that this->Min() >= 0 "
                         "and this->Sum() > 0.")],
    "Floor": [("v, floor_val, floored_count=None", FLOOR_DOC)],
    "Ceiling": [("v, ceil_val, ceiled_count=None", CEILING_DOC)],
    "Pow": [("v, power", None)],
    "ApplyLog": [("", "Apply natural log to all elements.  Throw if any element "
                  "of the vector is negative (but doesn't complain about zero; "
                  "the log will be -infinity")],
    "ApplyLogAndCopy": [("v", "Apply natural log to another vector and put "
                         "result in *this.")],
    "ApplyExp": [("", "Apply exponential to each value in vector.")],
    "ApplyAbs": [("", "Take absolute value of each of the elements")],
    "ApplyFloor": [("floor_val, floored_count=None", FLOOR_DOC),
                   ("floor_vec", "Applies floor to all elements. Returns number "
                    "of elements floored.")],
    "ApplyCeiling": [("ceil_val, ceiled_count=None", CEILING_DOC)],
    "ApplySoftMax": [("", "Apply soft-max to vector and return normalizer (log "
                      "sum of exponentials). This is the same as: \\f$ x(i) = "
                      "exp(x(i)) / \\sum_i exp(x(i)) \\f$")],
    "ApplyLogSoftMax": [("", "Applies log soft-max to vector and returns "
                         "normalizer (log sum of exponentials). This is the same "
                         "as: \\f$ x(i) = x(i) - log(\\sum_i exp(x(i))) \\f$")],
    "Tanh": [("src", "Sets each element of *this to the tanh of the "
              "corresponding element of \"src\".")],
    "Sigmoid": [("src", "Sets each element of *this to the sigmoid function of "
                 "the corresponding element of \"src\".")],
    "ApplyPow": [("power", "Take all  elements of vector to a power.")],
    "ApplyPowAbs": [("power, include_sign=False", "Take the absolute value of "
                     "all elements of a vector to a power. Include the sign of "
                     "the input element if include_sign == true. If power is "
                     "negative and the input value is zero, the output is set "
                     "zero.")],
    "Norm": [("p", "Compute the p-th norm of the vector.")],
    "ApproxEqual": [("other, tol=0.009999999776482582", "Returns true if "
                     "((*this)-other).Norm(2.0) <= tol * (*this).Norm(2.0).")],
    "AddVec": [("alpha, v", "Add vector : *this = *this + alpha * rv (with "
                "casting between floats and doubles)")],
    "CopyFromVec": [("other", "Copy data from another vector (must match own "
                     "size).")],
    "AddMatVec": [("alpha, M, trans, v, beta", "Add matrix times vector : this "
                   "<-- beta*this + alpha*M*v. Calls BLAS GEMV.")],
    "AddMatSvec": [("alpha, M, trans, v, beta", "This is as AddMatVec, except "
                    "optimized for where v contains a lot of zeros.")],
    "ReplaceValue": [("orig, changed", "Set each element to y = (x == orig ? "
                      "changed : x).")],
    "MulElements": [("v", "Multiply element-by-element by another vector.")],
    "DivElements": [("v", "Divide element-by-element by another vector.")],
    "Add": [("c", "Add a constant to each element of a vector.")],
    "AddVecVec": [("alpha, v, r, beta", "Add element-by-element product of "
                   "vectors: this <-- alpha * v .* r + beta*this .")],
    "AddVecDivVec": [("alpha, v, r, beta", "Add element-by-element quotient of "
                      "two vectors. this <---- alpha*v/r + beta*this")],
    "Scale": [("alpha", "Multiplies all elements by this constant.")],
    "Max": [("", "Returns the maximum value of any element, or -infinity for "
             "the empty vector."),
            ("index", "Returns the maximum value of any element, and the "
             "associated index. Error if vector is empty.")],
    "Min": [("", "Returns the minimum value of any element, or +infinity for "
             "the empty vector."),
            ("index", "Returns the minimum value of any element, and the "
             "associated index. Error if vector is empty.")],
    "Sum": [("", "Returns sum of the elements")],
    "SumLog": [("", "Returns sum of the logs of the elements.  More efficient "
                "than just taking log of each.  Will return NaN if any elements "
                "are negative.")],
    "AddRowSumMat": [("alpha, M, beta=1.0", "Does *this = alpha * (sum of rows "
                      "of M) + beta * *this.")],
    "AddColSumMat": [("alpha, M, beta=1.0", "Does *this = alpha * (sum of "
                      "columns of M) + beta * *this.")],
    "AddDiagMat2": [("alpha, M, trans=kNoTrans, beta=1.0", "Add the diagonal of "
                     "a matrix times itself: *this = diag(M M^T) +  beta * *this "
                     "(if trans == kNoTrans), or *this = diag(M^T M) +  beta * "
                     "*this (if trans == kTrans).")],
    "AddDiagMatMat": [("alpha, M, trans, N, transN, beta=1.0", "Add the "
                       "diagonal of a matrix product: *this = diag(M N), "
                       "assuming the \"trans\" arguments are both kNoTrans; for "
                       "transpose arguments, it behaves as you would expect.")],
    "LogSumExp": [("prune=-1.0", "Returns log(sum(exp())) without exp overflow "
                   "If prune > 0.0, ignores terms less than the max - prune. "
                   "[Note: in future, if prune = 0.0, it will take the max. For "
                   "now, use -1 if you don't want it to prune.]")],
    "Read": [("in, binary, add=False", "Reads from C++ stream (option to add to "
              "existing contents). Throws exception on failure")],
    "Write": [("Out, binary", "Writes to C++ stream (option to write in "
               "binary).")],
    "InvertElements": [("", "Invert all elements.")],
    "SizeInBytes": [("", "Returns the size in memory of the vector, in bytes.")],
    "__repr__": [("", None)],
    "__getitem__": [("arg0", None)],
    "__setitem__": [("arg0, arg1", None)],
    "numpy": [("", None)],
}

VECTOR = {
    "__init__": [("", None), ("size, resize_type=kSetZero", None),
                 ("v", "Copy-constructor from base-class, needed to copy from "
                  "SubVector.")],
    "Read": [("in, binary, add=False", "Reads from C++ stream (option to add to "
              "existing contents).Throws exception on failure")],
    "Resize": [("length, resize_type=kSetZero", RESIZE_DOC)],
    "from_numpy": [("arg0", None)],
    "__getstate__": [("", None)],
    "__setstate__": [("arg0", None)],
}

DOUBLE_VECTOR = dict(VECTOR, to_bytes=[("", None)],
                     from_bytes=[("in, add=False", None)])

MATRIX_BASE = {
    "Row": [("i", "Return specific row of matrix.")] * 2,
    "Range": [("row_offset, num_rows, col_offset, num_cols",
               "Return a sub-part of matrix.")],
    "RowRange": [("row_offset, num_rows", None)],
    "ColRange": [("col_offset, num_cols", None)],
    "NumRows": [("", "Return number of rows")],
    "NumCols": [("", "Return number of columns")],
    "Stride": [("", "Return stride")],
    "LogDet": [("det_sign=0", "Returns logdet of matrix.")],
    "SetUnit": [("", "Sets to zero, except ones along diagonal [for non-square "
                 "matrices too]")],
    "SetZero": [("", "Sets matrix to zero.")],
    "SetRandn": [("", "Sets to random values of a normal distribution")],
    "SetRandUniform": [("", "Sets to numbers uniformly distributed on (0, 1)")],
    "__getitem__": [("arg0", None)],
    "__setitem__": [("arg0, arg1", None)],
    "__repr__": [("", None)],
    "numpy": [("", None)],
}

MATRIX = {
    "__init__": [("", None),
                 ("row, col, resize_type=kSetZero, stride_type=kDefaultStride",
                  None),
                 ("M, trans=kNoTrans", None)],
    "Read": [("is, binary, add=False", "allows resizing")],
    "Write": [("out, binary", None)],
    "Resize": [("r, c, resize_type=kSetZero, stride_type=kDefaultStride",
                RESIZE_DOC)],
    "from_numpy": [("arg0", None)],
    "__getstate__": [("", None)],
    "__setstate__": [("arg0", None)],
}

COMPRESSED = {
    "__init__": [("", None), ("mat, method=kAutomaticMethod", None),
                 ("mat, method=kAutomaticMethod", None)],
    "NumRows": [("", "Returns number of rows (or zero for emtpy matrix).")],
    "NumCols": [("", "Returns number of columns (or zero for emtpy matrix).")],
}

SPARSE = {
    "__init__": [("", None), ("mat", None), ("num_rows, num_cols", None)],
    "NumRows": [("", "Return number of rows")],
    "NumCols": [("", "Return number of columns")],
    "NumElements": [("", "Return number of elements")],
}

GENERAL = {
    "__init__": [("", None), ("mat", None)],
    "GetMatrix": [("mat", "Outputs the contents as a matrix returns kFullMatrix, "
                   "this will work regardless of Type().")],
}

CU_MATRIX_BASE = {
    "NumRows": [("", "Return number of rows")],
    "NumCols": [("", "Return number of columns")],
    "Stride": [("", "Return stride")],
    "ApplyExp": [("", None)],
    "SetZero": [("", None)],
    "Set": [("value", None)],
    "Add": [("value", None)],
    "Scale": [("value", None)],
    "__getitem__": [("arg0", None)],
}

CU_MATRIX = {
    "__init__": [("", None),
                 ("rows, cols, resize_type=kSetZero, "
                  "MatrixStrideType=kDefaultStride", None),
                 ("other, trans=kNoTrans", None)],
}

CU_VECTOR_BASE = {
    "Dim": [("", "Dimensions")],
    "SetZero": [("", None)],
    "Set": [("value", None)],
    "Add": [("value", None)],
    "Scale": [("value", None)],
    "__getitem__": [("arg0", None)],
}

CU_VECTOR = {
    "__init__": [("", None), ("dim, MatrixResizeType=kSetZero", None),
                 ("v", None)],
}

CU_FUNCTIONS = {
    "SelectGpuDevice": [("device_id", None)],
    "SelectGpuId": [("use_gpu", None)],
    "CuDeviceAllowMultithreading": [("", None)],
    "CudaCompiled": [("", "true if kaldi is compiled with GPU support; false "
                      "otherwise")],
}

CASES = [
    (matrix.FloatVectorBase, VECTOR_BASE), (matrix.DoubleVectorBase, VECTOR_BASE),
    (matrix.FloatVector, VECTOR), (matrix.DoubleVector, DOUBLE_VECTOR),
    (matrix.FloatMatrixBase, MATRIX_BASE), (matrix.DoubleMatrixBase, MATRIX_BASE),
    (matrix.FloatMatrix, MATRIX), (matrix.DoubleMatrix, MATRIX),
    (matrix.CompressedMatrix, COMPRESSED), (matrix.SparseMatrix, SPARSE),
    (matrix.GeneralMatrix, GENERAL),
    (cudamatrix.FloatCuMatrixBase, CU_MATRIX_BASE),
    (cudamatrix.FloatCuMatrix, CU_MATRIX),
    (cudamatrix.FloatCuVectorBase, CU_VECTOR_BASE),
    (cudamatrix.FloatCuVector, CU_VECTOR),
    (cudamatrix, CU_FUNCTIONS),
]


def split_top_level(text):
    """Splits at commas outside brackets of any kind."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([<":
            depth += 1
        elif ch in ")]>":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def overloads(name, function):
    """[(arguments, docstring)] as the tables above write them."""
    doc = function.__doc__
    if doc.startswith(name + "(*args, **kwargs)\nOverloaded function.\n\n"):
        chunks = re.split(r"(?:^|\n\n)\d+\. ", doc.split("\n\n", 1)[1])[1:]
    else:
        chunks = [doc]
    result = []
    for chunk in chunks:
        signature, _, text = chunk.partition("\n\n")
        inner = signature[signature.index("(") + 1:signature.rindex(") ->")]
        args = []
        for param in split_top_level(inner):
            pname, _, rest = param.partition(":")
            if pname == "self":
                continue
            default = rest.partition(" = ")[2]
            enum_default = re.fullmatch(r"<\w+\.(\w+): \d+>", default)
            if enum_default:
                default = enum_default.group(1)
            args.append(pname + ("=" + default if default else ""))
        text = text.rstrip("\n")
        result.append((", ".join(args), text if text else None))
    return result


@pytest.mark.parametrize(
    "owner, name, expected",
    [(owner, name, expected) for owner, table in CASES
     for name, expected in table.items()],
    ids=lambda x: getattr(x, "__name__", None) if not isinstance(x, list) else "")
def test_signature_and_docstring(owner, name, expected):
    function = (owner.__dict__[name] if isinstance(owner, type)
                else getattr(owner, name))
    assert overloads(name, function) == expected


@pytest.mark.parametrize("cls", [matrix.FloatVectorBase, matrix.DoubleVectorBase])
def test_vector_methods_are_defined_in_order(cls):
    defined = [name for name in cls.__dict__ if name in VECTOR_BASE]
    assert defined == list(VECTOR_BASE)


@pytest.mark.parametrize("cls", [
    matrix.FloatSubVector, matrix.DoubleSubVector, matrix.FloatSubMatrix,
    matrix.DoubleSubMatrix, cudamatrix.FloatCuSubMatrix,
    cudamatrix.FloatCuSubVector])
def test_views_define_no_methods_of_their_own(cls):
    assert [name for name in cls.__dict__ if not name.startswith("__")] == []


@pytest.mark.parametrize("cls, bases", [
    (matrix.FloatSubMatrix, ["T, ro, r, co, c", "data, num_rows, num_cols, stride",
                             "arg0"]),
    (matrix.DoubleSubMatrix, ["arg0"]),
    (matrix.FloatSubVector, ["arg0"]), (matrix.DoubleSubVector, ["arg0"]),
])
def test_view_constructors(cls, bases):
    assert [args for args, _ in overloads("__init__", cls.__init__)] == bases
