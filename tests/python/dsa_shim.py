"""The sparse-attention family's GPU evaluations on the host backend, through
the test shim: arrays go in as numpy buffers with a type code, the node is
built by its front and evaluated by eval_gpu, the result comes back as numpy
(16-bit floats widened to float32) with the names of the kernels dispatched."""

import ctypes

import numpy as np

from zqshim import lib

F32, F16, BF16, U32, I32 = range(5)

_shim = lib()
_shim.zq_shim_dsa_last_error.restype = ctypes.c_char_p
_shim.zq_shim_dsa.restype = ctypes.c_int


def bf16_bits(values):
    """float32 -> bfloat16 bits, round to nearest even (NaN -> 0x7FC0)."""
    f = np.ascontiguousarray(values, np.float32)
    u = f.view(np.uint32).astype(np.uint64)
    bits = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)
    bits[np.isnan(f)] = 0x7FC0
    return bits


def from_bf16(bits):
    return (np.asarray(bits, np.uint16).astype(np.uint32) << 16).view(np.float32)


def rounded(values, code):
    """The float32 values an array of that type holds for these values."""
    v = np.asarray(values, np.float32)
    if code == F16:
        return v.astype(np.float16).astype(np.float32)
    if code == BF16:
        return from_bf16(bf16_bits(v)).reshape(v.shape)
    return v


class Arg:
    """An input array: values stored in the element type of `code`."""

    def __init__(self, values, code):
        self.code = code
        v = np.asarray(values)
        self.shape = v.shape
        if code == F32:
            self.buf = np.ascontiguousarray(v, np.float32)
        elif code == F16:
            self.buf = np.ascontiguousarray(v, np.float32).astype(np.float16).view(np.uint16)
        elif code == BF16:
            self.buf = bf16_bits(v).reshape(v.shape)
        elif code == U32:
            self.buf = np.ascontiguousarray(v, np.uint32)
        else:
            self.buf = np.ascontiguousarray(v, np.int32)

    def values(self):
        """What the array holds, as float64 (or the integers)."""
        if self.code == F16:
            return self.buf.view(np.float16).astype(np.float64)
        if self.code == BF16:
            return from_bf16(self.buf).reshape(self.shape).astype(np.float64)
        if self.code in (U32, I32):
            return self.buf
        return self.buf.astype(np.float64)


class ShimError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def run(op, args, out_shape, out_code, iargs=(), fargs=()):
    """Evaluates `op` on the host GPU; returns (result, kernel names)."""
    n = len(args)
    data = (ctypes.c_void_p * n)(*[a.buf.ctypes.data for a in args])
    types = (ctypes.c_int * n)(*[a.code for a in args])
    ndims = (ctypes.c_int * n)(*[len(a.shape) for a in args])
    dims = [d for a in args for d in a.shape]
    shapes = (ctypes.c_int * max(1, len(dims)))(*dims)
    ia = (ctypes.c_int * max(1, len(iargs)))(*iargs)
    fa = (ctypes.c_float * max(1, len(fargs)))(*fargs)
    out_dtype = {F32: np.float32, F16: np.uint16, BF16: np.uint16, U32: np.uint32}[out_code]
    out = np.empty(out_shape, out_dtype)
    names = ctypes.create_string_buffer(1024)
    rc = _shim.zq_shim_dsa(op.encode(), n, data, types, ndims, shapes, ia, fa,
                           ctypes.c_void_p(out.ctypes.data), ctypes.c_size_t(out.nbytes), names,
                           ctypes.c_size_t(len(names)))
    if rc != 0:
        raise ShimError(rc, _shim.zq_shim_dsa_last_error().decode())
    if out_code == F16:
        out = out.view(np.float16).astype(np.float32)
    elif out_code == BF16:
        out = from_bf16(out).reshape(out_shape)
    kernels = names.value.decode().split(";") if names.value else []
    return out, kernels


_shim.zq_shim_dsa_fill_byte.restype = None


def fill_byte(byte):
    """Sets the byte the host backend fills fresh outputs with (0xFF unless set)."""
    _shim.zq_shim_dsa_fill_byte(ctypes.c_int(byte))
