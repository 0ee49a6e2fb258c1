"""The calls that release the interpreter lock (feature computation with
dither 0, table reads, FST reading and writing), run from 8 threads at once
on objects of their own, give exactly the results of the serial run."""
import os
import threading

import numpy as np

from conftest import DATA_DIR
from _zemba import feat, fstext, util

ARK = os.path.join(DATA_DIR, "tables", "feats_for_scp.ark")
GRAPH = os.path.join(DATA_DIR, "fst", "L.fst")
THREADS = 8


def wave():
    rng = np.random.RandomState(3)
    return (rng.standard_normal(16000) * 1000).astype(np.float32)


def one_round(samples, folder):
    out = []
    for cls, opts in ((feat.Mfcc, feat.MfccOptions()),
                      (feat.Fbank, feat.FbankOptions()),
                      (feat.Plp, feat.PlpOptions())):
        opts.frame_opts.dither = 0.0
        out.append(cls(opts).compute(samples).numpy().copy())
    reader = util.SequentialBaseFloatMatrixReader("ark:" + ARK)
    while not reader.Done():
        out.append((reader.Key(), reader.Value().numpy().copy()))
        reader.Next()
    reader.Close()
    random = util.RandomAccessBaseFloatMatrixReader("ark:" + ARK)
    out.append(random.Value("spk01_0002").numpy().copy())
    f = fstext.VectorFst.Read(GRAPH)
    path = os.path.join(folder, "copy.fst")
    assert f.Write(path)
    g = fstext.VectorFst.Read(path)
    out.append(g.write_to_string())
    return out


def same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, tuple):
            assert x[0] == y[0]
            x, y = x[1], y[1]
        if isinstance(x, bytes):
            assert x == y
        else:
            assert np.array_equal(x, y)


def test_eight_threads_give_the_serial_results(tmp_path):
    samples = wave()
    serial = one_round(samples, str(tmp_path))
    results, errors = [None] * THREADS, []

    def work(i):
        folder = tmp_path / str(i)
        folder.mkdir()
        try:
            for _ in range(3):
                results[i] = one_round(samples, str(folder))
        except Exception as e:  # reported below, in the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for r in results:
        same(serial, r)
