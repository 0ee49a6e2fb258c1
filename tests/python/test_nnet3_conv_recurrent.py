"""The nnet3 convolution, pooling, attention, LSTM and GRU component types
from Python: the factory makes them as plain components (they have no class
of their own), networks holding them read from the toolkit's text form and
report them, with the time context the convolution and attention add, in
their Info, and damaged ones are refused."""
import pytest

from _zemba import nnet3, util
from testkit import opened, path

NEW_TYPES = ["ConvolutionComponent", "MaxpoolingComponent",
             "LstmNonlinearityComponent", "GruNonlinearityComponent",
             "OutputGruNonlinearityComponent", "TimeHeightConvolutionComponent",
             "RestrictedAttentionComponent"]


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


def test_network_of_convolution_and_attention():
    n = network(path("nnet3", "conv_attention_net.txt"))
    assert [n.GetComponent(i).Type() for i in range(2)] == [
        "TimeHeightConvolutionComponent", "RestrictedAttentionComponent"]
    info = n.Info()
    # Offsets -2 to 1 of the convolution, then -1 to 1 of the attention.
    assert info.startswith("left-context: 3\nright-context: 2\n"
                           "num-parameters: 10\n")
    assert ("component name=conv type=TimeHeightConvolutionComponent, "
            "input-dim=3, output-dim=6, learning-rate=0.001 "
            "num-filters-in=1, num-filters-out=2, height-in=3, height-out=3, "
            "height-subsample-out=1, {time,height}-offsets=[-2,0 0,-1 0,0 "
            "1,1], required-time-offsets=[0], input-dim=3, output-dim=6, "
            "filter-params-rms=0.6847, bias-params-{mean,stddev}=0,0.5, "
            "num-params=10, max-memory-mb=200, use-natural-gradient=1, "
            "num-minibatches-history=4, rank-in=20, rank-out=80, alpha=4\n"
            ) in info
    assert ("component name=att type=RestrictedAttentionComponent, "
            "input-dim=6, output-dim=1, num-heads=1, time-stride=1, "
            "key-dim=1, value-dim=1, num-left-inputs=1, num-right-inputs=1, "
            "context-dim=3, num-left-inputs-required=1, "
            "num-right-inputs-required=1, output-context=false, key-scale=1\n"
            ) in info


@pytest.mark.parametrize("name,edit", [
    ("recurrent_net.txt",
     ("<CellDim> 4 <RecurrentDim> 4", "<CellDim> 4 <RecurrentDim> 5")),
    ("recurrent_net.txt", ("<PoolXStep> 1", "<PoolXStep> 0")),
    ("recurrent_net.txt",
     ("<SelfRepairProb>  [ 0 0 0 0 0 ]", "<SelfRepairProb>  [ 0 0 ]")),
    ("conv_attention_net.txt", ("0,0 1,1 ]", "1,1 0,0 ]")),
    ("conv_attention_net.txt", ("<HeightOut> 3", "<HeightOut> 5")),
    ("conv_attention_net.txt", ("<KeyScale> 1", "<KeyScale> 0")),
    ("conv_attention_net.txt", ("<ValueDim> 1", "<ValueDim> 2")),
])
def test_damaged_network_is_refused(tmp_path, name, edit):
    with open(path("nnet3", name)) as f:
        text = f.read()
    assert edit[0] in text
    bad = tmp_path / "bad.txt"
    bad.write_text(text.replace(edit[0], edit[1]))
    n = network(path("nnet3", name))
    before = n.Info()
    inp = util.Input()
    inp.Open(str(bad), True)
    with pytest.raises(util.KaldiFatalError):
        n.Read(inp.Stream(), False)
    assert n.Info() == before
