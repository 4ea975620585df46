"""sdpa_vector, sdpa_decode_gqa and sdpa_fa_verify: the GPU evaluation (host
backend, through the test shim) held against a float64 numpy attention, the
argument checks through the module, and the refused CPU evaluation.

Tolerance of an output element: three unit roundoffs of the output type (the
rounding of the result, and of the half-precision partials of sdpa_vector) at
the largest |v| the row can weight, plus the float32 arithmetic of the scores.
"""

import ctypes

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from zqshim import lib

F16, BF16 = 1, 2
UNIT_ROUNDOFF = {F16: 2.0**-11, BF16: 2.0**-9}
VECTOR, GQA, FA = 0, 1, 2

_shim = lib()
_shim.zq_shim_attn_last_error.restype = ctypes.c_char_p
_shim.zq_shim_sdpa.argtypes = (
    [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    + [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64] * 3
    + [ctypes.c_float, ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
       ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t])


def half_bits(values, xtype):
    f = np.ascontiguousarray(values, np.float32)
    if xtype == F16:
        return f.astype(np.float16).view(np.uint16)
    u = f.view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def half_values(bits, xtype):
    if xtype == F16:
        return bits.view(np.float16).astype(np.float64)
    return (bits.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


class Tensor:
    """A 4-D view into a flat half-precision buffer: the values the node sees
    (float64) and the buffer, strides and offset that build the view."""

    def __init__(self, rng, shape, xtype, layout="contiguous"):
        shape = tuple(shape)
        if layout == "contiguous":
            base, view = _contiguous(shape)
        elif layout == "cache_slice":  # [:, :, 3:3+L, :] of a longer cache
            base, view = _cache_slice(shape)
        elif layout == "bthd":  # [B, L, H, D] transposed to [B, H, L, D]
            base, view = _bthd(shape)
        elif layout == "d_strided":  # head dimension not contiguous
            base, view = _d_strided(shape)
        else:
            raise ValueError(layout)
        self.buf = half_bits(rng.standard_normal(base), xtype)
        flat = half_values(self.buf, xtype)
        self.shape, self.strides, self.offset = shape, view[0], view[1]
        self.values = np.lib.stride_tricks.as_strided(
            flat[self.offset:], shape, [s * 8 for s in self.strides])


def _row_strides(shape):
    return tuple(int(np.prod(shape[i + 1:])) for i in range(len(shape)))


def _contiguous(shape):
    return int(np.prod(shape)), (_row_strides(shape), 0)


def _cache_slice(shape):
    B, H, L, D = shape
    full = (B, H, L + 7, D)
    s = _row_strides(full)
    return int(np.prod(full)), (s, 3 * s[2])


def _bthd(shape):
    B, H, L, D = shape
    return B * L * H * D, ((L * H * D, D, H * D, 1), 0)


def _d_strided(shape):
    B, H, L, D = shape
    full = (B, H, D, L)
    s = _row_strides(full)
    return int(np.prod(full)), ((s[0], s[1], 1, L), 0)


def run(op, xtype, q, k, v, scale, causal=True, sinks=None, splits=0, tile_c=0, q_len=0):
    out = np.zeros(q.shape, np.uint16)
    names = ctypes.create_string_buffer(512)
    args, arrays = [], []  # arrays keeps the shape and stride vectors alive
    for t in (q, k, v):
        shp, strd = np.array(t.shape, np.int32), np.array(t.strides, np.int64)
        arrays += [shp, strd]
        args += [t.buf.ctypes.data, t.buf.size, shp.ctypes.data, strd.ctypes.data, t.offset]
    sk = None if sinks is None else np.ascontiguousarray(sinks, np.float32)
    rc = _shim.zq_shim_sdpa(op, out.ctypes.data, out.nbytes, xtype, *args, scale, int(causal),
                            None if sk is None else sk.ctypes.data, 0 if sk is None else sk.size,
                            splits, tile_c, q_len, names, len(names))
    if rc != 0:
        raise RuntimeError(_shim.zq_shim_attn_last_error().decode())
    return half_values(out, xtype), names.value.decode().split(";")


def reference(q, k, v, scale, last, sinks=None):
    """softmax attention in float64; query head h reads key-value head
    h // gqa, row i attends keys j <= last[i], a sink adds one logit per head."""
    gqa = q.shape[1] // k.shape[1]
    kk, vv = np.repeat(k, gqa, axis=1), np.repeat(v, gqa, axis=1)
    s = scale * np.einsum("bhid,bhjd->bhij", q, kk)
    kL = k.shape[2]
    s = np.where(np.arange(kL)[None, :] > np.asarray(last)[:, None], -np.inf, s)
    top = s.max(axis=-1, keepdims=True)
    if sinks is not None:
        sk = np.asarray(sinks, np.float64)[None, :, None, None]
        top = np.maximum(top, sk)
    w = np.exp(s - top)
    denom = w.sum(axis=-1, keepdims=True)
    if sinks is not None:
        denom = denom + np.exp(sk - top)
    return np.einsum("bhij,bhjd->bhid", w / denom, vv)


def assert_close(got, want, v, xtype):
    bound = 3 * UNIT_ROUNDOFF[xtype] * np.abs(v).max() + 1e-5
    err = np.abs(got - want).max()
    assert err <= bound, f"max error {err} > {bound}"


# (B, Hq, Hkv, qL, kL, D, dtype, causal, k layout, v layout)
VECTOR_CASES = [
    (1, 4, 2, 3, 50, 256, F16, True, "contiguous", "contiguous"),
    (2, 2, 1, 1, 20, 512, BF16, False, "cache_slice", "cache_slice"),
    (2, 4, 2, 2, 37, 256, F16, True, "bthd", "cache_slice"),
    (1, 2, 2, 4, 4, 512, F16, True, "d_strided", "contiguous"),
    (1, 32, 4, 1, 300, 256, BF16, False, "contiguous", "bthd"),
    (1, 8, 1, 4, 40, 256, F16, True, "cache_slice", "contiguous"),
    (1, 1, 1, 2, 2100, 256, BF16, True, "contiguous", "contiguous"),  # long blocks
]


@pytest.mark.parametrize("B,Hq,Hkv,qL,kL,D,xtype,causal,kl,vl", VECTOR_CASES)
def test_sdpa_vector_matches_reference(B, Hq, Hkv, qL, kL, D, xtype, causal, kl, vl):
    rng = np.random.default_rng(B * 1000 + Hq * 10 + kL)
    q = Tensor(rng, (B, Hq, qL, D), xtype)
    k = Tensor(rng, (B, Hkv, kL, D), xtype, kl)
    v = Tensor(rng, (B, Hkv, kL, D), xtype, vl)
    scale = 2.0 / np.sqrt(D)
    got, names = run(VECTOR, xtype, q, k, v, scale, causal=causal)
    word = "float16_t" if xtype == F16 else "bfloat16_t"
    assert names == [f"zq_sdpa_vector_2pass_1_{word}_{D}", f"zq_sdpa_vector_2pass_2_{word}_{D}"]
    last = [kL - qL + i if causal else kL - 1 for i in range(qL)]
    assert_close(got, reference(q.values, k.values, v.values, scale, last), v.values, xtype)


def test_sdpa_vector_single_row_ignores_causal():
    rng = np.random.default_rng(7)
    q, k, v = (Tensor(rng, s, F16) for s in [(1, 2, 1, 256), (1, 1, 90, 256), (1, 1, 90, 256)])
    a, _ = run(VECTOR, F16, q, k, v, 0.1, causal=True)
    b, _ = run(VECTOR, F16, q, k, v, 0.1, causal=False)
    np.testing.assert_array_equal(a, b)


# (B, Hq, Hkv, qL, kL, D, dtype, splits, tile_c, with sinks, k layout)
GQA_CASES = [
    (2, 8, 2, 1, 100, 64, F16, 0, 0, False, "contiguous"),
    (1, 4, 1, 2, 33, 128, BF16, 5, 16, True, "cache_slice"),
    (1, 16, 1, 3, 9, 256, F16, 128, 8, True, "contiguous"),
    (1, 2, 2, 4, 4, 512, BF16, 0, 0, False, "contiguous"),
    (2, 6, 3, 4, 70, 128, F16, 3, 32, True, "bthd"),
    (1, 2, 1, 1, 150, 64, F16, 1, 16, False, "contiguous"),  # one chunk of many tiles
]


@pytest.mark.parametrize("B,Hq,Hkv,qL,kL,D,xtype,splits,tile_c,with_sinks,kl", GQA_CASES)
def test_sdpa_decode_gqa_matches_reference(B, Hq, Hkv, qL, kL, D, xtype, splits, tile_c,
                                           with_sinks, kl):
    rng = np.random.default_rng(B * 1000 + Hq * 10 + kL + D)
    q = Tensor(rng, (B, Hq, qL, D), xtype)
    k = Tensor(rng, (B, Hkv, kL, D), xtype, kl)
    v = Tensor(rng, (B, Hkv, kL, D), xtype, kl)
    sinks = rng.standard_normal(Hq).astype(np.float32) * 2 if with_sinks else None
    scale = 2.0 / np.sqrt(D)
    got, names = run(GQA, xtype, q, k, v, scale, sinks=sinks, splits=splits, tile_c=tile_c)
    assert len(names) == 2 and names[0].startswith("zq_sdpa_gqa_2pass_1_")
    last = [kL - qL + i for i in range(qL)]
    want = reference(q.values, k.values, v.values, scale, last, sinks)
    assert_close(got, want, v.values, xtype)


# (H, q_len, G, kL, D, dtype, splits)
FA_CASES = [
    (2, 4, 8, 60, 256, F16, 0),
    (1, 4, 16, 45, 256, BF16, 7),
    (2, 3, 2, 3, 512, F16, 2),
    (1, 1, 5, 33, 512, BF16, 0),
]


@pytest.mark.parametrize("H,q_len,G,kL,D,xtype,splits", FA_CASES)
def test_sdpa_fa_verify_matches_unfolded_reference(H, q_len, G, kL, D, xtype, splits):
    rng = np.random.default_rng(H * 100 + q_len * 10 + kL)
    R = G * q_len
    q = Tensor(rng, (1, H, R, D), xtype)
    k = Tensor(rng, (1, H, kL, D), xtype, "cache_slice")
    v = Tensor(rng, (1, H, kL, D), xtype)
    scale = 1.5 / np.sqrt(D)
    got, names = run(FA, xtype, q, k, v, scale, q_len=q_len, splits=splits)
    word = "float16_t" if xtype == F16 else "bfloat16_t"
    bq = 64 if R > 32 else 32
    assert names == [f"zq_sdpa_fa_verify_2pass_1_{word}_{D}_bq{bq}",
                     f"zq_sdpa_gqa_2pass_2_{word}_{D}"]
    # Unfold: folded row r of head g is query head g * G + r // q_len at
    # position r % q_len of a causal verify window over the same cache.
    qu = q.values.reshape(1, H * G, q_len, D)
    last = [kL - q_len + i for i in range(q_len)]
    want = reference(qu, k.values, v.values, scale, last).reshape(1, H, R, D)
    assert_close(got, want, v.values, xtype)


# ---- argument checks ---------------------------------------------------------

def z(*shape, dtype=mx.float16):
    return mx.zeros(shape, dtype=dtype)


V = "[zorvane.sdpa_vector] "
VECTOR_ERRORS = [
    ((z(1, 2, 1, 256), z(2, 1, 256), z(1, 2, 1, 256)), "q, k, v must be 4-D [B, heads, L, D]."),
    ((z(1, 2, 1, 256), z(1, 2, 4, 256), z(1, 2, 4, 128)),
     "value head dim must equal query head dim."),
    ((z(1, 2, 1, 128), z(1, 2, 4, 128), z(1, 2, 4, 128)), "only head_dim 256 or 512 is supported."),
    ((z(1, 2, 1, 256, dtype=mx.float32),) * 3, "q must be float16 or bfloat16."),
    ((z(1, 2, 1, 256), z(1, 2, 4, 256, dtype=mx.bfloat16), z(1, 2, 4, 256)),
     "q, k, v must share a dtype."),
    ((z(1, 2, 1, 256), z(1, 0, 4, 256), z(1, 0, 4, 256)),
     "n_q_heads must be a multiple of n_kv_heads."),
    ((z(1, 3, 1, 256), z(1, 2, 4, 256), z(1, 2, 4, 256)),
     "n_q_heads must be a multiple of n_kv_heads."),
    ((z(1, 11, 3, 256), z(1, 1, 4, 256), z(1, 1, 4, 256)),
     "gqa_factor * qL exceeds the 32-wide limit."),
    ((z(1, 2, 5, 256), z(1, 2, 4, 256), z(1, 2, 4, 256)), "query length exceeds key length."),
    # Shapes the kernels' addressing relies on.
    ((z(1, 2, 1, 256), z(1, 2, 4, 512), z(1, 2, 4, 256)),
     "key head dim must equal query head dim."),
    ((z(2, 2, 1, 256), z(1, 2, 4, 256), z(1, 2, 4, 256)),
     "k and v must be [B, n_kv_heads, kL, D] with the batch size of q."),
    ((z(1, 2, 1, 256), z(1, 2, 4, 256), z(1, 2, 3, 256)),
     "k and v must be [B, n_kv_heads, kL, D] with the batch size of q."),
]


@pytest.mark.parametrize("args,msg", VECTOR_ERRORS)
def test_sdpa_vector_refusals(args, msg):
    with pytest.raises(ValueError) as e:
        zorvane.sdpa_vector(*args, 0.1)
    assert str(e.value) == V + msg


def test_sdpa_vector_accepts_the_32_wide_limit():
    y = zorvane.sdpa_vector(z(1, 32, 4, 256), z(1, 4, 4, 256), z(1, 4, 4, 256), 0.1)
    assert y.shape == (1, 32, 4, 256) and y.dtype == mx.float16


G = "[zorvane.sdpa_decode_gqa] "
TILE_MSG = "tile_c not instantiated for this head_dim (0 picks the default)."
GQA_ERRORS = [
    ((z(1, 2, 1), z(1, 2, 4, 64), z(1, 2, 4, 64)), {}, "q, k, v must be 4-D [B, heads, L, D]."),
    ((z(1, 2, 1, 96), z(1, 2, 4, 96), z(1, 2, 4, 96)), {},
     "only head_dim 64/128/256/512 is supported."),
    ((z(1, 2, 1, 64), z(1, 2, 4, 128), z(1, 2, 4, 64)), {},
     "only head_dim 64/128/256/512 is supported."),
    ((z(1, 2, 5, 64), z(1, 2, 8, 64), z(1, 2, 8, 64)), {},
     "query length must be 1 (decode) to 4 (speculative-verify width)."),
    ((z(1, 2, 0, 64), z(1, 2, 8, 64), z(1, 2, 8, 64)), {},
     "query length must be 1 (decode) to 4 (speculative-verify width)."),
    ((z(1, 2, 1, 64, dtype=mx.float32),) * 3, {}, "q must be float16 or bfloat16."),
    ((z(1, 2, 1, 64), z(1, 2, 4, 64), z(1, 2, 4, 64, dtype=mx.bfloat16)), {},
     "q, k, v must share a dtype."),
    ((z(1, 2, 1, 64), z(1, 0, 4, 64), z(1, 0, 4, 64)), {},
     "n_q_heads must be a multiple of n_kv_heads."),
    ((z(1, 17, 1, 64), z(1, 1, 4, 64), z(1, 1, 4, 64)), {}, "gqa_factor must be <= 16."),
    ((z(1, 2, 1, 64), z(1, 2, 4, 64), z(1, 2, 4, 64)), {"splits": 129},
     "splits must be in [0, 128]."),
    ((z(1, 2, 1, 64), z(1, 2, 4, 64), z(1, 2, 4, 64)), {"splits": -1},
     "splits must be in [0, 128]."),
    ((z(1, 2, 1, 128), z(1, 2, 4, 128), z(1, 2, 4, 128)), {"tile_c": 8}, TILE_MSG),
    ((z(1, 2, 1, 512), z(1, 2, 4, 512), z(1, 2, 4, 512)), {"tile_c": 16}, TILE_MSG),
    ((z(1, 2, 3, 64), z(1, 2, 2, 64), z(1, 2, 2, 64)), {},
     "key length must be >= query length."),
    ((z(2, 2, 1, 64), z(2, 2, 4, 64), z(1, 2, 4, 64)), {},
     "k and v must be [B, n_kv_heads, kL, D] with the batch size of q."),
    # The sinks fault comes last of all.
    ((z(1, 4, 1, 64), z(1, 2, 4, 64), z(1, 2, 4, 64)), {"sinks": z(3)},
     "sinks must have n_q_heads elements."),
    ((z(1, 4, 1, 64), z(1, 2, 4, 64), z(1, 2, 4, 64)), {"sinks": z(5), "splits": 200},
     "splits must be in [0, 128]."),
]


@pytest.mark.parametrize("args,kw,msg", GQA_ERRORS)
def test_sdpa_decode_gqa_refusals(args, kw, msg):
    with pytest.raises(ValueError) as e:
        zorvane.sdpa_decode_gqa(*args, 0.1, **kw)
    assert str(e.value) == G + msg


def test_sdpa_decode_gqa_accepts_edges():
    for q, kv, kw in [((1, 16, 1, 64), (1, 1, 4, 64), {"splits": 128}),
                      ((1, 2, 4, 512), (1, 2, 4, 512), {"tile_c": 8}),
                      ((1, 4, 2, 256), (1, 2, 2, 256), {"sinks": z(1, 4)})]:
        y = zorvane.sdpa_decode_gqa(z(*q), z(*kv), z(*kv), 0.1, **kw)
        assert y.shape == q


F = "[zorvane.sdpa_fa_verify] "
FA_ERRORS = [
    ((z(1, 2, 4, 256), z(1, 2, 8), z(1, 2, 8, 256)), 4, {}, "q, k, v must be 4-D [B, heads, L, D]."),
    ((z(1, 2, 4, 128), z(1, 2, 8, 128), z(1, 2, 8, 128)), 4, {},
     "only head_dim 256 or 512 is supported."),
    ((z(1, 2, 4, 256), z(1, 2, 8, 256), z(1, 2, 8, 512)), 4, {},
     "only head_dim 256 or 512 is supported."),
    ((z(1, 2, 4, 256, dtype=mx.float32),) * 3, 4, {}, "q must be float16 or bfloat16."),
    ((z(1, 2, 4, 256), z(1, 2, 8, 256, dtype=mx.bfloat16), z(1, 2, 8, 256)), 4, {},
     "q, k, v must share a dtype."),
    ((z(2, 2, 4, 256), z(2, 2, 8, 256), z(2, 2, 8, 256)), 4, {}, "batch size must be 1."),
    ((z(1, 8, 4, 256), z(1, 2, 8, 256), z(1, 2, 8, 256)), 4, {},
     "q must be GQA-folded: q heads must equal kv heads."),
    ((z(1, 2, 4, 256), z(1, 2, 8, 256), z(1, 2, 7, 256)), 4, {},
     "k and v must share a key length."),
    ((z(1, 2, 4, 256), z(1, 2, 8, 256), z(1, 2, 8, 256)), 0, {}, "q_len must be in [1, 8]."),
    ((z(1, 2, 9, 256), z(1, 2, 9, 256), z(1, 2, 9, 256)), 9, {}, "q_len must be in [1, 8]."),
    ((z(1, 2, 64, 512), z(1, 2, 8, 512), z(1, 2, 8, 512)), 4, {},
     "folded rows must be a multiple of q_len and <= 32 at head_dim 512."),
    ((z(1, 2, 6, 256), z(1, 2, 8, 256), z(1, 2, 8, 256)), 4, {},
     "folded rows must be a multiple of q_len and <= 64 at head_dim 256."),
    ((z(1, 2, 2, 256), z(1, 2, 8, 256), z(1, 2, 8, 256)), 4, {},
     "folded rows must be a multiple of q_len and <= 64 at head_dim 256."),
    ((z(1, 2, 4, 256), z(1, 2, 3, 256), z(1, 2, 3, 256)), 4, {},
     "key length must be >= q_len."),
    ((z(1, 2, 4, 256), z(1, 2, 8, 256), z(1, 2, 8, 256)), 4, {"splits": 129},
     "splits must be in [0, 128]."),
]


@pytest.mark.parametrize("args,q_len,kw,msg", FA_ERRORS)
def test_sdpa_fa_verify_refusals(args, q_len, kw, msg):
    with pytest.raises(ValueError) as e:
        zorvane.sdpa_fa_verify(*args, 0.1, q_len, **kw)
    assert str(e.value) == F + msg


def test_sdpa_fa_verify_accepts_edges():
    for q, kL, q_len in [((1, 2, 64, 256), 4, 4), ((1, 2, 32, 512), 8, 8), ((1, 1, 3, 256), 3, 3)]:
        kv = z(1, q[1], kL, q[3])
        assert zorvane.sdpa_fa_verify(z(*q), kv, kv, 0.1, q_len).shape == q


@pytest.mark.parametrize("op,call", [
    ("sdpa_vector", lambda s: zorvane.sdpa_vector(z(1, 1, 1, 256), z(1, 1, 2, 256),
                                                  z(1, 1, 2, 256), 0.1, stream=s)),
    ("sdpa_decode_gqa", lambda s: zorvane.sdpa_decode_gqa(z(1, 1, 1, 64), z(1, 1, 2, 64),
                                                          z(1, 1, 2, 64), 0.1, stream=s)),
    ("sdpa_fa_verify", lambda s: zorvane.sdpa_fa_verify(z(1, 1, 1, 256), z(1, 1, 2, 256),
                                                        z(1, 1, 2, 256), 0.1, 1, stream=s)),
])
def test_no_cpu_evaluation(op, call):
    with pytest.raises(RuntimeError) as e:
        mx.eval(call(mx.cpu))
    assert str(e.value) == f"[zorvane.{op}] has no CPU implementation."


SIGNATURES = {
    "sdpa_vector": ("(q: mlx.core.array, k: mlx.core.array, v: mlx.core.array, scale: float, "
                    "causal: bool = True, *, stream:",
                    "Vector scaled-dot-product attention for large head dims (256, 512) that"),
    "sdpa_decode_gqa": ("(q: mlx.core.array, k: mlx.core.array, v: mlx.core.array, scale: float, "
                        "sinks: mlx.core.array | None = None, splits: int = 0, tile_c: int = 0, "
                        "*, stream:",
                        "Decode/verify GQA attention tuned for long KV caches: the key axis"),
    "sdpa_fa_verify": ("(q: mlx.core.array, k: mlx.core.array, v: mlx.core.array, scale: float, "
                       "q_len: int, splits: int = 0, *, stream:",
                       "Speculative-verify attention on the GPU matrix units for a GQA-folded"),
}


@pytest.mark.parametrize("name", SIGNATURES)
def test_signature_and_docstring(name):
    signature, first_line = SIGNATURES[name]
    rendered, doc = getattr(zorvane, name).__doc__.split("\n", 1)
    assert rendered.startswith(name + signature)
    assert doc.startswith("\n        " + first_line + "\n") and doc.endswith("\n      ")


def test_keywords_and_keyword_only_stream():
    q, kv = z(1, 2, 1, 64), z(1, 2, 4, 64)
    y = zorvane.sdpa_decode_gqa(q=q, k=kv, v=kv, scale=0.5, sinks=None, splits=0, tile_c=0,
                                stream=mx.cpu)
    assert y.shape == (1, 2, 1, 64)
    with pytest.raises(TypeError):
        zorvane.sdpa_vector(z(1, 1, 1, 256), z(1, 1, 2, 256), z(1, 1, 2, 256), 0.1, True, mx.cpu)
