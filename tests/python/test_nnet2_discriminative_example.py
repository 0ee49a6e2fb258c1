"""nnet2 discriminative examples: built from the toolkit's lattices,
alignments and features, through the tables, split, excised, appended and
combined (a hash of posteriors and context-averaged features stays the
same), packing, pdf posteriors, and the refusals."""
import numpy as np
import pytest

from _zemba import hmm, lat, matrix, nnet2, util
from testkit import fmat, fvec, opened, path

LEFT, RIGHT = 2, 2


def read_table(reader):
    out = {}
    while not reader.Done():
        out[reader.Key()] = reader.Value()
        reader.Next()
    return out


@pytest.fixture(scope="module")
def data():
    clats = read_table(lat.SequentialCompactLatticeReader(
        "ark:" + path("lat", "mono_lat.ark")))
    for clat in clats.values():
        clat.TopSort()
        clat.ScaleLattice(0.083333)
    alis = read_table(util.SequentialInt32VectorReader(
        "ark,t:" + path("align", "mono_ali.txt")))
    feats = read_table(util.SequentialBaseFloatMatrixReader(
        "ark:" + path("nnet1", "mono_input_feats.ark")))
    inp, binary = opened(path("nnet2", "init.mdl"))
    tmodel = hmm.TransitionModel()
    tmodel.Read(inp.Stream(), binary)
    return clats, alis, feats, tmodel


def example(data, key, weight=1.0):
    clats, alis, feats, _ = data
    eg = nnet2.DiscriminativeNnetExample()
    assert nnet2.LatticeToDiscriminativeExample(
        alis[key], feats[key], clats[key], weight, LEFT, RIGHT, eg)
    return eg


def hash_of(tmodel, egs, criterion):
    h = matrix.DoubleMatrix()
    num = den = frames = 0.0
    for eg in egs:
        num, den, frames = nnet2.UpdateHash(tmodel, eg, criterion, False,
                                            False, h, num, den, frames)
    return h.numpy().copy(), num, den, frames


def test_option_and_stats_records():
    c = nnet2.SplitDiscriminativeExampleConfig()
    assert (c.max_length, c.criterion) == (1024, "smbr")
    assert [c.collapse_transition_ids, c.determinize, c.minimize, c.test,
            c.drop_frames, c.split, c.excise] == [True, True, True, False,
                                                  False, True, True]
    s = nnet2.SplitExampleStats()
    fields = ["num_lattices", "longest_lattice", "num_segments",
              "num_kept_segments", "num_frames_orig", "num_frames_must_keep",
              "num_frames_kept_after_split", "longest_segment_after_split",
              "num_frames_kept_after_excise", "longest_segment_after_excise"]
    assert [getattr(s, f) for f in fields] == [0] * 10
    s.num_frames_orig = 2**31
    assert s.num_frames_orig == 2**31
    with pytest.raises(TypeError):
        s.num_lattices = 2**31
    assert s.num_lattices == 0
    s.Print()


def test_built_from_an_utterance(data):
    clats, alis, feats, _ = data
    for key in alis:
        eg = example(data, key, 0.5)
        x = feats[key].numpy()
        rows = np.clip(np.arange(-LEFT, len(x) + RIGHT), 0, len(x) - 1)
        np.testing.assert_array_equal(eg.input_frames.numpy(), x[rows])
        assert eg.num_ali == alis[key]
        assert (eg.weight, eg.left_context, eg.spk_info.Dim()) == (0.5, 2, 0)
        assert eg.den_lat.NumStates() == clats[key].NumStates()
        eg.Check()


@pytest.mark.parametrize("change", ["empty", "short_ali", "short_feats",
                                    "other_lattice"])
def test_mismatched_input_gives_false(data, change):
    clats, alis, feats, _ = data
    key, other = list(alis)[:2]
    ali, x, clat = alis[key], feats[key], clats[key]
    if change == "empty":
        ali = []
    elif change == "short_ali":
        ali = ali[:-1]
    elif change == "short_feats":
        x = fmat(x.numpy()[:-1])
    else:
        clat = clats[other]
    eg = nnet2.DiscriminativeNnetExample()
    assert nnet2.LatticeToDiscriminativeExample(ali, x, clat, 1.0, 2, 2,
                                                eg) is False
    assert eg.num_ali == []
    with pytest.raises(util.KaldiFatalError):
        nnet2.LatticeToDiscriminativeExample(alis[key], feats[key], clat, 1.0,
                                             -1, 2, eg)


