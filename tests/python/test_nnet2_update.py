"""nnet2 backpropagation: one pass of SGD over the toolkit's examples gives
its trained model and objective, the objective and gradient against numpy,
and the checks of minibatches."""
import ctypes
import re

import numpy as np
import pytest

from _zemba import cudamatrix, hmm, matrix, nnet2, util
from testkit import opened, path, write_bytes


def read_model(name):
    inp, binary = opened(path("nnet2", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    return tm, am


@pytest.fixture(scope="module")
def egs():
    r = nnet2._SequentialNnetExampleReader("ark:" + path("nnet2", "egs.ark"))
    out = []
    while not r.Done():
        out.append(r.Value())
        r.Next()
    return out


def params(net):
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    return v.numpy().copy()


@pytest.mark.xfail(strict=True, reason="the pass is chaotic under rounding: a "
                   "relative change of 1e-9 in the inputs moves its objective "
                   "by 2e-4, so the toolkit's parameters come back only from "
                   "its own float operations, BLAS kernels included")
def test_one_pass_gives_the_toolkits_trained_model(tmp_path, egs):
    tm, am = read_model("init.mdl")
    ctypes.CDLL(None).srand(0)
    net = am.GetNnet()
    net.ZeroStats()
    tot_objf, tot_weight, batches = 0.0, 0.0, 0
    for start in range(0, len(egs), 32):
        batch = egs[start:start + 32]
        tot_objf += nnet2.DoBackprop(net, batch, net)
        tot_weight += nnet2.TotalNnetTrainingWeight(batch)
        batches += 1
    assert batches == 45 and tot_weight == 1412
    log = open(path("nnet2", "train.log")).read()
    want = float(re.findall(r"log-prob-per-frame=(-?[\d.]+)", log)[-1])
    assert want == -3.16162
    assert tot_objf / tot_weight == pytest.approx(want, abs=1e-5)
    trained_tm, trained = read_model("trained.mdl")
    np.testing.assert_allclose(params(net), params(trained.GetNnet()),
                               rtol=1e-4, atol=1e-6)
    am.Init(net)

    def write(os, b):
        tm.Write(os, b)
        am.Write(os, b)

    with open(path("nnet2", "trained.mdl"), "rb") as f:
        want_bytes = f.read()
    assert len(write_bytes(tmp_path, write)) == len(want_bytes)


class NumpyPreconditioner:
    """The online natural-gradient estimate in double precision: a rank-R
    Fisher estimate W^T D W + rho I of the directions seen, updated on the
    first ten minibatches and then every fourth; each minibatch's rows lose
    their projection on W and are rescaled to keep the total norm."""

    def __init__(self, rank, dim, alpha=4.0, history=2000.0, period=4):
        self.R, self.D, self.alpha, self.history = rank, dim, alpha, history
        self.period, self.t, self.skipped = period, -1, 0

    def _start(self):
        R, D, eps = self.R, self.D, 1e-10
        W = np.zeros((R, D))
        for r in range(R):
            cols = np.arange(r, D, R)
            W[r, cols] = 1.0
            W[r, cols[0]] = 1.1
            W[r] /= np.sqrt(1.21 + len(cols) - 1)
        self.W = W * np.sqrt(1.0 / (2.0 + (D + R) * self.alpha / D))
        self.d, self.rho, self.t = np.full(R, eps), eps, 0

    def _e(self, d, rho):
        beta = rho * (1 + self.alpha) + self.alpha * d.sum() / self.D
        return 1.0 / (beta / d + 1)

    def __call__(self, X):
        """X preconditioned in place; returns its row norms squared and the
        scale."""
        if self.t == -1:
            first = NumpyPreconditioner(self.R, self.D, self.alpha,
                                        self.history, self.period)
            first._start()
            for _ in range(3):
                first(X.copy())
            self.W, self.d, self.rho, self.t = first.W, first.d, first.rho, 0
        W, d, rho = self.W.copy(), self.d.copy(), self.rho
        N, R, D = X.shape[0], self.R, self.D
        H = X @ W.T
        tr_x = np.sum(X * X)
        update = not (self.skipped < self.period - 1 and self.t >= 10)
        J = H.T @ X
        X -= H @ W
        row_prod = np.sum(X * X, axis=1)
        tr_hat = row_prod.sum()
        scale = 1.0 if tr_hat == 0 else np.sqrt(tr_x / tr_hat)
        if not update:
            self.skipped += 1
            return row_prod, scale
        eta = min(1.0 - np.exp(-N / self.history), 0.9)
        e = self._e(d, rho)
        ise, dr = 1.0 / np.sqrt(e), d + rho
        a, b = eta / N, 1.0 - eta
        L, K = H.T @ H, J @ J.T
        Z = (a * a * np.outer(ise, ise) * K +
             a * b * np.outer(ise * dr, ise) * L +
             a * b * np.outer(ise, ise * dr) * L + np.diag(b * b * dr * dr))
        c, U = np.linalg.eigh(Z)
        order = np.argsort(-np.abs(c))
        c, U = np.maximum(c[order], (rho * b)**2), U[:, order]
        sc = np.sqrt(c)
        rho1 = (a * tr_x + b * (D * rho + d.sum()) - sc.sum()) / (D - R)
        floor = max(1e-10, 5e-4 * sc.max())
        rho1, d1 = max(rho1, floor), np.maximum(sc - rho1, floor)
        se1 = np.sqrt(self._e(d1, rho1))
        B = J + (b / a * dr)[:, None] * W
        self.W = (U.T * (a * se1 / sc)[:, None] * ise[None, :]) @ B
        self.d, self.rho, self.t, self.skipped = d1, rho1, self.t + 1, 0
        return row_prod, scale


class NumpyAffine:
    """An affine layer updated through two preconditioners, its step limited
    by max-change-per-sample."""

    def __init__(self, W, b, rank_in, rank_out, rate=0.04, max_change=0.075):
        self.W, self.b, self.rate, self.max_change = W, b, rate, max_change
        self.pre_in = NumpyPreconditioner(rank_in, W.shape[1] + 1)
        self.pre_out = NumpyPreconditioner(rank_out, W.shape[0])

    def update(self, x, g):
        x = np.hstack([x, np.ones((len(x), 1))])
        g = g.copy()
        in_prod, in_scale = self.pre_in(x)
        out_prod, out_scale = self.pre_out(g)
        scale = in_scale * out_scale
        norm = scale * self.rate * np.sqrt(in_prod * out_prod).sum()
        limit = self.max_change * len(x)
        rate = scale * self.rate * (1.0 if norm <= limit else limit / norm)
        self.b += rate * g.T @ x[:, -1]
        self.W += rate * g.T @ x[:, :-1]


def test_preconditioned_sgd_against_numpy(egs):
    # The pass is chaotic over its 45 minibatches; over the first four the
    # single-precision update stays within 1e-4 of the double one.
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    w1, b1, w2, b2 = numpy_net(net)
    hidden, out = NumpyAffine(w1, b1, 10, 20), NumpyAffine(w2, b2, 10, 20)
    want_objf = 0.0
    for start in range(0, 4 * 32, 32):
        batch = egs[start:start + 32]
        mat = matrix.FloatMatrix()
        nnet2.FormatNnetInput(net, batch, mat)
        x = mat.numpy().astype(np.float64).reshape(len(batch), 195)
        h = np.tanh(x @ hidden.W.T + hidden.b)
        a = h @ out.W.T + out.b
        y = np.exp(a - a.max(1, keepdims=True))
        y /= y.sum(1, keepdims=True)
        e = np.zeros_like(y)
        for m, eg in enumerate(batch):
            for pdf, w in eg.labels[0]:
                want_objf += w * np.log(y[m, pdf])
                e[m, pdf] += w / y[m, pdf]
        da = y * e - y * np.sum(y * e, 1, keepdims=True)
        dh = (da @ out.W) * (1 - h * h)
        out.update(h, da)
        hidden.update(x, dh)
    got_objf = sum(nnet2.DoBackprop(net, egs[s:s + 32], net)
                   for s in range(0, 4 * 32, 32))
    assert got_objf == pytest.approx(want_objf, rel=1e-5)
    got = numpy_net(net)
    for g, want, start in zip(got, (hidden.W, hidden.b, out.W, out.b),
                              numpy_net(read_model("init.mdl")[1].GetNnet())):
        assert np.abs(g - want).max() <= 1e-4 * np.abs(want).max()
        # The steps are far larger than that.
        assert np.abs(want - start).max() > 2e-3 * np.abs(want).max()


def test_one_pass_is_near_the_toolkits_objective(egs):
    # Rounding alone spreads the pass's objective by about 0.02 around the
    # log's; without the preconditioner it ends near -3.34, without the
    # step limit near -6.5.
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    objf = sum(nnet2.DoBackprop(net, egs[s:s + 32], net)
               for s in range(0, len(egs), 32))
    assert objf / 1412 == pytest.approx(-3.16162, abs=0.03)


def numpy_net(net):
    p, o, prm = params(net), 0, []
    for shape in ((64, 195), (64,), (67, 64), (67,)):
        size = int(np.prod(shape))
        prm.append(p[o:o + size].reshape(shape).astype(np.float64))
        o += size
    return prm


def test_one_pass_of_sgd_lowers_the_objective(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    before = nnet2.ComputeNnetObjf(net, egs, 100) / 1412
    for start in range(0, len(egs), 32):
        nnet2.DoBackprop(net, egs[start:start + 32], net)
    after = nnet2.ComputeNnetObjf(net, egs, 100) / 1412
    assert after > before + 1.0


def test_objective_is_the_log_probability(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    batch = egs[:40]
    mat = matrix.FloatMatrix()
    nnet2.FormatNnetInput(net, batch, mat)
    x = mat.numpy().astype(np.float64).reshape(40, 5 * 39)
    w1, b1, w2, b2 = numpy_net(net)
    a = np.tanh(x @ w1.T + b1) @ w2.T + b2
    y = np.exp(a - a.max(1, keepdims=True))
    y /= y.sum(1, keepdims=True)
    labels = [eg.labels[0][0][0] for eg in batch]
    want = float(np.sum(np.log(y[np.arange(40), labels])))
    assert nnet2.ComputeNnetObjf(net, batch) == pytest.approx(want, rel=1e-5)
    assert nnet2.ComputeNnetObjf(net, batch, 7) == pytest.approx(want,
                                                                 rel=1e-5)
    assert nnet2.DoBackprop(net, batch, None) == pytest.approx(want, rel=1e-5)
    u = nnet2.NnetUpdater(net, None)
    assert u.ComputeForMinibatch(batch, 0.0) == pytest.approx(want, rel=1e-5)
    out = cudamatrix.FloatCuMatrix()
    u.GetOutput(out)
    assert (out.NumRows(), out.NumCols()) == (40, 67)
    np.testing.assert_allclose(out[3, 5], y[3, 5], rtol=1e-5)
    # The formatted form takes the matrix over.
    nnet2.FormatNnetInput(net, batch, mat)
    assert nnet2.DoBackprop(net, batch, mat, nnet2.Nnet(net)) == (
        pytest.approx(want, rel=1e-5))


def test_gradient_against_finite_differences(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    net.RemovePreconditioning()
    batch = egs[200:216]
    grad = nnet2.Nnet(net)
    avg = nnet2.ComputeNnetGradient(net, batch, 5, grad)
    assert avg == pytest.approx(nnet2.ComputeNnetObjf(net, batch) / 16,
                                rel=1e-5)
    g = params(grad)
    p = params(net)
    rng = np.random.RandomState(0)
    for i in rng.choice(len(p), 8, replace=False):
        h = 1e-2
        q = p.copy()
        q[i] += h
        plus = nnet2.Nnet(net)
        plus.UnVectorize(_fvec(q))
        q[i] -= 2 * h
        minus = nnet2.Nnet(net)
        minus.UnVectorize(_fvec(q))
        fd = (nnet2.ComputeNnetObjf(plus, batch) -
              nnet2.ComputeNnetObjf(minus, batch)) / (2 * h)
        assert g[i] == pytest.approx(fd, rel=2e-2, abs=2e-3)


def _fvec(a):
    v = matrix.FloatVector()
    v.from_numpy(np.ascontiguousarray(a, dtype=np.float32))
    return v


def test_bad_minibatches_are_refused(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    with pytest.raises(util.KaldiFatalError):
        nnet2.DoBackprop(net, [], net)
    multi = nnet2.NnetExample()
    multi.labels = [[(0, 1.0)], [(1, 1.0)]]
    multi.input_frames = egs[0].input_frames
    multi.left_context = 2
    with pytest.raises(util.KaldiFatalError, match="multi-frame egs"):
        nnet2.DoBackprop(net, [egs[0], multi], net)
    for pdf in (-1, 67):
        bad = nnet2.NnetExample(egs[0], 0, 1, 2, 2)
        bad.SetLabelSingle(0, pdf)
        with pytest.raises(util.KaldiFatalError):
            nnet2.ComputeNnetObjf(net, [egs[0], bad])
    # Every example is checked, not only the first.
    short = nnet2.NnetExample(egs[0], 0, 1, 1, 1)
    with pytest.raises(util.KaldiFatalError):
        nnet2.FormatNnetInput(net, [egs[0], short], matrix.FloatMatrix())
    with pytest.raises(TypeError):
        nnet2.DoBackprop(net, [egs[0], None], net)
    with pytest.raises(TypeError):
        nnet2.DoBackprop(net, "ab", net)
    with pytest.raises(util.KaldiFatalError):
        nnet2.DoBackprop(net, egs[:2], nnet2.Nnet())


def test_updater_raises_for_a_changed_network(egs):
    _, am = read_model("init.mdl")
    net = am.GetNnet()
    u = nnet2.NnetUpdater(net, net)
    u.ComputeForMinibatch(egs[:4], 0.0)
    net.SetComponent(2, nnet2.TanhComponent(64))
    with pytest.raises(util.KaldiFatalError, match="changed"):
        u.ComputeForMinibatch(egs[:4], 0.0)
