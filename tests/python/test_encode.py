"""CPU encoders checked against independent oracles: gguf's quantizer and
decoders, a numpy float32 re-derivation of every K-quant code from the
stored scale fields, and numpy renderings of the legacy and K-quant encoders."""

import ctypes

import numpy as np
import pytest
from gguf import GGMLQuantizationType as QT
from gguf.quants import dequantize as gguf_dequantize
from gguf.quants import quantize as gguf_quantize

import kquant_ref
from zqshim import lib, ptr

BLOCK = {"q2_k": (256, 84), "q3_k": (256, 110), "q4_k": (256, 144), "q5_k": (256, 176),
         "q6_k": (256, 210), "q4_0": (32, 18), "q4_1": (32, 20), "q5_0": (32, 22),
         "q5_1": (32, 24), "q8_0": (32, 34)}
GGUF_TYPE = {"q2_k": QT.Q2_K, "q3_k": QT.Q3_K, "q4_k": QT.Q4_K, "q5_k": QT.Q5_K,
             "q6_k": QT.Q6_K, "q8_0": QT.Q8_0}
KQUANTS = ["q2_k", "q3_k", "q4_k", "q5_k", "q6_k"]


def encode(codec, x, imatrix=None):
    """Encode a float32 array (rows of x.shape[-1]) with the library's CPU encoder."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    wpb, bpb = BLOCK[codec]
    out = np.zeros(x.size // wpb * bpb, dtype=np.uint8)
    f = lib().zq_shim_quantize
    f.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                  ctypes.c_void_p, ctypes.c_size_t]
    im = None
    if imatrix is not None:
        imatrix = np.ascontiguousarray(imatrix, dtype=np.float32)
        im = ptr(imatrix)
    rc = f(codec.encode(), ptr(x), 0, ptr(out), x.size, im, x.shape[-1])
    assert rc == 0, lib().zq_shim_quantize_error
    return out.reshape(-1, bpb)


def decode(codec, blocks):
    return gguf_dequantize(blocks.reshape(-1), GGUF_TYPE[codec]).astype(np.float64).reshape(-1)


# ---- independent unpacking of the K-quant blocks ---------------------------

def f16(b, at):
    return b[:, at:at + 2].copy().view(np.float16).astype(np.float32)[:, 0]


def two_bit_planes(qs):
    # byte 32h + l holds codes 128h + 32s + l in bits 2s..2s+1
    nb = qs.shape[0]
    return ((qs.reshape(nb, 2, 1, 32) >> np.array([0, 2, 4, 6]).reshape(1, 1, 4, 1)) & 3).reshape(nb, 256)


def nibble_planes(qs):
    nb = qs.shape[0]
    q = qs.reshape(nb, 4, 1, 32)
    return np.concatenate([q & 15, q >> 4], axis=2).reshape(nb, 256)


def bit_plane(bytes32):
    # bit g of byte l belongs to weight 32g + l
    nb = bytes32.shape[0]
    return ((bytes32.reshape(nb, 1, 32) >> np.arange(8).reshape(1, 8, 1)) & 1).reshape(nb, 256)


def k_scales(s):
    sc = np.zeros((s.shape[0], 8), np.int32)
    mn = np.zeros_like(sc)
    for i in range(4):
        sc[:, i] = s[:, i] & 63
        mn[:, i] = s[:, i + 4] & 63
        sc[:, i + 4] = (s[:, i + 8] & 15) | ((s[:, i] >> 6) << 4)
        mn[:, i + 4] = (s[:, i + 8] >> 4) | ((s[:, i + 4] >> 6) << 4)
    return sc, mn


def q3_scales(s):
    s = s.astype(np.int32)
    out = np.zeros((s.shape[0], 16), np.int32)
    for j in range(4):
        out[:, j] = (s[:, j] & 15) | ((s[:, 8 + j] & 3) << 4)
        out[:, 4 + j] = (s[:, 4 + j] & 15) | (((s[:, 8 + j] >> 2) & 3) << 4)
        out[:, 8 + j] = (s[:, j] >> 4) | (((s[:, 8 + j] >> 4) & 3) << 4)
        out[:, 12 + j] = (s[:, 4 + j] >> 4) | (((s[:, 8 + j] >> 6) & 3) << 4)
    return out


def q6_codes(b):
    nb = b.shape[0]
    ql, qh = b[:, :128].astype(np.int32), b[:, 128:192].astype(np.int32)
    q = np.zeros((nb, 256), np.int32)
    for h in range(2):
        L, H = ql[:, 64 * h:64 * h + 64], qh[:, 32 * h:32 * h + 32]
        base = 128 * h
        q[:, base:base + 32] = (L[:, :32] & 15) | ((H & 3) << 4)
        q[:, base + 32:base + 64] = (L[:, 32:] & 15) | (((H >> 2) & 3) << 4)
        q[:, base + 64:base + 96] = (L[:, :32] >> 4) | (((H >> 4) & 3) << 4)
        q[:, base + 96:base + 128] = (L[:, 32:] >> 4) | (((H >> 6) & 3) << 4)
    return q


def stored_and_expected(codec, b, x):
    """Stored codes and the codes requantized (numpy float32) from the stored fields."""
    x = x.reshape(-1, 256).astype(np.float32)
    rint = lambda v, lo, hi: np.clip(np.rint(v), lo, hi)  # noqa: E731  (ties to even)
    with np.errstate(divide="ignore", invalid="ignore"):
        if codec == "q2_k":
            d, dmin = f16(b, 80), f16(b, 82)
            dj = np.repeat(d[:, None] * (b[:, :16] & 15).astype(np.float32), 16, axis=1)
            mj = np.repeat(dmin[:, None] * (b[:, :16] >> 4).astype(np.float32), 16, axis=1)
            want = np.where(dj == 0, 0, rint((mj + x) / dj, 0, 3))
            return two_bit_planes(b[:, 16:80]), want
        if codec == "q3_k":
            d = f16(b, 108)
            dj = np.repeat(d[:, None] * (q3_scales(b[:, 96:108]) - 32).astype(np.float32), 16, axis=1)
            want = np.where(dj == 0, 4, rint(x / dj, -4, 3) + 4)
            return two_bit_planes(b[:, 32:96]) | (bit_plane(b[:, :32]) << 2), want
        if codec in ("q4_k", "q5_k"):
            top = 15 if codec == "q4_k" else 31
            d, dmin = f16(b, 0), f16(b, 2)
            sc, mn = k_scales(b[:, 4:16].astype(np.int32))
            dj = np.repeat(d[:, None] * sc.astype(np.float32), 32, axis=1)
            mm = np.repeat(dmin[:, None] * mn.astype(np.float32), 32, axis=1)
            want = np.where(dj == 0, 0, rint((mm + x) / dj, 0, top))
            if codec == "q4_k":
                return nibble_planes(b[:, 16:144]), want
            return nibble_planes(b[:, 48:176]) | (bit_plane(b[:, 16:48]) << 4), want
        d = f16(b, 208)
        dj = np.repeat(d[:, None] * b[:, 192:208].view(np.int8).astype(np.float32), 16, axis=1)
        want = np.where(dj == 0, 32, rint(x / dj, -32, 31) + 32)
        return q6_codes(b), want


def gaussian(shape, seed):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def importance(k, seed):
    return np.exp(1.5 * np.random.default_rng(seed).standard_normal(k)).astype(np.float32)


# ---- tests -----------------------------------------------------------------

def test_q8_0_matches_gguf():
    x = gaussian((16, 256), 1) * 3
    x[0, :32] = np.arange(32) - 15.5           # halfway codes
    x[1, :32] = 0                              # zero block
    x[2, :32] = np.where(np.arange(32) % 2, 127, -127) * 0.5  # +-amax
    want = gguf_quantize(x, QT.Q8_0).reshape(-1, 34)
    assert np.array_equal(encode("q8_0", x), want)


@pytest.mark.parametrize("codec", KQUANTS)
@pytest.mark.parametrize("imatrix", [None, "positive", "signed"])
def test_kquant_codes_follow_stored_scales(codec, imatrix):
    x = gaussian((8, 512), 2) * np.linspace(0.01, 4, 512, dtype=np.float32)
    x[1, 256:] *= 1e-3                          # a quiet block
    x[2, :32] = 0                               # silent sub-blocks
    im = None
    if imatrix:
        im = importance(512, 3)
        if imatrix == "signed":                 # negative entries drive codes negative:
            im *= np.where(np.arange(512) % 7 < 3, -1, 1).astype(np.float32)
    b = encode(codec, x, im)
    got, want = stored_and_expected(codec, b, x)
    assert np.array_equal(got, want.astype(np.int32))
    assert (decode(codec, b[4])[:32] == 0).all()  # silent sub-blocks decode to zero
    if codec == "q3_k":   # the sub-block of largest scale stores code 0 (scale -32)
        assert (q3_scales(b[:, 96:108]) == 0).any(axis=1).all()
    if codec == "q6_k":   # and here the scale byte -128
        assert (b[:, 192:208].view(np.int8) == -128).any(axis=1).all()


@pytest.mark.parametrize("codec", KQUANTS)
@pytest.mark.parametrize("imatrix", [None, "positive", "signed"])
def test_kquant_blocks_match_numpy_rendering(codec, imatrix):
    # Whole blocks, scale fields included: the searches' order of operations,
    # candidate ranges, tie rules and the fused sigma^2 + x^2 all show here.
    x = gaussian((16, 512), 12) * np.linspace(0.01, 4, 512, dtype=np.float32)
    x[1, 256:] *= 1e-3
    x[2, :48] = 0
    x[3, :256] = np.round(x[3, :256] * 4) / 4     # repeated values, equal magnitudes
    x[4, 256:] = 1.5                              # a constant superblock
    im = None
    if imatrix:
        im = importance(512, 13)
        if imatrix == "signed":
            im *= np.where(np.arange(512) % 5 < 2, -1, 1).astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        want = kquant_ref.encode(codec, x, im)
    assert np.array_equal(encode(codec, x, im), want)


@pytest.mark.parametrize("codec", ["q2_k", "q3_k", "q4_k", "q5_k"])
@pytest.mark.parametrize("imatrix", [False, True])
def test_normal_kquant_blocks_keep_their_bytes(codec, imatrix):
    # Weight-like rows over ten orders of magnitude: the same bytes as the
    # rendering without the degenerate-block rules.
    rng = np.random.default_rng(21)
    x = gaussian((64, 512), 21) * np.exp(rng.uniform(-7, 2, (64, 1))).astype(np.float32)
    im = importance(512, 13) if imatrix else None
    got = encode(codec, x, im)
    with np.errstate(divide="ignore", invalid="ignore"):
        assert np.array_equal(got, kquant_ref.encode(codec, x, im, sound=False))


def search_weights(codec, x, imatrix):
    """The weights of the encoder's own scale searches, per value (float64):
    importance * sqrt(sigma^2 + x^2) with an importance vector, else the
    default weights (sqrt(sigma^2) + |x|, or x^2 for q3_k)."""
    x = x.reshape(-1, 256).astype(np.float32)
    if codec == "q3_k" and imatrix is None:
        return np.square(x.astype(np.float64))
    S = kquant_ref.seqsum(x * x)
    sigma2 = S * np.float32(0.00390625) if codec == "q2_k" else (S + S) * np.float32(0.00390625)
    qw = None if imatrix is None else np.tile(imatrix.reshape(-1, 256), (len(x) * 256 // imatrix.size, 1))
    return kquant_ref.weights(x, qw, sigma2).astype(np.float64)


def weighted_errors(codec, b, x, w):
    """Weighted squared reconstruction error of each block, and that of all zeros."""
    x = x.reshape(-1, 256).astype(np.float64)
    return np.sum(w * (decode(codec, b).reshape(-1, 256) - x) ** 2, axis=1), np.sum(w * x**2, axis=1)


def tiny_blocks():
    """Superblocks from 1e-11 to 1e-4, all-negative ones near float16's
    smallest subnormal, and quiet first sub-blocks led by a negative value."""
    magnitudes = np.float32(10.0) ** np.linspace(-11, -4, 15, dtype=np.float32)
    spread = gaussian((15, 256), 22) * magnitudes[:, None]
    spread[14, :16] = np.float32(1e-3) * spread[14, :16]    # a quiet sub-block beside louder ones
    rng = np.random.default_rng(24)
    negative = -np.abs(gaussian((96, 256), 25)) * np.float32(10.0) ** rng.uniform(-7.4, -7, (96, 1))
    lead = np.linspace(0.02, 0.12, 12, dtype=np.float32)
    quiet = gaussian((12, 256), 26)
    quiet[:, :16] = np.abs(quiet[:, :16]) * np.float32(0.01) * lead[:, None]
    quiet[:, 0] = -lead
    return np.concatenate([spread, negative, quiet]).astype(np.float32)


def tiny_importance(kind):
    if kind == "positive":
        return importance(256, 23)
    if kind == "mixed":        # a wide range, and inputs it ignores
        return importance(256, 27) * (np.random.default_rng(28).random(256) < 0.7).astype(np.float32)
    if kind == "negative":     # weighs the negative lead of each quiet sub-block
        return np.where(np.arange(256) % 16 == 0, 100, 1).astype(np.float32)
    return None


@pytest.mark.parametrize("codec", ["q2_k", "q3_k", "q4_k", "q5_k"])
@pytest.mark.parametrize("imatrix", [None, "positive", "mixed", "negative"])
def test_tiny_kquant_blocks_decode_no_worse_than_zeros(codec, imatrix):
    # Scales below float16's range are raised to its smallest subnormal, and a
    # minimum without a usable scale is dropped where it decodes farther from
    # the values than zeros, in the error the encoder's searches weigh; decoded
    # by gguf. Nothing decodes worse than zeros or than the bytes before these
    # rules (the first fault: all-negative q4_k/q5_k blocks kept a raised
    # minimum that only unweighted sums preferred to zeros; the second: a q2_k
    # quiet sub-block lost a minimum that its importance favoured).
    x = tiny_blocks()
    im = tiny_importance(imatrix)
    b = encode(codec, x, im)
    with np.errstate(divide="ignore", invalid="ignore"):
        before = kquant_ref.encode(codec, x, im, sound=False)
    w = search_weights(codec, x, im)
    err, zeros = weighted_errors(codec, b, x, w)
    old_err, _ = weighted_errors(codec, before, x, w)
    assert np.all(err <= zeros * (1 + 1e-6)), (err / zeros).max()
    assert np.all(err <= old_err * (1 + 1e-6)), (err / old_err).max()
    # Blocks that decoded to zeros, or worse, now keep part of their signal.
    assert np.any((old_err >= zeros) & (err < 0.75 * zeros))
    with np.errstate(divide="ignore", invalid="ignore"):
        assert np.array_equal(b, kquant_ref.encode(codec, x, im))


def near_constant_block(sub, amax, seed, spread, signed):
    """256 values whose sub-blocks of `sub` are each nearly constant (within
    `spread`) and of one sign, at levels varied per sub-block, scaled to a
    largest magnitude of amax."""
    r = np.random.default_rng(seed)
    u = np.repeat(r.uniform(.3, 1, 256 // sub), sub) * (1 - r.uniform(0, spread, 256))
    if signed:
        u *= np.repeat(r.choice([-1.0, 1.0], 256 // sub), sub)
    return (u / np.abs(u).max() * amax).astype(np.float32)[None]


def rms(codec, x):
    d = decode(codec, encode(codec, x)) - x.reshape(-1).astype(np.float64)
    return np.sqrt(np.mean(d ** 2))


# (codec, amax, seed, spread, signed): blocks that decoded to NaN (an offset
# fit to equal codes, its minimum beyond float16) or, once the refinement's
# products passed float32, up to 2.7x farther than the same block at 1/16.
NEAR_CONSTANT = [("q2_k", 4e5, 970, .03, False), ("q4_k", 1.5e6, 428, .03, False),
                 ("q5_k", 2e6, 143, .03, False), ("q2_k", 6.6e5, 558, .005, True),
                 ("q4_k", 1e5, 469, .001, True), ("q4_k", 6.6e5, 985, .001, True),
                 ("q5_k", 1e5, 662, .001, True), ("q5_k", 6.6e5, 458, .001, True)]


@pytest.mark.parametrize("codec,amax,seed,spread,signed", NEAR_CONSTANT)
def test_near_constant_sub_blocks_decode_as_at_a_sixteenth(codec, amax, seed, spread, signed):
    x = near_constant_block(16 if codec == "q2_k" else 32, amax, seed, spread, signed)
    b = encode(codec, x)
    assert np.isfinite(decode(codec, b)).all()
    small = x * np.float32(1 / 16)
    assert rms(codec, x) <= 1.5 * 16 * rms(codec, small)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        assert np.array_equal(b, kquant_ref.encode(codec, x))


def test_equal_codes_fit_no_offset_at_ordinary_sizes():
    # The first block above at 1/16 of its size: the offset fit to equal codes
    # decoded it with 8.6% RMS error of its largest value; fitting them a
    # scale alone, or taking another candidate, gives 2%.
    x = near_constant_block(16, 4e5 / 16, 970, .03, False)
    amax = float(np.abs(x).max())
    with np.errstate(divide="ignore", invalid="ignore"):
        old = kquant_ref.encode("q2_k", x, sound=False)
    old_rms = np.sqrt(np.mean((decode("q2_k", old) - x.reshape(-1)) ** 2))
    assert rms("q2_k", x) < 0.025 * amax < 0.5 * old_rms



def one_weighted_value_per_sub_block(seed, amax):
    """64 rows of clipped Gaussians, and an importance vector with one nonzero
    entry in every 32 columns."""
    r = np.random.default_rng(seed)
    x = (np.clip(r.standard_normal((64, 512)) * 3, -1, 1) * amax).astype(np.float32)
    im = np.zeros(512, np.float32)
    im[np.arange(0, 512, 32) + r.integers(0, 32, 16)] = r.uniform(.5, 2, 16)
    return x, im


@pytest.mark.parametrize("seed", [22, 77, 149])
def test_sub_blocks_weighed_on_one_value_fit_a_positive_scale(seed):
    # Where one value of a sub-block carries all its weight, rounding could
    # leave a candidate a negative scale that fits that value alone; the
    # super-block scale fitted over it then went far beyond the block (float16
    # overflow at 1e5, 60-120% weighted error at 1/64 of that). These seeds
    # each held one such row.
    for amax in (1e5, 1e5 / 64):
        x, im = one_weighted_value_per_sub_block(seed, amax)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            d = decode("q4_k", encode("q4_k", x, im)).reshape(x.shape)
        assert np.isfinite(d).all()
        xd = x.astype(np.float64)
        err = np.sqrt((im * (d - xd) ** 2).sum(1) / (im * xd ** 2).sum(1))
        assert err.max() < 0.1, (amax, err.max())


def round_away(v):
    a = np.floor(np.abs(v).astype(np.float64) + 0.5)
    return np.where(v < 0, -a, a)


def legacy_reference(codec, x):
    """numpy rendering of the 32-weight encoders (rounding half away from zero)."""
    x = x.reshape(-1, 32).astype(np.float32)
    nb = len(x)
    with np.errstate(divide="ignore"):
        if codec in ("q8_0", "q4_0", "q5_0"):
            top = {"q8_0": 127, "q4_0": 7, "q5_0": 15}[codec]
            d = np.abs(x).max(axis=1) / np.float32(top)
            mn = None
        else:
            mn, mx = x.min(axis=1), x.max(axis=1)
            d = (mx - mn) / np.float32(15 if codec == "q4_1" else 31)
        idd = np.where(d != 0, np.float32(1) / d, np.float32(0)).astype(np.float32)
    head = [d.astype(np.float16).view(np.uint8).reshape(nb, 2)]
    if codec == "q8_0":
        q = np.clip(round_away(x * idd[:, None]), -127, 127).astype(np.int8).view(np.uint8)
        return np.concatenate(head + [q], axis=1)
    if mn is None:
        bias = 8 if codec == "q4_0" else 16
        q = np.clip(round_away(x * idd[:, None]) + bias, 0, 2 * bias - 1)
    else:
        head.append(mn.astype(np.float16).view(np.uint8).reshape(nb, 2))
        q = np.clip(round_away((x - mn[:, None]) * idd[:, None]), 0, 15 if codec == "q4_1" else 31)
    q = q.astype(np.uint32)
    if codec in ("q5_0", "q5_1"):
        qh = np.bitwise_or.reduce(((q >> 4) & 1) << np.arange(32, dtype=np.uint32), axis=1)
        head.append(qh.astype("<u4").view(np.uint8).reshape(nb, 4))
    head.append(((q[:, :16] & 15) | ((q[:, 16:] & 15) << 4)).astype(np.uint8))
    return np.concatenate(head, axis=1)


@pytest.mark.parametrize("codec", ["q8_0", "q4_0", "q4_1", "q5_0", "q5_1"])
def test_legacy_blocks_match_numpy_rendering(codec):
    x = gaussian((8, 256), 14) * 3
    x[0, :32] = 0
    x[0, 32:64] = np.arange(32) % 15 + 0.5          # halfway codes: away from zero
    x[0, 32], x[0, 33] = 0, 15
    x[0, 64:96] = -(np.arange(32) % 7 + 0.5)
    x[0, 64] = 7
    x[1, :32] = -2.25                               # a constant block
    assert np.array_equal(encode(codec, x), legacy_reference(codec, x))


def relative_rmse(codec, x, im=None):
    b = encode(codec, x, im)
    err = decode(codec, b) - x.reshape(-1).astype(np.float64)
    return np.sqrt(np.mean(err ** 2) / np.mean(x.astype(np.float64) ** 2))


@pytest.mark.parametrize("with_imatrix", [False, True])
def test_round_trip_error_ordered_by_bits(with_imatrix):
    x = gaussian((32, 1024), 4)
    im = importance(1024, 5) if with_imatrix else None
    errs = [relative_rmse(c, x, im) for c in KQUANTS + ["q8_0"]]
    assert all(a > b for a, b in zip(errs, errs[1:])), errs
    assert errs[0] < 0.5 and errs[-1] < 0.01, errs


@pytest.mark.parametrize("codec", KQUANTS)
def test_importance_lowers_weighted_error(codec):
    x = gaussian((32, 1024), 6)
    im = importance(1024, 7)

    def weighted(imatrix):
        err = decode(codec, encode(codec, x, imatrix)).reshape(x.shape) - x
        return float(np.sum(im * err.astype(np.float64) ** 2))

    assert weighted(im) < weighted(None)


def test_nan_gives_code_of_zero_quotient():
    x = gaussian((1, 256), 8)
    x[0, 5] = np.nan
    for codec, code in [("q2_k", 0), ("q3_k", 4), ("q4_k", 0), ("q5_k", 0), ("q6_k", 32)]:
        got, _ = stored_and_expected(codec, encode(codec, x), x)
        assert got[0, 5] == code, codec
    qs = encode("q8_0", x)[0, 2:].view(np.int8)
    assert qs[5] == 0


def test_bad_importance_length_is_refused():
    x = gaussian((1, 256), 9)
    out = np.full(84, 0xA5, np.uint8)
    im = np.ones(300, np.float32)
    f = lib().zq_shim_quantize
    f.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t,
                  ctypes.c_void_p, ctypes.c_size_t]
    assert f(b"q2_k", ptr(x), 0, ptr(out), 256, ptr(im), 300) == -1
    assert (out == 0xA5).all()
