import math

import numpy as np
import pytest

import _zemba

online2 = _zemba.online2
matrix = _zemba.matrix
KaldiFatalError = _zemba.util.KaldiFatalError


def vec(values):
    v = matrix.FloatVector()
    v.from_numpy(np.asarray(values, dtype=np.float32))
    return v


def tones(n):
    t = np.arange(n) / 16000.0
    return (8000 * np.sin(2 * np.pi * 440 * t)
            + 3000 * np.sin(2 * np.pi * 1234 * t)).astype(np.float32)


def encode(samples, chunk):
    enc = online2.OnlineSpeexEncoder(online2.SpeexOptions())
    bits = []
    for start in range(0, len(samples), chunk):
        enc.AcceptWaveform(16000, vec(samples[start:start + chunk]))
        bits += enc.GetSpeexBits()
    enc.InputFinished()
    return bits + enc.GetSpeexBits()


def decode(bits, piece):
    dec = online2.OnlineSpeexDecoder(online2.SpeexOptions())
    out, wave = [], matrix.FloatVector()
    for start in range(0, len(bits), piece):
        dec.AcceptSpeexBits(bits[start:start + piece])
        dec.GetWaveform(wave)
        out.append(wave.numpy().copy())
    return np.concatenate(out) if out else np.zeros(0, np.float32)


def test_options_defaults_and_single_precision():
    o = online2.SpeexOptions()
    assert (o.sample_rate, o.speex_quality, o.speex_bits_frame_size,
            o.speex_wave_frame_size) == (16000.0, 10, 106, 320)
    o.sample_rate = 0.1
    assert o.sample_rate == 0.10000000149011612
    with pytest.raises(TypeError):
        o.speex_quality = 1.5


@pytest.fixture(scope="module")
def coded():
    samples = tones(16000)
    return samples, encode(samples, 16000)


def test_every_frame_is_coded(coded):
    samples, bits = coded
    assert len(bits) == 50 * 106
    assert all(isinstance(b, str) and len(b) == 1 for b in bits)
    assert any(ord(b) >= 128 for b in bits)


@pytest.mark.parametrize("chunk", [1, 160, 1000])
def test_chunking_gives_the_bytes_of_one_call(coded, chunk):
    samples, bits = coded
    assert encode(samples, chunk) == bits


@pytest.mark.parametrize("piece", [1, 50, 1000, 50 * 106])
def test_decoding_in_pieces(coded, piece):
    samples, bits = coded
    out = decode(bits, piece)
    assert len(out) == 50 * 320
    np.testing.assert_array_equal(out, decode(bits, len(bits)))


def test_decoded_signal_resembles_the_input(coded):
    samples, bits = coded
    out = decode(bits, 1000)
    ref = samples[8000:15000]
    best = max(
        (10 * math.log10(np.sum(ref.astype(np.float64) ** 2)
                         / np.sum((out[8000 + d:15000 + d] - ref) ** 2)), d)
        for d in range(50))
    assert best[0] > 19.0 and best[1] == 3


def test_byte_lists_and_their_refusals():
    enc = online2.OnlineSpeexEncoder(config=online2.SpeexOptions())
    assert enc.GetSpeexBits() == []
    enc.AcceptWaveform(sample_rate=16000, waveform=vec(tones(640)))
    bits = enc.GetSpeexBits()
    assert len(bits) == 212 and enc.GetSpeexBits() == []
    dec = online2.OnlineSpeexDecoder(online2.SpeexOptions())
    wave = vec([1, 2, 3])
    dec.GetWaveform(wave)
    assert wave.Dim() == 0
    for bad, text in [
        (None, "Cannot convert None to a character"),
        ("", "Cannot convert empty string to a character"),
        ("\u0100", "Character code point not in range(0x100)"),
        ("ab", "Expected a character, but multi-character string found"),
    ]:
        with pytest.raises(ValueError, match=text.replace("(", r"\(")
                           .replace(")", r"\)")):
            dec.AcceptSpeexBits(bits[:106] + [bad] + bits[106:])
    dec.GetWaveform(wave)
    assert wave.Dim() == 0  # nothing reached the decoder
    for whole in ["abc", b"abc", None, 5]:
        with pytest.raises(TypeError):
            dec.AcceptSpeexBits(whole)
    # Bytes objects of length one and tuples are taken too.
    dec.AcceptSpeexBits(tuple(bytes([ord(c)]) for c in bits[:106]))
    dec.GetWaveform(spx_wave := matrix.FloatVector())
    assert spx_wave.Dim() == 320


def test_codec_errors():
    enc = online2.OnlineSpeexEncoder(online2.SpeexOptions())
    with pytest.raises(KaldiFatalError,
                       match="Sampling frequency mismatch, expected 16000"):
        enc.AcceptWaveform(8000, vec(tones(10)))
    enc.InputFinished()
    with pytest.raises(KaldiFatalError, match=r"AcceptWaveform called after "
                       r"InputFinished\(\) was called."):
        enc.AcceptWaveform(16000, vec(tones(10)))
    low = online2.SpeexOptions()
    low.speex_quality = 8
    with pytest.raises(KaldiFatalError, match="The number of bytes of Speex "
                       "encoded frame mismatch,expected 106, got 70"):
        online2.OnlineSpeexEncoder(low).AcceptWaveform(16000, vec(tones(320)))
    for wave_frame, bits_frame in [(160, 106), (0, 106), (320, 0), (-1, -1)]:
        o = online2.SpeexOptions()
        o.speex_wave_frame_size = wave_frame
        o.speex_bits_frame_size = bits_frame
        with pytest.raises(KaldiFatalError):
            online2.OnlineSpeexEncoder(o)
        with pytest.raises(KaldiFatalError):
            online2.OnlineSpeexDecoder(o)
    for cls in (online2.OnlineSpeexEncoder, online2.OnlineSpeexDecoder):
        with pytest.raises(TypeError):
            cls(None)


def test_samples_are_not_changed_and_views_block_resizing():
    samples = tones(16000)
    v = vec(samples)
    online2.OnlineSpeexEncoder(online2.SpeexOptions()).AcceptWaveform(16000, v)
    np.testing.assert_array_equal(v.numpy(), samples)
    # A sub-vector is a FloatVectorBase: accepted as input.
    m = matrix.FloatMatrix(2, 320)
    online2.OnlineSpeexEncoder(online2.SpeexOptions()).AcceptWaveform(
        16000, m.Row(0))
    dec = online2.OnlineSpeexDecoder(online2.SpeexOptions())
    dec.AcceptSpeexBits(encode(samples[:640], 640))
    out = vec([1.0])
    view = out.numpy()
    with pytest.raises(BufferError):
        dec.GetWaveform(out)
    del view
    dec.GetWaveform(out)
    assert out.Dim() == 2 * 320
    with pytest.raises(TypeError):
        dec.GetWaveform(m.Row(0))
    with pytest.raises(TypeError):
        dec.GetWaveform(None)
