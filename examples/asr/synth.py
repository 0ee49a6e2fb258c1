"""Synthesises a connected-digits corpus with espeak-ng and sox, in the
toolkit's data layout (train/ and test/ with wav/, wav.scp, text, utt2spk,
spk2utt; lexicon.txt and the phone lists).

Each utterance: espeak-ng at the speaker's voice, pitch, speed and amplitude
(22050 Hz), sox resampling to 16 kHz without dither, espeak-ng's own leading
and trailing silence cut at the first and last sample above 16 in magnitude,
0.2-0.4 s of padding before and after, white Gaussian noise 30 dB below the
speech's RMS over the whole file, 16-bit mono PCM. Every choice comes from
fixed seeds, so a rerun gives the same files."""
import concurrent.futures
import os
import random
import shutil
import subprocess
import tempfile
import wave

import numpy as np

WORDS = ["ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN",
         "EIGHT", "NINE", "OH"]

# speaker, set, voice, pitch, speed (words per minute), amplitude
SPEAKERS = [
    ("dev01", "train", "en-us+m2", 52, 160, 65),
    ("dev02", "train", "en+f1", 64, 165, 60),
    ("dev03", "train", "en-gb-x-rp+m5", 42, 168, 60),
    ("dev04", "train", "en-029+f3", 60, 158, 65),
    ("dev05", "train", "en-gb-scotland+m6", 47, 172, 70),
    ("dev06", "train", "en-us-nyc+f4", 54, 162, 70),
    ("dev07", "train", "en-gb-x-gbclan+m1", 38, 152, 65),
    ("dev08", "train", "en-gb-x-gbcwmd+f2", 68, 168, 55),
    ("dev09", "test", "en-us+m3", 50, 163, 65),
    ("dev10", "test", "en+f4", 60, 172, 70),
]
UTTERANCES = {"train": 30, "test": 25}

LEXICON = """!SIL SIL
<UNK> SPN
EIGHT EY T
FIVE F AY V
FOUR F AO R
NINE N AY N
OH OW
ONE W AH N
SEVEN S EH V AH N
SIX S IH K S
THREE TH R IY
TWO T UW
ZERO Z IH R OW
ZERO Z IY R OW
"""
SILENCE_PHONES = ["SIL", "SPN"]
OPTIONAL_SILENCE = "SIL"

RATE = 16000


def have_tools():
    return all(shutil.which(t) for t in ("espeak-ng", "sox"))


def plan(seed, per_set=None):
    """The utterances to make: (set, speaker row, utt id, words, utt seed).
    `per_set` overrides the number of utterances per speaker of each set."""
    counts = dict(UTTERANCES, **(per_set or {}))
    rng = random.Random(seed)
    out = []
    for row in SPEAKERS:
        spk, part = row[0], row[1]
        for n in range(counts[part]):
            words = [rng.choice(WORDS) for _ in range(rng.randint(2, 7))]
            out.append((part, row, "%s_%04d" % (spk, n + 1), words,
                        rng.getrandbits(32)))
    return out


def _tool_env():
    """The environment of the synthesisers: ours without LD_PRELOAD, so that
    a library preloaded into the interpreter (a sanitizer's runtime, under
    which espeak-ng hangs) is not forced on them."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def _speak(row, words, tmp):
    _, _, voice, pitch, speed, amp = row
    raw, res = os.path.join(tmp, "raw.wav"), os.path.join(tmp, "16k.wav")
    env = _tool_env()
    subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s",
                    str(speed), "-a", str(amp), "-w", raw,
                    " ".join(w.lower() for w in words)], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sox", "-R", "-D", raw, "-r", str(RATE), "-b", "16", "-c",
                    "1", "-e", "signed-integer", res], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(res, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def make_utterance(row, words, seed, path):
    with tempfile.TemporaryDirectory() as tmp:
        x = _speak(row, words, tmp).astype(np.float64)
    loud = np.nonzero(np.abs(x) > 16)[0]
    if len(loud) == 0:
        raise RuntimeError("espeak-ng gave silence for %s" % " ".join(words))
    speech = x[loud[0]:loud[-1] + 1]
    rng = np.random.default_rng(seed)
    before, after = (int(round(rng.uniform(0.2, 0.4) * RATE)) for _ in "ba")
    y = np.concatenate([np.zeros(before), speech, np.zeros(after)])
    rms = np.sqrt(np.mean(speech ** 2))
    y += rng.standard_normal(len(y)) * rms * 10 ** (-30 / 20)
    y = np.clip(np.round(y), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(y.tobytes())


def write_dict(out):
    with open(os.path.join(out, "lexicon.txt"), "w") as f:
        f.write(LEXICON)
    phones = sorted({p for line in LEXICON.split("\n") for p in line.split()[1:]}
                    - set(SILENCE_PHONES))
    with open(os.path.join(out, "nonsilence_phones.txt"), "w") as f:
        f.write("".join(p + "\n" for p in phones))
    with open(os.path.join(out, "silence_phones.txt"), "w") as f:
        f.write("".join(p + "\n" for p in SILENCE_PHONES))
    with open(os.path.join(out, "optional_silence.txt"), "w") as f:
        f.write(OPTIONAL_SILENCE + "\n")


def synthesise(out, seed=20261226, per_set=None, jobs=4, log=print):
    """Writes the corpus into `out` (made if missing) and returns it."""
    utts = plan(seed, per_set)
    for part in UTTERANCES:
        os.makedirs(os.path.join(out, part, "wav"), exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = [pool.submit(make_utterance, row, words, s,
                               os.path.join(out, part, "wav", utt + ".wav"))
                   for part, row, utt, words, s in utts]
        for f in futures:
            f.result()
    for part in UTTERANCES:
        mine = [u for u in utts if u[0] == part]
        with open(os.path.join(out, part, "wav.scp"), "w") as f:
            f.writelines("%s %s/wav/%s.wav\n" % (u[2], part, u[2]) for u in mine)
        with open(os.path.join(out, part, "text"), "w") as f:
            f.writelines("%s %s\n" % (u[2], " ".join(u[3])) for u in mine)
        with open(os.path.join(out, part, "utt2spk"), "w") as f:
            f.writelines("%s %s\n" % (u[2], u[1][0]) for u in mine)
        spk2utt = {}
        for u in mine:
            spk2utt.setdefault(u[1][0], []).append(u[2])
        with open(os.path.join(out, part, "spk2utt"), "w") as f:
            f.writelines("%s %s\n" % (s, " ".join(us))
                         for s, us in sorted(spk2utt.items()))
    write_dict(out)
    log("synthesised %d utterances into %s" % (len(utts), out))
    return out
