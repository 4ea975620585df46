"""CPU block decoders against gguf's reference dequantization, all codecs and output types."""

import ctypes

import numpy as np
import pytest
from gguf import GGML_QUANT_SIZES, GGMLQuantizationType
from gguf.quants import dequantize as gguf_dequantize

import zqshim

CODECS = ["q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0",
          "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs", "iq2_xxs", "iq2_xs", "iq2_s", "iq1_s", "iq1_m"]

# Byte offsets of the fp16 scale fields of each block (iq1_m has none: see finite_scales).
FP16_FIELDS = {"q8_0": [0], "q4_0": [0], "q4_1": [0, 2], "q5_0": [0], "q5_1": [0, 2],
               "q2_k": [80, 82], "q3_k": [108], "q4_k": [0, 2], "q5_k": [0, 2], "q6_k": [208],
               "iq1_m": []}

OUT_TYPES = {np.float32: 0, np.float16: 1, "bfloat16": 2}


def block_shape(codec):
    return GGML_QUANT_SIZES[GGMLQuantizationType[codec.upper()]]


def random_finite_f16(rng, size):
    h = rng.integers(0, 1 << 16, size=size, dtype=np.uint16)
    return np.where((h & 0x7C00) == 0x7C00, h & 0x83FF, h).astype(np.uint16)


def random_blocks(codec, nblocks, rng):
    """Random wire bytes whose fp16 scale fields are finite (subnormals included)."""
    _, nbytes = block_shape(codec)
    b = rng.integers(0, 256, size=(nblocks, nbytes), dtype=np.uint8)
    for off in FP16_FIELDS.get(codec, [0]):
        b[:, off:off + 2] = random_finite_f16(rng, nblocks).view(np.uint8).reshape(nblocks, 2)
    if codec == "iq1_m":
        # The super-block scale is the top nibbles of the four uint16 at offset 48.
        sc = b[:, 48:56].copy().view(np.uint16)
        d = random_finite_f16(rng, nblocks)[:, None]
        sc = (sc & 0x0FFF) | (((d >> (4 * np.arange(4, dtype=np.uint16))) & 0xF) << 12)
        b[:, 48:56] = sc.astype(np.uint16).view(np.uint8)
    return b


def decode(codec, src, n, out, out_type):
    rc = zqshim.lib().zq_shim_dequantize(codec.encode(), zqshim.ptr(src), zqshim.ptr(out),
                                         ctypes.c_size_t(n), OUT_TYPES[out_type])
    assert rc == 0


def bf16_round(x):
    """float32 -> bfloat16 bits: nearest, ties to even, NaN -> 0x7FC0."""
    u = x.view(np.uint32)
    upper, lower = u >> 16, u & 0xFFFF
    up = (lower > 0x8000) | ((lower == 0x8000) & ((upper & 1) == 1))
    r = (upper + up).astype(np.uint16)
    return np.where(np.isnan(x), np.uint16(0x7FC0), r)


@pytest.mark.parametrize("codec", CODECS)
def test_matches_gguf_and_rounds_once(codec):
    rng = np.random.default_rng(CODECS.index(codec))
    wpb, _ = block_shape(codec)
    nblocks = 48
    blocks = random_blocks(codec, nblocks, rng)
    # The fused min-subtractions (q4_1, q5_1, q2_k, q4_k, q5_k) multiply an fp16 value by
    # small integers, so every product is exact in float and fusing changes nothing.
    want = gguf_dequantize(blocks, GGMLQuantizationType[codec.upper()]).reshape(-1)
    assert want.dtype == np.float32 and np.isfinite(want).all()

    # A partial block after the whole ones is ignored and its output left alone.
    n = nblocks * wpb + wpb - 1
    src = np.ascontiguousarray(blocks.reshape(-1))
    got = np.full(n, 7.0, np.float32)
    decode(codec, src, n, got, np.float32)
    np.testing.assert_array_equal(got[:nblocks * wpb].view(np.uint32), want.view(np.uint32))
    assert (got[nblocks * wpb:] == 7.0).all()

    h = np.full(n, 0x1234, np.uint16)
    decode(codec, src, n, h, np.float16)
    with np.errstate(over="ignore"):  # large scales overflow float16 to infinity
        want16 = want.astype(np.float16)
    np.testing.assert_array_equal(h[:nblocks * wpb], want16.view(np.uint16))
    assert (h[nblocks * wpb:] == 0x1234).all()

    b = np.full(n, 0x1234, np.uint16)
    decode(codec, src, n, b, "bfloat16")
    np.testing.assert_array_equal(b[:nblocks * wpb], bf16_round(want))
    assert (b[nblocks * wpb:] == 0x1234).all()

    # Below one block nothing is written.
    for out_type, buf in ((np.float32, got), (np.float16, h), ("bfloat16", b)):
        before = buf.copy()
        decode(codec, src, wpb - 1, buf, out_type)
        decode(codec, src, 0, buf, out_type)
        np.testing.assert_array_equal(buf, before)


def test_unknown_codec_fails_even_for_nothing():
    src = np.zeros(64, np.uint8)
    dst = np.full(32, 3.0, np.float32)
    for name in ["Q4_K", "q4_k ", "", "mxfp4"]:
        for n in (0, 32):
            for t in OUT_TYPES.values():
                rc = zqshim.lib().zq_shim_dequantize(name.encode(), zqshim.ptr(src),
                                                     zqshim.ptr(dst), ctypes.c_size_t(n), t)
                assert rc == -1
    assert (dst == 3.0).all()
