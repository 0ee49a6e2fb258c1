"""Shared fixtures of the tree-building tests: the golden tree statistics,
the accumulation inputs, questions and roots."""
import ctypes

from _zemba import hmm, tree, util

from hmm_data import model, path, read_with, topology


def golden_stats():
    """The statistics of tests/data/tree/treeacc (GaussClusterable)."""
    return read_with(path("tree", "treeacc"),
                     lambda s, b: tree.ReadBuildTreeStats(
                         s, b, gauss_example()))


def gauss_example():
    g = tree.GaussClusterable.__new__(tree.GaussClusterable)
    g.__setstate__((b"GCL \x08" + b"\x00" * 8 + b"\x08" + b"\x00" * 8 +
                    b"DM \x04\x02\x00\x00\x00\x04\x01\x00\x00\x00" +
                    b"\x00" * 16,))
    return g


def int_lines(*parts):
    with open(path(*parts)) as f:
        return [[int(x) for x in line.split()] for line in f]


def golden_info():
    opts = hmm.AccumulateTreeStatsOptions()
    opts.ci_phones_str = "1:2:3:4:5:6:7:8:9:10"
    opts.context_width = 3
    opts.central_position = 1
    return hmm.AccumulateTreeStatsInfo(opts)


def utterances():
    """(alignment, features) of the golden utterances, in archive order."""
    ali = {}
    with open(path("hmm", "mono_ali.txt")) as f:
        for line in f:
            fields = line.split()
            if fields:
                ali[fields[0]] = [int(x) for x in fields[1:]]
    out = []
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + path("nnet1", "mono_input_feats.ark"))
    while not reader.Done():
        out.append((ali[reader.Key()], reader.Value()))
        reader.Next()
    return out


def srand(seed):
    ctypes.CDLL(None).srand(seed)
