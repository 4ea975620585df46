"""expert_tile_map and gather_qmm_seg: the tile map (host GPU backend,
through the test shim) against tiles cut from the ids in numpy, the segment
GEMM against float64 numpy over gguf's decoded weights, and the argument
checks through the module."""

import ctypes

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from messages import unknown_codec
from test_qmm_cpu import CODECS, block_sizes, decoded, random_weights
from test_rmsnorm import from_bits, to_bits
from zqshim import lib, ptr

F32, F16, BF16 = 0, 1, 2
POISON = 0xFFFFFFFF

_shim = lib()
_shim.zq_shim_seg_last_error.restype = ctypes.c_char_p
_shim.zq_shim_gather_qmm_seg.argtypes = [
    ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
    ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p,
    ctypes.c_int, ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t]


def capacity(n, n_experts):
    return min(n, n_experts) + n // 64


def tile_map(ids, n_experts):
    ids = np.ascontiguousarray(ids, np.uint32)
    cap = capacity(ids.size, n_experts)
    m = np.empty((cap, 3), np.uint32)
    counts = np.empty(1, np.uint32)
    rc = _shim.zq_shim_expert_tile_map(ptr(ids), ids.size, n_experts, ptr(m), cap, ptr(counts))
    assert rc == 0, _shim.zq_shim_seg_last_error()
    return m, int(counts[0])


def tiles_of(ids):
    """Every run of equal ids cut into 64-row tiles, the last one partial."""
    tiles, start = [], 0
    for j in range(1, len(ids) + 1):
        if j == len(ids) or ids[j] != ids[start]:
            tiles += [(int(ids[start]), s, min(64, j - s)) for s in range(start, j, 64)]
            start = j
    return tiles


def sorted_ids(rng, n, n_experts):
    return np.sort(rng.integers(0, n_experts, size=n)).astype(np.uint32)


RNG = np.random.default_rng(5)


@pytest.mark.parametrize("ids,n_experts", [
    ([0, 0, 0, 2, 2], 4),
    ([7] * 130, 8),
    ([3], 5),
    ([1] * 128 + [4] * 64 + [5] * 65, 6),          # whole tiles and a one-row remainder
    (sorted_ids(RNG, 1000, 16), 16),               # segments across threadgroups of 256
    (sorted_ids(RNG, 700, 300), 300),              # many short segments
])
def test_tile_map_cuts_every_segment(ids, n_experts):
    ids = np.asarray(ids, np.uint32)
    m, count = tile_map(ids, n_experts)
    want = tiles_of(ids)
    assert count == len(want) <= m.shape[0]
    assert sorted(map(tuple, m[:count].tolist())) == sorted(want)
    assert (m[count:] == POISON).all()  # slots past the count stay unwritten
    covered = np.zeros(ids.size, int)
    for e, s, r in m[:count]:
        covered[s:s + r] += 1
        assert (ids[s:s + r] == e).all()
    assert (covered == 1).all()


@pytest.mark.parametrize("ids,n_experts", [
    ([0, 1] * 5, 2),        # unsorted: ten segments for a map of two rows
    ([5, 6, 7, 8], 2),      # sorted, but beyond the expert count
])
def test_tile_map_never_overflows_and_shows_the_excess(ids, n_experts):
    ids = np.asarray(ids, np.uint32)
    m, count = tile_map(ids, n_experts)
    want = tiles_of(ids)
    assert m.shape[0] == capacity(ids.size, n_experts) < len(want)
    assert count == len(want)  # more than the map holds
    got = list(map(tuple, m.tolist()))
    assert len(set(got)) == len(got) and set(got) <= set(want)


def seg_gemm(x_bits, xtype, w, codec, m, count):
    rows, K = x_bits.shape
    E, N, row_bytes = w.shape
    out = np.full((rows, N), 0xFFFF, np.uint16)
    name = ctypes.create_string_buffer(128)
    m = np.ascontiguousarray(m, np.uint32)
    rc = _shim.zq_shim_gather_qmm_seg(
        ptr(out), out.nbytes, ptr(x_bits), xtype, rows, K, ptr(w), E, N, row_bytes,
        codec.encode(), ptr(m), m.shape[0], count, name, 128)
    assert rc == 0, _shim.zq_shim_seg_last_error()
    return out, name.value.decode()


