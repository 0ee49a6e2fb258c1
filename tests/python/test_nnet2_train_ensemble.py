"""nnet2 ensemble training: each network's step equals a plain SGD step
towards the labels plus beta times the ensemble's averaged posteriors, the
partial minibatch trained when the trainer goes (its failure reported to
the unraisable hook), no memory kept per minibatch, and the refusals."""
import gc
import sys

import numpy as np
import pytest

from _zemba import cudamatrix, hmm, matrix, nnet2, util
from nnet_helpers import to_np
from testkit import opened, path


def network(name):
    inp, binary = opened(path("nnet2", name))
    hmm.TransitionModel().Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    net = am.GetNnet()
    net.RemovePreconditioning()  # plain SGD: comparable step by step
    return net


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


def outputs(net, batch):
    updater = nnet2.NnetUpdater(net, None)
    updater.ComputeForMinibatch(batch, 0.0)
    out = cudamatrix.FloatCuMatrix()
    updater.GetOutput(out)
    return to_np(out)


def expected_step(nets, batch, beta):
    """Each network after DoBackprop on examples whose labels are the
    original ones plus beta times the averaged posteriors."""
    avg = sum(outputs(n, batch) for n in nets) / len(nets)
    out = []
    for net in nets:
        soft = []
        for m, eg in enumerate(batch):
            e = nnet2.NnetExample(eg, 0, 1, -1, -1)
            weights = beta * avg[m]
            for pdf, w in eg.labels[0]:
                weights[pdf] += w
            e.labels = [[(j, float(w)) for j, w in enumerate(weights)]]
            soft.append(e)
        copy = nnet2.Nnet(net)
        nnet2.DoBackprop(copy, soft, copy)
        out.append(copy)
    return out


def test_config():
    c = nnet2.NnetEnsembleTrainerConfig()
    assert (c.minibatch_size, c.minibatches_per_phase, c.beta) == (500, 50,
                                                                   0.5)
    c.beta = 0.1
    assert c.beta == 0.1  # double precision
    with pytest.raises(TypeError):
        c.minibatch_size = 2.5


@pytest.mark.parametrize("beta", [0.0, 0.5, 2.0])
def test_steps_against_soft_label_sgd(egs, beta):
    nets = [network("init.mdl"), network("trained.mdl")]
    config = nnet2.NnetEnsembleTrainerConfig()
    config.minibatch_size = 16
    config.minibatches_per_phase = 1
    config.beta = beta
    want = list(nets)
    for start in (0, 16):
        want = expected_step(want, egs[start:start + 16], beta)
    trainer = nnet2.NnetEnsembleTrainer(config, nets)
    before = [params(n) for n in nets]
    for eg in egs[:32]:
        trainer.TrainOnExample(eg)
    for net, w, b in zip(nets, want, before):
        assert not np.array_equal(params(net), b)
        np.testing.assert_allclose(params(net), params(w), rtol=1e-4,
                                   atol=1e-6)


def test_partial_minibatch_trained_when_the_trainer_goes(egs):
    net = network("init.mdl")
    config = nnet2.NnetEnsembleTrainerConfig()
    config.minibatch_size = 16
    trainer = nnet2.NnetEnsembleTrainer(config, (net,))
    for eg in egs[:20]:
        trainer.TrainOnExample(eg)
    after_one = params(net)
    (want,) = expected_step(expected_step([network("init.mdl")], egs[:16],
                                          0.5), egs[16:20], 0.5)
    del trainer
    gc.collect()
    assert not np.array_equal(params(net), after_one)
    np.testing.assert_allclose(params(net), params(want), rtol=1e-4,
                               atol=1e-6)


def test_trainer_keeps_its_networks_alive(egs):
    config = nnet2.NnetEnsembleTrainerConfig()
    config.minibatch_size = 4
    nets = [network("init.mdl"), network("init.mdl")]
    first = nets[0]
    trainer = nnet2.NnetEnsembleTrainer(config, nets)
    other = nnet2.NnetEnsembleTrainer(config, [first])
    nets.clear()
    gc.collect()
    for eg in egs[:8]:
        trainer.TrainOnExample(eg)
        other.TrainOnExample(eg)
    del trainer, other
    gc.collect()
    assert first.NumComponents() == 5


def test_failing_destructor_reports_to_the_unraisable_hook(egs, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    net = network("init.mdl")
    config = nnet2.NnetEnsembleTrainerConfig()
    trainer = nnet2.NnetEnsembleTrainer(config, [net])
    bad = nnet2.NnetExample(egs[0], 0, 1, -1, -1)
    bad.labels = [[(500, 1.0)]]
    trainer.TrainOnExample(bad)
    before = params(net)
    del trainer
    gc.collect()
    assert len(seen) == 1
    assert isinstance(seen[0].exc_value, util.KaldiFatalError)
    assert "out of range" in str(seen[0].exc_value)
    np.testing.assert_array_equal(params(net), before)


def test_trainer_does_not_grow_memory(egs):
    def resident_kb():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

    config = nnet2.NnetEnsembleTrainerConfig()
    config.minibatch_size = 32
    trainer = nnet2.NnetEnsembleTrainer(
        config, [network("init.mdl"), network("init.mdl")])
    batch = egs[:32]
    for _ in range(20):
        for eg in batch:
            trainer.TrainOnExample(eg)
    start = resident_kb()
    for _ in range(300):
        for eg in batch:
            trainer.TrainOnExample(eg)
    # Keeping each minibatch's updaters would hold about 30 MB here.
    assert resident_kb() - start < 5000


def test_refusals(egs):
    config = nnet2.NnetEnsembleTrainerConfig()
    net = network("init.mdl")
    for bad in ([net, None], [net, 3], "ab", b"ab", 5, None):
        with pytest.raises(TypeError):
            nnet2.NnetEnsembleTrainer(config, bad)
    with pytest.raises(TypeError):
        nnet2.NnetEnsembleTrainer(None, [net])
    with pytest.raises(util.KaldiFatalError):
        nnet2.NnetEnsembleTrainer(config, [])
    config.minibatch_size = 1
    trainer = nnet2.NnetEnsembleTrainer(config, [net])
    with pytest.raises(TypeError):
        trainer.TrainOnExample(None)
    multi = nnet2.NnetExample(egs[0], 0, 1, -1, -1)
    multi.labels = [[(0, 1.0)], [(1, 1.0)]]
    with pytest.raises(util.KaldiFatalError, match="multi-frame"):
        trainer.TrainOnExample(multi)