def test_fields_are_copies(data):
    eg = example(data, "spk01_0001")
    frames = eg.input_frames
    frames.numpy()[:] = 0
    assert eg.input_frames.numpy().any()
    ali = eg.num_ali
    ali.append(5)
    assert len(eg.num_ali) == len(ali) - 1
    eg.spk_info = fvec([1.0, 2.0])
    assert list(eg.spk_info.numpy()) == [1.0, 2.0]
    eg.input_frames = fmat(np.ones((3, 2)))
    assert eg.input_frames.NumRows() == 3
    with pytest.raises(util.KaldiFatalError):
        eg.Check()  # 3 rows cannot hold the context and the frames


@pytest.mark.parametrize("text", [False, True])
def test_tables_round_trip(tmp_path, data, text):
    _, alis, _, _ = data
    egs = {key: example(data, key) for key in alis}
    spec = ("ark,t:" if text else "ark:") + str(tmp_path / "a.ark")
    w = nnet2._DiscriminativeNnetExampleWriter(spec)
    for key, eg in egs.items():
        w.Write(key, eg)
    assert w.Close()
    rspec = "ark:" + str(tmp_path / "a.ark")
    back = read_table(nnet2._SequentialDiscriminativeNnetExampleReader(rspec))
    assert list(back) == list(egs)
    for key, eg in back.items():
        assert eg.num_ali == egs[key].num_ali and eg.left_context == 2
        # The input is stored compressed (8 bits per value and column).
        x, y = eg.input_frames.numpy(), egs[key].input_frames.numpy()
        assert (np.abs(x - y) <= (y.max(0) - y.min(0)) / 32 + 1e-6).all()
        eg.Check()
    spec2 = ("ark,t:" if text else "ark:") + str(tmp_path / "b.ark")
    w = nnet2._DiscriminativeNnetExampleWriter(spec2)
    for key, eg in back.items():
        w.Write(key, eg)
    assert w.Close()
    if not text:  # text holds the input at printed precision
        assert ((tmp_path / "a.ark").read_bytes() ==
                (tmp_path / "b.ark").read_bytes())
    r = nnet2._RandomAccessDiscriminativeNnetExampleReader(rspec)
    assert r.HasKey("spk01_0002") and not r.HasKey("nosuch")
    assert r.Value("spk01_0002").num_ali == alis["spk01_0002"]


