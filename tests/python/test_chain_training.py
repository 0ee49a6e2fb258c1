"""The chain objective from Python: DenominatorGraph in `chain`, the
training options and ComputeChainObjfAndDeriv on the root module, the
toolkit's figure for its chain examples with a zero output, a numpy peer on
random outputs, the result vector's elements and the arguments refused."""
import math

import numpy as np
import pytest

import _zemba
from _zemba import chain, cudamatrix, fstext, matrix, util
import chain_data
from chain_data import NUM_PDFS, cu, to_numpy

ChainTrainingOptions = _zemba.ChainTrainingOptions
Compute = _zemba.ComputeChainObjfAndDeriv


@pytest.fixture(scope="module")
def egs():
    return chain_data.read_egs()


@pytest.fixture(scope="module")
def den_fst():
    return chain_data.read_den_fst()


@pytest.fixture(scope="module")
def den(den_fst):
    return chain.DenominatorGraph(den_fst, NUM_PDFS)


def training_opts():
    opts = ChainTrainingOptions()
    opts.leaky_hmm_coefficient = 0.1
    opts.xent_regularize = 0.1
    return opts


def test_registration():
    assert ChainTrainingOptions.__module__ == "_zemba"
    assert Compute.__module__ == "_zemba"
    assert [n for n in dir(chain) if not n.startswith("_")] == ["DenominatorGraph"]
    assert not hasattr(chain, "ChainTrainingOptions")
    assert chain.DenominatorGraph.__doc__.startswith(
        "This class is responsible for storing the FST that we use as the"
        "'anti-model' or 'denominator-model'")
    assert ChainTrainingOptions.__doc__ is None
    assert ChainTrainingOptions.l2_regularize.__doc__.startswith(
        "l2 regularization constant on the 'chain' output;")
    assert "DenominatorGraph" in Compute.__doc__ and "FloatCuMatrix" in Compute.__doc__


def test_option_defaults_and_rounding():
    o = ChainTrainingOptions()
    assert o.l2_regularize == 0.0
    assert o.out_of_range_regularize == 0.009999999776482582
    assert o.leaky_hmm_coefficient == 9.999999747378752e-06
    assert o.xent_regularize == 0.0
    o.xent_regularize = 0.1
    assert o.xent_regularize == 0.10000000149011612
    o.l2_regularize = 1
    assert o.l2_regularize == 1.0
    assert not hasattr(o, "__getstate__") or ChainTrainingOptions.__getstate__ is object.__getstate__


def test_toolkit_objective_of_zero_output(egs, den):
    # nnet3-chain-compute-prob of the initial network: -0.199659 per frame
    # over 1412 frames.
    tot_objf = tot_weight = 0.0
    out = matrix.FloatVector(3)
    for _, eg in egs:
        sup = eg.outputs[0].supervision
        nnet_output = cudamatrix.FloatCuMatrix(sup.frames_per_sequence, NUM_PDFS)
        Compute(training_opts(), den, sup, nnet_output, out, None)
        tot_objf += out[0]
        tot_weight += out[2]
        assert out[1] == 0.0
    assert tot_weight == 1412
    assert tot_objf / tot_weight == pytest.approx(-0.199659, abs=2e-5)


def test_against_numpy(egs, den, den_fst):
    peer = chain_data.NumpyDenominator(den_fst)
    rng = np.random.default_rng(0)
    opts = training_opts()
    for _, eg in egs[:3]:
        sup = eg.outputs[0].supervision
        x = rng.normal(size=(sup.frames_per_sequence, NUM_PDFS)).astype(np.float32)
        out = matrix.FloatVector(3)
        Compute(opts, den, sup, cu(x), out, None)
        expected = (chain_data.numpy_numerator(sup, x) -
                    peer.log_likelihood(x, 1, 0.1))
        assert out[0] == pytest.approx(expected, rel=1e-4)


def test_derivatives_and_xent(egs, den):
    sup = egs[0][1].outputs[0].supervision
    T = sup.frames_per_sequence
    nnet_output = cudamatrix.FloatCuMatrix(T, NUM_PDFS)
    deriv = cudamatrix.FloatCuMatrix(T, NUM_PDFS)
    deriv.Set(7.0)
    xent = cudamatrix.FloatCuMatrix()
    out = matrix.FloatVector(5)
    out[3], out[4] = 11.0, 12.0
    Compute(opts=training_opts(), den_graph=den, supervision=sup,
            nnet_output=nnet_output, objf_l2_term_weight=out,
            nnet_output_deriv=deriv, xent_output_deriv=xent)
    assert (out[3], out[4]) == (11.0, 12.0)
    assert out[2] == T
    d, x = to_numpy(deriv), to_numpy(xent)
    assert x.shape == (T, NUM_PDFS)
    np.testing.assert_allclose(d.sum(axis=1), 0.0, atol=1e-5)
    np.testing.assert_allclose(x.sum(axis=1), sup.weight, atol=1e-5)
    assert (x >= 0).all()


