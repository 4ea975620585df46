"""The mixture-of-experts operations over MLX mxfp4 expert stacks: host GPU
evaluations against float64 numpy over MLX's own mxfp4 quantize/dequantize,
the fronts' argument checks and the refused CPU evaluations."""

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from moeshim import BF16, F16, as_f64, bf16, run
from test_moe_zq import ULP, activations, product, sigmoid


def mxfp4_stack(E, N, K, rng, amp):
    """MLX's mxfp4 encoding of random weights: elements, scales and the
    weights they stand for, as float64 [E, N, K]."""
    w = mx.array(rng.uniform(-amp, amp, size=(E, N, K)).astype(np.float32))
    wq, scales = mx.quantize(w, group_size=32, bits=4, mode="mxfp4")
    W = mx.dequantize(wq, scales, group_size=32, bits=4, mode="mxfp4", dtype=mx.float32)
    assert wq.dtype == mx.uint32 and scales.dtype == mx.uint8
    return np.array(wq), np.array(scales), np.array(W).astype(np.float64)


def assert_close(got, code, ref, bound, K):
    err = np.abs(as_f64(got, code) - ref)
    tol = ULP[code] * np.abs(ref) + K * 2.0**-23 * bound + 1e-6 * np.abs(ref) + 1e-30
    assert np.all(err <= tol), float((err / tol).max())


