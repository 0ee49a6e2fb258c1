"""LatticeForwardBackwardMmi and CompactLatticeToWordProns on the monophone
decode's lattices, alignments and word-aligned lattices."""
import math

import pytest

from _zemba import fstext, lat, util
import decoder_data as dd
from test_lat_lattice_functions import (ACWT, arcs_of, clattice, golden_clats,
                                        read_text_clats, to_lattice)


def scaled_lattice(c):
    c.ScaleLattice(acoustic_scale=ACWT)
    f = to_lattice(c)
    lat.TopSortLatticeIfNeeded(f)
    return f


@pytest.mark.parametrize("cancel", [False, True])
@pytest.mark.parametrize("convert", [False, True])
def test_mmi_posteriors(cancel, convert):
    model = dd.transition_model()
    alis = dd.alignments()
    key, c = golden_clats()[1]
    f = scaled_lattice(c)
    total, den, _ = lat.LatticeForwardBackward(f)
    like, post = lat.LatticeForwardBackwardMmi(
        trans=model, lat=f, num_ali=alis[key], drop_frames=False,
        convert_to_pdf_ids=convert, cancel=cancel)
    assert isinstance(like, float) and like == pytest.approx(total, rel=1e-6)
    assert len(post) == len(alis[key])
    for t, frame in enumerate(post):
        # numerator 1 minus denominator 1
        assert sum(w for _, w in frame) == pytest.approx(0.0, abs=1e-4)
        ids = [i for i, _ in frame]
        assert ids == sorted(ids)
        if convert:
            assert all(0 <= i < model.NumPdfs() for i in ids)
            num_id = model.TransitionIdToPdf(alis[key][t])
        else:
            num_id = alis[key][t]
        if cancel:
            assert len(set(ids)) == len(ids)
            want = 1.0 - sum(p for i, p in den[t] if
                             (model.TransitionIdToPdf(i) if convert else i)
                             == num_id)
            got = dict(frame).get(num_id, 0.0)
            assert got == pytest.approx(want, abs=1e-4)
        else:
            assert (num_id, 1.0) in frame


def test_mmi_drops_frames_without_shared_ids():
    model = dd.transition_model()
    key, c = golden_clats()[0]
    f = scaled_lattice(c)
    num_frames = lat.LatticeStateTimes(f)[0]
    # A numerator of a transition-id the lattice never has on any frame.
    used = {i for s in range(f.NumStates()) for a in arcs_of(f, s)
            for i in [a.ilabel]}
    other = next(t for t in range(1, model.NumTransitionIds() + 1)
                 if t not in used)
    _, post = lat.LatticeForwardBackwardMmi(model, f, [other] * num_frames,
                                            True, False, False)
    assert post == [[]] * num_frames


def test_mmi_checks():
    model = dd.transition_model()
    key, c = golden_clats()[0]
    f = scaled_lattice(c)
    ali = dd.alignments()[key]
    with pytest.raises(util.KaldiFatalError, match="frames"):
        lat.LatticeForwardBackwardMmi(model, f, ali[:-1], False, False, False)
    with pytest.raises(TypeError):
        lat.LatticeForwardBackwardMmi(model, f, [1.5], False, False, False)
    with pytest.raises(TypeError):
        lat.LatticeForwardBackwardMmi(None, f, ali, False, False, False)
    with pytest.raises(TypeError):
        lat.LatticeForwardBackwardMmi(model, c, ali, False, False, False)


def test_word_prons_of_word_aligned_best_paths():
    model = dd.transition_model()
    aligned = read_text_clats("mono_lat_word_aligned.txt")
    assert len(aligned) == 6
    for key, c in aligned.items():
        best = lat.CompactLattice()
        lat.CompactLatticeShortestPath(c, best)
        ok, words, begins, lengths, prons, plens = \
            lat.CompactLatticeToWordProns(tmodel=model, clat=best)
        assert ok is True, key
        assert len(words) == len(begins) == len(lengths) == len(prons) \
            == len(plens) > 0
        assert lat.CompactLatticeToWordAlignment(best) == (True, words, begins,
                                                           lengths)
        # Walk the path: each word's transition-ids split into its phones.
        s, t = best.Start(), 0
        for w, b, n, phones, pl in zip(words, begins, lengths, prons, plens):
            (arc,) = arcs_of(best, s)
            tids = list(arc.weight.String())
            assert (arc.ilabel, b, n) == (w, t, len(tids))
            assert sum(pl) == n and len(pl) == len(phones)
            pos = 0
            for phone, k in zip(phones, pl):
                assert {model.TransitionIdToPhone(x)
                        for x in tids[pos:pos + k]} == {phone}
                pos += k
            t += n
            s = arc.nextstate
        assert t == lat.CompactLatticeStateTimes(best)[0]


def test_word_prons_of_other_lattices_give_false():
    model = dd.transition_model()
    empty = lat.CompactLatticeToWordProns(model, lat.CompactLattice())
    assert empty == (False, [], [], [], [], [])
    branching = clattice([(0, 1, 0, 0, [1], 1), (0, 2, 0, 0, [1], 1)],
                         {1: (0, 0, [])})
    assert lat.CompactLatticeToWordProns(model, branching)[0] is False
    with pytest.raises(TypeError):
        lat.CompactLatticeToWordProns(None, branching)
    with pytest.raises(TypeError):
        lat.CompactLatticeToWordProns(model, lat.Lattice())
    big = model.NumTransitionIds() + 5
    bad = clattice([(0, 1, 0, 0, [big], 1)], {1: (0, 0, [])})
    with pytest.raises(util.KaldiFatalError):
        lat.CompactLatticeToWordProns(model, bad)
    assert math.isfinite(0.0)
