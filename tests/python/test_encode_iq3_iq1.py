"""iq3_xxs, iq3_s, iq1_s and iq1_m encoders against independent oracles: a
float32 numpy re-derivation of every block (iq_lattice_ref) and gguf's
decoders for round trips; the quantize operation writes the same bytes."""

import ctypes

import mlx.core as mx
import numpy as np
import pytest
from gguf import GGMLQuantizationType as QT
from gguf.quants import dequantize as gguf_dequantize

import zorvane
from iq_lattice_ref import REFERENCE
from zqshim import lib, ptr

BYTES = {"iq3_xxs": 98, "iq3_s": 110, "iq1_s": 50, "iq1_m": 56}
GGUF_TYPE = {"iq3_xxs": QT.IQ3_XXS, "iq3_s": QT.IQ3_S, "iq1_s": QT.IQ1_S, "iq1_m": QT.IQ1_M}
CODECS = list(BYTES)


def encode(codec, x, imatrix=None):
    x = np.ascontiguousarray(x, dtype=np.float32)
    out = np.zeros(x.size // 256 * BYTES[codec], dtype=np.uint8)
    f = lib().zq_shim_quantize
    f.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                  ctypes.c_void_p, ctypes.c_size_t]
    im = None
    if imatrix is not None:
        imatrix = np.ascontiguousarray(imatrix, dtype=np.float32)
        im = ptr(imatrix)
    rc = f(codec.encode(), ptr(x), 0, ptr(out), x.size, im, x.shape[-1])
    assert rc == 0, lib().zq_shim_quantize_error().decode()
    return out.reshape(-1, BYTES[codec])


def decode(codec, blocks):
    return gguf_dequantize(blocks.reshape(-1), GGUF_TYPE[codec]).astype(np.float64)


def gaussian(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def importance(k, seed):
    return np.exp(1.5 * np.random.default_rng(seed).standard_normal(k)).astype(np.float32)


def awkward_rows():
    """Two rows of 512 with the sub-blocks the encoders treat specially."""
    x = gaussian((2, 512), 1) * np.linspace(0.05, 3, 512, dtype=np.float32)
    x[0, 32:64] = 0                                  # a silent sub-block
    x[0, 64:96] = -np.abs(x[0, 64:96])               # all negative
    x[0, 96:128] *= 1e-9                             # tiny, not zero
    x[0, 160:168] = [0, 0, 0, -2, 0, 0, 0, 0]        # odd sign group, zeros around
    x[1, 256:288] = 0.75                             # constant sub-block
    x[1, 300:302] = -0.0                             # negative zeros
    return x


@pytest.mark.parametrize("codec", CODECS)
def test_bytes_match_reference(codec):
    x = awkward_rows()
    ims = [importance(512, 2)] if codec == "iq1_s" else [None, importance(512, 2)]
    for im in ims:
        got = encode(codec, x, im)
        for b, block in enumerate(got):
            row, col = divmod(256 * b, 512)
            qw = None if im is None else im[col:col + 256]
            want = REFERENCE[codec](x[row, col:col + 256], qw)
            assert np.array_equal(block, want), (codec, b, im is None)


def relative_rmse(codec, x, im):
    err = decode(codec, encode(codec, x, im)) - x.reshape(-1).astype(np.float64)
    return np.sqrt(np.mean(err ** 2) / np.mean(x.astype(np.float64) ** 2))


def test_round_trip_error_ordered_by_bits():
    x = gaussian((16, 1024), 3)
    im = importance(1024, 4)
    errs = [relative_rmse(c, x, im) for c in ["iq1_s", "iq1_m", "iq3_xxs", "iq3_s"]]
    assert all(a > b for a, b in zip(errs, errs[1:])), errs
    assert errs[0] < 0.7 and errs[-1] < 0.2, errs


@pytest.mark.parametrize("codec", CODECS)
def test_importance_lowers_weighted_error(codec):
    x = gaussian((16, 1024), 5)
    im = importance(1024, 6)

    def weighted(imatrix):
        err = decode(codec, encode(codec, x, imatrix)).reshape(x.shape) - x
        return float(np.sum(im * err ** 2))

    flat = np.ones(1024, np.float32) if codec == "iq1_s" else None
    assert weighted(im) < weighted(flat)


def test_worked_blocks():
    x = awkward_rows()
    # iq3_s: an all-negative sub-block keeps every sign bit (its scale came
    # out positive), a sub-block of magnitudes near 1e-9 still gets points.
    b = encode("iq3_s", x)[0]
    assert (b[74 + 8:74 + 12] == 0xFF).all()
    assert b[74 + 4:74 + 8].tolist() == [0] * 4 and b[2 + 8:2 + 16].tolist() == [0] * 8
    assert b[2 + 24:2 + 32].any() and b[74 + 12:74 + 16].any()
    # iq3_xxs: in the group of one negative value the first zero, least
    # important under weights x^2, takes the parity sign.
    b = encode("iq3_xxs", x)[0]
    word = int(b[66 + 4 * 5:70 + 4 * 5].view(np.uint32)[0])
    assert word & 0x7F == 0b1001
    # iq1: a sub-block below the zero threshold stores point 0 and code 0,
    # and decodes to -0.875 d.
    y = x.copy()
    y[0, :32] = 1e-13
    b = encode("iq1_s", y, importance(512, 7))[0]
    assert b[2:6].tolist() == [0] * 4 and b[34:36].tolist() == [0, 0]
    d = float(b[:2].view(np.float16)[0])
    assert np.array_equal(decode("iq1_s", b)[:32], np.full(32, -0.875 * d))
    y[0, :16] = 5e-8
    b = encode("iq1_m", y)[0]
    assert b[0:2].tolist() == [0, 0] and b[32] == 0 and (b[48] & 7) == 0
    assert (decode("iq1_m", b)[:16] < 0).all()


def test_all_zero_importance_reads_as_equal_importance():
    # A block of the importance vector that is all zero states no preference: it encodes as
    # ones would, rather than weighing every value to nothing (iq1_s then wrote an all-zero
    # block, iq3_xxs a block of point 0). The other block keeps its own importance.
    x = gaussian((2, 512), 8)
    im = importance(512, 10)
    half = im.copy()
    half[256:] = 0
    for codec in CODECS:
        zero = encode(codec, x, np.zeros(512, np.float32))
        assert np.array_equal(zero, encode(codec, x, np.ones(512, np.float32))), codec
        back = decode(codec, zero).reshape(-1, 256)
        assert np.isfinite(back).all() and (back != 0).any(axis=1).all(), codec
        got, want = encode(codec, x, half), encode(codec, x, im)
        assert np.array_equal(got[0::2], want[0::2]), codec
        mixed = np.concatenate([im[:256], np.ones(256, np.float32)])
        assert np.array_equal(got, encode(codec, x, mixed)), codec


def test_quantize_op_writes_the_encoder_bytes():
    x = gaussian((3, 512), 9)
    im = importance(512, 10)
    for codec in CODECS:
        wq, _ = zorvane.quantize(mx.array(x).astype(mx.bfloat16), codec, mx.array(im))
        want = encode(codec, np.array(mx.array(x).astype(mx.bfloat16).astype(mx.float32)), im)
        assert np.array_equal(np.array(wq).reshape(-1, BYTES[codec]), want), codec
