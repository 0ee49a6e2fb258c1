"""nnet2 discriminative update: MMI on a lattice of the numerator path alone
gives objective 0, the gradient against finite differences of the
objective for each criterion, the statistics and options, and the
refusals."""
import numpy as np
import pytest

from _zemba import fstext, hmm, lat, matrix, nnet2, util
from testkit import fvec, opened, path

LEFT, RIGHT = 2, 2


def read_table(reader):
    out = {}
    while not reader.Done():
        out[reader.Key()] = reader.Value()
        reader.Next()
    return out


def priors():
    text = open(path("nnet1", "prior_counts")).read()
    counts = np.array(text.replace("[", "").replace("]", "").split(),
                      dtype=np.float64)
    return counts / counts.sum()


@pytest.fixture(scope="module")
def data():
    # The decoder's state-level lattices: the determinized ones are almost
    # linear, too narrow for an SMBR derivative.
    clats = read_table(lat.SequentialCompactLatticeReader(
        "ark:" + path("lat", "mono_lat_raw.txt")))
    for clat in clats.values():
        clat.TopSort()
    alis = read_table(util.SequentialInt32VectorReader(
        "ark,t:" + path("align", "mono_ali.txt")))
    feats = read_table(util.SequentialBaseFloatMatrixReader(
        "ark:" + path("nnet1", "mono_input_feats.ark")))
    inp, binary = opened(path("nnet2", "init.mdl"))
    tmodel = hmm.TransitionModel()
    tmodel.Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    am.SetPriors(fvec(priors()))
    return clats, alis, feats, tmodel, am


def example(data, key, clat=None, left=LEFT, right=RIGHT):
    clats, alis, feats, _, _ = data
    eg = nnet2.DiscriminativeNnetExample()
    assert nnet2.LatticeToDiscriminativeExample(
        alis[key], feats[key], clat or clats[key], 1.0, left, right, eg)
    return eg


def numerator_lattice(ali):
    """The alignment as a linear compact lattice with no costs."""
    clat = lat.CompactLattice()
    s = clat.AddState()
    clat.SetStart(s)
    for tid in ali:
        n = clat.AddState()
        w = fstext.CompactLatticeWeight(fstext.LatticeWeight(0.0, 0.0), [tid])
        clat.AddArc(s, lat.CompactLatticeArc(0, 0, w, n))
        s = n
    clat.SetFinal(s, fstext.CompactLatticeWeight(
        fstext.LatticeWeight(0.0, 0.0), []))
    return clat


def options(criterion, **fields):
    opts = nnet2.NnetDiscriminativeUpdateOptions()
    opts.criterion = criterion
    for k, v in fields.items():
        setattr(opts, k, v)
    return opts


def params(net):
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    return v.numpy().copy()


def set_params(net, p):
    v = matrix.FloatVector()
    v.from_numpy(np.ascontiguousarray(p, dtype=np.float32))
    net.UnVectorize(v)


def objective(criterion, stats):
    if criterion == "mmi":
        return stats.tot_num_objf - stats.tot_den_objf
    return stats.tot_den_objf


def test_options_and_stats_records():
    o = nnet2.NnetDiscriminativeUpdateOptions()
    assert (o.criterion, o.acoustic_scale, o.drop_frames, o.one_silence_class,
            o.boost, o.silence_phones_str) == ("smbr", 0.10000000149011612,
                                               False, False, 0.0, "")
    o.boost = 0.25
    assert o.boost == 0.25
    o.boost = 0.3
    assert o.boost == 0.30000001192092896
    fields = ["tot_t", "tot_t_weighted", "tot_num_count", "tot_num_objf",
              "tot_den_objf"]
    a, b = nnet2.NnetDiscriminativeStats(), nnet2.NnetDiscriminativeStats()
    assert [getattr(a, f) for f in fields] == [0.0] * 5
    for i, f in enumerate(fields):
        setattr(a, f, 1.5 + i)
        setattr(b, f, 10.0 * (i + 1))
    a.Add(b)
    assert [getattr(a, f) for f in fields] == [11.5, 22.5, 33.5, 44.5, 55.5]
    assert [getattr(b, f) for f in fields] == [10.0, 20.0, 30.0, 40.0, 50.0]
    b.Add(b)
    assert [getattr(b, f) for f in fields] == [20.0, 40.0, 60.0, 80.0, 100.0]
    for criterion in ("mmi", "mpfe", "smbr"):
        a.Print(criterion)
    with pytest.raises(TypeError):
        a.Add(None)


