"""float32 activations are computed in bfloat16: on the CPU each value is rounded to bfloat16 as
the product reads it (ties to even, overflow to infinity, every NaN to one NaN), which gives the
bits of the same product of x cast to bfloat16 by MLX, on every path. Gradients with respect to
float32 x are float32 and have the bits they have through that cast."""
import mlx.core as mx
import numpy as np
import pytest

import zorvane

NONE = mx.array([])
K = 256
RNG = np.random.default_rng(41)

# float32 patterns at the edges of rounding to bfloat16
EDGES = np.array([
    0x3F808000, 0x3F818000, 0x3F80FFFF, 0x3F807FFF, 0xBF808000,  # ties and their neighbours
    0x7F7FFFFF, 0xFF7FFFFF, 0x7F7F7FFF,                          # near the largest: inf or not
    0x00000001, 0x80008000, 0x007FFFFF, 0x00018000,              # subnormals
], dtype=np.uint32)
NANS = np.array([0x7F800001, 0x7FC00001, 0xFFFFFFFF, 0x7FBFFFFF, 0xFFC00000], dtype=np.uint32)
INFS = np.array([0x7F800000, 0xFF800000], dtype=np.uint32)


def activations(m, special):
    """m rows of K values; row 0 holds the rounding edges, row 1 NaNs, row 2 infinities."""
    x = RNG.uniform(-1, 1, (m, K)).astype(np.float32)
    for row, pats in enumerate((EDGES, NANS, INFS)[:special]):
        x[row, RNG.choice(K, pats.size, replace=False)] = pats.view(np.float32)
    return x


def weights(rows, cols):
    w, _ = zorvane.quantize(mx.array(RNG.uniform(-1, 1, (rows, cols)).astype(np.float32)), "q8_0")
    return w


def bits(a):
    return np.array(a.view(mx.uint16)).tobytes()


W_T, W_N = weights(64, K), weights(K, 64)
STACK = mx.stack([weights(64, K), weights(64, K)])
BIAS = mx.array(RNG.uniform(-1, 1, 64).astype(np.float32))

PRODUCTS = {
    "row path": lambda x: zorvane.quantized_matmul(x, W_T, NONE, "q8_0"),
    "GEMM path": lambda x: zorvane.quantized_matmul(x, W_N, NONE, "q8_0", transpose=False),
    "17 rows": lambda x: zorvane.quantized_matmul(mx.concatenate([x] * 6)[:17], W_T, NONE, "q8_0"),
    "bias": lambda x: zorvane.quantized_matmul_qmv_bias(x[:1], W_T, NONE, BIAS.astype(x.dtype), "q8_0"),
    "gather batched": lambda x: zorvane.gather_qmm(x[:, None], STACK, NONE, "q8_0",
                                                   rhs_indices=mx.array([1, 0, 1], mx.uint32)),
    "gather per expert": lambda x: zorvane.gather_qmm(
        mx.concatenate([x] * 8)[:, None], STACK, NONE, "q8_0",
        rhs_indices=mx.array([0] * 20 + [1] * 4, mx.uint32), transpose=True),
}


@pytest.mark.parametrize("special", [1, 3])
@pytest.mark.parametrize("name", list(PRODUCTS))
def test_float32_products_have_the_bits_of_mlx_s_cast(name, special):
    x = mx.array(activations(3, special))
    # read where it lies too: every other column of a wider array
    wide = mx.array(np.repeat(activations(3, special), 2, axis=1))
    y, y_strided = PRODUCTS[name](x), PRODUCTS[name](wide[:, ::2])
    want = PRODUCTS[name](x.astype(mx.bfloat16))
    y_cast_wide = PRODUCTS[name](wide[:, ::2].astype(mx.bfloat16))
    assert y.dtype == mx.bfloat16 and bits(y) == bits(want)
    assert bits(y_strided) == bits(y_cast_wide)


GRADS = {
    "quantized_matmul": lambda x: zorvane.quantized_matmul(x, W_T, NONE, "q8_0"),
    "gather, repeated matrices": lambda x: zorvane.gather_qmm(
        x[:, None], STACK, NONE, "q8_0", lhs_indices=mx.array([0, 0, 2, 0], mx.uint32),
        rhs_indices=mx.array([0, 1, 1, 0], mx.uint32)),
    "gather, sorted experts": lambda x: zorvane.gather_qmm(
        x[:, None], STACK, NONE, "q8_0", rhs_indices=mx.array([0, 0, 1], mx.uint32),
        sorted_indices=True),
}


@pytest.mark.parametrize("name", list(GRADS))
def test_gradients_of_float32_x_are_float32_as_through_the_cast(name):
    x = mx.array(activations(3, 0))
    f = GRADS[name]
    loss = lambda x: f(x).astype(mx.float32).sum()
    g = mx.grad(loss)(x)
    want = mx.grad(lambda x: loss(x.astype(mx.bfloat16)))(x)
    assert g.dtype == mx.float32 and g.shape == x.shape
    assert np.array(g).tobytes() == np.array(want).tobytes()
