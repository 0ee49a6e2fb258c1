// The packed symmetric product of small systems, with the BLAS's rounding.
#ifndef KALDI_MATRIX_PACKED_KERNELS_H_
#define KALDI_MATRIX_PACKED_KERNELS_H_

namespace kaldi {

// y = alpha A x + beta y for the n x n symmetric A packed as its lower
// triangle by rows, alpha +1 or -1 and beta 0 or 1, summed term by term as
// the BLAS's spmv sums on this machine: one call of the BLAS costs more than
// its arithmetic on the systems of i-vector estimation (n of a few dozen,
// some twenty products per estimate). Returns false, and leaves y alone,
// where that order is not known to hold (other arguments, n above 64, a
// processor or library whose spmv does not give the same bits on the check
// made at the first call): the caller then calls the BLAS.
bool SpmvAsBlas(int n, double alpha, const double *ap, const double *x,
                double beta, double *y);

}  // namespace kaldi

#endif  // KALDI_MATRIX_PACKED_KERNELS_H_
