"""The GGUF container library through the test shim: our writer read back by gguf's
GGUFReader, and the float converters against gguf's own dequantizers."""

import ctypes
import os
import pathlib
import struct

import numpy as np
import pytest
from gguf import GGMLQuantizationType as T
from gguf import GGUFReader, GGUFValueType
from gguf.quants import dequantize

from conftest import BUILD


@pytest.fixture(scope="module")
def shim():
    # Lazy binding: the shim also holds entry points this test never calls.
    lib = ctypes.CDLL(str(pathlib.Path(BUILD) / "testshim" / "libzq_testshim.so"), mode=os.RTLD_LAZY)
    lib.zq_shim_gguf_create.restype = ctypes.c_void_p
    lib.zq_shim_gguf_create.argtypes = [ctypes.c_char_p]
    lib.zq_shim_gguf_append_kv.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64,
                                           ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint64]
    lib.zq_shim_gguf_append_tensor_info.argtypes = [
        ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint32,
        ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint32, ctypes.c_uint64]
    lib.zq_shim_gguf_append_tensor_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint64]
    lib.zq_shim_gguf_close.argtypes = [ctypes.c_void_p]
    lib.zq_shim_gguf_convert.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint64,
                                         ctypes.c_int, ctypes.c_void_p]
    return lib


def _kv(lib, ctx, name, vtype, payload):
    n = name.encode()
    assert lib.zq_shim_gguf_append_kv(ctx, n, len(n), vtype, payload, len(payload)) == 1


def _gguf_str(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def test_our_writer_reads_back_in_gguf_reader(shim, tmp_path):
    path = tmp_path / "ours.gguf"
    ctx = shim.zq_shim_gguf_create(str(path).encode())
    assert ctx
    _kv(shim, ctx, "general.alignment", GGUFValueType.UINT32, struct.pack("<I", 64))
    _kv(shim, ctx, "general.name", GGUFValueType.STRING, _gguf_str("tiny"))
    _kv(shim, ctx, "i8", GGUFValueType.INT8, struct.pack("<b", -5))
    _kv(shim, ctx, "f64", GGUFValueType.FLOAT64, struct.pack("<d", 0.1))
    _kv(shim, ctx, "arr", GGUFValueType.ARRAY,
        struct.pack("<IQ", GGUFValueType.INT32, 3) + struct.pack("<3i", 1, -2, 3))
    _kv(shim, ctx, "names", GGUFValueType.ARRAY,
        struct.pack("<IQ", GGUFValueType.STRING, 2) + _gguf_str("a") + _gguf_str("bc"))

    rng = np.random.default_rng(1)
    f = rng.standard_normal((3, 5)).astype(np.float32)
    q = rng.integers(0, 256, (2, 2 * 34), dtype=np.uint8)
    tensors = [("f", f, T.F32, (5, 3)), ("q", q, T.Q8_0, (64, 2))]
    offset = 0
    for name, data, ttype, dims in tensors:
        d = (ctypes.c_uint64 * len(dims))(*dims)
        assert shim.zq_shim_gguf_append_tensor_info(ctx, name.encode(), len(name), len(dims), d,
                                                    ttype, offset) == 1
        offset += (data.nbytes + 63) // 64 * 64
    for _, data, _, _ in tensors:
        assert shim.zq_shim_gguf_append_tensor_data(ctx, data.tobytes(), data.nbytes) == 1
    shim.zq_shim_gguf_close(ctx)

    r = GGUFReader(path)
    assert r.alignment == 64
    fields = {k: v.contents() for k, v in r.fields.items() if not k.startswith("GGUF.")}
    assert fields == {"general.alignment": 64, "general.name": "tiny", "i8": -5, "f64": 0.1,
                      "arr": [1, -2, 3], "names": ["a", "bc"]}
    got = {t.name: t for t in r.tensors}
    assert got["f"].tensor_type == T.F32 and list(got["f"].shape) == [5, 3]
    np.testing.assert_array_equal(np.asarray(got["f"].data).reshape(3, 5), f)
    assert got["q"].tensor_type == T.Q8_0 and list(got["q"].shape) == [64, 2]
    np.testing.assert_array_equal(np.asarray(got["q"].data).reshape(2, 68), q)
    assert got["q"].data_offset % 64 == 0


# Block layouts: (type, weights, bytes, byte offsets of fp16 scales, whether the
# decode uses a fused multiply-add, which numpy's float32 arithmetic rounds twice).
BLOCKS = [
    (T.Q8_0, 32, 34, [0], False),
    (T.Q4_0, 32, 18, [0], False),
    (T.Q4_1, 32, 20, [0, 2], True),
    (T.Q2_K, 256, 84, [80, 82], True),
    (T.Q4_K, 256, 144, [0, 2], True),
    (T.Q6_K, 256, 210, [208], False),
]


def _blocks(rng, nblocks, nbytes, scale_offsets):
    raw = rng.integers(0, 256, (nblocks, nbytes), dtype=np.uint8)
    for off in scale_offsets:
        scales = rng.uniform(-2.0, 2.0, nblocks).astype(np.float16)
        raw[:, off:off + 2] = scales.view(np.uint8).reshape(nblocks, 2)
    return raw


def _convert(shim, ttype, raw, n, kind):
    out = np.empty(n, np.float32 if kind == 0 else np.uint16)
    rc = shim.zq_shim_gguf_convert(ttype, raw.tobytes(), n, kind, out.ctypes.data)
    return out if rc == 0 else None


def _bf16_bits(x):
    u = x.view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


@pytest.mark.parametrize("ttype,weights,nbytes,scales,fused", BLOCKS, ids=lambda v: getattr(v, "name", None))
def test_block_converters_match_gguf(shim, ttype, weights, nbytes, scales, fused):
    rng = np.random.default_rng(int(ttype))
    raw = _blocks(rng, 6, nbytes, scales)
    want = dequantize(raw, ttype).reshape(-1).astype(np.float32)
    n = 5 * weights + weights // 4 + 3  # stops inside the last block
    got = _convert(shim, ttype, raw, n, 0)
    if fused:
        # One rounding instead of two: at most one unit in the last place apart.
        ulps = np.abs(got.view(np.int32).astype(np.int64) - want[:n].view(np.int32).astype(np.int64))
        assert ulps.max() <= 1
        np.testing.assert_allclose(got, want[:n], rtol=2e-7, atol=1e-30)
    else:
        np.testing.assert_array_equal(got, want[:n])
    # Half and bfloat16 outputs are the float results rounded once.
    np.testing.assert_array_equal(_convert(shim, ttype, raw, n, 1), got.astype(np.float16).view(np.uint16))
    np.testing.assert_array_equal(_convert(shim, ttype, raw, n, 2), _bf16_bits(got))


def test_plain_converters(shim):
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(257) * 1000).astype(np.float32)
    x[:4] = [0.0, -0.0, np.inf, 1e-42]
    h = x.astype(np.float16)
    b = _bf16_bits(x)
    for ttype, raw, widened in [(T.F32, x, x), (T.F16, h, h.astype(np.float32)),
                                (T.BF16, b, (b.astype(np.uint32) << 16).view(np.float32))]:
        np.testing.assert_array_equal(_convert(shim, ttype, raw, raw.size, 0), widened)
        np.testing.assert_array_equal(_convert(shim, ttype, raw, raw.size, 1),
                                      widened.astype(np.float16).view(np.uint16))
        np.testing.assert_array_equal(_convert(shim, ttype, raw, raw.size, 2), _bf16_bits(widened))
    assert _convert(shim, T.Q5_K, np.zeros(176, np.uint8), 256, 0) is None
