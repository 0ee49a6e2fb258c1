"""Posterior holders, posterior I/O, the posterior tables and the posterior
operations."""
import pytest

from _zemba import hmm, matrix, util
from hmm_data import archive, model, read_with, text, write_with


def test_golden_alignment_to_posterior_through_writer(tmp_path):
    p = str(tmp_path / "post.txt")
    writer = hmm.PosteriorWriter("ark,t:" + p)
    for key, ali in archive("mono_ali.txt"):
        writer.Write(key, hmm.AlignmentToPosterior(ali))
    writer.Close()
    assert open(p).read() == text("hmm", "mono_post.txt")
    reader = hmm.SequentialPosteriorReader("ark:" + p)
    first = reader.Value()
    assert first[0] == [(4, 1.0)]
    random = hmm.RandomAccessPosteriorReader("ark:" + p)
    assert random.Value("spk01_0001") == first


def test_write_posterior_in_text_gives_golden_lines(tmp_path):
    lines = text("hmm", "mono_post.txt").splitlines()
    for (key, ali), line in zip(archive("mono_ali.txt"), lines):
        p = write_with(tmp_path, key, False,
                       lambda s, b: hmm.WritePosterior(
                           s, b, hmm.AlignmentToPosterior(ali)))
        assert key + " " + open(p).read() == line + "\n"


@pytest.mark.parametrize("binary", [False, True])
def test_read_write_posterior(tmp_path, binary):
    post = [[], [(3, 1.0)], [(5, 0.1), (5, 0.25)]]
    p = write_with(tmp_path, "p", binary,
                   lambda s, b: hmm.WritePosterior(s, b, post))
    back = read_with(p, hmm.ReadPosterior)
    assert back[:2] == post[:2]
    assert back[2][0][1] == 0.10000000149011612


def write_raw(tmp_path, name, fn):
    """A file written by fn(stream) without the binary-mode header (holders
    write their own)."""
    p = str(tmp_path / name)
    out = util.Output(p, True, False)
    fn(out.Stream())
    assert out.Close()
    return p


def test_holders(tmp_path):
    for cls in (hmm.PosteriorHolder, hmm.GaussPostHolder):
        h = cls()
        assert h.Value() == []
        assert cls.IsReadInBinary() is True
        with pytest.raises(util.KaldiFatalError,
                           match="ExtractRange is not defined"):
            h.ExtractRange(h, "[0:1]")
        with pytest.raises(TypeError):
            h.Swap(None)
    post = [[(1, 0.5)], []]
    p = write_raw(tmp_path, "h",
                  lambda s: hmm.PosteriorHolder.Write(s, True, post))
    a, b = hmm.PosteriorHolder(), hmm.PosteriorHolder()
    inp = util.Input()
    inp.Open(p)
    assert a.Read(inp.Stream()) is True
    value = a.Value()
    value[0].append((9, 9.0))
    assert a.Value() == post
    a.Swap(b)
    assert (a.Value(), b.Value()) == ([], post)
    b.Swap(b)
    assert b.Value() == post
    b.Clear()
    assert b.Value() == []
    vec = matrix.FloatVector(3)
    vec[1] = 2.0
    gpost = [[(4, vec)], []]
    p = write_raw(tmp_path, "g",
                  lambda s: hmm.GaussPostHolder.Write(s, True, gpost))
    g = hmm.GaussPostHolder()
    inp = util.Input()
    inp.Open(p)
    assert g.Read(inp.Stream()) is True
    got = g.Value()
    assert got[0][0][0] == 4 and got[0][0][1][1] == 2.0
    got[0][0][1][1] = 7.0
    assert g.Value()[0][0][1][1] == 2.0
    bad = tmp_path / "bad"
    bad.write_bytes(b"\0Bxx")
    inp = util.Input()
    inp.Open(str(bad))
    assert g.Read(inp.Stream()) is False


def test_gauss_post_tables(tmp_path):
    vec = matrix.FloatVector(2)
    vec[0] = 0.5
    p = str(tmp_path / "g.ark")
    w = hmm.GaussPostWriter("ark:" + p)
    w.Write("u1", [[(1, vec)], []])
    w.Close()
    seq = hmm.SequentialGaussPostReader("ark:" + p)
    assert seq.Key() == "u1" and seq.Value()[0][0][1][0] == 0.5
    ra = hmm.RandomAccessGaussPostReader("ark:" + p)
    assert ra.Value("u1")[1] == []


