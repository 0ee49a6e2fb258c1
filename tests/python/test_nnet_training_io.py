"""What nnet1 training and decoding use around the network: the matrix
buffer, the pdf prior and the frame randomizers."""
import gc
import math
import os

import numpy as np
import pytest

from _zemba import cudamatrix, matrix, nnet, util

from nnet_helpers import cu, cu_zeros, to_np, vec

F32 = lambda x: float(np.float32(x))


def write_archive(tmp_path, shapes):
    name = str(tmp_path / "m.ark")
    w = util.BaseFloatMatrixWriter("ark:" + name)
    for i, (key, rows, cols) in enumerate(shapes):
        m = matrix.FloatMatrix()
        m.from_numpy(np.full((rows, cols), i, dtype=np.float32))
        w.Write(key, m)
    w.Close()
    return "ark:" + name


def test_matrix_buffer_options_and_defaults():
    o = nnet.MatrixBufferOptions()
    assert o.matrix_buffer_size == 3072
    b = nnet.MatrixBuffer()
    assert (b.NumPairs(), b.SizeInBytes(), b.SizeInMegaBytes()) == (0, 0, 0)
    for call in (b.Done, b.Next, b.Key, b.Value):
        with pytest.raises(util.KaldiFatalError):
            call()
    with pytest.raises(TypeError):
        b.Init(None)


def test_matrix_buffer_yields_every_key_once_and_keeps_the_reader(tmp_path):
    spec = write_archive(tmp_path, [("a", 3, 3), ("b", 5, 3), ("c", 3, 3)])
    reader = util.SequentialBaseFloatMatrixReader(spec)
    b = nnet.MatrixBuffer()
    b.Init(reader)
    del reader
    gc.collect()
    assert b.NumPairs() == 3
    assert b.SizeInBytes() == (3 + 5 + 3) * 3 * 4  # rows x columns x 4
    assert b.SizeInMegaBytes() == b.SizeInBytes() >> 20
    with pytest.raises(util.KaldiFatalError):
        b.Key()  # no Next yet
    seen = []
    while not b.Done():
        b.Next()
        v = b.Value()
        v.numpy()[:] = -1  # a copy
        assert b.Value().numpy().min() >= 0
        seen.append(b.Key())
    assert sorted(seen) == ["a", "b", "c"]


def test_matrix_buffer_one_matrix_and_empty_matrices(tmp_path):
    b = nnet.MatrixBuffer()
    b.Init(util.SequentialBaseFloatMatrixReader(
        write_archive(tmp_path, [("only", 2, 3)])), nnet.MatrixBufferOptions())
    assert not b.Done()
    b.Next()
    assert b.Key() == "only" and b.Done()
    e = nnet.MatrixBuffer()
    e.Init(util.SequentialBaseFloatMatrixReader(
        write_archive(tmp_path, [("x", 0, 0), ("y", 0, 0)])))
    keys = []
    while not e.Done():
        e.Next()
        keys.append(e.Key())
    assert keys == ["x", "y"]


def test_pdf_prior_options():
    o = nnet.PdfPriorOptions()
    assert o.class_frame_counts == "" and o.prior_scale == 1.0
    assert o.prior_floor == F32(1e-10) == 1.000000013351432e-10
    o.prior_scale = 0.1
    assert o.prior_scale == F32(0.1)
    with pytest.raises(TypeError):
        nnet.PdfPrior()
    with pytest.raises(TypeError):
        o.prior_scale = "x"


def test_pdf_prior_subtracts_log_priors(tmp_path):
    counts = tmp_path / "counts"
    counts.write_text("[ 1 3 ]\n")
    o = nnet.PdfPriorOptions()
    o.class_frame_counts = str(counts)
    p = nnet.PdfPrior(o)
    llk = cu(np.array([[0.5, -1.0]]))
    assert p.SubtractOnLogpost(llk) is None
    assert to_np(llk)[0] == pytest.approx([0.5 - math.log(0.25), -1.0 - math.log(0.75)], abs=1e-6)
    counts.write_text("[ 0 3 ]\n")
    floored = nnet.PdfPrior(o)
    llk = cu(np.zeros((1, 2)))
    floored.SubtractOnLogpost(llk)
    assert llk[0, 0] == pytest.approx(-math.sqrt(np.finfo(np.float32).max), rel=1e-6)
    with pytest.raises(util.KaldiFatalError, match="Dimensionality mismatch, class_frame_counts 2 pdf_output_llk 3"):
        p.SubtractOnLogpost(cu(np.zeros((1, 3))))
    with pytest.raises(TypeError):
        p.SubtractOnLogpost(None)
    empty = nnet.PdfPrior(nnet.PdfPriorOptions())
    with pytest.raises(util.KaldiFatalError, match="--class-frame-counts is empty: Cannot initialize priors without the counts."):
        empty.SubtractOnLogpost(llk)


