"""The dequantize operation: CPU evaluation through MLX, GPU evaluation on the host
backend, both against gguf's reference decoding; the front's checks and conversions."""

import ctypes

import mlx.core as mx
import numpy as np
import pytest
from gguf import GGMLQuantizationType
from gguf.quants import dequantize as gguf_dequantize

import zorvane
from messages import unknown_codec
import zqshim
from test_decode_gguf import CODECS, bf16_round, block_shape, random_blocks

BITS = {"q2_k": 2, "q3_k": 3, "q4_k": 4, "q5_k": 5, "q6_k": 6, "q4_0": 4, "q4_1": 4, "q5_0": 5,
        "q5_1": 5, "q8_0": 8, "iq4_nl": 4, "iq4_xs": 4, "iq3_s": 3, "iq3_xxs": 3, "iq2_xxs": 2,
        "iq2_xs": 2, "iq2_s": 2, "iq1_s": 1, "iq1_m": 1}
DTYPES = [(mx.float32, 0, "float"), (mx.float16, 1, "float16_t"), (mx.bfloat16, 2, "bfloat16_t")]


def bits_of(a):
    """The stored bit patterns of an evaluated mx array."""
    if a.dtype == mx.float32:
        return np.array(a.view(mx.uint32))
    return np.array(a.view(mx.uint16))


def gpu_dequantize(codec, blocks2d, out_type):
    rows, row_bytes = blocks2d.shape
    wpb, bpb = block_shape(codec)
    n = rows * row_bytes // bpb * wpb
    dst = np.empty(n, np.uint32 if out_type == 0 else np.uint16)
    name = ctypes.create_string_buffer(128)
    grid = (ctypes.c_size_t * 3)()
    group = (ctypes.c_size_t * 3)()
    tg = ctypes.c_int(-1)
    rc = zqshim.lib().zq_shim_dequantize_gpu(
        codec.encode(), zqshim.ptr(blocks2d), rows, row_bytes, zqshim.ptr(dst), out_type,
        name, ctypes.c_size_t(128), grid, group, ctypes.byref(tg))
    assert rc == 0
    return dst.reshape(rows, -1), name.value.decode(), tuple(grid), tuple(group), tg.value


@pytest.mark.parametrize("codec", CODECS)
def test_cpu_and_host_gpu_match_gguf_bit_for_bit(codec):
    rng = np.random.default_rng(100 + CODECS.index(codec))
    wpb, bpb = block_shape(codec)
    rows, per_row = 6, 4
    blocks = random_blocks(codec, rows * per_row, rng)
    w2d = np.ascontiguousarray(blocks.reshape(rows, per_row * bpb))
    ref = gguf_dequantize(blocks, GGMLQuantizationType[codec.upper()]).reshape(rows, -1)
    with np.errstate(over="ignore"):
        want = {0: ref.view(np.uint32), 1: ref.astype(np.float16).view(np.uint16),
                2: bf16_round(ref)}
    scales = mx.zeros((1,), mx.uint8)
    n = rows * per_row * wpb
    for dtype, out_type, word in DTYPES:
        cpu = zorvane.dequantize(mx.array(w2d), scales, codec, dtype=dtype)
        assert cpu.dtype == dtype and cpu.shape == (rows, per_row * wpb)
        np.testing.assert_array_equal(bits_of(cpu), want[out_type])

        gpu, kernel, grid, group, threadgroups = gpu_dequantize(codec, w2d, out_type)
        np.testing.assert_array_equal(gpu, want[out_type])
        assert kernel == f"zorq_{codec}_dequantize_{word}_gs_{wpb}_b_{BITS[codec]}"
        assert grid == (n, 1, 1) and group == (min(n, 1024), 1, 1) and threadgroups == 0


@pytest.mark.parametrize("dtype", [mx.float32, mx.float16])
def test_large_outputs_match_gguf(dtype):
    """Outputs of several MiB, the size at which the output buffer gets huge pages,
    decode as the small ones do."""
    rng = np.random.default_rng(7)
    codec, rows = "q4_k", 2048
    blocks = random_blocks(codec, rows * 4, rng)
    w2d = np.ascontiguousarray(blocks.reshape(rows, -1))
    ref = gguf_dequantize(blocks, GGMLQuantizationType.Q4_K).reshape(rows, -1)
    got = zorvane.dequantize(mx.array(w2d), mx.zeros((1,), mx.uint8), codec, dtype=dtype)
    with np.errstate(over="ignore"):
        want = ref.view(np.uint32) if dtype == mx.float32 else ref.astype(np.float16).view(np.uint16)
    np.testing.assert_array_equal(bits_of(got), want)