@pytest.mark.parametrize("key", ["spk01_0001", "spk02_0001"])
def test_mmi_on_the_numerator_path_alone_is_zero(data, key):
    _, alis, _, tmodel, am = data
    eg = example(data, key, numerator_lattice(alis[key]))
    grad = nnet2.Nnet(am.GetNnet())
    grad.SetZero(True)
    stats = nnet2.NnetDiscriminativeStats()
    nnet2.NnetDiscriminativeUpdate(am, tmodel, options("mmi"), eg, grad, stats)
    n = len(alis[key])
    assert (stats.tot_t, stats.tot_t_weighted) == (n, n)
    assert stats.tot_num_objf < -1.0  # a real log-likelihood, not zero
    assert stats.tot_num_objf - stats.tot_den_objf == pytest.approx(
        0.0, abs=1e-4 * abs(stats.tot_num_objf))
    assert stats.tot_num_count == pytest.approx(0.0, abs=1e-4)
    assert np.abs(params(grad)).max() < 1e-5


@pytest.mark.parametrize("criterion,fields", [
    ("mmi", {}),
    ("mmi", {"boost": 0.1, "silence_phones_str": "1:2:3"}),
    ("mpfe", {}),
    ("smbr", {"silence_phones_str": "1", "one_silence_class": True}),
])
def test_gradient_against_finite_differences(data, criterion, fields):
    _, _, _, tmodel, am = data
    am = nnet2.AmNnet(am)
    net = am.GetNnet()  # a copy
    net.RemovePreconditioning()
    am.Init(net)
    eg = example(data, "spk01_0002")
    opts = options(criterion, **fields)

    def f(p):
        set_params(net, p)
        am.Init(net)
        stats = nnet2.NnetDiscriminativeStats()
        nnet2.NnetDiscriminativeUpdate(am, tmodel, opts, eg, None, stats)
        return objective(criterion, stats)

    p = params(net)
    grad = nnet2.Nnet(net)
    grad.SetZero(True)
    stats = nnet2.NnetDiscriminativeStats()
    nnet2.NnetDiscriminativeUpdate(am, tmodel, opts, eg, grad, stats)
    assert stats.tot_t == len(eg.num_ali)
    assert stats.tot_num_count > 1.0
    if criterion != "mmi":
        assert 0 < stats.tot_den_objf < len(eg.num_ali)
    # The stored gradient lacks the factor acoustic_scale.
    g = params(grad) * opts.acoustic_scale
    assert np.abs(g).max() > 1e-3
    for i in np.argsort(-np.abs(g))[:4]:
        h = 5e-3
        q = p.copy()
        q[i] += h
        up = f(q)
        q[i] -= 2 * h
        down = f(q)
        assert g[i] == pytest.approx((up - down) / (2 * h), rel=2e-2,
                                     abs=1e-3)


def test_without_a_network_to_update(data):
    _, _, _, tmodel, am = data
    before = params(am.GetNnet())
    eg = example(data, "spk01_0003")
    totals = []
    for _ in range(2):
        stats = nnet2.NnetDiscriminativeStats()
        nnet2.NnetDiscriminativeUpdate(am, tmodel, options("smbr"), eg, None,
                                       stats)
        totals.append((stats.tot_t, stats.tot_num_count, stats.tot_den_objf))
    assert totals[0] == totals[1] and totals[0][0] == len(eg.num_ali)
    np.testing.assert_array_equal(params(am.GetNnet()), before)


def test_sgd_steps_raise_the_objective(data):
    _, _, _, tmodel, am = data
    am = nnet2.AmNnet(am)
    eg = example(data, "spk02_0002")
    before = params(am.GetNnet())
    results = []
    for _ in range(3):
        stats = nnet2.NnetDiscriminativeStats()
        net = am.GetNnet()
        nnet2.NnetDiscriminativeUpdate(am, tmodel, options("mmi"), eg, net,
                                       stats)
        am.Init(net)
        results.append(stats.tot_num_objf - stats.tot_den_objf)
    assert not np.array_equal(params(am.GetNnet()), before)
    assert results[2] > results[0]


@pytest.mark.parametrize("change,message", [
    ("criterion", "Unknown criterion"),
    ("silence", "Bad value for --silence-phones option"),
    ("priors", "Priors in neural network not set up."),
    ("context", "context"),
    ("structure", "Neural net to update"),
])
def test_refusals(data, change, message):
    _, _, _, tmodel, am = data
    opts = options("smbr")
    eg = example(data, "spk01_0001")
    target = None
    if change == "criterion":
        opts.criterion = "xent"
    elif change == "silence":
        opts.silence_phones_str = "1:x"
    elif change == "priors":
        inp, binary = opened(path("nnet2", "init.mdl"))
        hmm.TransitionModel().Read(inp.Stream(), binary)
        am = nnet2.AmNnet()
        am.Read(inp.Stream(), binary)
    elif change == "context":
        eg = example(data, "spk01_0001", left=1, right=1)
    else:
        target = nnet2.Nnet()
    stats = nnet2.NnetDiscriminativeStats()
    with pytest.raises(util.KaldiFatalError, match=message):
        nnet2.NnetDiscriminativeUpdate(am, tmodel, opts, eg, target, stats)
    with pytest.raises(TypeError):
        nnet2.NnetDiscriminativeUpdate(am, tmodel, opts, eg, None, None)
    with pytest.raises(TypeError):
        nnet2.NnetDiscriminativeUpdate(am, tmodel, opts, None, None, stats)
