"""HmmTopology and HmmTopology.HmmState."""
import gc

import pytest

from _zemba import hmm, util
from hmm_data import model, read_with, text, topology, write_with

HmmState = hmm.HmmTopology.HmmState


def test_golden_topology_and_text_form():
    topo = topology()
    assert topo.GetPhones() == list(range(1, 87))
    assert topo.IsHmm()
    assert topo.NumPdfClasses(1) == 5 and topo.NumPdfClasses(11) == 3
    assert topo.MinLength(11) == 3
    p2n = topo.GetPhoneToNumPdfClasses()
    assert len(p2n) == 87 and p2n[0] == -1 and p2n[3] == 5
    mdl = text("hmm", "mono_trans.mdl.txt")
    block = mdl[mdl.index("<Topology>"):mdl.index("</Topology>")]
    block += mdl[mdl.index("</Topology>"):].split("\n")[0] + "\n"
    assert str(topo) == block
    # Every model's topology is this one.
    for name in ("mono", "tri1", "tri3"):
        assert model(name).GetTopo() == topo


def test_binary_round_trip_keeps_bytes(tmp_path):
    topo = topology()
    p = write_with(tmp_path, "t.bin", True, topo.Write)
    again = read_with(p, lambda s, b: (lambda t: (t.Read(s, b), t)[1])(
        hmm.HmmTopology()))
    assert again == topo
    p2 = write_with(tmp_path, "t2.bin", True, again.Write)
    assert open(p, "rb").read() == open(p2, "rb").read()


def test_states():
    s = HmmState()
    assert (s.forward_pdf_class, s.self_loop_pdf_class, s.transitions) == (
        -1, -1, [])
    assert HmmState(3).self_loop_pdf_class == 3
    s = HmmState(2, 5)
    assert str(s) == "forward_pdf_class: 2\nself_loop_pdf_class: 5\n"
    assert HmmState(-1, 4).self_loop_pdf_class == 4
    s.transitions = [(0, 0.75), (1, 0.25)]
    assert s.transitions == [(0, 0.75), (1, 0.25)]
    s.transitions = [(0, 0.1)]
    assert s.transitions[0][1] != 0.1 and abs(s.transitions[0][1] - 0.1) < 1e-7
    s.transitions.append((3, 1.0))
    assert len(s.transitions) == 1
    a, b = HmmState(1), HmmState(1)
    a.transitions = [(0, 0.5), (1, 0.5)]
    b.transitions = [(1, 0.5), (0, 0.5)]
    assert a != b
    with pytest.raises(TypeError):
        HmmState(1.0)
    with pytest.raises(TypeError):
        a == 5


def test_views_write_through_and_survive_the_topology():
    topo = topology()
    state = topo.TopologyForPhone(11)[0]
    state.forward_pdf_class = 2
    assert topo.TopologyForPhone(11)[0].forward_pdf_class == 2
    assert "<State> 0 <ForwardPdfClass> 2" in str(topo)
    states = topo.TopologyForPhone(12)
    del topo
    gc.collect()
    assert states[1].forward_pdf_class == 1


def test_views_never_dangle_after_read(tmp_path):
    topo = topology()
    last = topo.TopologyForPhone(1)[5]
    small = ("<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> "
             "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 "
             "</State> <State> 1 </State> </TopologyEntry> </Topology>\n")
    p = tmp_path / "small.topo"
    p.write_text(small)
    read_with(str(p), topo.Read)
    assert topo.GetPhones() == [1]
    with pytest.raises(IndexError):
        last.forward_pdf_class
    first = topo.TopologyForPhone(1)[0]
    assert first.transitions == [(0, 0.5), (1, 0.5)]


def test_model_topology_is_read_only(tmp_path):
    tm = model()
    topo = tm.GetTopo()
    state = topo.TopologyForPhone(11)[0]
    with pytest.raises(ValueError):
        state.forward_pdf_class = 1
    with pytest.raises(ValueError):
        state.transitions = []
    p = write_with(tmp_path, "t", False, topology().Write)
    with pytest.raises(ValueError):
        read_with(p, topo.Read)
    # A topology of a model dropped right away stays usable.
    topo2 = model("tri1").GetTopo()
    gc.collect()
    assert topo2 == topology()


@pytest.mark.parametrize("bad", [
    "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 "
    "<PdfClass> 0 <Transition> 1 1.0 </State> <State> 2 </State> "
    "</TopologyEntry> </Topology>\n",
    "<Topology> <Wrong> </Topology>\n",
    "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 "
    "<PdfClass> 0 <Transition> 1 1.0 </State>\n",
])
def test_bad_topologies_raise(tmp_path, bad):
    p = tmp_path / "bad.topo"
    p.write_text(bad)
    topo = topology()
    with pytest.raises(util.KaldiFatalError):
        read_with(str(p), topo.Read)
    assert len(topo.GetPhones()) == 86


def test_queries_and_unhashable():
    topo = topology()
    with pytest.raises(util.KaldiFatalError) as e:
        topo.TopologyForPhone(99)
    assert "not covered" in str(e.value)
    with pytest.raises(TypeError):
        hash(topo)
    with pytest.raises(TypeError):
        topo == None  # noqa: E711
    assert hmm.HmmTopology().GetPhones() == []
