import pytest

from _zemba import nnet


def test_defaults_and_fields():
    o = nnet.NnetTrainOptions()
    assert o.learn_rate == 0.00800000037997961
    assert (o.momentum, o.l2_penalty, o.l1_penalty) == (0.0, 0.0, 0.0)
    o.learn_rate = 0.1
    assert o.learn_rate == 0.10000000149011612
    o.learn_rate = 1
    assert o.learn_rate == 1.0
    r = nnet.RbmTrainOptions()
    assert r.momentum_steps == 40 and r.momentum_step_period == 500000
    assert r.l2_penalty == 0.00019999999494757503
    for bad in (2.5, 2 ** 31):
        with pytest.raises(TypeError):
            r.momentum_steps = bad
    with pytest.raises(TypeError):
        nnet.NnetTrainOptions(learn_rate=0.1)
    with pytest.raises(AttributeError):
        o.other = 1