@pytest.mark.parametrize("code,alpha,limit", [(BF16, 1.702, 7.0), (F16, 1.0, 0.5)])
def test_glu(code, alpha, limit):
    rng = np.random.default_rng(int(limit * 10))
    T, R, E, N, K = 3, 2, 4, 16, 96
    gw, gs, G = mxfp4_stack(E, N, K, rng, 1.5)
    uw, us, U = mxfp4_stack(E, N, K, rng, 1.5)
    # Biases in bfloat16 and float16, cast to float32 by the front.
    gb = rng.uniform(-2, 2, size=(E, N)).astype(np.float32)
    gb_in = bf16(gb)
    ub = rng.uniform(-2, 2, size=(E, N)).astype(np.float16)
    xin, x = activations((T, K), code, rng, amp=1.0)
    ids = rng.integers(0, E, size=(T, R)).astype(np.int32)
    g, gbound = product(x[:, None, :], G[ids])
    u, ubound = product(x[:, None, :], U[ids])
    g = g + as_f64(gb_in[0], BF16)[ids]
    u = u + ub.astype(np.float64)[ids]
    a32, l32 = float(np.float32(alpha)), float(np.float32(limit))
    # Both clamps take effect somewhere in the fixture.
    assert (g > l32).any() and (np.abs(u) > l32).any()
    ref = np.minimum(g, l32) * sigmoid(a32 * g) * (np.clip(u, -l32, l32) + 1)
    bound = (1 + a32 * np.abs(g)) * (l32 + 1) * gbound + (l32 + 1) * ubound
    outs, kernel, (grid, group) = run("moe_glu_gather", [xin, gw, gs, gb_in, uw, us, ub, ids],
                                      floats=[alpha, limit])
    (got, gcode), = outs
    assert gcode == code and got.shape == (T, R, N)
    assert kernel == "zq_moe_glu_gather_" + ("bfloat16_t" if code == BF16 else "float16_t")
    assert grid == (N // 8, R, T) and group == (32, 2, 1)
    assert_close(got, code, ref, bound, K)


def test_experts_beyond_the_expert_count_are_zero():
    """Slots naming expert E or more get an all-zero expert (no weights, no
    bias); the other slots are untouched."""
    rng = np.random.default_rng(23)
    T, R, E, N, K = 2, 2, 3, 8, 64
    w, s, _ = mxfp4_stack(E, N, K, rng, 1.0)
    bias = rng.uniform(1, 2, size=(E, N)).astype(np.float32)
    good = np.array([[0, 2], [1, 0]], np.uint32)
    bad = good.copy()
    bad[:, 1] = [E, 0xFFFFFFFF]
    x3, _ = activations((T, R, K), F16, rng)
    x2, _ = activations((T, K), F16, rng)
    for op, arrays, floats in (
            ("gather_qmv_bias", lambda i: [x3, w, s, bias, i], []),
            ("moe_glu_gather", lambda i: [x2, w, s, bias, w, s, bias, i], [1.702, 7.0])):
        (want, _), = run(op, arrays(good), floats=floats)[0]
        (got, _), = run(op, arrays(bad), floats=floats)[0]
        assert np.any(want[:, 1]) and not np.any(got[:, 1]), op
        np.testing.assert_array_equal(got[:, 0], want[:, 0], op)


def test_glu_clamps_keep_nan():
    """A NaN gate or up value (here from its bias) stays NaN through the
    clamps; the other rows are as the reference."""
    rng = np.random.default_rng(8)
    T, R, E, N, K, alpha, limit = 2, 2, 3, 8, 64, 1.702, 7.0
    gw, gs, G = mxfp4_stack(E, N, K, rng, 1.5)
    uw, us, U = mxfp4_stack(E, N, K, rng, 1.5)
    gb = np.zeros((E, N), np.float32)
    ub = np.zeros((E, N), np.float32)
    gb[1, 3] = np.nan
    ub[2, 6] = np.nan
    xin, x = activations((T, K), BF16, rng, amp=1.0)
    ids = np.array([[1, 2], [0, 1]], np.int32)
    g, gbound = product(x[:, None, :], G[ids])
    u, ubound = product(x[:, None, :], U[ids])
    g, u = g + gb.astype(np.float64)[ids], u + ub.astype(np.float64)[ids]
    a32, l32 = float(np.float32(alpha)), float(np.float32(limit))
    ref = np.minimum(g, l32) * sigmoid(a32 * g) * (np.clip(u, -l32, l32) + 1)
    bound = (1 + a32 * np.abs(g)) * (l32 + 1) * gbound + (l32 + 1) * ubound
    (got, code), = run("moe_glu_gather", [xin, gw, gs, gb, uw, us, ub, ids], floats=[alpha, limit])[0]
    nan = np.isnan(ref)
    assert nan.sum() == 3
    np.testing.assert_array_equal(np.isnan(as_f64(got, code)), nan)
    assert_close(got[~nan], code, ref[~nan], bound[~nan], K)


@pytest.mark.parametrize("code", [F16, BF16])
def test_gather_qmv_bias(code):
    rng = np.random.default_rng(code)
    T, R, E, N, K = 2, 3, 5, 24, 64
    w, s, W = mxfp4_stack(E, N, K, rng, 4.0)
    bias = rng.uniform(-1, 1, size=(E, N)).astype(np.float32)
    xin, x = activations((T, R, K), code, rng, amp=1.0)
    ids = rng.integers(0, E, size=(T, R)).astype(np.uint32)
    ref, bound = product(x, W[ids])
    ref = ref + bias.astype(np.float64)[ids]
    outs, kernel, (grid, _) = run("gather_qmv_bias", [xin, w, s, bias, ids])
    (got, gcode), = outs
    assert gcode == code and grid == (N // 8, R, T)
    assert_close(got, code, ref, bound, K)


def test_large_and_small_exponents():
    """Scales far from 127 reach the weights unchanged."""
    rng = np.random.default_rng(3)
    E, N, K = 1, 8, 32
    w, s, _ = mxfp4_stack(E, N, K, rng, 1.0)
    s = np.full_like(s, 127 + 20)
    s[0, :4] = 127 - 30
    W = np.array(mx.dequantize(mx.array(w), mx.array(s), group_size=32, bits=4, mode="mxfp4",
                               dtype=mx.float32)).astype(np.float64)
    xin, x = activations((1, 1, K), BF16, rng, amp=1.0)
    ids = np.zeros((1, 1), np.int32)
    ref, bound = product(x, W[ids])
    (got, code), = run("gather_qmv_bias", [xin, w, s, np.zeros((E, N), np.float32), ids])[0]
    assert_close(got, code, ref, bound, K)


# ---- fronts ----

def stack(E=4, N=8, K=64):
    return mx.zeros((E, N, K // 8), mx.uint32), mx.zeros((E, N, K // 32), mx.uint8), mx.zeros((E, N))


def glu(**kw):
    gw, gs, gb = stack()
    uw, us, ub = stack()
    a = dict(x=mx.zeros((2, 64), mx.float16), gate_w=gw, gate_scales=gs, gate_bias=gb, up_w=uw,
             up_scales=us, up_bias=ub, indices=mx.zeros((2, 3)))
    a.update(kw)
    return zorvane.moe_glu_gather(**a)


def qmv(**kw):
    w, s, b = stack()
    a = dict(x=mx.zeros((2, 3, 64), mx.bfloat16), w=w, scales=s, bias=b,
             indices=mx.zeros((2, 3), mx.int32))
    a.update(kw)
    return zorvane.gather_qmv_bias(**a)


T_W = mx.zeros((4, 8, 8), mx.uint32).transpose(0, 2, 1)
mx.eval(T_W)
G = "[zorvane.moe_glu_gather]"
Q = "[zorvane.gather_qmv_bias]"

ERRORS = [
    (glu, G, dict(x=mx.zeros((2, 1, 64), mx.float16)), " x must be 2-D [T, K]."),
    # The indices are checked before the dtype and the stacks.
    (glu, G, dict(indices=mx.zeros((3, 3)), x=mx.zeros((2, 64))), " indices must be [T, R]."),
    (glu, G, dict(x=mx.zeros((2, 64))), " x must be float16 or bfloat16."),
    (glu, G, dict(gate_w=mx.zeros((4, 8, 32), mx.uint8)), " expert weights must be uint32 [E, N, K/8]."),
    (glu, G, dict(up_w=mx.zeros((8, 8), mx.uint32)), " expert weights must be uint32 [E, N, K/8]."),
    (glu, G, dict(gate_scales=mx.zeros((4, 8, 2), mx.int8)), " expert scales must be uint8 [E, N, K/32]."),
    (glu, G, dict(gate_scales=mx.zeros((4, 8, 1), mx.uint8)), " weight/scale trailing dims do not match K."),
    (glu, G, dict(up_w=mx.zeros((4, 8, 9), mx.uint32)), " weight/scale trailing dims do not match K."),
    (glu, G, dict(up_scales=mx.zeros((3, 8, 2), mx.uint8)), " weight/scale expert dims do not match."),
    (glu, G, dict(gate_bias=mx.zeros((8,))), " bias must be [E, N]."),
    (glu, G, dict(up_bias=mx.zeros((4, 16))), " bias must be [E, N]."),
    (glu, G, dict(gate_w=mx.zeros((4, 12, 8), mx.uint32), gate_scales=mx.zeros((4, 12, 2), mx.uint8),
                  gate_bias=mx.zeros((4, 12))), " N must be a multiple of 8."),
    (glu, G, dict(gate_w=T_W), " weights/scales must be row-contiguous."),
    (glu, G, dict(up_w=mx.zeros((2, 8, 8), mx.uint32), up_scales=mx.zeros((2, 8, 2), mx.uint8),
                  up_bias=mx.zeros((2, 8))), " gate/up expert shapes must match."),
    (qmv, Q, dict(x=mx.zeros((2, 64), mx.float16)), " x must be 3-D [T, R, K]."),
    (qmv, Q, dict(indices=mx.zeros((2, 4))), " indices must be [T, R] matching x."),
    (qmv, Q, dict(x=mx.zeros((2, 3, 64), mx.float32)), " x must be float16 or bfloat16."),
    (qmv, Q, dict(scales=mx.zeros((4, 8, 3), mx.uint8)), " weight/scale trailing dims do not match K."),
    (qmv, Q, dict(bias=mx.zeros((4, 8, 1))), " bias must be [E, N]."),
]


@pytest.mark.parametrize("front,prefix,kwargs,message", ERRORS)
def test_argument_errors(front, prefix, kwargs, message):
    with pytest.raises(ValueError) as e:
        front(**kwargs)
    assert str(e.value) == prefix + message


def test_accepted_arguments():
    # K 2880: 360 words and 90 scales per row.
    w, s, b = stack(2, 16, 2880)
    y = zorvane.moe_glu_gather(mx.zeros((1, 2880), mx.bfloat16), w, s, b.astype(mx.bfloat16), w, s,
                               b, mx.zeros((1, 4), mx.int64))
    assert (y.shape, y.dtype) == ((1, 4, 16), mx.bfloat16)
    assert qmv().shape == (2, 3, 8)


def test_default_alpha_is_single_precision():
    doc = zorvane.moe_glu_gather.__doc__
    assert "alpha: float = 1.7020000219345093, limit: float = 7.0" in doc


@pytest.mark.parametrize("front,prefix", [(glu, G), (qmv, Q)])
def test_no_cpu_evaluation(front, prefix):
    with pytest.raises(RuntimeError) as e:
        mx.eval(front(stream=mx.cpu))
    assert str(e.value) == prefix + " has no CPU implementation."
