"""The nnet3 component types without a Python class of their own: the
factory makes each as a plain Component that names its real type, and a
network holding them reads and shows them the same way."""
import pytest

from _zemba import nnet3, util
from testkit import path

PLAIN_TYPES = [
    "PnormComponent", "ElementwiseProductComponent", "SumGroupComponent",
    "SumBlockComponent", "PermuteComponent", "ClipGradientComponent",
    "PerElementScaleComponent", "NaturalGradientPerElementScaleComponent",
    "PerElementOffsetComponent", "ScaleAndOffsetComponent",
    "ConstantFunctionComponent", "RepeatedAffineComponent",
    "NaturalGradientRepeatedAffineComponent", "BlockAffineComponent",
    "CompositeComponent", "DistributeComponent",
    "StatisticsExtractionComponent", "StatisticsPoolingComponent",
    "BackpropTruncationComponent", "ConstantComponent", "DropoutMaskComponent",
    "SpecAugmentTimeMaskComponent",
]

# What each component of the network file reports (the toolkit's texts).
NETWORK = [
    ("perm", "PermuteComponent, dim=4 , column-map=[ 3 2 1 0 ]"),
    ("sao", "ScaleAndOffsetComponent, input-dim=4, output-dim=4, "
     "learning-rate=0.001, rank=20, block-size=2, scales-{mean,stddev}=1,1, "
     "offsets-{mean,stddev}=0,1"),
    ("peo", "PerElementOffsetComponent, input-dim=4, output-dim=4, "
     "learning-rate=0.001, offsets-min=1, offsets-max=2, block-dim=2, "
     "use-natural-gradient=true, offsets-{mean,stddev}=1.5,0.5"),
    ("pes", "PerElementScaleComponent, input-dim=4, output-dim=4, "
     "learning-rate=0.001, scales-min=1, scales-max=4, "
     "scales-{mean,stddev}=2.5,1.118"),
    ("ngpes", "NaturalGradientPerElementScaleComponent, input-dim=4, "
     "output-dim=4, learning-rate=0.001, scales-min=0.5, scales-max=0.5, "
     "scales-{mean,stddev}=0.5,0, rank=8, update-period=10, "
     "num-samples-history=2000, alpha=4"),
    ("clip", "ClipGradientComponent, dim=4, norm-based-clipping=true, "
     "clipping-threshold=15, clipped-proportion=0, "
     "self-repair-clipped-proportion-threshold=0.01, self-repair-target=0, "
     "self-repair-scale=1"),
    ("block", "BlockAffineComponent, input-dim=4, output-dim=4, "
     "learning-rate=0.001, num-blocks=2, linear-params-rms=1.978, "
     "bias-{mean,stddev}=0,0.7071"),
    ("ngrep", "NaturalGradientRepeatedAffineComponent, input-dim=4, "
     "output-dim=4, learning-rate=0.001, num-repeats=2, "
     "linear-params-rms=0.7071, bias-{mean,stddev}=0.25,0.25"),
    ("comp", "CompositeComponent sub-component1 = { FixedBiasComponent, "
     "input-dim=4, output-dim=4, bias-{mean,stddev}=1,0 }, "
     "sub-component2 = { SumBlockComponent, input-dim=4, output-dim=2, "
     "scale=1 }"),
    ("sumgroup", "SumGroupComponent, input-dim=2, output-dim=2"),
    ("rep", "RepeatedAffineComponent, input-dim=2, output-dim=2, "
     "learning-rate=0.001, num-repeats=2, linear-params-rms=2, "
     "bias-{mean,stddev}=1,0"),
    ("prod", "ElementwiseProductComponent, input-dim=2, output-dim=1"),
    ("const", "ConstantFunctionComponent, input-dim=1, output-dim=2, "
     "learning-rate=0.001, ConstantFunctionComponent, input-dim=1, "
     "output-dim=2, is-updatable=true, use-natural-gradient=true, "
     "output-{mean,stddev}=2,3"),
    ("pnorm", "PnormComponent, input-dim=4, output-dim=2"),
]


@pytest.mark.parametrize("name", PLAIN_TYPES)
def test_factory_gives_plain_component(name):
    c = nnet3.Component.NewComponentOfType(name)
    assert type(c) is nnet3.Component
    assert c.Type() == name
    assert c.Info().startswith(name)


GENERAL = [
    ("ext", "StatisticsExtractionComponent, input-dim=4, output-dim=9"),
    ("pool", "StatisticsPoolingComponent, input-dim=9, output-dim=9"),
    ("trunc", "BackpropTruncationComponent, dim=9, scale=1, count=0, "
     "recurrence-interval=3, clipping-threshold=30, clipped-proportion=0, "
     "zeroing-threshold=15, zeroing-interval=20, zeroed-proportion=0, "
     "count-zeroing-boundaries=0"),
    ("spec", "SpecAugmentTimeMaskComponent, dim=4, zeroed-proportion=0.25, "
     "time-mask-max-frames=10"),
    ("mask", "DropoutMaskComponent, output-dim=4, dropout-proportion=0.5"),
    ("const", "ConstantComponent, input-dim=4, output-dim=4, "
     "learning-rate=0.001, ConstantComponent, output-dim=4, "
     "is-updatable=true, use-natural-gradient=true, "
     "output-{mean,stddev}=2.5,1.118"),
    ("dist", "DistributeComponent, input-dim=4, output-dim=2"),
]


def network(name="chain_of_types.raw.txt"):
    inp = util.Input()
    ok, binary = inp.Open(path("nnet3", "components", name), True)
    assert ok and not binary
    n = nnet3.Nnet()
    n.Read(inp.Stream(), binary)
    return n


@pytest.mark.parametrize("name,components", [
    ("chain_of_types.raw.txt", NETWORK), ("general_types.raw.txt", GENERAL)])
def test_network_of_types(name, components):
    n = network(name)
    assert n.GetComponentNames() == [c for c, _ in components]
    info = n.Info()
    for i, (cname, expected) in enumerate(components):
        c = n.GetComponent(i)
        assert type(c) is nnet3.Component
        assert c.Info() == expected
        assert c.Type() == expected.split(",")[0].split(" ")[0]
        assert ("component name=%s type=%s\n" % (cname, expected)) in info


def test_component_outlives_network():
    c = network().GetComponent(8)
    assert c.Type() == "CompositeComponent"
    assert "sub-component2 = { SumBlockComponent" in c.Info()
