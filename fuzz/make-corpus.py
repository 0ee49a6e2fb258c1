#!/usr/bin/python3
"""Writes the seed corpus of each fuzz target into OUT/<target>/.

The seeds are cut from the toolkit's own files (the golden files made by the
real toolkit and the tests' data), made small so that the fuzzer gets past
the size checks into the bodies quickly. The kept regression inputs of each
target (tests/data/fuzz/<target>) are seeds too.

usage: make-corpus.py OUT [GOLDEN_DIR]
"""
import glob
import os
import struct
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = sys.argv[1]
# The golden files: the shared folder beside the checkout, where CI lays it.
GOLDEN = sys.argv[2] if len(sys.argv) > 2 else next(
    (d for d in (os.path.join(TOP, "..", "shared", "golden"),
                 "/work/shared/golden") if os.path.isdir(d)),
    "/work/shared/golden")
DATA = os.path.join(TOP, "tests", "data")

corpus = {}


def add(target, data):
    corpus.setdefault(target, []).append(bytes(data))


def files(*patterns):
    for base in (GOLDEN, DATA):
        for p in patterns:
            yield from sorted(glob.glob(os.path.join(base, p)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def shrink_binary_object(body, rows_wanted=3):
    """Takes '\\0B<token> ...' from the start of body; returns a small object
    of the same kind or None."""
    if not body.startswith(b"\0B"):
        return None
    body = body[2:]
    tok, _, rest = body.partition(b" ")
    if tok in (b"FM", b"DM"):
        es = 4 if tok == b"FM" else 8
        rows, cols = struct.unpack("<xixi", rest[:10])
        r = min(rows, rows_wanted)
        data = rest[10:10 + r * cols * es]
        return b"\0B" + tok + b" " + struct.pack("<bibi", 4, r, 4, cols) + data
    if tok in (b"FV", b"DV"):
        es = 4 if tok == b"FV" else 8
        (n,) = struct.unpack("<xi", rest[:5])
        m = min(n, 8)
        return b"\0B" + tok + b" " + struct.pack("<bi", 4, m) + rest[5:5 + m * es]
    if tok in (b"CM", b"CM2", b"CM3"):
        mn, rng, rows, cols = struct.unpack("<ffii", rest[:16])
        r = min(rows, rows_wanted)
        head = struct.pack("<ffii", mn, rng, r, cols)
        if tok == b"CM":
            colh = rest[16:16 + 8 * cols]
            data = rest[16 + 8 * cols:]
            cut = b"".join(data[c * rows:c * rows + r] for c in range(cols))
            return b"\0BCM " + head + colh + cut
        es = 2 if tok == b"CM2" else 1
        return b"\0B" + tok + b" " + head + rest[16:16 + r * cols * es]
    return None


# Binary matrices, vectors and compressed matrices, and archives of them.
for path in files("*/*.ark", "matrix/*.ark", "feat/*.ark"):
    raw = read(path)
    key, _, body = raw.partition(b" ")
    small = shrink_binary_object(body)
    if small is None:
        continue
    add("matrix_binary", small)
    add("archive", b"utt1 " + small + b"utt2 " + small)
for path in files("pitch/global_cmvn.stats", "model/global_cmvn.stats"):
    raw = read(path)
    small = shrink_binary_object(raw)
    add("matrix_binary", small if small else raw[:4096])

# Text matrices: the first rows of the toolkit's text feature files.
for path in sorted(files("feat/*.txt"))[:12]:
    lines = read(path).split(b"\n")
    if len(lines) < 4 or not lines[0].rstrip().endswith(b"["):
        continue
    key = lines[0].split()[0]
    rows = [l.rstrip().rstrip(b"]") for l in lines[1:4]]
    mat = b" [\n" + b"\n".join(rows) + b" ]\n"
    add("matrix_text", mat)
    add("matrix_text", b" [ " + rows[0].strip() + b" ]\n")
    add("archive", key + mat + b"utt2" + mat)
add("matrix_text", b"[ 1 2 3\n 4 5 6 ]\n")
add("matrix_text", b"CM [ 1 2\n 3 4 ]\n")

# Integer vectors, alignments and lattices in archives.
for path in files("align/mono_ali.txt", "tables/mono_ali.txt"):
    add("archive", b"\n".join(read(path).split(b"\n")[:3]) + b"\n")
for path in files("lat/mono_lat.txt", "fst/mono_lat.txt"):
    text = read(path)
    first = text.split(b"\n\n")[0] + b"\n\n"
    add("archive", first)
    add("lattice", first.split(b"\n", 1)[1])
for path in files("lat/mono_lat.ark", "fst/mono_lat.ark"):
    raw = read(path)
    add("archive", raw[:4096])
    add("lattice", raw.partition(b" ")[2])

# Word-boundary files (first byte even) and compact lattices over the fuzz
# target's own four-phone model (first byte odd): silence, a two-phone
# word and a one-phone word, with and without reordered self-loops.
for path in files("fst/word_boundary.int", "lat/word_boundary.int"):
    add("word_align", b"\0" + read(path))
add("word_align", b"\0" + b"1 nonword\n2 begin\n3 end\n4 singleton\n")
add("word_align",
    b"\x01" + b"0\t1\t0\t0,1,1_2_3_4_5_6\n1\t2\t7\t0.5,2,7_8_9_10_11_12"
    b"_13_14_15_16_17_18\n2\t3\t9\t0,3,19_20_21_22_23_24\n3\t0,0,\n")
add("word_align",
    b"\x01" + b"0\t1\t7\t0,1,8_7_10_9_12_11_14_13_16_15_18_17\n"
    b"0\t1\t9\t1,1,20_22_24\n1\t0,0,2_4_6\n")
add("word_align", b"\x02" + b"5 5 2 3\n6 6 4\n7 7 2 3\n7 7 4\n0 0 1\n")
add("word_align", b"\x02" + b"1 2 5 6\n2 3 7\n3 3 7 7\n")

# FSTs: binary (vector and const) and the toolkit's text form.
for path in files("fst/*.fst"):
    raw = read(path)
    if len(raw) <= 8192:
        add("fst", raw)
for path in files("fst/small.txt", "fst/G.txt"):
    add("fst", b"\n" + read(path))
    add("lattice", read(path))

# Grammar FSTs (the stream after the binary header): the graphs as the
# top-level FST, alone and with one of them as a nonterminal's FST (id 14
# for #nonterm_bos 10), of each FST type.
def grammar_bytes(offset, top, ifsts):
    def int32(v):
        return b"\x04" + struct.pack("<i", v)
    out = b"<GrammarFst> " + int32(1) + int32(len(ifsts)) + int32(offset) + top
    for nonterminal, f in ifsts:
        out += int32(nonterminal) + f
    return out + b"</GrammarFst> "


for kind in ("const", "vector"):
    graphs = [read(p) for p in files("fst/*.fst")
              if len(read(p)) <= 8192 and read(p)[8:8 + len(kind)] == kind.encode()]
    for g in graphs[:2]:
        add("grammar_fst", grammar_bytes(10, g, []))
        add("grammar_fst", grammar_bytes(10, g, [(14, graphs[-1])]))

# Script files, offsets and ranges, specifiers.
for path in files("tables/*.scp", "wav.scp"):
    add("script", b"\n".join(read(path).split(b"\n")[:4]) + b"\n")
add("script", b"utt1 foo.ark:12\nutt2 foo.ark:0[0:3,1:2]\nutt3 bar.ark[2:4]\n")
add("script", b"ark,s,cs:foo.ark\n")
add("script", b"ark,t,f:-\nscp,p:a.scp\n")
add("script", b"a x.ark:0\nb x.ark:5\n")

# nnet1 networks: the first byte chooses binary (0, the stream after the
# header), text (1) or prototype lines (2).
for path in files("nnet1/*.nnet", "nnet1/*.nnet.txt"):
    raw = read(path)
    if raw.startswith(b"\0B"):
        add("nnet", b"\x00" + raw[2:])
    else:
        add("nnet", b"\x01" + raw)
for path in files("nnet1/*.proto"):
    add("nnet", b"\x02" + read(path))
add("nnet", b"\x02<Splice> <InputDim> 2 <OutputDim> 6 <BuildVector> -1:1 "
    b"</BuildVector>\n<AffineTransform> <InputDim> 6 <OutputDim> 3\n"
    b"<BlockSoftmax> <InputDim> 3 <OutputDim> 3 <BlockDims> 1,2\n")

# nnet2 components: the first byte chooses binary (0) or text (1)
# components read one after another, or initialiser lines (2).
for path in files("nnet2/*.mdl", "nnet2/*.mdl.txt"):
    raw = read(path)
    start = raw.find(b"<Components>")
    end = raw.find(b"</Components>")
    if start < 0 or end < 0:
        continue
    body = raw[start + len(b"<Components>"):end].lstrip(b" \n")
    add("nnet2", (b"\x00" if raw.startswith(b"\0B") else b"\x01") + body)
for path in files("nnet2/nnet.config"):
    add("nnet2", b"\x02" + read(path))
add("nnet2", b"\x01<SpliceComponent> <InputDim> 3 <Context> [ -1 0 2 ] "
    b"<ConstComponentDim> 1 </SpliceComponent> <PnormComponent> <InputDim> 6 "
    b"<OutputDim> 3 <P> 2 </PnormComponent> <SumGroupComponent> <Sizes> "
    b"[ 1 2 ] </SumGroupComponent> <PermuteComponent> <Reorder> [ 2 0 1 ] "
    b"</PermuteComponent> <DctComponent> <Dim> 4 <DctDim> 2 <Reorder> T "
    b"<DctKeepDim> 2 </DctComponent> ")
add("nnet2", b"\x02TanhComponent dim=4\nMaxoutComponent input-dim=6 "
    b"output-dim=2\nMaxpoolingComponent input-dim=8 output-dim=4 "
    b"pool-size=2 pool-stride=2\nSpliceMaxComponent dim=3 context=-1:0:1\n"
    b"BlockAffineComponentPreconditioned input-dim=6 output-dim=4 "
    b"num-blocks=2\nConvolutional1dComponent input-dim=12 output-dim=6 "
    b"patch-dim=2 patch-step=2 patch-stride=6\nDropoutComponent dim=3\n"
    b"AffineComponentPreconditionedOnline input-dim=5 output-dim=4 "
    b"rank-in=2 rank-out=2\n")

# Wave files, cut to 2000 samples with their sizes rewritten.
for path in sorted(files("wav/*.wav"))[:3]:
    raw = read(path)
    pos = 12
    out = bytearray(raw[:12])
    while pos + 8 <= len(raw):
        cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        if cid == b"data":
            size = min(size, 4000)
            out += cid + struct.pack("<I", size) + raw[pos + 8:pos + 8 + size]
            break
        out += raw[pos:pos + 8 + size]
        pos += 8 + size
    out[4:8] = struct.pack("<I", len(out) - 8)
    add("wave", out)

# Speex: piece sizes, then samples of a wave as bytes (encoded by the
# second half of the target; the decoder reads them as damaged frames).
for i, path in enumerate(sorted(files("wav/*.wav"))[:2]):
    add("speex", bytes([i * 25]) + read(path)[44:44 + 2 * 700])

# Tokens and basic types: two control bytes, then the stream.
add("token", b"\x00\x02<Dim> 4 [ 1 2 3 ] 2.5 T <Dim>")
add("token", b"\x01\x02<Dim> \x04\x07\x00\x00\x00\x04\x02\x00\x00\x00\x01\x02\x03\x04")
add("token", b"\x01\x10\x04\x03\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\xf0\x3f")
add("token", b"\x00\x12[ 1 2 ; 3 4 ] [ 5 6 ]")

# HMM topologies (text, and binary cut from a model), transition models,
# trees and event maps, posteriors.
for path in files("fst/topo", "hmm/topo"):
    add("topology", read(path))
for path in files("model/mono/final.mdl", "hmm/mono_trans.mdl"):
    raw = read(path)
    start = raw.find(b"<Topology> ") + len(b"<Topology> ")
    end = raw.find(b"</Topology> ") + len(b"</Topology> ")
    if start > 20 and end > start:
        add("topology", raw[start:end])
        add("topology", b"<Topology> " + raw[start:end])
    cut = raw.find(b"</TransitionModel> ")
    if cut > 0:
        add("transition_model", raw[:cut + len(b"</TransitionModel> ")])
for path in files("model/mono/final.mdl.txt", "hmm/mono_trans.mdl.txt"):
    text = read(path)
    cut = text.find(b"</TransitionModel>")
    if cut > 0:
        add("transition_model", text[:text.find(b"\n", cut) + 1])
for path in files("model/mono/tree", "model/mono/tree.txt", "tree/tree.txt",
                  "tree/mono_tree", "tree/mono_tree.txt"):
    add("tree", read(path))
add("tree", b"SE 0 [ 1 2 ]\n{ TE -1 2 ( CE 0 CE 1 ) \nCE 2 } \n")
add("tree", b"GCL 2 0.01 [ 1 2\n 3 4 ]\n")
add("tree", b"SCL 1 2 3 ")
add("tree", b"VCL <Weight> 2 <Sumsq> 3 <Stats> [ 1 2 ]\n")
# Tree building: statistics (the whole file and cut to a few entries),
# questions, roots files, refinement options and phone maps.
for path in files("tree/treeacc"):
    raw = read(path)
    add("tree_build", raw)
    # The first entries only, with the count patched: "\0BBTS \4" + count.
    head = raw[:raw.find(b"EV ", 4000)]
    add("tree_build", head[:7] + (4).to_bytes(4, "little") + head[11:])
for path in files("tree/questions.qst"):
    raw = read(path)
    add("tree_build", raw[:raw.find(b"<Key>", 200)] + b"</Questions> ")
    add("tree_build", raw[2:raw.find(b"<Key>", 200)] + b"</Questions> ")
for path in files("tree/roots.int", "tree/sets.int"):
    add("tree_build", read(path))
add("tree_build", b"<RefineClustersOptions> 3 7 </RefineClustersOptions> ")
add("tree_build", b"<QuestionsForKey> 2 [ 1 2 ] [ 3 ] "
                  b"<RefineClustersOptions> 0 2 </RefineClustersOptions> "
                  b"</QuestionsForKey> ")
add("tree_build", b"1 1\n2 1\n3 2\n")
add("tree_build", b"shared split 1 2 3 4\nnot-shared not-split 5\n")
for path in files("align/mono_post.txt", "hmm/mono_post.txt"):
    line = read(path).split(b"\n")[0]
    add("posterior", line.partition(b" ")[2][:400] + b"\n")
add("posterior", b"[ ] [ 3 1 ] [ 5 0.25 7 0.75 ] \n")
add("posterior", b"\x00B\x04\x02\x00\x00\x00\x04\x01\x00\x00\x00\x04\x03\x00\x00\x00"
                 b"\x04\x00\x00\x80\x3f\x04\x00\x00\x00\x00")
add("posterior", b"\x00B\x04\x01\x00\x00\x00\x04\x01\x00\x00\x00\x04\x02\x00\x00\x00"
                 b"FV \x04\x02\x00\x00\x00\x00\x00\x80\x3f\x00\x00\x00\x40")

# Ilabel info (fstcomposecontext's --write-ilabels), in both forms: the
# monophone system's (one entry per phone of phones.txt, the disambiguation
# symbols negated) and a few triphone windows.
def ilabel_info_bytes(entries, binary):
    if binary:
        out = b"\x04" + struct.pack("<i", len(entries))
        for e in entries:
            out += b"\x04" + struct.pack("<i", len(e))
            out += b"".join(struct.pack("<i", x) for x in e)
        return out
    out = b"%d " % len(entries)
    for e in entries:
        out += b"[ " + b"".join(b"%d " % x for x in e) + b"]\n"
    return out


for path in files("fst/phones.txt"):
    entries = [[]]
    for line in read(path).split(b"\n"):
        fields = line.split()
        if len(fields) == 2 and fields[1] != b"0":
            key = int(fields[1])
            entries.append([-key] if fields[0].startswith(b"#") else [key])
    add("ilabel_info", ilabel_info_bytes(entries, True))
    add("ilabel_info", ilabel_info_bytes(entries[:12], False))
windows = [[], [0], [-87], [0, 1, 2], [1, 2, 3], [2, 3, 0], [-88]]
add("ilabel_info", ilabel_info_bytes(windows, True))
add("ilabel_info", ilabel_info_bytes(windows, False))

# GMM files: the first byte chooses a diagonal GMM (0 binary, 1 text), an
# acoustic model (2, 3), a GMM accumulator (4, 5) or an acoustic-model
# accumulator (6, 7); binary bodies are the stream after the header.
def gmm_parts(raw, begin, end):
    """The pieces of raw from each begin token to the end token after it."""
    out, pos = [], 0
    while len(out) < 3:
        start = raw.find(begin, pos)
        if start < 0:
            break
        stop = raw.find(end, start)
        if stop < 0:
            break
        out.append(raw[start:stop + len(end)])
        pos = stop
    return out


for path in files("gmm/ubm.dubm", "model/ubm.dubm"):
    raw = read(path)
    add("gmm", b"\x00" + raw[2:])
for path in files("model/mono/0.mdl", "gmm/mono_0.mdl"):
    raw = read(path)
    am = raw.find(b"<DIMENSION> ")
    if am > 0:
        add("gmm", b"\x02" + raw[am:])
    for part in gmm_parts(raw, b"<DiagGMM> ", b"</DiagGMM> "):
        add("gmm", b"\x00" + part)
for path in files("model/mono/0.mdl.txt", "gmm/mono_0.mdl.txt"):
    text = read(path)
    am = text.find(b"<DIMENSION> ")
    if am > 0:
        add("gmm", b"\x03" + text[am:])
    for part in gmm_parts(text, b"<DiagGMM> ", b"</DiagGMM>"):
        add("gmm", b"\x01" + part + b"\n")
for path in files("align/mono_stats.acc", "gmm/mono_stats.acc"):
    raw = read(path)
    acc = raw.find(b"<NUMPDFS> ")
    parts = gmm_parts(raw, b"<GMMACCS> ", b"</GMMACCS> ")
    for part in parts:
        add("gmm", b"\x04" + part)
    if acc > 0 and parts:
        add("gmm", b"\x06" + raw[acc:acc + 15] + parts[0])
add("gmm", b"\x01<DiagGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVVARS> [ 0 1 \n 2 3 ] "
    b"<INV_VARS> [ 1 1 \n 2 2 ] </DiagGMM> ")
add("gmm", b"\x05<GMMACCS> <VECSIZE> 2 <NUMCOMPONENTS> 1 <FLAGS> 7 <OCCUPANCY> "
    b"[ 3 ] <MEANACCS> [ 1 2 ] <DIAGVARACCS> [ 4 5 ] </GMMACCS> ")
add("gmm", b"\x07<NUMPDFS> 1 <GMMACCS> <VECSIZE> 1 <NUMCOMPONENTS> 1 <FLAGS> 1 "
    b"<OCCUPANCY> [ 2 ] <MEANACCS> [ 1 ] </GMMACCS> <total_like> 3 "
    b"<total_frames> 2 ")

# Language models: the digits model in words and in ids, cut to its
# unigrams, and the constant ARPA model built from it (in the kept inputs).
for path in files("lm/digits.arpa"):
    text = read(path)
    add("lm", text)
    ids = {}
    table = next(files("fst/words.txt", "lm/words.txt"))
    for line in read(table).split(b"\n"):
        if line.strip():
            sym, key = line.split()
            ids[sym] = key
    out = []
    in_ngrams = False
    for line in text.split(b"\n"):
        if line.startswith(b"\\1-grams:"):
            in_ngrams = True
        if in_ngrams and line.strip() and not line.startswith(b"\\"):
            fields = line.split(b"\t")
            fields[1] = b" ".join(ids.get(w, w) for w in fields[1].split())
            line = b"\t".join(fields)
        out.append(line)
    integer = b"\n".join(out)
    add("lm", integer)
    head = integer[:integer.find(b"\\2-grams:")]
    add("lm", head.replace(b"ngram 2=14\nngram 3=2\n", b"") + b"\\end\\\n")


# Full-covariance GMM files: the first byte chooses a full GMM (0 binary,
# 1 text) or its accumulator (2, 3). There are no such files among the
# toolkit's: the first components of the diagonal background model are
# written in the full form, as the toolkit's conversion writes them.
def full_from_diag(raw, keep=3):
    """A binary full GMM from the first `keep` components of a binary
    diagonal one (the stream after the header)."""
    def vec(pos):
        assert raw[pos:pos + 3] == b"FV "
        (n,) = struct.unpack("<xi", raw[pos + 3:pos + 8])
        vals = struct.unpack("<%df" % n, raw[pos + 8:pos + 8 + 4 * n])
        return list(vals), pos + 8 + 4 * n
    def mat(pos):
        assert raw[pos:pos + 3] == b"FM "
        rows, cols = struct.unpack("<xixi", raw[pos + 3:pos + 13])
        vals = struct.unpack("<%df" % (rows * cols),
                             raw[pos + 13:pos + 13 + 4 * rows * cols])
        return [list(vals[r * cols:(r + 1) * cols]) for r in range(rows)], \
            pos + 13 + 4 * rows * cols
    gconsts, pos = vec(raw.index(b"<GCONSTS> ") + 10)
    weights, pos = vec(raw.index(b"<WEIGHTS> ") + 10)
    means_invvars, pos = mat(raw.index(b"<MEANS_INVVARS> ") + 16)
    inv_vars, pos = mat(raw.index(b"<INV_VARS> ") + 11)
    n, dim = min(keep, len(weights)), len(inv_vars[0])
    out = b"<FullGMM> <GCONSTS> FV " + struct.pack("<bi", 4, n)
    out += struct.pack("<%df" % n, *gconsts[:n])
    out += b"<WEIGHTS> FV " + struct.pack("<bi", 4, n)
    out += struct.pack("<%df" % n, *weights[:n])
    out += b"<MEANS_INVCOVARS> FM " + struct.pack("<bibi", 4, n, 4, dim)
    for r in range(n):
        out += struct.pack("<%df" % dim, *means_invvars[r])
    out += b"<INV_COVARS> "
    for r in range(n):
        packed = []
        for i in range(dim):
            packed += [0.0] * i + [inv_vars[r][i]]
        out += b"FP " + struct.pack("<bi", 4, dim)
        out += struct.pack("<%df" % len(packed), *packed)
    return out + b"</FullGMM> "


for path in files("gmm/ubm.dubm", "model/ubm.dubm"):
    add("full_gmm", b"\x00" + full_from_diag(read(path)[2:]))
    break
add("full_gmm", b"\x01<FullGMM> <WEIGHTS> [ 0.5 0.5 ] <MEANS_INVCOVARS> [ 0 1 \n"
    b" 2 3 ] <INV_COVARS> [ 1 \n 0.5 2 ] [ 2 \n 0 1 ] </FullGMM> ")
add("full_gmm", b"\x03<GMMACCS> <VECSIZE> 2 <NUMCOMPONENTS> 1 <FLAGS> 7 "
    b"<OCCUPANCY> [ 3 ] <MEANACCS> [ 1 2 ] <FULLVARACCS> [ 4 \n 1 5 ] "
    b"</GMMACCS> ")
add("full_gmm", b"\x02<GMMACCS> <VECSIZE> \x04\x02\x00\x00\x00<NUMCOMPONENTS> "
    b"\x04\x01\x00\x00\x00<FLAGS> \x02\x07\x00<OCCUPANCY> FV \x04\x01\x00\x00"
    b"\x00\x00\x00\x40\x40<MEANACCS> FM \x04\x01\x00\x00\x00\x04\x02\x00\x00"
    b"\x00\x00\x00\x80\x3f\x00\x00\x00\x40<FULLVARACCS> FP \x04\x02\x00\x00"
    b"\x00\x00\x00\x80\x40\x00\x00\x80\x3f\x00\x00\xa0\x40</GMMACCS> ")

# Feature-transform statistics: the first byte chooses affine statistics (0
# binary, 1 text), their compressed form (2, 3), LDA statistics (4, 5) or
# MLLT statistics (6, 7). acc-lda's statistics in text, whole and cut to
# their first classes; the kept inputs add the other kinds.
for path in files("transform/lda.acc"):
    text = read(path)
    add("transform", b"\x05" + text)
    add("transform", b"\x05<LDAACCS> <VECSIZE> 117 <NUMCLASSES> 2 "
        b"<ZERO_ACCS> [ 3 5 ] </LDAACCS> ")
add("transform", b"\x01<DIMENSION> 1 \n<BETA> 2 \n<K>  [\n  1 2 ]\n<G> 1 \n"
    b"[\n  4 \n  1 2 ]\n")
add("transform", b"\x07<MlltAccs> \n2 1 <G> \n[\n  1 ]\n</MlltAccs> \n")

# i-vector files: the first byte chooses an extractor (0 binary, 1 text),
# training statistics (2, 3) or online estimation statistics (4, 5). The
# extractor seed is the toolkit's, cut to its first Gaussians and dimensions.
def small_extractor(raw, g=2, d=3, s=2):
    """A binary extractor from the first g Gaussians, d feature and s
    i-vector dimensions of a binary one (the stream after the header)."""
    def dmat(pos):
        assert raw[pos:pos + 3] == b"DM "
        rows, cols = struct.unpack("<xixi", raw[pos + 3:pos + 13])
        vals = struct.unpack("<%dd" % (rows * cols),
                             raw[pos + 13:pos + 13 + 8 * rows * cols])
        return rows, cols, vals, pos + 13 + 8 * rows * cols
    def packed(pos):
        assert raw[pos:pos + 3] == b"DP "
        (n,) = struct.unpack("<xi", raw[pos + 3:pos + 8])
        k = n * (n + 1) // 2
        vals = struct.unpack("<%dd" % k, raw[pos + 8:pos + 8 + 8 * k])
        return n, vals, pos + 8 + 8 * k
    pos = raw.index(b"<w_vec> ") + 8
    assert raw[pos:pos + 3] == b"DV "
    (n,) = struct.unpack("<xi", raw[pos + 3:pos + 8])
    w_vec = struct.unpack("<%dd" % n, raw[pos + 8:pos + 8 + 8 * n])
    pos = raw.index(b"<M> ") + 4 + 5
    ms = []
    for _ in range(g):
        rows, cols, vals, pos = dmat(pos)
        ms.append([vals[r * cols + c] for r in range(d) for c in range(s)])
    pos = raw.index(b"<SigmaInv> ") + 11
    sigmas = []
    for _ in range(g):
        n, vals, pos = packed(pos)
        sigmas.append(vals[:d * (d + 1) // 2])
    offset = raw[raw.index(b"<IvectorOffset> ") + 16:][:9]
    out = b"<IvectorExtractor> <w> DM " + struct.pack("<bibi", 4, 0, 4, 0)
    out += b"<w_vec> DV " + struct.pack("<bi", 4, g)
    out += struct.pack("<%dd" % g, *w_vec[:g])
    out += b"<M> " + struct.pack("<bi", 4, g)
    for m in ms:
        out += b"DM " + struct.pack("<bibi", 4, d, 4, s)
        out += struct.pack("<%dd" % len(m), *m)
    out += b"<SigmaInv> "
    for sig in sigmas:
        out += b"DP " + struct.pack("<bi", 4, d)
        out += struct.pack("<%dd" % len(sig), *sig)
    return out + b"<IvectorOffset> " + offset + b"</IvectorExtractor> "


for path in files("model/extractor.ie", "ivector/extractor.ie"):
    add("ivector", b"\x00" + small_extractor(read(path)[2:]))
    break
add("ivector", b"\x01<IvectorExtractor> <w> [ 0 0 \n 0 0 ]\n<w_vec> [ ]\n"
    b"<M> 2 [\n 1 2 ]\n [\n 3 4 ]\n<SigmaInv> [\n 1 ]\n [\n 2 ]\n"
    b"<IvectorOffset> 1 </IvectorExtractor> ")
add("ivector", b"\x03<IvectorExtractorStats> <TotAuxf> -10 <gamma> [ 2 1 ]\n"
    b"<Y> 2 [\n 1 2 ]\n [\n 3 4 ]\n<R> [\n 2 1 3 \n 1 0.5 2 ]\n<Q> [ ]\n"
    b"<G> [ ]\n<S> 2 [\n 4 ]\n [\n 5 ]\n<NumIvectors> 2 <IvectorSum> [ 2 0.5 ]\n"
    b"<IvectorScatter> [\n 3 \n 0.2 1 ]\n</IvectorExtractorStats> ")
stats = b"<IvectorExtractorStats> <TotAuxf> \x08" + struct.pack("<d", -10.0)
stats += b"<gamma> DV " + struct.pack("<bi2d", 4, 2, 2.0, 1.0)
stats += b"<Y> " + struct.pack("<bi", 4, 2)
stats += b"DM " + struct.pack("<bibi2d", 4, 1, 4, 2, 1.0, 2.0)
stats += b"DM " + struct.pack("<bibi2d", 4, 1, 4, 2, 3.0, 4.0)
stats += b"<R> FM " + struct.pack("<bibi6f", 4, 2, 4, 3, 2, 1, 3, 1, .5, 2)
stats += b"<Q> FM " + struct.pack("<bibi", 4, 0, 4, 0)
stats += b"<G> DM " + struct.pack("<bibi", 4, 0, 4, 0)
stats += b"<S> " + struct.pack("<bi", 4, 2)
stats += b"DP " + struct.pack("<bid", 4, 1, 4.0)
stats += b"DP " + struct.pack("<bid", 4, 1, 5.0)
stats += b"<NumIvectors> \x08" + struct.pack("<d", 2.0)
stats += b"<IvectorSum> DV " + struct.pack("<bi2d", 4, 2, 2.0, 0.5)
stats += b"<IvectorScatter> DP " + struct.pack("<bi3d", 4, 2, 3.0, 0.2, 1.0)
add("ivector", b"\x02" + stats + b"</IvectorExtractorStats> ")
add("ivector", b"\x05<OnlineIvectorEstimationStats> <PriorOffset> 1 "
    b"<MaxCount> 0 <NumFrames> 2 <QuadraticTerm> [\n 3 \n 0.5 2 ]\n"
    b"<LinearTerm> [ 1 0.5 ]\n</OnlineIvectorEstimationStats> ")
online = b"<OnlineIvectorEstimationStats> <PriorOffset> \x08"
online += struct.pack("<d", 1.0) + b"<MaxCount> \x08" + struct.pack("<d", 0.0)
online += b"<NumFrames> \x08" + struct.pack("<d", 2.0)
online += b"<QuadraticTerm> DP " + struct.pack("<bi3d", 4, 2, 3.0, 0.5, 2.0)
online += b"<LinearTerm> DV " + struct.pack("<bi2d", 4, 2, 1.0, 0.5)
add("ivector", b"\x04" + online + b"</OnlineIvectorEstimationStats> ")

# PLDA models (first byte even: binary, odd: text); the models the tests
# train are kept in tests/data/fuzz/plda.
add("plda", b"\x01<Plda> [ 0 1 ] [ 1 0 \n 0 1 ] [ 2 1 ] </Plda> ")
add("plda", b"\x01<Plda> [ 0.5 ] [ 2 ] [ 0 ] </Plda> ")

# Logistic-regression models (first byte even: binary, odd: text), with and
# without class labels; the models the tests train are kept in
# tests/data/fuzz/logistic_regression.
add("logistic_regression", b"\x01<LogisticRegression> <weights> [ 1 2 \n 3 4 ]"
    b"\n<class> [ 0 1 ]\n</LogisticRegression> ")
add("logistic_regression", b"\x01<LogisticRegression> <weights> [ 1 2 3 ]"
    b"\n</LogisticRegression> </LogisticRegression> ")

# nnet2 networks (0 binary, 1 text) and model files (2, 3): the golden
# models whole, and the network each holds.
for path in files("nnet2/*.mdl", "nnet2/*.mdl.txt"):
    raw = read(path)
    binary = raw.startswith(b"\0B")
    start = raw.find(b"<Nnet>")
    end = raw.find(b"</Nnet>")
    if start < 0 or end < 0:
        continue
    net = raw[start:end + len(b"</Nnet>")] + (b"" if binary else b" ")
    add("nnet2_model", (b"\x00" if binary else b"\x01") + net)
    add("nnet2_model", (b"\x02" + raw[2:]) if binary else (b"\x03" + raw))
add("nnet2_model", b"\x01<Nnet> <NumComponents> 2 <Components> "
    b"<TanhComponent> <Dim> 3 <ValueSum> [ ] <DerivSum> [ ] <Count> 0 "
    b"</TanhComponent> <SoftmaxComponent> <Dim> 3 <ValueSum> [ ] "
    b"<DerivSum> [ ] <Count> 0 </SoftmaxComponent> </Components> </Nnet> ")

# nnet2 training examples (first byte even: binary, odd: text): the first
# entries of the toolkit's archive and of its text form, keys cut off.
for path in files("nnet2/egs.ark", "nnet2/egs_first_utt.txt"):
    raw = read(path)
    binary = b"\0B" in raw[:64]
    end_token = b"</NnetExample> "
    start = 0
    for _ in range(2):
        end = raw.find(end_token, start)
        if end < 0:
            break
        entry = raw[start:end + len(end_token)]
        body = entry[entry.find(b" ") + 1:]
        add("nnet2_example", (b"\x00" + body[2:]) if binary else
            (b"\x01" + body))
        start = end + len(end_token)
        while start < len(raw) and raw[start:start + 1] in b"\n":
            start += 1
add("nnet2_example", b"\x01<NnetExample> <Lab2> 2 1 3 0.5 0 <InputFrames> "
    b"[ 1 2 \n 3 4 \n 5 6 ] <LeftContext> 1 <SpkInfo> [ 1 ] </NnetExample> ")

# nnet2 discriminative examples (first byte even: binary, odd: text): the
# toolkit's lattices of the first utterances with their alignments and
# (for brevity) the first rows of their features as the input frames.
def disc_example_seeds():
    lats = read(os.path.join(GOLDEN, "lat", "mono_lat.ark"))
    alis = {}
    for line in open(os.path.join(GOLDEN, "align", "mono_ali.txt")):
        parts = line.split()
        if parts:
            alis[parts[0]] = [int(x) for x in parts[1:]]
    keys = [k for k in alis if (k + " ").encode() in lats]
    for n, key in enumerate(keys[:2]):
        start = lats.find((key + " ").encode()) + len(key) + 1
        nxt = [lats.find((k + " ").encode()) for k in keys[n + 1:]]
        end = min([x for x in nxt if x > start] or [len(lats)])
        fst_bytes = lats[start:end]
        ali = alis[key]
        rows = len(ali) + 2
        frames = struct.pack("<%df" % (rows * 3),
                             *[(r * 7 + c) % 11 - 5.0 for r in range(rows)
                               for c in range(3)])
        body = (b"<DiscriminativeNnetExample> <Weight> " +
                struct.pack("<bf", 4, 1.0) + b"<NumAli> " +
                struct.pack("<bi", 4, len(ali)) +
                struct.pack("<%di" % len(ali), *ali) + fst_bytes +
                b"<InputFrames> FM " + struct.pack("<bibi", 4, rows, 4, 3) +
                frames + b"<LeftContext> " + struct.pack("<bi", 4, 1) +
                b"<SpkInfo> FV " + struct.pack("<bi", 4, 0) +
                b"</DiscriminativeNnetExample> ")
        add("nnet2_disc_example", b"\x00" + body)


if os.path.exists(os.path.join(GOLDEN, "lat", "mono_lat.ark")):
    disc_example_seeds()
add("nnet2_disc_example", b"\x01<DiscriminativeNnetExample> <Weight> 1 "
    b"<NumAli> [ 2 3 4 ]\n\n0\t1\t5\t1,2,2_3\n1\t3,0,4\n\n<InputFrames> "
    b"[ 1 2 \n 3 4 \n 5 6 \n 7 8 ] <LeftContext> 1 <SpkInfo> [ ] "
    b"</DiscriminativeNnetExample> ")

# nnet3 and chain data: the first byte chooses examples (0 binary, 1 text),
# index vectors (2, 3), cindex vectors (4, 5), chain supervision (6, 7) or
# chain examples (8, 9).
for path in files("nnet3/egs.ark", "nnet3/egs_head.ark", "nnet3/egs_head.txt",
                  "nnet3/egs_first_utt.txt"):
    raw = read(path)
    binary = b"\0B" in raw[:64]
    end = raw.find(b"</Nnet3Eg> ")
    if end < 0:
        continue
    first = raw[:end + len(b"</Nnet3Eg> ")].partition(b" ")[2]
    if binary:
        add("nnet3", b"\x00" + first[2:])
    else:
        add("nnet3", b"\x01" + first)
add("nnet3", b"\x02<I1V> \x04\x04\x00\x00\x00\xfe\x01\x7f\x04\x01\x00\x00\x00"
    b"\x04\x05\x00\x00\x00\x04\x00\x00\x00\x00\x01")
add("nnet3", b"\x03<I1V> 2 <I1> 0 -2 0 <I1> 1 3 4 ")
add("nnet3", b"\x04<I1V> \x04\x03\x00\x00\x00|\x04\x00\x00\x00\x00\x7e"
    b"|\x04\x02\x00\x00\x00\x05")
add("nnet3", b"\x05<I1V> 3 [0 :<I1> 0 0 0 <I1> 1 0 0 ][2 :<I1> 0 0 1 ]")
for path in files("chain/egs.ark", "chain/supervision_eg1.bin"):
    raw = read(path)
    start = raw.find(b"<Supervision>")
    end = raw.find(b"</Supervision> ", start)
    if start >= 0 and end >= 0:
        add("nnet3", b"\x06" + raw[start:end + len(b"</Supervision> ")])
for path in files("chain/egs.ark", "nnet3/chain_egs_head.ark",
                  "chain/egs_first_utt.txt", "nnet3/chain_egs_head.txt"):
    raw = read(path)
    end = raw.find(b"</Nnet3ChainEg> ")
    if end < 0:
        continue
    body = raw[:end + len(b"</Nnet3ChainEg> ")].partition(b" ")[2]
    if body.startswith(b"\0B"):
        add("nnet3", b"\x08" + body[2:])
    else:
        add("nnet3", b"\x09" + body)
for path in files("chain/supervision.txt", "chain/supervision_utt1.txt"):
    raw = read(path)
    end = raw.find(b"</Supervision> ")
    if end >= 0:
        add("nnet3", b"\x07" + raw[:end + len(b"</Supervision> ")].partition(b" ")[2])
# Networks (10 binary, 11 text) and a model file.
for path in files("nnet3/init.raw", "nnet3/trained.raw", "chain/init.raw",
                  "nnet3/init.mdl", "nnet3/model/init.raw",
                  "nnet3/model/chain_trained.raw"):
    add("nnet3", b"\x0a" + read(path)[2:])
for path in files("nnet3/init.raw.txt", "chain/trained.raw.txt",
                  "nnet3/model/init.raw.txt",
                  "nnet3/components/chain_of_types.raw.txt",
                  "nnet3/components/general_types.raw.txt"):
    add("nnet3", b"\x0b" + read(path))
add("nnet3", b"\x0b<Nnet3> \ninput-node name=input dim=2\n"
    b"component-node name=t component=t input=input\n"
    b"component-node name=f component=f input=Append(t, Offset(t, 1))\n"
    b"output-node name=output input=f objective=linear\n\n"
    b"<NumComponents> 2 \n<ComponentName> t <TdnnComponent> <LearningRate> "
    b"0.001 <TimeOffsets> [ -1 0 2 ]\n<LinearParams>  [\n  1 2 3 4 5 6 \n"
    b"  -1 0.5 0 2 1 -3 ]\n<BiasParams>  [ 0.25 -1 ]\n<OrthonormalConstraint>"
    b" 0 <UseNaturalGradient> T <NumSamplesHistory> 2000 <AlphaInOut> 4 4 "
    b"<RankInOut> 20 80 </TdnnComponent> \n<ComponentName> f "
    b"<FixedAffineComponent> <LinearParams>  [\n  1 0 0 1 ]\n<BiasParams>  "
    b"[ 0.5 ]\n</FixedAffineComponent> \n</Nnet3> ")


# Online front end: adaptation states (binary, text) and configuration files.
cmvn = (b"<OnlineCmvnState> <SpeakerCmvnStats> [\n 1 2 3\n 1 4 0 ]\n"
        b"<GlobalCmvnStats> [\n 10 20 5\n 30 90 0 ]\n<FrozenState> [ ]\n"
        b"</OnlineCmvnState> ")
add("online2", b"\x01<OnlineIvectorExtractorAdaptationState> <CmvnState> "
    + cmvn + b"<IvectorStats> <OnlineIvectorEstimationStats> <PriorOffset> 1 "
    b"<MaxCount> 0 <NumFrames> 2 <QuadraticTerm> [\n 3 \n 0.5 2 ]\n"
    b"<LinearTerm> [ 1 0.5 ]\n</OnlineIvectorEstimationStats> "
    b"</OnlineIvectorExtractorAdaptationState> ")
bmat = b"DM " + struct.pack("<bibi", 4, 2, 4, 3) + struct.pack("<6d", 1, 2, 3, 1, 4, 0)
bempty = b"DM " + struct.pack("<bibi", 4, 0, 4, 0)
add("online2", b"\x00<OnlineIvectorExtractorAdaptationState> <CmvnState> "
    b"<OnlineCmvnState> <SpeakerCmvnStats> " + bmat + b"<GlobalCmvnStats> "
    + bmat + b"<FrozenState> " + bempty + b"</OnlineCmvnState> <IvectorStats> "
    + online + b"</OnlineIvectorExtractorAdaptationState> ")
for i, name in enumerate(["online_nnet3.conf", "ivector_extractor.conf",
                          "online_decoding.conf", "mfcc.conf", "splice.conf",
                          "online_cmvn.conf"]):
    for path in files("online2/conf/" + name):
        add("online2", bytes([2 + i]) + read(path))
add("online2", b"\x07--min-f0=60\n--max-f0=300 # pitch\n--delta-pitch-noise-stddev=0\n")
add("online2", b"\x08--silence-phones=1:2,3\n--silence-weight=0.01\n")

kept = os.path.join(DATA, "fuzz")
for target in sorted(set(corpus) | set(os.listdir(kept))):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    items = corpus.get(target, [])
    for path in sorted(glob.glob(os.path.join(DATA, "fuzz", target, "*"))):
        items.append(read(path))
    for i, data in enumerate(items):
        with open(os.path.join(d, "seed-%03d" % i), "wb") as f:
            f.write(data)
    print("%-14s %3d seeds" % (target, len(items)))