def test_shapes_and_default_dtype():
    s = mx.zeros((1,), mx.uint8)
    w = mx.zeros((4096, 2304), mx.uint8)
    y = zorvane.dequantize(w, s, "q4_k")
    assert isinstance(y, mx.array) and y.shape == (4096, 4096) and y.dtype == mx.float16
    assert zorvane.dequantize(w, s, "q4_k", dtype=mx.bfloat16).dtype == mx.bfloat16
    assert zorvane.dequantize(mx.zeros((34,), mx.uint8), s, "q8_0").shape == (32,)
    assert zorvane.dequantize(mx.zeros((8, 64, 210), mx.uint8), s, "q6_k").shape == (8, 64, 256)
    empty = zorvane.dequantize(mx.zeros((0, 144), mx.uint8), s, "q4_k")
    mx.eval(empty)
    assert empty.shape == (0, 256)


def test_front_errors_are_value_errors():
    s = mx.zeros((1,), mx.uint8)
    p = "[zorvane.dequantize] "
    cases = [
        (mx.zeros((4, 144), mx.int8), "Q4_K", None, p + "w must be uint8 (raw GGUF wire bytes)."),
        (mx.array(3, mx.uint8), "nope", None, p + "w must have at least 1 dimension."),
        (mx.zeros((4, 144), mx.uint8), "Q4_K", None, p + unknown_codec("Q4_K")),
        (mx.zeros((4, 145), mx.uint8), "q4_k", None,
         p + "Last dim (145) must be a multiple of bytes_per_block (144) for codec 'q4_k'."),
        (mx.zeros((4, 144), mx.uint8), "q4_k", mx.int32,
         p + "Only real floating output dtypes are supported."),
        # no kernel computes in float64: refused before a node is built
        (mx.zeros((2, 34), mx.uint8), "q8_0", mx.float64,
         p + "dtype is float64, which no kernel computes in; use float32, float16 or bfloat16."),
    ]
    for w, codec, dtype, msg in cases:
        with pytest.raises(ValueError) as e:
            zorvane.dequantize(w, s, codec, dtype=dtype)
        assert str(e.value) == msg


def test_outputs_beyond_the_kernel_count_build_on_the_cpu():
    """Only the GPU kernel counts in 32 bits (its refusal is tested in C++)."""
    s = mx.zeros((1,), mx.uint8)
    # 2^32 weights from 1.2 GB of q4_0; 2.2 GB of q8_0 decoding to fewer than 2^31 weights
    # (nothing is evaluated).
    for shape, codec, bpb in [((1 << 16, 18 << 11), "q4_0", 18), ((1 << 16, 34 * 1000), "q8_0", 34)]:
        y = zorvane.dequantize(mx.zeros(shape, mx.uint8), s, codec, stream=mx.cpu)
        assert y.size == shape[0] * shape[1] // bpb * 32


def test_column_major_w_is_copied_to_row_major():
    rng = np.random.default_rng(7)
    blocks = random_blocks("q8_0", 6, rng).reshape(3, 68)
    s = mx.zeros((1,), mx.uint8)
    want = np.array(zorvane.dequantize(mx.array(blocks), s, "q8_0", dtype=mx.float32))
    # A transposed view of the same bytes, unevaluated and evaluated.
    for evaluate in (False, True):
        wt = mx.array(np.ascontiguousarray(blocks.T)).T
        if evaluate:
            mx.eval(wt)
        got = zorvane.dequantize(wt, s, "q8_0", dtype=mx.float32)
        np.testing.assert_array_equal(np.array(got), want)


def test_argument_conversion():
    w = mx.zeros((2, 34), mx.uint8)
    s = mx.zeros((1,), mx.uint8)
    streams = (mx.cpu, mx.Device(mx.cpu), mx.default_stream(mx.cpu),
               mx.new_thread_local_stream(mx.cpu), None)
    for stream in streams:
        y = zorvane.dequantize(w, s, "q8_0", None, stream=stream)
        mx.eval(y)
        assert y.shape == (2, 32)
    assert zorvane.dequantize(w=w, scales=s, zorq_type="q8_0", dtype=mx.float32).dtype == mx.float32
    bad = [
        lambda: zorvane.dequantize(w, s, "q8_0", None, mx.cpu),  # stream is keyword-only
        lambda: zorvane.dequantize(w, s, b"q8_0"),
        lambda: zorvane.dequantize(None, s, "q8_0"),
        lambda: zorvane.dequantize(w, s, "q8_0", dtype="float32"),
        lambda: zorvane.dequantize(w, s, "q8_0", stream=3),
    ]
    for call in bad:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()


def test_docstrings():
    doc = zorvane.dequantize.__doc__
    assert "Dequantize GGUF wire bytes (any codec of codecs()) to a float array." in doc
    assert "stream" not in doc.split("->", 1)[1]
    assert zorvane.cpu_neon_available() in (True, False)
    assert zorvane.cpu_neon_available.__doc__.split("\n\n", 1)[1].startswith(
        "True when the int8 dot-product CPU GEMV kernels can run here")
