"""The QAT round trips on the host GPU backend, bit for bit against chains of
MLX's own operations: hadamard_transform followed by an FP4 E2M1 round trip
(numpy, ties to even; MLX's mxfp4 quantizer agrees away from ties), and the
split / FP8 (mx.to_fp8, mx.from_fp8) / concatenate / float16 chain."""

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from dsa_shim import BF16, F16, F32, Arg, from_bf16, run

rng = np.random.default_rng(5)
MX = {F32: mx.float32, F16: mx.float16, BF16: mx.bfloat16}
WORD = {F32: "float", F16: "float16_t", BF16: "bfloat16_t"}
FLT_MIN = np.float32(2.0 ** -126)


def to_mx(arg):
    """The same array in MLX."""
    if arg.code == BF16:
        return mx.array(from_bf16(arg.buf).reshape(arg.shape)).astype(mx.bfloat16)
    return mx.array(arg.values().astype(np.float32)).astype(MX[arg.code])


def as_f32(a):
    return np.array(a.astype(mx.float32))


def pow2_ceil(v):
    """2^ceil(log2(v)), exactly, for positive float32 v."""
    m, e = np.frexp(v.astype(np.float32))
    return np.ldexp(np.float32(1), np.where(m == 0.5, e - 1, e)).astype(np.float32)


def e2m1(v):
    """Nearest E2M1 value, ties to even, |v| <= 6."""
    a = np.abs(v)
    step = np.where(a < 2, 0.5, np.where(a < 4, 1.0, 2.0)).astype(np.float32)
    return np.copysign(np.rint(a / step) * step, v).astype(np.float32)


def fp4_round_trip(y):
    """Per block of 32 of the last axis; y float32."""
    blocks = y.reshape(-1, 32)
    amax = np.maximum(np.abs(blocks).max(axis=1, keepdims=True), np.float32(6) * FLT_MIN)
    s = pow2_ceil(amax / np.float32(6))
    return (e2m1(np.clip(blocks / s, -6, 6)) * s).astype(np.float32).reshape(y.shape)


def rows(shape, spread=10.0):
    """Normal values with magnitudes varying by row."""
    x = rng.standard_normal(shape) * np.exp(rng.uniform(-spread, spread, shape[:-1] + (1,)))
    return x.astype(np.float32)


@pytest.mark.parametrize("code", [F32, F16, BF16])
def test_indexer_qat_matches_hadamard_then_fp4(code):
    x = Arg(rows((3, 40, 128), spread=5.0), code)
    x.buf[0, 0] = 0  # an all-zero row stays zero
    out, kernels = run("indexer_qat", [x], x.shape, code)
    assert kernels == [f"zq_dsa_indexer_qat_{WORD[code]}"]

    y = as_f32(mx.hadamard_transform(to_mx(x)))
    want = as_f32(mx.array(fp4_round_trip(y)).astype(MX[code]))
    np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32))
    assert not np.any(out[0, 0])

    # MLX's mxfp4 quantizer takes the same scales and values, except that it
    # rounds ties toward zero where this round trip rounds them to even.
    w, scales = mx.quantize(mx.array(y.reshape(-1, 128)), group_size=32, bits=4, mode="mxfp4")
    deq = np.array(mx.dequantize(w, scales, group_size=32, bits=4, mode="mxfp4",
                                 dtype=mx.float32)).reshape(y.shape)
    blocks = y.reshape(-1, 32)
    s = pow2_ceil(np.maximum(np.abs(blocks).max(axis=1, keepdims=True),
                             np.float32(6) * FLT_MIN) / np.float32(6))
    scaled = np.abs(blocks / s)
    tie = np.isin(scaled, [0.25, 0.75, 1.25, 1.75, 2.5, 3.5, 5.0]).reshape(y.shape)
    mine = fp4_round_trip(y)
    np.testing.assert_array_equal(mine[~tie], deq[~tie])
    if code == BF16:  # the short mantissa lands on ties: the rule is exercised
        assert tie.sum() > 0
        np.testing.assert_array_equal(np.abs(mine[tie]) >= np.abs(deq[tie]), True)


def kv_chain(x, n_rot, code):
    """split, FP8 round trip of the leading part, concatenate, float16, back."""
    D = x.shape[-1]
    lead = x[..., : D - n_rot].astype(np.float32)
    blocks = lead.reshape(-1, 64)
    amax = np.maximum(np.abs(blocks).max(axis=1, keepdims=True), np.float32(1e-4))
    s = pow2_ceil(amax / np.float32(448))
    q = mx.from_fp8(mx.to_fp8(mx.array(np.clip(blocks / s, -448, 448))), dtype=mx.float32)
    core = mx.array((np.array(q) * s).astype(np.float32).reshape(lead.shape))
    full = mx.concatenate([core, mx.array(x[..., D - n_rot:].astype(np.float32))], axis=-1)
    return as_f32(full.astype(mx.float16).astype(MX[code]))


@pytest.mark.parametrize("code", [F32, F16, BF16])
@pytest.mark.parametrize("D,n_rot", [(576, 64), (64, 0), (192, 0)])
def test_kv_qat_matches_the_unfused_chain(code, D, n_rot):
    values = rows((2, 5, D), spread=6.0)
    values[0, 0, :64] *= 1e-6  # below the amax floor
    values[0, 1, :64] = 0.0    # a zero block stays zero
    if code != F16:
        values[1, 0] *= 1e4    # beyond float16 in float32 and bfloat16
    x = Arg(values, code)
    out, kernels = run("kv_qat", [x], x.shape, code, iargs=(n_rot,))
    assert kernels == [f"zq_dsa_kv_qat_{WORD[code]}"]
    want = kv_chain(x.values(), n_rot, code)
    np.testing.assert_array_equal(out.view(np.uint32), want.view(np.uint32))
    assert not np.any(out[0, 1, :64])
    # The rotary tail only passes through float16.
    tail = x.values()[..., D - n_rot:].astype(np.float32)
    tail16 = as_f32(mx.array(tail).astype(mx.float16).astype(MX[code]))
    np.testing.assert_array_equal(out[..., D - n_rot:], tail16)


def test_module_fronts():
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_indexer_qat\] expected a trailing dim "
                                         r"of 128 \(the V4 indexer head dim\), got shape \(4,64\)\.$"):
        zorvane.dsa_indexer_qat(mx.zeros((4, 64)))
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_kv_qat\] needs 0 <= n_rot < D and "
                                         r"\(D - n_rot\) % 64 == 0 \(64-wide fp8 blocks\), got "
                                         r"D = 100, n_rot = 0\.$"):
        zorvane.dsa_kv_qat(mx.zeros((2, 100)), 0)
    y = zorvane.dsa_kv_qat(mx.zeros((2, 576), dtype=mx.bfloat16), n_rot=64, stream=mx.cpu)
    assert y.shape == (2, 576) and y.dtype == mx.bfloat16
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.dsa_kv_qat\] has no CPU implementation\.$"):
        mx.eval(y)
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.dsa_indexer_qat\] has no CPU "):
        mx.eval(zorvane.dsa_indexer_qat(mx.zeros((1, 128))))
