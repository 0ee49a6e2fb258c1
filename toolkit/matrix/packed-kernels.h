// Small products with the BLAS's rounding: the packed symmetric product of
// small systems, the product of one row with a transposed matrix.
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

// c(0..n-1) += alpha a(0..k-1) B^T for the n x k matrix B given transposed
// (bt: k x n, its rows ldbt apart), summed as the BLAS's gemm sums a product
// with one row on this machine (each element's terms fused one by one from
// zero, then scaled and added): the gemm packs all of B for every such
// product, a cost far above its arithmetic when one frame meets a model.
// alpha is +-1 or +-0.5 and k at most 128; returns false, and leaves c
// alone, where that order is not known to hold (other arguments, or a
// processor or library whose gemm does not give the same bits on the check
// made at the first call): the caller then calls the BLAS.
bool GemmRowAsBlas(int n, int k, float alpha, const float *a, const float *bt,
                   int ldbt, float *c);

}  // namespace kaldi

#endif  // KALDI_MATRIX_PACKED_KERNELS_H_