@pytest.mark.parametrize("damage", ["truncated", "weight", "frames"])
def test_read_refuses_damaged_examples(tmp_path, data, damage):
    eg = example(data, "spk01_0001")
    if damage == "weight":
        eg.weight = 0.0
    elif damage == "frames":
        eg.num_ali = eg.num_ali[:-1]
    p = str(tmp_path / "eg")
    out = util.Output(p, True)
    eg.Write(out.Stream(), True)
    assert out.Close()
    raw = open(p, "rb").read()
    if damage == "truncated":
        open(p, "wb").write(raw[:len(raw) // 2])
    target = example(data, "spk01_0002")
    inp, binary = opened(p)
    with pytest.raises(util.KaldiFatalError):
        target.Read(inp.Stream(), binary)
    assert target.num_ali == data[1]["spk01_0002"]
    target.Check()


@pytest.mark.parametrize("criterion", ["smbr", "mpfe", "mmi"])
def test_split_and_excise_keep_the_hash(data, criterion):
    _, alis, _, tmodel = data
    config = nnet2.SplitDiscriminativeExampleConfig()
    config.criterion = criterion
    stats = nnet2.SplitExampleStats()
    whole, pieces, total = [], [], 0
    for key in alis:
        eg = example(data, key)
        whole.append(eg)
        total += len(eg.num_ali)
        split = []
        nnet2.SplitDiscriminativeExample(config, tmodel, eg, split, stats)
        for part in split:
            part.Check()
            excised = [eg]  # replaced, not appended to
            nnet2.ExciseDiscriminativeExample(config, tmodel, part, excised,
                                              stats)
            assert len(excised) <= 1
            pieces += excised
    assert stats.num_lattices == 6 and stats.num_frames_orig == total
    assert stats.longest_lattice == max(len(a) for a in alis.values())
    assert (stats.num_frames_must_keep <= stats.num_frames_kept_after_excise
            <= stats.num_frames_kept_after_split <= total)
    assert stats.num_kept_segments <= stats.num_segments
    kept = sum(len(p.num_ali) for p in pieces)
    assert kept == stats.num_frames_kept_after_excise < total
    h_whole, num_w, den_w, frames = hash_of(tmodel, whole, criterion)
    h_parts, num_p, den_p, frames_p = hash_of(tmodel, pieces, criterion)
    assert frames == total and frames_p == kept
    assert np.abs(h_whole).max() > 1e-3
    np.testing.assert_allclose(h_parts, h_whole, rtol=1e-3,
                               atol=1e-3 * np.abs(h_whole).max())
    assert num_p == pytest.approx(num_w, rel=1e-3)
    assert den_p == pytest.approx(den_w, rel=1e-3)


def test_split_and_excise_switched_off(data):
    _, _, _, tmodel = data
    config = nnet2.SplitDiscriminativeExampleConfig()
    config.split = config.excise = False
    eg = example(data, "spk01_0003")
    for call in (nnet2.SplitDiscriminativeExample,
                 nnet2.ExciseDiscriminativeExample):
        out = []
        call(config, tmodel, eg, out, nnet2.SplitExampleStats())
        assert len(out) == 1 and out[0].num_ali == eg.num_ali
        assert out[0] is not eg


def test_append_and_combine(data):
    _, alis, _, tmodel = data
    keys = list(alis)
    egs = [example(data, k) for k in keys[:3]]
    out = nnet2.DiscriminativeNnetExample()
    nnet2.AppendDiscriminativeExamples(egs, out)
    want = list(egs[0].num_ali)
    for eg in egs[1:]:
        want += [1] * (LEFT + RIGHT) + eg.num_ali
    assert out.num_ali == want
    np.testing.assert_array_equal(
        out.input_frames.numpy(),
        np.vstack([eg.input_frames.numpy() for eg in egs]))
    out.Check()
    for criterion in ("mmi", "smbr"):
        h_parts = hash_of(tmodel, egs, criterion)[0]
        h_joined = hash_of(tmodel, [out], criterion)[0]
        np.testing.assert_allclose(h_joined, h_parts, rtol=1e-3,
                                   atol=1e-5 * np.abs(h_parts).max())
    # Speaker vectors move into the frames.
    with_spk = example(data, keys[0])
    with_spk.spk_info = fvec([7.0])
    joined = nnet2.DiscriminativeNnetExample()
    nnet2.AppendDiscriminativeExamples([with_spk, with_spk], joined)
    assert joined.spk_info.Dim() == 0
    assert joined.input_frames.NumCols() == 40
    assert (joined.input_frames.numpy()[:, -1] == 7.0).all()

    lengths = [eg.input_frames.NumRows() for eg in egs]
    combined = [out]
    nnet2.CombineDiscriminativeExamples(lengths[0] + lengths[1], egs, combined)
    groups = []
    nnet2.SolvePackingProblem(lengths[0] + lengths[1], lengths, groups)
    assert len(combined) == len(groups)
    for group, eg in zip(groups, combined):
        assert eg.input_frames.NumRows() == sum(lengths[i] for i in group)
        eg.Check()
    empty = [out]
    assert nnet2.CombineDiscriminativeExamples(1024, [], empty) is None
    assert empty == []


@pytest.mark.parametrize("change", ["weight", "dim", "context", "none"])
def test_append_refuses_unlike_examples(data, change):
    a, b = example(data, "spk01_0001"), example(data, "spk01_0002")
    if change == "weight":
        b.weight = 2.0
    elif change == "dim":
        b.spk_info = fvec([1.0])
    elif change == "context":
        b.left_context = 1
    out = nnet2.DiscriminativeNnetExample()
    if change == "none":
        with pytest.raises(util.KaldiFatalError):
            nnet2.AppendDiscriminativeExamples([], out)
        return
    with pytest.raises(util.KaldiFatalError):
        nnet2.AppendDiscriminativeExamples([a, b], out)
    with pytest.raises(util.KaldiFatalError):
        nnet2.CombineDiscriminativeExamples(100000, [a, b], [])
    assert out.num_ali == []


@pytest.mark.parametrize("costs,groups", [
    ([6.0, 5.0, 4.0], [[0, 2], [1]]),
    ([12.0], [[0]]),
    ([3.0, 3.0, 3.0, 3.0], [[0, 1, 2], [3]]),
    ([11.0, 2.0, 9.0, 1.0], [[0], [1, 3], [2]]),
    ([], []),
])
def test_solve_packing_problem(costs, groups):
    g = [[99]]
    assert nnet2.SolvePackingProblem(10.0, costs, g) is None
    assert g == groups


def test_pdf_posteriors(data):
    _, alis, _, tmodel = data
    eg = example(data, "spk01_0001", weight=2.0)
    n = len(alis["spk01_0001"])
    post = [["old"]]
    nnet2.ExampleToPdfPost(tmodel, [], "mmi", False, False, eg, post)
    assert len(post) == n
    # Numerator minus denominator: each frame's weights sum to zero.
    for frame in post:
        assert all(0 <= p < tmodel.NumPdfs() for p, _ in frame)
        assert sum(w for _, w in frame) == pytest.approx(0.0, abs=1e-4)
    nnet2.ExampleToPdfPost(tmodel, [1], "smbr", False, True, eg, post)
    assert len(post) == n
    with pytest.raises(util.KaldiFatalError):
        nnet2.ExampleToPdfPost(tmodel, [], "xent", False, False, eg, post)
    h = matrix.DoubleMatrix()
    num, den, tot_t = nnet2.UpdateHash(tmodel, eg, "mmi", False, False, h,
                                       1.0, 2.0, 5.0)
    assert tot_t == 5.0 + n and num > 1.0 and den > 2.0
    assert (h.NumRows(), h.NumCols()) == (tmodel.NumPdfs(), 39)
    with pytest.raises(util.KaldiFatalError):
        nnet2.UpdateHash(tmodel, eg, "mmi", False, False,
                         matrix.DoubleMatrix(3, 3), 0.0, 0.0, 0.0)


def test_argument_refusals(data):
    _, _, _, tmodel = data
    eg = example(data, "spk01_0001")
    config = nnet2.SplitDiscriminativeExampleConfig()
    stats = nnet2.SplitExampleStats()
    calls = [
        lambda: nnet2.SplitDiscriminativeExample(config, tmodel, eg, (), stats),
        lambda: nnet2.SplitDiscriminativeExample(config, tmodel, eg, [1],
                                                 stats),
        lambda: nnet2.ExciseDiscriminativeExample(config, tmodel, eg, [],
                                                  None),
        lambda: nnet2.SplitDiscriminativeExample(config, tmodel, None, [],
                                                 stats),
        lambda: nnet2.AppendDiscriminativeExamples([eg, None], eg),
        lambda: nnet2.AppendDiscriminativeExamples([eg], None),
        lambda: nnet2.CombineDiscriminativeExamples(10, [eg, None], []),
        lambda: nnet2.CombineDiscriminativeExamples(2**31, [eg], []),
        lambda: nnet2.SolvePackingProblem(1.0, [1.0], None),
        lambda: nnet2.ExampleToPdfPost(tmodel, [], "mmi", False, False, eg,
                                       ()),
        lambda: nnet2.UpdateHash(tmodel, eg, "mmi", False, False, None, 0.0,
                                 0.0, 0.0),
        lambda: nnet2.LatticeToDiscriminativeExample([1], fmat([[1.0]]), None,
                                                     1.0, 0, 0, eg),
    ]
    for call in calls:
        with pytest.raises(TypeError):
            call()
    assert (stats.num_lattices, len(eg.num_ali)) == (0, 171)
