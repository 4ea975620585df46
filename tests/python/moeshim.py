"""Host GPU evaluation of the mixture-of-experts operations through the test
shim: the node is built by the operation's front on the CPU stream, then its
primitive's eval_gpu runs on the host backend."""

import ctypes

import numpy as np

from zqshim import lib

F32, F16, BF16, U8, U32, I32, I64 = range(7)
_NUMPY = {F32: np.float32, F16: np.float16, BF16: np.uint16, U8: np.uint8, U32: np.uint32,
          I32: np.int32, I64: np.int64}
_CODES = {np.dtype(np.float32): F32, np.dtype(np.float16): F16, np.dtype(np.uint8): U8,
          np.dtype(np.uint32): U32, np.dtype(np.int32): I32, np.dtype(np.int64): I64}


class _Array(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("dtype", ctypes.c_int), ("ndim", ctypes.c_int),
                ("shape", ctypes.POINTER(ctypes.c_int64))]


_lib = lib()
_lib.zq_shim_moe_last_error.restype = ctypes.c_char_p
_lib.zq_shim_moe_kernel.restype = ctypes.c_char_p
_lib.zq_shim_moe_launch.restype = ctypes.POINTER(ctypes.c_uint64)
_lib.zq_shim_moe_out_dim.restype = ctypes.c_int64


def bf16_bits(f32):
    """float32 values rounded to bfloat16 (to nearest even), as uint16 bits."""
    u = np.ascontiguousarray(f32, np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def bf16(values):
    """A bfloat16 input: the bits of float values rounded to bfloat16."""
    return (bf16_bits(values), BF16)


def as_f64(a, code):
    """Values of a result (or input) of element type `code` as float64."""
    if code == BF16:
        return (a.astype(np.uint32) << 16).view(np.float32).astype(np.float64)
    return a.astype(np.float64)


class GpuError(Exception):
    pass


def run(op, arrays, strs=(), floats=(), ints=()):
    """Evaluates `op` on the host GPU. `arrays` holds numpy arrays, (bits,
    BF16) pairs or None for an absent optional array. Returns the results as
    (numpy array, type code) pairs, the kernel name and the launch
    ((grid x, y, z), (group x, y, z))."""
    keep = []
    descs = (_Array * max(1, len(arrays)))()
    for k, a in enumerate(arrays):
        if a is None:
            descs[k] = _Array(None, 0, -1, None)
            continue
        if isinstance(a, tuple):
            a, code = a
        else:
            code = _CODES[a.dtype]
        a = np.ascontiguousarray(a)
        shape = (ctypes.c_int64 * max(1, a.ndim))(*a.shape)
        keep += [a, shape]
        descs[k] = _Array(a.ctypes.data, code, a.ndim, shape)
    c_strs = (ctypes.c_char_p * max(1, len(strs)))(*[s.encode() for s in strs])
    c_floats = (ctypes.c_double * max(1, len(floats)))(*floats)
    c_ints = (ctypes.c_int * max(1, len(ints)))(*ints)
    rc = _lib.zq_shim_moe(op.encode(), descs, len(arrays), c_strs, c_floats, c_ints)
    if rc != 0:
        raise GpuError(_lib.zq_shim_moe_last_error().decode())
    outs = []
    for k in range(_lib.zq_shim_moe_outputs()):
        shape = tuple(_lib.zq_shim_moe_out_dim(k, d) for d in range(_lib.zq_shim_moe_out_ndim(k)))
        code = _lib.zq_shim_moe_out_dtype(k)
        out = np.empty(shape, _NUMPY[code])
        _lib.zq_shim_moe_out_copy(k, out.ctypes.data_as(ctypes.c_void_p))
        outs.append((out, code))
    launch = _lib.zq_shim_moe_launch()
    grid = tuple(launch[i] for i in range(3))
    group = tuple(launch[i] for i in range(3, 6))
    return outs, _lib.zq_shim_moe_kernel().decode(), (grid, group)