def test_operations():
    post = [[(1, 0.5), (2, 0.5)], [(3, 1.0)]]
    assert hmm.TotalPosterior([]) == 0.0
    assert hmm.TotalPosterior(post) == 2.0
    assert hmm.ScalePosterior(2.0, post) == [[(1, 1.0), (2, 1.0)], [(3, 2.0)]]
    assert post == [[(1, 0.5), (2, 0.5)], [(3, 1.0)]]
    assert hmm.PosteriorEntriesAreDisjoint([], []) is True
    n, merged = hmm.MergePosteriors(post, [[(1, 1.0)], [(4, 1.0)]], True, False)
    assert n == 1 and merged == [[(1, 1.5), (2, 0.5)], [(3, 1.0), (4, 1.0)]]
    with pytest.raises(util.KaldiFatalError):
        hmm.MergePosteriors(post, [[]], True, False)
    assert hmm.AlignmentToPosterior([]) == []
    assert hmm.AlignmentToPosterior([5, 5, 7]) == [[(5, 1.0)], [(5, 1.0)],
                                                   [(7, 1.0)]]
    ll = matrix.FloatVector(3)
    ll[1] = 1.0
    lik, entry = hmm.VectorToPosteriorEntry(ll, 1, 0.0)
    assert entry[0][0] == 1 and entry[0][1] == pytest.approx(1.0)
    for bad in ((0, 0.0), (1, 1.0), (1, -0.5)):
        with pytest.raises(util.KaldiFatalError):
            hmm.VectorToPosteriorEntry(ll, *bad)
    with pytest.raises(TypeError):
        hmm.TotalPosterior([[(1, 0.5, 3)]])
    with pytest.raises(TypeError):
        hmm.TotalPosterior([[(1.5, 0.5)]])
    assert hmm.TotalPosterior(([[1, 2]],)) == 2.0


def test_model_operations():
    tm = model()
    sil = util.ConstIntegerSet(list(range(1, 11)))
    ali = archive("mono_ali.txt")[0][1]
    post = hmm.AlignmentToPosterior(ali)
    assert hmm.convert_posterior_to_pdfs(tm, post) == \
        hmm.ConvertPosteriorToPdfs(tm, post)
    pdfs = hmm.ConvertPosteriorToPdfs(tm, post)
    assert [f[0][0] for f in pdfs] == [tm.TransitionIdToPdf(t) for t in ali]
    for distributed in (False, True):
        assert hmm.weight_silence_post(tm, sil, 1.0, post, distributed) == post
        assert hmm.ali_to_pdf_post(ali, tm, sil, 0.5, distributed) == \
            hmm.ConvertPosteriorToPdfs(tm, (hmm.WeightSilencePostDistributed
                                            if distributed else
                                            hmm.WeightSilencePost)(
                tm, sil, 0.5, post))
    assert hmm.ali_to_pdf_post([], tm, sil, 0.5) == []
    phones = hmm.ConvertPosteriorToPhones(tm, post)
    assert phones[0] == [(tm.TransitionIdToPhone(ali[0]), 1.0)]
    mix = [[(ali[30], 0.5), (1, 0.5)]]
    s = hmm.SortPosteriorByPdfs(tm, mix)
    assert [tm.TransitionIdToPdf(t) for t, _ in s[0]] == sorted(
        tm.TransitionIdToPdf(t) for t, _ in mix[0])
    m = matrix.FloatMatrix(2, 2)
    hmm.PosteriorToPdfMatrix(post, tm, m)
    assert (m.NumRows(), m.NumCols()) == (len(post), tm.NumPdfs())
    d = matrix.DoubleMatrix()
    hmm.PosteriorToMatrix([[(2, 1.0)], []], 4, d)
    assert (d.NumRows(), d.NumCols()) == (2, 4) and d[0, 2] == 1.0
    with pytest.raises(util.KaldiFatalError):
        hmm.PosteriorToMatrix([[(4, 1.0)]], 4, d)
    bad = [[(tm.NumTransitionIds() + 1, 1.0)]]
    for fn in (hmm.ConvertPosteriorToPdfs, hmm.ConvertPosteriorToPhones,
               hmm.SortPosteriorByPdfs, hmm.convert_posterior_to_pdfs):
        with pytest.raises(util.KaldiFatalError):
            fn(tm, bad)
    with pytest.raises(util.KaldiFatalError):
        hmm.ali_to_pdf_post([0], tm, sil, 1.0)
    with pytest.raises(TypeError):
        hmm.ConvertPosteriorToPdfs(None, post)