def test_end_to_end_fst_gives_the_same_objective(egs, den):
    sup = _zemba.Supervision(egs[1][1].outputs[0].supervision)
    rng = np.random.default_rng(1)
    x = cu(rng.normal(size=(sup.frames_per_sequence, NUM_PDFS)))
    plain = matrix.FloatVector(3)
    Compute(training_opts(), den, sup, x, plain, None)
    sup.e2e_fsts = [sup.fst]
    sup.fst = fstext.VectorFst()
    e2e = matrix.FloatVector(3)
    Compute(training_opts(), den, sup, x, e2e, None)
    assert e2e[0] == pytest.approx(plain[0], rel=1e-4)
    assert e2e[2] == plain[2]


def test_result_vector(egs, den):
    sup = egs[0][1].outputs[0].supervision
    x = cudamatrix.FloatCuMatrix(sup.frames_per_sequence, NUM_PDFS)
    big = np.full(6, 9.0, dtype=np.float32)
    view = matrix.FloatSubVector(big[2:5])
    Compute(training_opts(), den, sup, x, view, None)
    assert (big[0], big[1], big[5]) == (9.0, 9.0, 9.0)
    assert big[4] == sup.frames_per_sequence
    short = matrix.FloatVector(2)
    short.Set(4.0)
    with pytest.raises(ValueError):
        Compute(training_opts(), den, sup, x, short, None)
    assert (short[0], short[1]) == (4.0, 4.0)


def test_refused_arguments(egs, den):
    sup = egs[0][1].outputs[0].supervision
    T = sup.frames_per_sequence
    x = cudamatrix.FloatCuMatrix(T, NUM_PDFS)
    out = matrix.FloatVector(3)
    opts = training_opts()
    with pytest.raises(TypeError):
        Compute(opts, den, sup, x, None, None)
    with pytest.raises(TypeError):
        Compute(opts, den, sup, x, out)
    for bad in [(None, den, sup, x), (opts, None, sup, x), (opts, den, None, x),
                (opts, den, sup, None), (opts, den, sup, matrix.FloatMatrix(T, 67))]:
        with pytest.raises(TypeError):
            Compute(*bad, out, None)
    with pytest.raises(TypeError):
        Compute(opts, den, sup, x, out, None, matrix.FloatMatrix(T, NUM_PDFS))
    # Shapes and options the computation cannot take: nothing is written.
    out.Set(3.0)
    deriv = cudamatrix.FloatCuMatrix(T, NUM_PDFS + 1)
    with pytest.raises(util.KaldiFatalError, match="Derivative matrix"):
        Compute(opts, den, sup, x, out, deriv)
    with pytest.raises(util.KaldiFatalError, match="columns"):
        Compute(opts, den, sup, cudamatrix.FloatCuMatrix(T, NUM_PDFS - 1), out, None)
    with pytest.raises(util.KaldiFatalError, match="rows"):
        Compute(opts, den, sup, cudamatrix.FloatCuMatrix(T + 1, NUM_PDFS), out, None)
    leaky = training_opts()
    leaky.leaky_hmm_coefficient = 1.0
    with pytest.raises(util.KaldiFatalError, match="leaky_hmm_coefficient"):
        Compute(leaky, den, sup, x, out, None)
    none = _zemba.Supervision(sup)
    none.num_sequences = 0
    with pytest.raises(util.KaldiFatalError, match="num_sequences"):
        Compute(opts, den, none, x, out, None)
    assert [out[i] for i in range(3)] == [3.0, 3.0, 3.0]
    assert deriv[0, 0] == 0.0


def test_denominator_graph(den_fst, egs):
    sup = egs[0][1].outputs[0].supervision
    x = cudamatrix.FloatCuMatrix(sup.frames_per_sequence, NUM_PDFS)
    copy = fstext.VectorFst(den_fst)
    by_keyword = chain.DenominatorGraph(fst=copy, num_pdfs=NUM_PDFS)
    by_position = chain.DenominatorGraph(copy, NUM_PDFS)
    # The graph keeps nothing of the FST.
    copy.DeleteStates()
    del copy
    a, b = matrix.FloatVector(3), matrix.FloatVector(3)
    Compute(training_opts(), by_keyword, sup, x, a, None)
    Compute(training_opts(), by_position, sup, x, b, None)
    assert a[0] == b[0] != 0.0
    with pytest.raises(TypeError):
        chain.DenominatorGraph(None, NUM_PDFS)
    with pytest.raises(TypeError):
        chain.DenominatorGraph(den_fst, 2 ** 31)
    with pytest.raises(util.KaldiFatalError, match="no states"):
        chain.DenominatorGraph(fstext.VectorFst(), NUM_PDFS)
    with pytest.raises(util.KaldiFatalError, match="label 67"):
        chain.DenominatorGraph(den_fst, NUM_PDFS - 1)
    f = fstext.VectorFst()
    f.AddState()
    f.SetStart(0)
    f.AddArc(0, fstext.StdArc(0, 0, 0.5, 0))
    with pytest.raises(util.KaldiFatalError, match="label 0"):
        chain.DenominatorGraph(f, NUM_PDFS)
