#!/usr/bin/python3
"""Leak loop over the module's main paths.

Each call runs: a matrix created from numpy, converted back, pickled and
unpickled; a matrix archive written and read back through the tables; an
FST built, turned into bytes and read back; MFCC, filterbank and PLP
features of a 0.1 s wave. Resident memory is sampled at call 10^4 and at
the last call; the growth between them must stay under 1 MB.

usage: leak_check.py [CALLS]      (default 100000; ZEMBA_BUILD_DIR as for
                                   the tests)
"""
import os
import pickle
import sys
import tempfile

import numpy as np

_top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(os.environ.get("ZEMBA_BUILD_DIR",
                                               os.path.join(_top, "build")),
                                "python"))
from _zemba import feat, fstext, matrix, util  # noqa: E402


def resident_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Paths:
    def __init__(self, folder):
        self.ark = os.path.join(folder, "leak.ark")
        self.array = np.arange(60, dtype=np.float32).reshape(6, 10) / 7.0
        self.wave = (np.sin(np.arange(1600) * 0.05) * 3000).astype(np.float32)
        self.computers = []
        for cls, opts in ((feat.Mfcc, feat.MfccOptions()),
                          (feat.Fbank, feat.FbankOptions()),
                          (feat.Plp, feat.PlpOptions())):
            opts.frame_opts.dither = 0.0
            self.computers.append(cls(opts))

    def call(self):
        m = matrix.FloatMatrix()
        m.from_numpy(self.array)
        back = m.numpy().copy()
        again = pickle.loads(pickle.dumps(m))
        assert again.NumRows() == 6 and back.shape == (6, 10)

        writer = util.BaseFloatMatrixWriter("ark:" + self.ark)
        writer.Write("a", m)
        writer.Write("b", again)
        writer.Close()
        reader = util.SequentialBaseFloatMatrixReader("ark:" + self.ark)
        n = 0
        while not reader.Done():
            reader.Value().numpy()
            reader.Next()
            n += 1
        reader.Close()
        assert n == 2
        random = util.RandomAccessBaseFloatMatrixReader("ark:" + self.ark)
        assert random.HasKey("b")
        random.Value("b")

        f = fstext.VectorFst()
        for _ in range(4):
            f.AddState()
        f.SetStart(0)
        for s in range(3):
            f.AddArc(s, fstext.StdArc(s + 1, s + 2, 0.5, s + 1))
        f.SetFinal(3, 1.0)
        data = f.write_to_string()
        g = fstext.VectorFst.from_string(data)
        assert g.NumStates() == 4

        for c in self.computers:
            c.compute(self.wave)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    mark = min(10000, calls // 10)
    with tempfile.TemporaryDirectory() as folder:
        paths = Paths(folder)
        before = None
        for i in range(1, calls + 1):
            paths.call()
            if i == mark:
                before = resident_kb()
        after = resident_kb()
    growth = after - before
    print("leak loop: %d calls, resident %d kB at call %d, %d kB at call %d: "
          "growth %d kB" % (calls, before, mark, after, calls, growth))
    return 0 if growth < 1024 else 1


if __name__ == "__main__":
    sys.exit(main())