def activations(rng, rows, K, xtype):
    v = rng.uniform(-1, 1, size=(rows, K)).astype(np.float32)
    if xtype == F32:
        return v, from_bits(to_bits(v, BF16), BF16)  # computed in bfloat16
    bits = to_bits(v, xtype)
    return bits, from_bits(bits, xtype)


def expert_stack(rng, codec, E, N, K):
    w = np.stack([random_weights(codec, N, K, rng) for _ in range(E)])
    return w, np.stack([decoded(codec, w[e]) for e in range(E)])


def check_rows(out, out_type, x, W, ids, rows):
    """Rows `rows` of out against x[j] . W[ids[j]]^T in float64."""
    unit = 2.0**-11 if out_type == F16 else 2.0**-8
    got = from_bits(out, out_type).astype(np.float64)
    x64 = x.astype(np.float64)
    K = x.shape[1]
    for j in rows:
        ref = W[ids[j]] @ x64[j]
        mag = np.abs(W[ids[j]]) @ np.abs(x64[j])
        assert np.all(np.abs(got[j] - ref) <= unit * np.abs(ref) + K * 2.0**-23 * mag), j


@pytest.mark.parametrize("codec", CODECS)
def test_segment_gemm_over_the_gpu_tile_map(codec):
    i = CODECS.index(codec)
    xtype = [F32, F16, BF16][i % 3]
    rng = np.random.default_rng(100 + i)
    wpb, _ = block_sizes(codec)
    K = 256 if wpb == 256 else 64
    E, N = 4, 72 if i % 2 else 128
    ids = np.array([0] * 3 + [2] * 67 + [3] * 6, np.uint32)
    x_in, x = activations(rng, ids.size, K, xtype)
    w, W = expert_stack(rng, codec, E, N, K)
    m, count = tile_map(ids, E)
    out, name = seg_gemm(x_in, xtype, w, codec, m, count)
    word = "float16_t" if xtype == F16 else "bfloat16_t"
    assert name.startswith(f"zorq_{codec}_gather_qmm_seg_t_{word}_gs_{wpb}_b_")
    assert name.endswith("_alN_true" if N % 64 == 0 else "_alN_false")
    out_type = F16 if xtype == F16 else BF16
    check_rows(out, out_type, x, W, ids, range(ids.size))


def test_segment_gemm_zeroes_what_no_valid_tile_covers():
    rng = np.random.default_rng(7)
    codec, E, N, K, rows = "q8_0", 2, 40, 64, 12
    x_in, x = activations(rng, rows, K, F16)
    w, W = expert_stack(rng, codec, E, N, K)
    m = [(0, 0, 2),       # served
         (9, 2, 2),       # expert beyond w
         (1, 10, 5),      # rows beyond x
         (0, 4, 0),       # no rows
         (1, 4, 65),      # more than a tile
         (1, 2, 2),       # past the count in the second call
         (1, 6, 3)]       # served (the last slot of the grid)
    ids = np.array([0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0])
    out, _ = seg_gemm(x_in, F16, w, codec, m, 7)
    check_rows(out, F16, x, W, ids, [0, 1, 2, 3, 6, 7, 8])
    assert (out[[4, 5, 9, 10, 11]] == 0).all()  # zeros, not what the buffer held
    out, _ = seg_gemm(x_in, F16, w, codec, m[:5] + m[6:] + m[5:6], 6)
    check_rows(out, F16, x, W, ids, [0, 1, 6, 7, 8])
    assert (out[[2, 3, 4, 5, 9, 10, 11]] == 0).all()


# ---- the fronts ----

def u32(shape):
    return mx.zeros(shape, dtype=mx.uint32)


def test_tile_map_node():
    m, c = zorvane.expert_tile_map(u32((130,)), 8)
    assert m.shape == (10, 3) and c.shape == (1,)
    assert m.dtype == mx.uint32 and c.dtype == mx.uint32
    assert zorvane.expert_tile_map(u32((5,)), 4)[0].shape == (4, 3)
    assert zorvane.expert_tile_map(indices=u32((1,)), n_experts=1)[0].shape == (1, 3)
    assert isinstance(zorvane.expert_tile_map(u32((3,)), 2), list)
    # Map rows are 32-bit dimensions: a capacity beyond them is refused.
    with pytest.raises(ValueError, match=r"^\[zorvane.expert_tile_map\] indices are too many"):
        zorvane.expert_tile_map(u32((2**31 - 1,)), 2**31 - 1)


