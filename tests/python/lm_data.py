"""Shared data of the lm tests: the digits model, its word table, n-gram
tables read by hand and a large synthetic model."""
import math
import os
import random

import pytest

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
LM = os.path.join(DATA, "lm")
ARPA = os.path.join(LM, "digits.arpa")
WORDS = os.path.join(LM, "words.txt")
G_ARPA = os.path.join(LM, "G_arpa.fst")
LN10 = math.log(10.0)
BOS, EOS, DISAMBIG = 15, 16, 14


def words_table():
    """words.txt as a dict symbol -> id."""
    out = {}
    with open(WORDS) as f:
        for line in f:
            sym, key = line.split()
            out[sym] = int(key)
    return out


def ngrams_of(text, to_id=None):
    """The n-grams of an ARPA text in file order: (ids, logprob, backoff),
    natural logs; to_id maps a word (default: int)."""
    to_id = to_id or int
    out, in_ngrams = [], False
    for line in text.split("\n"):
        if line.startswith("\\1-grams:"):
            in_ngrams = True
        if not in_ngrams or not line.strip() or line.startswith("\\"):
            continue
        fields = line.split("\t")
        ids = [to_id(w) for w in fields[1].split()]
        backoff = float(fields[2]) * LN10 if len(fields) > 2 else 0.0
        out.append((ids, float(fields[0]) * LN10, backoff))
    return out


def integer_arpa(text=None):
    """digits.arpa (or `text`) with each word replaced by its id."""
    if text is None:
        with open(ARPA) as f:
            text = f.read()
    ids = words_table()
    lines, in_ngrams = [], False
    for line in text.split("\n"):
        if line.startswith("\\1-grams:"):
            in_ngrams = True
        if in_ngrams and line.strip() and not line.startswith("\\"):
            fields = line.split("\t")
            fields[1] = " ".join(str(ids[w]) for w in fields[1].split())
            line = "\t".join(fields)
        lines.append(line)
    return "\n".join(lines)


def digits_ngrams():
    with open(ARPA) as f:
        return ngrams_of(f.read(), words_table().__getitem__)


def backoff_logprob(table, word, hist):
    """log p(word | hist) by the back-off rule, from {ids: (lp, bo)}."""
    hist = list(hist)
    while True:
        entry = table.get(tuple(hist + [word]))
        if entry is not None:
            return entry[0]
        if not hist:
            return -math.inf
        bo = table.get(tuple(hist))
        hist = hist[1:]
        if bo is not None:
            return bo[1] + backoff_logprob(table, word, hist)


def synthetic_arpa(num_words, num_bigrams, num_trigrams, seed=0):
    """An integer-id trigram ARPA text over words 3..num_words+2 (<s> 1,
    </s> 2): every trigram's history and suffix among the bigrams."""
    rng = random.Random(seed)
    words = list(range(3, num_words + 3))
    firsts, seconds = words + [1], words + [2]
    bigrams = set()
    while len(bigrams) < num_bigrams:
        bigrams.add((rng.choice(firsts), rng.choice(seconds)))
    bigram_list = sorted(bigrams)
    following = {}
    for a, b in bigram_list:
        following.setdefault(a, []).append(b)
    trigrams = set()
    candidates = [(a, b) for a, b in bigram_list if b != 2 and b in following]
    while len(trigrams) < num_trigrams:
        a, b = rng.choice(candidates)
        trigrams.add((a, b, rng.choice(following[b])))
    histories = {t[:2] for t in trigrams}
    lines = ["", "\\data\\", "ngram 1=%d" % (num_words + 2),
             "ngram 2=%d" % len(bigrams), "ngram 3=%d" % len(trigrams), "",
             "\\1-grams:", "-99\t1\t-0.5", "-1.5\t2"]
    for w in words:
        lines.append("%.6f\t%d\t%.6f" % (-rng.uniform(2, 5), w, -rng.uniform(0, 1)))
    lines += ["", "\\2-grams:"]
    for a, b in bigram_list:
        if (a, b) in histories:
            lines.append("%.6f\t%d %d\t%.6f" % (-rng.uniform(0.5, 3), a, b,
                                                -rng.uniform(0, 1)))
        else:
            lines.append("%.6f\t%d %d" % (-rng.uniform(0.5, 3), a, b))
    lines += ["", "\\3-grams:"]
    for t in sorted(trigrams):
        lines.append("%.6f\t%d %d %d" % ((-rng.uniform(0.1, 2),) + t))
    lines += ["", "\\end\\", ""]
    return "\n".join(lines)


@pytest.fixture(scope="module")
def large_arpa(tmp_path_factory):
    """A synthetic integer trigram model of about 120,000 n-grams."""
    path = tmp_path_factory.mktemp("lm") / "large.arpa"
    path.write_text(synthetic_arpa(3000, 60000, 60000, seed=1))
    return str(path)
