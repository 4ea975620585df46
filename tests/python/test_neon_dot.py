"""The integer dot kernels against gguf's own decoders: a kernel's result must be
the float64 dot product of the gguf-decoded weights with the quantized
activations, up to float rounding."""

import ctypes

import gguf
import numpy as np
import pytest
from gguf import quants

from zqshim import lib, ptr

CODECS = ["q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0",
          "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs", "iq2_xxs", "iq2_xs", "iq2_s", "iq1_s", "iq1_m"]

# Byte offsets of the fp16 scale fields that random bytes must not turn into inf/NaN.
HALVES = {"q2_k": [80, 82], "q3_k": [108], "q4_k": [0, 2], "q5_k": [0, 2], "q6_k": [208],
          "q4_1": [0, 2], "q5_1": [0, 2]}


def qtype(codec):
    return getattr(gguf.GGMLQuantizationType, codec.upper())


def random_blocks(codec, nb, rng):
    wpb, bpb = gguf.GGML_QUANT_SIZES[qtype(codec)]
    w = rng.integers(0, 256, size=(nb, bpb), dtype=np.uint8)
    halves = rng.uniform(0.01, 1.0, size=(nb, 2)).astype(np.float16)
    halves *= np.where(rng.integers(0, 2, size=(nb, 2)) == 1, -1, 1).astype(np.float16)
    hb = halves.view(np.uint8).reshape(nb, 4)
    if codec == "iq1_m":
        # The scale is the top nibbles of the four uint16 at offset 48.
        h = halves[:, 0].view(np.uint16).astype(np.uint16)
        sc = w[:, 48:56].copy().view(np.uint16)
        for i in range(4):
            sc[:, i] = (sc[:, i] & 0x0FFF) | (((h >> (4 * i)) & 0xF) << 12)
        w[:, 48:56] = sc.view(np.uint8)
    else:
        for j, off in enumerate(HALVES.get(codec, [0])):
            w[:, off:off + 2] = hb[:, 2 * j:2 * j + 2]
    return w, wpb


def quantized_acts(codec, x):
    """Quantize with the kernel's own quantizer; return the activations it stands for."""
    ab = lib().zq_shim_neon_act_bytes(codec.encode())
    assert ab > 0
    wpb = 32 if ab in (36, 40) else 256
    nb = x.size // wpb
    buf = np.zeros(nb * ab, dtype=np.uint8)
    assert lib().zq_shim_neon_quantize(codec.encode(), ptr(x), ptr(buf), x.size) == 0
    blocks = buf.reshape(nb, ab)
    d = blocks[:, 0:4].copy().view(np.float32).astype(np.float64)
    qoff = 8 if ab == 40 else 4
    qs = blocks[:, qoff:qoff + wpb].copy().view(np.int8).astype(np.float64)
    return buf, (d * qs).reshape(-1)


@pytest.mark.parametrize("codec", CODECS)
def test_kernel_matches_gguf_decoding(codec):
    if lib().zq_shim_neon_act_bytes(codec.encode()) < 0:
        pytest.skip("no kernel for " + codec)
    rng = np.random.default_rng(sum(map(ord, codec)))
    for nb in (1, 3, 4):
        w, wpb = random_blocks(codec, nb, rng)
        x = (rng.standard_normal(nb * wpb) * rng.uniform(0.1, 10)).astype(np.float32)
        act, a = quantized_acts(codec, x)
        wd = quants.dequantize(w.reshape(-1), qtype(codec)).astype(np.float64)
        want = float(np.dot(wd, a))
        out = ctypes.c_float()
        assert lib().zq_shim_neon_dot(codec.encode(), ptr(w), ptr(act), nb, ctypes.byref(out)) == 0
        scale = np.abs(wd).max() * np.abs(a).sum()
        assert abs(out.value - want) <= 1e-5 * scale, (codec, nb, out.value, want)
