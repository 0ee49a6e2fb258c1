"""Small recurrent models in the library's file formats, and the forward
pass of the library written with Python floats (its fast exponential, its
class-factored softmax)."""
import math
import struct

import numpy as np

HEADER = [
    ("version", "10"), ("file format", None), ("training data file", "train.txt"),
    ("validation data file", "valid.txt"),
    ("last probability of validation data", "-100.5"),
    ("number of finished iterations", "3"),
    ("current position in training data", "0"),
    ("current probability of training data", "-90.25"),
    ("save after processing # words", "0"), ("# of training words", "50"),
    ("input layer size", None), ("hidden layer size", None),
    ("compression layer size", "0"), ("output layer size", None),
    ("direct connections", "0"), ("direct order", "0"), ("bptt", "0"),
    ("bptt block", "10"), ("vocabulary size", None), ("class size", None),
    ("old classes", "0"), ("independent sentences mode", "0"),
    ("starting learning rate", "0.1"), ("current learning rate", "0.1"),
    ("learning rate decrease", "0"),
]


class Model:
    """words: [(word, count)]; hidden: H activations; syn0: H rows of
    V + H input weights; syn1: V + C rows of H output weights."""

    def __init__(self, words, num_classes, hidden, syn0, syn1):
        self.words = words
        self.num_classes = num_classes
        self.hidden = hidden
        self.syn0 = syn0
        self.syn1 = syn1
        self.classes = self.word_classes()

    @property
    def V(self):
        return len(self.words)

    @property
    def H(self):
        return len(self.hidden)

    def word_classes(self):
        """The library's classes from the counts (square-root shares)."""
        counts = [c for _, c in self.words]
        b = sum(counts)
        dd = sum(math.sqrt(c / b) for c in counts)
        df, a, out = 0.0, 0, []
        for c in counts:
            df += math.sqrt(c / b) / dd
            df = min(df, 1.0)
            out.append(a)
            if df > (a + 1) / self.num_classes and a < self.num_classes - 1:
                a += 1
        return out

    def header(self, file_format, **changes):
        values = {"file format": str(file_format),
                  "input layer size": str(self.V + self.H),
                  "hidden layer size": str(self.H),
                  "output layer size": str(self.V + self.num_classes),
                  "vocabulary size": str(self.V),
                  "class size": str(self.num_classes)}
        values.update(changes)
        lines = []
        for label, default in HEADER:
            lines.append("%s: %s" % (label, values.get(label, default)))
            if label in ("file format", "validation data file"):
                lines.append("")
        text = "\n".join(lines) + "\n\n\nVocabulary:\n"
        for i, (w, c) in enumerate(self.words):
            text += "%6d\t%10d\t%s\t%d\n" % (i, c, w, self.classes[i])
        return text

    def text(self, **changes):
        t = self.header(0, **changes)
        t += "\nHidden layer activation:\n"
        t += "".join("%.6f\n" % v for v in self.hidden)
        t += "\nWeights 0->1:\n"
        t += "".join("%.6f\n" % v for row in self.syn0 for v in row)
        t += "\n\nWeights 1->2:\n"
        t += "".join("%.6f\n" % v for row in self.syn1 for v in row)
        t += "\n\nDirect connections:\n\n"
        return t.encode()

    def binary(self, **changes):
        values = list(self.hidden) + [v for r in self.syn0 for v in r] + \
            [v for r in self.syn1 for v in r]
        return self.header(1, **changes).encode() + struct.pack(
            "<%df" % len(values), *values)

    def f32(self):
        """The same model with its weights rounded as the binary file
        stores them."""
        r = lambda v: struct.unpack("<f", struct.pack("<f", v))[0]
        return Model(self.words, self.num_classes, [r(v) for v in self.hidden],
                     [[r(v) for v in row] for row in self.syn0],
                     [[r(v) for v in row] for row in self.syn1])

    def forward(self, last, word, context):
        """(log p(word | last, context), new hidden layer) by the library's
        arithmetic, with numpy for the products; last and word are
        vocabulary indices (-1: none)."""
        V, H = self.V, self.H
        syn0 = np.array(self.syn0)
        syn1 = np.array(self.syn1)
        pre = syn0[:, V:] @ np.array(context, dtype=np.float64)
        if last != -1:
            pre = pre + syn0[:, last]
        hidden = np.array([1 / (1 + fast_exp(-clip(v))) for v in pre])
        cls = np.array([fast_exp(clip(v)) for v in syn1[V:] @ hidden])
        cls /= cls.sum()
        members = [w for w in range(V) if self.classes[w] == self.classes[word]]
        outs = np.array([fast_exp(clip(v)) for v in syn1[members] @ hidden])
        outs /= outs.sum()
        p = cls[self.classes[word]] * outs[members.index(word)]
        return math.log(p), list(hidden)


def clip(v):
    return max(-50.0, min(50.0, v))


def fast_exp(y):
    high = int(1048576 / math.log(2) * y + (1072693248 - 60801))
    return struct.unpack("<d", struct.pack("<Q", (high & 0xFFFFFFFF) << 32))[0]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


# Two words, hidden size 2, one class.
TINY = Model([("</s>", 5), ("hello", 3)], 1, [0.25, -0.5],
             [[0.5, -1.0, 0.75, 0.125], [-0.25, 1.5, -0.5, 0.375]],
             [[1.0, -0.5], [-0.75, 0.25], [0.5, 0.5]])

# Four words (one the unknown-word symbol) in two classes.
SMALL = Model([("</s>", 9), ("hello", 5), ("world", 2), ("<RNN_UNK>", 1)], 2,
              [0.1, 0.2, -0.3],
              [[0.3, -0.2, 0.9, -1.1, 0.4, 0.05, -0.6],
               [-0.7, 0.8, 0.1, 0.6, -0.3, 0.2, 0.15],
               [0.2, 0.4, -0.9, 0.3, 0.7, -0.45, 0.25]],
              [[0.5, -0.2, 0.3], [-0.4, 0.9, 0.1], [0.6, 0.3, -0.8],
               [-0.2, -0.1, 0.4], [0.7, -0.3, 0.2], [-0.5, 0.6, 0.35]])
