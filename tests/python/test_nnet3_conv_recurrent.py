"""The nnet3 convolution, pooling, LSTM and GRU component types from
Python: the factory makes them as plain components (they have no class of
their own), a network holding them reads from the toolkit's text form and
reports them in its Info, and a damaged one is refused."""
import pytest

from _zemba import nnet3, util
from testkit import opened, path

NEW_TYPES = ["ConvolutionComponent", "MaxpoolingComponent",
             "LstmNonlinearityComponent", "GruNonlinearityComponent",
             "OutputGruNonlinearityComponent"]


@pytest.mark.parametrize("name", NEW_TYPES)
def test_factory_gives_plain_components(name):
    c = nnet3.Component.NewComponentOfType(name)
    assert type(c) is nnet3.Component and c.Type() == name
    assert c.Info().startswith(name + ",")


def network(p):
    inp, binary = opened(p)
    n = nnet3.Nnet()
    n.Read(inp.Stream(), binary)
    return n


def test_network_of_recurrent_components():
    n = network(path("nnet3", "recurrent_net.txt"))
    assert n.GetComponentNames() == ["lstm", "gru", "ogru", "pool"]
    types = [n.GetComponent(i).Type() for i in range(n.NumComponents())]
    assert types == ["LstmNonlinearityComponent", "GruNonlinearityComponent",
                     "OutputGruNonlinearityComponent", "MaxpoolingComponent"]
    assert all(type(n.GetComponent(i)) is nnet3.Component for i in range(4))
    info = n.Info()
    # 6 peephole weights, a 4 x 4 W^h and a 4-dimensional w_h.
    assert "num-parameters: 26\n" in info
    assert ("component-node name=pool component=pool input=ogru input-dim=8 "
            "output-dim=2\n") in info
    assert ("component name=ogru type=OutputGruNonlinearityComponent, "
            "input-dim=12, output-dim=8, learning-rate=0.001, cell-dim=4, "
            "w_h-rms=0.9354, self-repair-threshold=0.2, "
            "self-repair-scale=1e-05, alpha=4, rank=8, update-period=10\n"
            ) in info
    assert n.GetComponent(0).Info().startswith(
        "LstmNonlinearityComponent, input-dim=10, output-dim=4, "
        "learning-rate=0.001, cell-dim=2, use-dropout=false, "
        "w_ic-rms=0.3953, w_fc-rms=0.8839, w_oc-rms=1.064, i_t_sigmoid={ "
        "self-repair-lower-threshold=0.05, self-repair-scale=1e-05 }")


@pytest.mark.parametrize("edit", [
    ("<CellDim> 4 <RecurrentDim> 4", "<CellDim> 4 <RecurrentDim> 5"),
    ("<PoolXStep> 1", "<PoolXStep> 0"),
    ("<SelfRepairProb>  [ 0 0 0 0 0 ]", "<SelfRepairProb>  [ 0 0 ]"),
])
def test_damaged_network_is_refused(tmp_path, edit):
    with open(path("nnet3", "recurrent_net.txt")) as f:
        text = f.read()
    assert edit[0] in text
    bad = tmp_path / "bad.txt"
    bad.write_text(text.replace(edit[0], edit[1]))
    n = network(path("nnet3", "recurrent_net.txt"))
    before = n.Info()
    inp = util.Input()
    inp.Open(str(bad), True)
    with pytest.raises(util.KaldiFatalError):
        n.Read(inp.Stream(), False)
    assert n.Info() == before
