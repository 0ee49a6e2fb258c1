"""ARPA conversion of the module against OpenFst's tools, and n-gram lookups
through the two on-demand FSTs.

Makes a synthetic trigram model of about 10^6 n-grams over 20,000 words
(every trigram's history and suffix among the bigrams), in words and in
integer ids, then times on one thread, best of a few runs:
- arpa_to_fst of the word file with a symbol table of the OpenFst Python
  wrapper's interface (the test stand-in), against Debian's fstcompile
  followed by fstarcsort on the text form of the same FST (the peer);
- BuildConstArpaLm of the integer file, against arpa_to_fst;
- with benchmarks/lm_lookup_bench (C++, in <build>/benchmarks), every
  n-gram of a 100,000-word text looked up through ConstArpaLmDeterministicFst
  against BackoffDeterministicOnDemandFst over the compiled FST.
Prints each time and the ratios (goals: arpa_to_fst within 1.5 of the peer;
BuildConstArpaLm and the constant model's lookups no slower than their
counterparts).

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/lm_bench.py [build]
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

# One thread: no BLAS workers beside the timed calls.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "python"))

import fake_pywrapfst  # noqa: E402
from _zemba import lm  # noqa: E402
from lm_data import synthetic_arpa  # noqa: E402

NUM_WORDS = 20000
NUM_BIGRAMS = 400_000
NUM_TRIGRAMS = 580_000
TEXT_WORDS = 100_000
REPEATS = 3


def best(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def word(i):
    return {1: "<s>", 2: "</s>"}.get(i, "w%d" % i)


def to_words(integer_text):
    out, in_ngrams = [], False
    for line in integer_text.split("\n"):
        if line.startswith("\\1-grams:"):
            in_ngrams = True
        if in_ngrams and line and not line.startswith("\\"):
            fields = line.split("\t")
            fields[1] = " ".join(word(int(w)) for w in fields[1].split())
            line = "\t".join(fields)
        out.append(line)
    return "\n".join(out)


def table():
    t = fake_pywrapfst.SymbolTable()
    t.add_symbol("<eps>", 0)
    for i in range(1, NUM_WORDS + 3):
        t.add_symbol(word(i), i)
    t.add_symbol("#0", NUM_WORDS + 3)
    return t


def sample_text(integer_text, rng):
    """A text of TEXT_WORDS word ids in sentences of 5 to 30 words, each word
    following the previous one through a bigram most of the time."""
    following = {}
    section = 0
    for line in integer_text.split("\n"):
        if line.startswith("\\2-grams:"):
            section = 2
        elif line.startswith("\\3-grams:"):
            break
        elif section == 2 and line and not line.startswith("\\"):
            a, b = map(int, line.split("\t")[1].split())
            if b != 2:
                following.setdefault(a, []).append(b)
    sentences, total = [], 0
    while total < TEXT_WORDS:
        n = rng.randint(5, 30)
        prev, sent = 1, []
        for _ in range(n):
            if prev in following and rng.random() < 0.8:
                w = rng.choice(following[prev])
            else:
                w = rng.randint(3, NUM_WORDS + 2)
            sent.append(w)
            prev = w
        sentences.append(sent)
        total += n
    return sentences


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build")
    sys.modules["pywrapfst"] = fake_pywrapfst
    tmp = tempfile.mkdtemp()
    try:
        t0 = time.perf_counter()
        integer_text = synthetic_arpa(NUM_WORDS, NUM_BIGRAMS, NUM_TRIGRAMS, seed=3)
        int_arpa = os.path.join(tmp, "int.arpa")
        word_arpa = os.path.join(tmp, "words.arpa")
        with open(int_arpa, "w") as f:
            f.write(integer_text)
        with open(word_arpa, "w") as f:
            f.write(to_words(integer_text))
        print("model: %d words, %d n-grams, made in %.1f s" % (
            NUM_WORDS, NUM_WORDS + 2 + NUM_BIGRAMS + NUM_TRIGRAMS,
            time.perf_counter() - t0))

        symbols = table()
        g = lm.arpa_to_fst(word_arpa, symbols)
        t_fst = best(lambda: lm.arpa_to_fst(word_arpa, symbols))
        print("arpa_to_fst: %.3f s (%d states)" % (t_fst, g.NumStates()))

        opts = lm.ArpaParseOptions()
        opts.bos_symbol, opts.eos_symbol = 1, 2
        carpa = os.path.join(tmp, "G.carpa")
        t_const = best(lambda: lm.BuildConstArpaLm(opts, int_arpa, carpa))
        print("BuildConstArpaLm: %.3f s" % t_const)
        print("ratio BuildConstArpaLm/arpa_to_fst: %.2f" % (t_const / t_fst))

        g_file = os.path.join(tmp, "G.fst")
        g.Write(g_file)
        compile_, arcsort, fstprint = (shutil.which(t) for t in
                                       ("fstcompile", "fstarcsort", "fstprint"))
        if None in (compile_, arcsort, fstprint):
            print("OpenFst's tools not found: no comparison with them")
        else:
            g_txt = os.path.join(tmp, "G.txt")
            with open(g_txt, "w") as f:
                subprocess.run([fstprint, g_file], stdout=f, check=True)
            compiled = os.path.join(tmp, "c.fst")
            sorted_ = os.path.join(tmp, "s.fst")

            def peer():
                subprocess.run([compile_, g_txt, compiled], check=True)
                subprocess.run([arcsort, compiled, sorted_], check=True)

            t_peer = best(peer)
            print("fstcompile + fstarcsort: %.3f s" % t_peer)
            print("ratio arpa_to_fst/(fstcompile + fstarcsort): %.2f" %
                  (t_fst / t_peer))

        bench = os.path.join(build, "benchmarks", "lm_lookup_bench")
        if not os.path.exists(bench):
            print("%s not built: no lookup comparison" % bench)
            return
        text = os.path.join(tmp, "text.int")
        with open(text, "w") as f:
            for sent in sample_text(integer_text, random.Random(4)):
                f.write(" ".join(map(str, sent)) + "\n")
        subprocess.run([bench, g_file, carpa, text, str(NUM_WORDS + 3)], check=True)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    sys.exit(main())