@pytest.mark.parametrize("ids,n_experts,message", [
    (mx.zeros((4,), dtype=mx.int32), 4,
     "indices must be 1-D uint32 but got shape (4) dtype int32."),
    (u32((2, 3)), 4, "indices must be 1-D uint32 but got shape (2,3) dtype uint32."),
    (u32((0,)), 4, "indices must be non-empty and n_experts positive."),
    (u32((4,)), 0, "indices must be non-empty and n_experts positive."),
])
def test_tile_map_refusals(ids, n_experts, message):
    with pytest.raises(ValueError) as e:
        zorvane.expert_tile_map(ids, n_experts)
    assert str(e.value) == "[zorvane.expert_tile_map] " + message


X = mx.zeros((5, 256), dtype=mx.float16)
W = mx.zeros((4, 8, 144), dtype=mx.uint8)
S = mx.zeros((1,), dtype=mx.uint8)
MAP = u32((4, 3))
CNT = u32((1,))


@pytest.mark.parametrize("args,message", [
    ((X, W.astype(mx.int8), S, "q4_k", MAP, CNT), "w must be uint8 (raw GGUF wire bytes)."),
    ((X, W, S, "Q4_K", MAP, CNT), unknown_codec("Q4_K")),
    ((X[None], W, S, "q4_k", MAP, CNT), "x must be [rows, K] but got shape (1,5,256)."),
    ((X, W[0], S, "q4_k", MAP, CNT),
     "w must be (n_experts, N, bytes_per_row) but got shape (8,144)."),
    ((X, W, S, "q4_k", u32((0, 3)), CNT),
     "map must be uint32 [n_tiles >= 1, 3] (expert, row_start, num_rows) but got shape (0,3) "
     "dtype uint32."),
    ((X, W, S, "q4_k", mx.zeros((4, 3), dtype=mx.int32), CNT),
     "map must be uint32 [n_tiles >= 1, 3] (expert, row_start, num_rows) but got shape (4,3) "
     "dtype int32."),
    ((X, W, S, "q4_k", u32((4, 2)), CNT),
     "map must be uint32 [n_tiles >= 1, 3] (expert, row_start, num_rows) but got shape (4,2) "
     "dtype uint32."),
    ((X, W, S, "q4_k", MAP, u32((2,))), "counts must be uint32 [1] but got shape (2) dtype uint32."),
    ((X, W, S, "q4_k", MAP, mx.zeros((1,), dtype=mx.int32)),
     "counts must be uint32 [1] but got shape (1) dtype int32."),
    ((X, W[:, :, :100], S, "q4_k", MAP, CNT),
     "w last dim (100 bytes) is not a whole number of 144-byte q4_k blocks."),
    ((X[:, :128], W, S, "q4_k", MAP, CNT),
     "x last dim (128) does not match the expanded quantized row width (256) for codec 'q4_k'."),
    ((X.astype(mx.int32), W, S, "q4_k", MAP, CNT), "Only real floating x dtypes are supported."),
    ((X.astype(mx.float64), W, S, "q4_k", MAP, CNT),
     "x is float64, which no kernel computes in; use float32, float16 or bfloat16."),
])
def test_segment_gemm_refusals(args, message):
    with pytest.raises(ValueError) as e:
        zorvane.gather_qmm_seg(*args)
    assert str(e.value) == "[zorvane.gather_qmm_seg] " + message


def test_segment_gemm_node_and_cpu_refusals():
    y = zorvane.gather_qmm_seg(X.astype(mx.float32), W, S, "q4_k", MAP, CNT)
    assert y.shape == (5, 8) and y.dtype == mx.bfloat16
    with pytest.raises(RuntimeError, match=r"^\[zorvane\] gather_qmm_seg has no CPU "
                                           r"implementation\.$"):
        mx.eval(y)
    with pytest.raises(RuntimeError, match=r"^\[zorvane\] expert_tile_map has no CPU "
                                           r"implementation\.$"):
        mx.eval(zorvane.expert_tile_map(u32((3,)), 2))
    assert "Build the gather_qmm_seg tile map from expert-sorted routing indices," in \
        zorvane.expert_tile_map.__doc__
    assert "Segment-walking gather GEMM for expert-sorted MoE prefill." in \
        zorvane.gather_qmm_seg.__doc__
