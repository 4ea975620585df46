"""IQ encoders against independent oracles: gguf's decoders for round trips,
and numpy float32 renderings of the iq4 and iq2 encoders for their exact
bytes."""

import ctypes

import numpy as np
import pytest
from gguf import GGMLQuantizationType as QT
from gguf.quants import dequantize as gguf_dequantize

import iq2_ref
from zqshim import lib, ptr

BLOCK = {"iq4_nl": (32, 18), "iq4_xs": (256, 136), "iq2_xxs": (256, 66), "iq2_xs": (256, 74),
         "iq2_s": (256, 82)}
GGUF_TYPE = {"iq4_nl": QT.IQ4_NL, "iq4_xs": QT.IQ4_XS, "iq2_xxs": QT.IQ2_XXS,
             "iq2_xs": QT.IQ2_XS, "iq2_s": QT.IQ2_S}
IN_TYPE = {np.float32: 0, np.float16: 1, "bfloat16": 2}


def encode(codec, x, imatrix=None, in_type=np.float32):
    """Encode rows of x (float32 values) with the library's CPU encoder, reading
    them as float32, float16 or bfloat16 (values must be exact in the type)."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    if in_type == "bfloat16":
        data = np.ascontiguousarray((x.view(np.uint32) >> 16).astype(np.uint16))
        assert np.array_equal((data.astype(np.uint32) << 16).view(np.float32), x)
    else:
        data = np.ascontiguousarray(x.astype(in_type))
        assert np.array_equal(data.astype(np.float32), x)
    wpb, bpb = BLOCK[codec]
    out = np.zeros(x.size // wpb * bpb, dtype=np.uint8)
    f = lib().zq_shim_quantize
    f.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                  ctypes.c_void_p, ctypes.c_size_t]
    im = None
    if imatrix is not None:
        imatrix = np.ascontiguousarray(imatrix, dtype=np.float32)
        im = ptr(imatrix)
    rc = f(codec.encode(), ptr(data), IN_TYPE[in_type], ptr(out), x.size, im, x.shape[-1])
    assert rc == 0, ctypes.string_at(lib().zq_shim_quantize_error()).decode()
    return out.reshape(-1, bpb)


def decode(codec, blocks):
    return gguf_dequantize(blocks.reshape(-1), GGUF_TYPE[codec]).astype(np.float64).reshape(-1)


def gaussian(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def importance(k, seed):
    return np.exp(1.5 * np.random.default_rng(seed).standard_normal(k)).astype(np.float32)


def bf16_exact(x):
    """x rounded to values exact in float16 and bfloat16 alike."""
    return (np.round(np.asarray(x, np.float64) * 64).clip(-255, 255) / 64).astype(np.float32)


# ---- numpy float32 rendering of the iq4 encoders ----------------------------

F = np.float32
KVALUES = np.array([-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113], F)


def seqsum(v):
    """Float32 sum over the last axis, in index order."""
    return np.cumsum(v, axis=-1, dtype=F)[..., -1]


def nearest(a):
    hi = np.searchsorted(KVALUES, a, side="right").clip(1, 15)
    r = np.where(a - KVALUES[hi - 1] < KVALUES[hi] - a, hi - 1, hi)
    r = np.where(a <= -127, 0, r)
    return np.where((a >= 113) | np.isnan(a), 15, r)


def recip_or_zero(d):
    with np.errstate(divide="ignore"):
        return np.where(d != 0, F(1) / d, F(0)).astype(F)


def sub_block_scales(xb, qw, sigma2):
    """xb: (M, 32) values; qw: (M, 32) importance or None; sigma2: (M,)."""
    x2 = xb * xb
    w = qw * np.sqrt(sigma2[:, None] + x2) if qw is not None else x2
    ax = np.abs(xb)
    amax = ax.max(axis=1)
    mx = np.take_along_axis(xb, ax.argmax(axis=1)[:, None], axis=1)[:, 0]
    with np.errstate(divide="ignore", invalid="ignore"):
        def fit(iden):
            q = KVALUES[nearest(iden[:, None] * xb)]
            wq = w * q
            return seqsum(xb * wq), seqsum(wq * q)

        sumqx, sumq2 = fit(F(1) / (mx / F(127)))
        d = np.where(sumq2 > 0, sumqx / sumq2, F(0)).astype(F)
        best = sumqx * d
        for t in range(-7, 8):
            sumqx, sumq2 = fit((F(t) + F(-127)) / mx)
            take = (sumq2 > 0) & (sumqx * sumqx > best * sumq2)
            d = np.where(take, sumqx / sumq2, d).astype(F)
            best = np.where(take, sumqx * d, best).astype(F)
    return np.where(amax < F(1e-15), F(0), d).astype(F)


def pack_nibbles(idx):
    """idx: (nb, G*32) codes -> (nb, G*16) bytes, low nibble j, high j + 16."""
    nb = idx.shape[0]
    g = idx.reshape(nb, -1, 2, 16).astype(np.uint8)
    return (g[:, :, 0] | (g[:, :, 1] << 4)).reshape(nb, -1)


def iq4_reference(codec, x, qw):
    B = BLOCK[codec][0]
    x = x.reshape(-1, B).astype(F)
    nb = x.shape[0]
    if qw is not None:
        qw = np.broadcast_to(np.tile(qw, x.size // qw.size).reshape(nb, B), x.shape)
    sigma2 = (F(2) / F(B)) * seqsum(x * x)
    nsub = B // 32
    scale = sub_block_scales(x.reshape(-1, 32), None if qw is None else qw.reshape(-1, 32),
                             np.repeat(sigma2, nsub)).reshape(nb, nsub)
    if codec == "iq4_nl":
        d16 = scale[:, 0].astype(np.float16)
        idx = nearest(recip_or_zero(scale[:, 0])[:, None] * x)
        return np.concatenate([d16.view(np.uint8).reshape(nb, 2), pack_nibbles(idx)], axis=1)
    max_scale = np.take_along_axis(scale, np.abs(scale).argmax(axis=1)[:, None], axis=1)[:, 0]
    d = max_scale * F(-1 / 32)
    with np.errstate(invalid="ignore"):
        l = np.clip(np.nan_to_num(np.rint(recip_or_zero(d)[:, None] * scale)), -32, 31).astype(np.int32)
    dl = d[:, None] * l.astype(F)
    idx = nearest(np.repeat(recip_or_zero(dl), 32, axis=1) * x)
    code = (l + 32).astype(np.uint16)
    scales_h = np.zeros(nb, np.uint16)
    for b in range(8):
        scales_h |= (code[:, b] >> 4) << (2 * b)
    scales_l = ((code[:, 0::2] & 15) | ((code[:, 1::2] & 15) << 4)).astype(np.uint8)
    return np.concatenate([d.astype(np.float16).view(np.uint8).reshape(nb, 2),
                           scales_h.view(np.uint8).reshape(nb, 2), scales_l, pack_nibbles(idx)], axis=1)


# ---- tests -----------------------------------------------------------------

@pytest.mark.parametrize("codec", ["iq4_nl", "iq4_xs"])
@pytest.mark.parametrize("with_imatrix", [False, True])
@pytest.mark.parametrize("in_type", [np.float32, np.float16, "bfloat16"])
def test_iq4_bytes_match_numpy_rendering(codec, with_imatrix, in_type):
    x = gaussian((6, 512), 1) * np.linspace(0.02, 3, 512, dtype=np.float32)
    x[1, :32] = 0                      # a silent sub-block
    x[2, 256:] = 0                     # a silent superblock
    x[3, 40:72] *= 1e-3                # a quiet sub-block
    x[4, :8] = [-4.5, 1, 113, -127, 0.5, -0.5, 7, 7]
    if in_type != np.float32:
        x = bf16_exact(x)
    im = importance(512, 2) if with_imatrix else None
    got = encode(codec, x, im, in_type)
    assert np.array_equal(got, iq4_reference(codec, x, im))


def iq2_fixture():
    x = gaussian((8, 512), 5) * np.linspace(0.05, 2, 512, dtype=np.float32)
    x[4:] = gaussian((4, 512), 9) ** 3          # heavy tails
    x[0, :32] = 0                               # a silent sub-block
    x[0, 40:48] = [3, 1, 1, 1, 1, 1, 1, -1]     # one negative value in a group
    x[1, 256:] = 0                              # a silent superblock
    x[2, 64:80] *= 1e-9                         # quiet for the 1e-8 threshold only
    x[3, 100:108] = [-2, -2, 0.5, -2, 0.5, 0.5, -2, -2]  # an odd count of negatives
    # A sub-block whose fit is negative: the value whose stored sign changes
    # (least weight * x^2) carries by far the most weight * |x|.
    x[5, 192:224] = 0
    x[5, 192:200] = [1, 1, 1, -0.001, 1, 1, 1, 1]
    im = importance(512, 6)
    im[128:144] = 0                             # a sub-block that accepts no candidate
    im[192:200] = 1
    im[195] = 2e5
    return x, im


@pytest.mark.parametrize("codec,with_imatrix", [
    ("iq2_xxs", True), ("iq2_xs", True), ("iq2_s", True), ("iq2_s", False)])
def test_iq2_bytes_match_numpy_rendering(codec, with_imatrix):
    x, im = iq2_fixture()
    if not with_imatrix:
        im = None
    got = encode(codec, x, im)
    rows = x.reshape(-1, 256)
    for b in range(rows.shape[0]):
        qw = None if im is None else im[(256 * b) % 512:][:256]
        want = iq2_ref.iq2_block(rows[b], qw, codec)
        assert np.array_equal(got[b], want), (codec, b, np.nonzero(got[b] != want)[0][:8])


ROUND_TRIP = [("iq4_xs", 0.12), ("iq4_nl", 0.12), ("iq2_s", 0.32), ("iq2_xs", 0.38),
              ("iq2_xxs", 0.42)]


def test_round_trip_through_gguf():
    x = gaussian((16, 1024), 3)
    im = importance(1024, 4)
    rel = {}
    for codec, bound in ROUND_TRIP:
        err = decode(codec, encode(codec, x, im)).reshape(x.shape) - x
        rel[codec] = np.sqrt(np.mean(err ** 2) / np.mean(x.astype(np.float64) ** 2))
        assert rel[codec] < bound, (codec, rel[codec])
        if codec in ("iq4_xs", "iq4_nl", "iq2_s"):
            # The importance steers the error towards the columns that matter.
            err_plain = decode(codec, encode(codec, x)).reshape(x.shape) - x
            assert np.sum(im * err ** 2) < np.sum(im * err_plain ** 2), codec
    # Fewer bits, more error.
    assert rel["iq2_xxs"] > rel["iq2_xs"] > rel["iq2_s"] > max(rel["iq4_xs"], rel["iq4_nl"])


@pytest.mark.parametrize("codec", ["iq2_xxs", "iq2_xs", "iq2_s"])
def test_iq2_decoded_signs_and_scales(codec):
    # Decoded signs follow the values, except that iq2_xxs and iq2_xs store an
    # even number of negatives per group of 8 (at most one sign changes); the
    # sub-block of largest scale has scale code 15.
    x = gaussian((8, 512), 7)
    b = encode(codec, x, importance(512, 8))
    y = decode(codec, b).reshape(-1, 8)
    flipped = (np.signbit(y) != np.signbit(x.reshape(-1, 8))).sum(axis=1)
    assert flipped.max() == (1 if codec != "iq2_s" else 0)
    assert (np.signbit(y).sum(axis=1) % 2 == 0).all() or codec == "iq2_s"
    if codec == "iq2_xxs":
        codes = b[:, 2:].copy().view(np.uint32)[:, 1::2] >> 28
    else:
        sc = b[:, 66:74] if codec == "iq2_xs" else b[:, 74:82]
        codes = np.concatenate([sc & 15, sc >> 4], axis=1)
    assert (codes.max(axis=1) == 15).all()


def test_quantize_op_writes_the_encoder_bytes():
    import mlx.core as mx
    import zorvane
    x = bf16_exact(gaussian((3, 512), 10))
    im = importance(512, 11)
    for codec in BLOCK:
        wq, _ = zorvane.quantize(mx.array(x).astype(mx.bfloat16), codec, mx.array(im))
        assert np.array_equal(np.array(wq).reshape(-1, BLOCK[codec][1]), encode(codec, x, im)), codec