@pytest.mark.parametrize("text", ["[ 1 -2 ]", "[ 1 x ]", "1 2", "", "[ 0 0 ]"])
def test_pdf_prior_refuses_damaged_counts(tmp_path, text):
    counts = tmp_path / "counts"
    counts.write_text(text)
    o = nnet.PdfPriorOptions()
    o.class_frame_counts = str(counts)
    with pytest.raises(util.KaldiFatalError):
        nnet.PdfPrior(o)


def test_randomizer_options_and_mask():
    o = nnet.NnetDataRandomizerOptions()
    assert (o.randomizer_size, o.randomizer_seed, o.minibatch_size) == (32768, 777, 256)
    with pytest.raises(TypeError):
        nnet.RandomizerMask()
    a, b = nnet.RandomizerMask(o), nnet.RandomizerMask(conf=o)
    pa = a.Generate(50)
    assert sorted(pa) == list(range(50)) and b.Generate(50) == pa
    pa[0] = -5
    assert a.Generate(3) != [-5]
    o.randomizer_seed = 1
    a.Init(o)
    assert a.Generate(50) != b.Generate(50)
    with pytest.raises(TypeError):
        o.minibatch_size = 2 ** 31


@pytest.mark.parametrize("cls", [nnet.MatrixRandomizer, nnet.VectorRandomizer,
                                 nnet.Int32VectorRandomizer, nnet.PosteriorRandomizer])
def test_randomizers_refuse_minibatches_below_one(cls):
    o = nnet.NnetDataRandomizerOptions()
    o.minibatch_size = 0
    with pytest.raises(util.KaldiFatalError):
        cls(o)
    r = cls()
    with pytest.raises(util.KaldiFatalError):
        r.Init(o)


def test_randomizers_stay_aligned():
    o = nnet.NnetDataRandomizerOptions()
    o.minibatch_size = 4
    feats, weights = nnet.MatrixRandomizer(conf=o), nnet.VectorRandomizer(o)
    ids, post = nnet.Int32VectorRandomizer(o), nnet.PosteriorRandomizer(o)
    o.minibatch_size = 100  # the randomizers keep their copy
    n = 10
    feats.AddData(cu(np.arange(2 * n).reshape(n, 2)))
    weights.AddData(m=vec(np.arange(n)))
    ids.AddData(tuple(range(n)))
    post.AddData([[[i, 0.5]] for i in range(n)])
    mask = nnet.RandomizerMask(o).Generate(feats.NumFrames())
    for r in (feats, weights, ids, post):
        r.Randomize(mask)
    got = []
    while not feats.Done():
        f, w, i, p = feats.Value(), weights.Value(), ids.Value(), post.Value()
        assert isinstance(f, cudamatrix.FloatCuMatrix) and f.NumRows() == 4
        assert [to_np(f)[k, 0] / 2 for k in range(4)] == i == list(w.numpy())
        assert p == [[(k, 0.5)] for k in i]
        f.Set(0.0)
        assert to_np(feats.Value()).max() > 0
        got += i
        for r in (feats, weights, ids, post):
            r.Next()
    assert ids.Done() and len(set(got)) == 8
    fresh = nnet.Int32VectorRandomizer(o)
    fresh.AddData([1, 2, 3])
    for bad in (["a"], [0.5, 1, 2], "abc"):
        with pytest.raises(TypeError):
            fresh.Randomize(bad)
    for bad in ([0, 1], [0, 1, 3], [0, -1, 2]):
        with pytest.raises(util.KaldiFatalError):
            fresh.Randomize(bad)
    with pytest.raises(TypeError):
        post.AddData([[(1, 0.5, 2)]])
    with pytest.raises(TypeError):
        feats.AddData(m=None)
    with pytest.raises(TypeError):
        ids.AddData([1.5])
