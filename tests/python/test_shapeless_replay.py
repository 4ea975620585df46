"""mx.compile(f, shapeless=True) replays a traced graph with new shapes and never runs the
fronts' checks again. Each op is traced on small valid shapes, then replayed (i) with other
valid shapes: the same result as the uncompiled call; (ii) with shapes its front refuses: the
front's error, never a result (the CPU evaluation once read past its inputs instead)."""
import mlx.core as mx
import numpy as np
import pytest

import zorvane as zq

RNG = np.random.default_rng(26)


def act(*shape, dtype=mx.float16):
    return mx.array(RNG.uniform(-1, 1, size=shape).astype(np.float32)).astype(dtype)


def wire(codec, rows, K):
    wq, _ = zq.quantize(mx.array(RNG.uniform(-1, 1, size=(rows, K)).astype(np.float32)), codec)
    mx.eval(wq)
    return wq


NONE = mx.array([])
W8 = wire("q8_0", 4, 32)
W8_WIDE = wire("q8_0", 4, 64)
WK = wire("q4_k", 8, 256)
STACK = mx.stack([wire("q8_0", 4, 32) for _ in range(3)])
STACK_WIDE = mx.stack([wire("q8_0", 4, 64) for _ in range(3)])
STACK2 = STACK[:2]
RHS = mx.array([2, 0], dtype=mx.uint32)


def ids(*values):
    return mx.array(values, dtype=mx.uint32)


def qmm(x, w):
    return zq.quantized_matmul(x, w, NONE, "q4_k")


def qmm_t(x, w):
    return zq.quantized_matmul(x, w, NONE, "q8_0", transpose=False)


def qmv_bias(x, w, b):
    return zq.quantized_matmul_qmv_bias(x, w, NONE, b, "q8_0")


def gather(x, w):
    return zq.gather_qmm(x, w, NONE, "q8_0", rhs_indices=RHS)


def gather_defaults(x, w):
    return zq.gather_qmm(x, w, NONE, "q8_0")


def gather_lhs(x, w, lhs):
    return zq.gather_qmm(x, w, NONE, "q8_0", lhs_indices=lhs)


def gather_rhs(x, w, rhs):
    return zq.gather_qmm(x, w, NONE, "q8_0", rhs_indices=rhs)


def dequantize(w):
    return zq.dequantize(w, NONE, "q8_0")


def quantize(w, im):
    return zq.quantize(w, "q8_0", imatrix=im)


def multi3(x, w0, w1, w2):
    return zq.rmsnorm_multi3(x, w0, w1, w2, 1e-5)


def add_norm(h, r, w):
    return zq.add_rmsnorm(h, r, w, 1e-5)


def two_add(a, wa, b, wb):
    return zq.rmsnorm2_add(a, wa, b, wb, 1e-5)


def ones_f32(n):
    return mx.ones((n,), dtype=mx.float32)


# (op, traced arguments, valid replay, refused replay)
CASES = [
    (qmm, (act(1, 256), WK), (act(3, 512), wire("q4_k", 8, 512)), (act(1, 4096), WK)),
    (qmm_t, (act(2, 4), W8), (act(2, 4), W8_WIDE), (act(2, 8), W8)),
    (qmv_bias, (act(1, 32), W8, act(4)), (act(1, 64), W8_WIDE, act(4)),
     (act(1, 32), W8, act(8))),
    (gather, (act(2, 1, 32), STACK), (act(2, 3, 64), STACK_WIDE), (act(2, 1, 64), STACK)),
    # Left-out indices follow the shapes of x and w at every replay.
    (gather_defaults, (act(2, 1, 32), STACK2), (act(3, 2, 32), STACK),
     (act(3, 1, 32), STACK2)),
    (gather_lhs, (act(2, 1, 32), STACK2, ids(1, 0)), (act(3, 1, 32), STACK, ids(2, 0, 1)),
     (act(3, 1, 32), STACK, ids(1, 0))),
    (gather_rhs, (act(2, 1, 32), STACK, ids(2, 0)), (act(5, 1, 32), STACK, ids(2, 0, 1, 1, 0)),
     (act(5, 1, 32), STACK, ids(2, 0, 1))),
    (dequantize, (W8,), (W8_WIDE,), (mx.zeros((2, 35), dtype=mx.uint8),)),
    (quantize, (act(1, 32, dtype=mx.float32), ones_f32(32)),
     (act(2, 64, dtype=mx.float32), ones_f32(64)), (act(1, 48, dtype=mx.float32), ones_f32(48))),
    (quantize, (act(1, 32, dtype=mx.float32), ones_f32(32)),
     (act(2, 64, dtype=mx.float32), ones_f32(64)), (act(1, 64, dtype=mx.float32), ones_f32(32))),
    (multi3, (act(2, 4), act(4), act(4), act(4)), (act(3, 8), act(8), act(8), act(8)),
     (act(2, 4096), act(4), act(4), act(4))),
    (add_norm, (act(2, 4), act(2, 4), act(4)), (act(3, 8), act(3, 8), act(8)),
     (act(2, 4096), act(2, 4096), act(4))),
    (two_add, (act(2, 4), act(4), act(2, 4), act(4)), (act(3, 8), act(8), act(3, 8), act(8)),
     (act(2, 64), act(4), act(2, 64), act(64))),
]


def results(out):
    out = out if isinstance(out, (list, tuple)) else [out]
    mx.eval(out)  # np.array would not report an evaluation error
    return [np.array(o.astype(mx.float32) if o.dtype != mx.uint8 else o) for o in out]


@pytest.mark.parametrize("op, traced, valid, refused", CASES,
                         ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(CASES)])
def test_shapeless_replays_compute_right_or_raise_the_fronts_error(op, traced, valid, refused):
    compiled = mx.compile(op, shapeless=True)
    for args in (traced, valid):
        for got, want in zip(results(compiled(*args)), results(op(*args))):
            assert got.shape == want.shape
            np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError) as front:
        op(*refused)
    with pytest.raises(ValueError) as replay:
        results(compiled(*refused))
    assert str(replay.value) == str(front.value)
