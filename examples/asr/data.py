"""A corpus in the toolkit's data layout, and its features as the toolkit's
scripts make them: MFCC without energy (16 kHz, the scripts' dither) in jobs,
stored compressed, per-speaker mean normalisation, deltas and delta-deltas."""
import ctypes
import os

from _zemba import feat, matrix, transform, util


TOOLKIT_SEED = [1]


def fresh_generator():
    """Puts the toolkit's generator (the C library's rand()) where it is in a
    fresh process of the toolkit's programs: glibc's rand() before any
    srand() draws as after srand(1), the default of TOOLKIT_SEED. Each step
    that draws (the dither of a feature job, mixing up, clustering) starts
    from there, as each of the recipe's programs does."""
    ctypes.CDLL(None).srand(ctypes.c_uint(TOOLKIT_SEED[0]))


def split_scp(keys, jobs):
    """`keys` in `jobs` contiguous parts as split_scp.pl makes them: each
    part N // jobs lines, the first N % jobs parts one more."""
    n, jobs = len(keys), max(1, min(jobs, len(keys)))
    size, extra = divmod(n, jobs)
    out, i = [], 0
    for j in range(jobs):
        k = size + (1 if j < extra else 0)
        out.append(keys[i:i + k])
        i += k
    return out


class Failures:
    """Utterances that failed a stage, reported with their key."""

    def __init__(self, log=print):
        self.items = []
        self.log = log

    def add(self, stage, key, why):
        self.items.append((stage, key, why))
        self.log("  %s: %s: %s" % (stage, key, why))

    def __len__(self):
        return len(self.items)


def _table(path):
    out = {}
    with open(path) as f:
        for line in f:
            items = line.split(None, 1)
            if items:
                out[items[0]] = items[1].strip() if len(items) > 1 else ""
    return out


class DataSet:
    """One folder of the corpus: wav.scp, text, utt2spk (keys sorted)."""

    def __init__(self, corpus, part):
        d = os.path.join(corpus, part)
        self.name = part
        wav = _table(os.path.join(d, "wav.scp"))
        # Relative paths are the corpus folder's; a command ("... |") is run
        # as it stands, as the toolkit's programs read it.
        self.wav = {k: v if os.path.isabs(v) or v.endswith("|") else
                    os.path.join(corpus, v) for k, v in wav.items()}
        self.text = {k: v.split() for k, v in
                     _table(os.path.join(d, "text")).items()}
        self.utt2spk = _table(os.path.join(d, "utt2spk"))
        self.keys = sorted(self.wav)

    def subset(self, per_speaker):
        """The first `per_speaker` utterances of each speaker."""
        seen, keep = {}, []
        for k in self.keys:
            s = self.utt2spk.get(k, k)
            seen[s] = seen.get(s, 0) + 1
            if seen[s] <= per_speaker:
                keep.append(k)
        self.keys = keep
        return self


def mfcc_options():
    o = feat.MfccOptions()
    o.use_energy = False
    o.frame_opts.samp_freq = 16000
    return o  # dither stays at its default, 1.0


def _mfcc_job(data, keys, opts, failures):
    """compute-mfcc-feats over `keys` as one process: the generator fresh."""
    fresh_generator()
    mfcc = feat.Mfcc(opts)
    raw = {}
    for key in keys:
        try:
            inp = util.Input()
            if inp.Open(data.wav[key]) != [True]:
                raise RuntimeError("cannot open " + data.wav[key])
            w = feat.WaveData()
            w.Read(inp.Stream())
            inp.Close()
        except (util.KaldiFatalError, RuntimeError, OSError) as e:
            failures.add("features", key, "unreadable wave (%s)" %
                         str(e).strip().splitlines()[-1])
            continue
        if w.SampFreq() != opts.frame_opts.samp_freq:
            failures.add("features", key, "sampling rate %g, not %g" %
                         (w.SampFreq(), opts.frame_opts.samp_freq))
            continue
        out = matrix.FloatMatrix()
        try:
            mfcc.ComputeFeatures(w.Data().Row(0), w.SampFreq(), 1.0, out)
        except util.KaldiFatalError as e:
            failures.add("features", key, str(e).strip().splitlines()[-1])
            continue
        if out.NumRows() == 0:
            failures.add("features", key, "too short for one frame")
            continue
        raw[key] = out
    return raw, mfcc.Dim()


def compute_features(data, failures, workdir, opts=None, jobs=4,
                     compress=True):
    """Per-speaker mean-normalised MFCC with deltas: {key: FloatMatrix}.
    As make_mfcc.sh: the keys in `jobs` parts, each computed as a fresh
    process would, the features written to an archive in `workdir`
    (compressed, as copy-feats --compress=true) and read back from it; then
    compute_cmvn_stats.sh per speaker, apply-cmvn and add-deltas."""
    opts = opts or mfcc_options()
    raw, dim = {}, 0
    for part in split_scp(data.keys, jobs):
        got, dim = _mfcc_job(data, part, opts, failures)
        raw.update(got)
    os.makedirs(workdir, exist_ok=True)
    ark = os.path.join(workdir, "raw_mfcc_%s.ark" % data.name)
    if compress:
        writer = util.CompressedMatrixWriter("ark:" + ark)
        for key in sorted(raw):
            writer.Write(key, matrix.CompressedMatrix(raw[key]))
    else:
        writer = util.BaseFloatMatrixWriter("ark:" + ark)
        for key in sorted(raw):
            writer.Write(key, raw[key])
    writer.Close()
    raw = {}
    reader = util.SequentialBaseFloatMatrixReader("ark:" + ark)
    while not reader.Done():
        raw[reader.Key()] = matrix.FloatMatrix(reader.Value())
        reader.Next()
    stats = {}
    for key, m in raw.items():
        spk = data.utt2spk.get(key, key)
        if spk not in stats:
            stats[spk] = matrix.DoubleMatrix(2, dim + 1)
        transform.AccCmvnStats(m, None, stats[spk])
    deltas = feat.DeltaFeaturesOptions()
    out = {}
    for key, m in raw.items():
        transform.ApplyCmvn(stats[data.utt2spk.get(key, key)], False, m)
        out[key] = feat.compute_deltas(deltas, m)
    return out
