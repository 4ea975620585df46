"""Every dimension a front computes must fit MLX's 32-bit dimensions: past 2^31 - 1 the front
refuses with a ValueError naming the argument, its size and the limit, where it once built a
negative shape. The arguments are broadcast (stride-0) views, so nothing large is allocated."""
import re

import mlx.core as mx
import pytest

import zorvane as zq

LIMIT = "past the limit of 2147483647 (2^31 - 1)."


def wide(shape, dtype):
    """A zero array of `shape` that holds one element."""
    return mx.broadcast_to(mx.zeros((1,) * len(shape), dtype=dtype), shape)


# q4_0 rows of 2^26 blocks (18 bytes each) expand to 2^31 weights.
Q4_ROW = 18 * 2**26
CASES = [
    ("dequantize iq1_s", lambda: zq.dequantize(wide((50 * 2**23,), mx.uint8), mx.array([]), "iq1_s"),
     "[zorvane.dequantize] w (last dim of 419430400 bytes) gives a dimension of 2147483648"),
    ("quantized_matmul transpose=False",
     lambda: zq.quantized_matmul(wide((1, 1), mx.float16), wide((1, Q4_ROW), mx.uint8),
                                 mx.array([]), "q4_0", transpose=False),
     "[zorvane.quantized_matmul] w (last dim of 1207959552 bytes) gives a dimension of 2147483648"),
    ("gather_qmm transpose=False",
     lambda: zq.gather_qmm(wide((2, 1, 1), mx.float16), wide((2, 1, Q4_ROW), mx.uint8),
                           mx.array([]), "q4_0", transpose=False),
     "[zorvane.gather_qmm] w (last dim of 1207959552 bytes) gives a dimension of 2147483648"),
    ("quantize q8_0", lambda: zq.quantize(wide((1, 2**31 - 32), mx.float32), "q8_0"),
     "[zorvane.quantize] w (last dim of 2147483616 weights) gives a dimension of 2281701342"),
    ("moe_glu_gather_shexp_zq slots",
     lambda: zq.moe_glu_gather_shexp_zq(
         mx.zeros((1, 32), mx.float16), mx.zeros((1, 8, 34), mx.uint8),
         mx.zeros((1, 8, 34), mx.uint8), mx.zeros((8, 34), mx.uint8), mx.zeros((8, 34), mx.uint8),
         "q8_0", wide((1, 2**31 - 1), mx.uint32)),
     "[zorvane.moe_glu_gather_shexp_zq] indices (2147483647 experts a row) gives a dimension of "
     "2147483648"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_computed_dimension_past_int32_is_refused(build, message):
    with pytest.raises(ValueError, match="^" + re.escape(message + ", " + LIMIT) + "$"):
        build()
