"""Fused RMSNorm operations: the CPU rows held bit for bit against a numpy
emulation of their fixed float32 arithmetic, the GPU kernels (host backend,
through the test shim) against float64 numpy, and the argument checks.

rms_norm(x, w)_j = x_j * w_j / sqrt(eps + mean(x^2)) over the last axis.
"""

import ctypes

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from zqshim import lib, ptr

F16, BF16 = 1, 2
MX = {F16: mx.float16, BF16: mx.bfloat16}
f32 = np.float32

_shim = lib()
_shim.zq_shim_rmsnorm_last_error.restype = ctypes.c_char_p
_shim.zq_shim_rmsnorm_gpu.argtypes = [ctypes.c_int] * 4 + [ctypes.c_void_p] * 6 + [
    ctypes.c_float] + [ctypes.c_void_p] * 3 + [ctypes.c_char_p, ctypes.c_size_t,
                                               ctypes.POINTER(ctypes.c_int)]


# ---- 16-bit patterns ----

def to_bits(values, t):
    v = np.ascontiguousarray(values, f32)
    if t == F16:
        return v.astype(np.float16).view(np.uint16)
    u = v.view(np.uint32).astype(np.uint64)
    bits = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)
    return np.where(np.isnan(v), np.uint16(0x7FC0), bits)


def from_bits(bits, t):
    if t == F16:
        return bits.view(np.float16).astype(f32)
    return (bits.astype(np.uint32) << 16).view(f32)


def mx_of(bits, t):
    return mx.array(bits).view(MX[t])


def bits_of(a):
    return np.array(a.view(mx.uint16))


# ---- the CPU arithmetic, emulated ----

def fma(a, b, c):
    """float32 a * b + c with one rounding: the double sum rounded to odd,
    then to float32, rounds as the exact value would."""
    a, b, c = (np.asarray(v, f32).astype(np.float64) for v in (a, b, c))
    p = a * b  # exact
    s = p + c
    bb = s - p
    err = (p - (s - bb)) + (c - bb)  # s + err == p + c exactly
    even = (s.view(np.uint64) & 1) == 0
    fix = np.isfinite(s) & (err != 0) & even
    s = np.where(fix, np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
    with np.errstate(over="ignore", invalid="ignore"):
        return s.astype(f32)


def inv_rms(v, t, eps):
    """Rows of v (float32 values): squares added in element order, the
    trailing D % lanes of them fused."""
    D = v.shape[-1]
    head = D - D % (4 if t == BF16 else 8)
    acc = np.zeros(v.shape[0], f32)
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        for j in range(head):
            acc = acc + v[:, j] * v[:, j]
        for j in range(head, D):
            acc = fma(v[:, j], v[:, j], acc)
        mean = acc / f32(D)
        return (f32(1) / np.sqrt(f32(eps) + mean))[:, None]


def cpu_add(h, res, w, eps, s, t):
    with np.errstate(over="ignore", invalid="ignore"):
        p = w * h
        y = fma(p, np.broadcast_to(inv_rms(h, t, eps), h.shape), res)
        return [to_bits(f32(s) * y, t)]


def cpu_multi3(x, ws, eps, t):
    with np.errstate(over="ignore", invalid="ignore"):
        tx = inv_rms(x, t, eps) * x
        return [to_bits(tx * w, t) for w in ws]


def cpu_two_add(a, wa, b, wb, eps, t):
    with np.errstate(over="ignore", invalid="ignore"):
        p = wa * a
        q = inv_rms(b, t, eps) * (wb * b)
        return [to_bits(fma(p, np.broadcast_to(inv_rms(a, t, eps), a.shape), q), t)]


# ---- cases ----

class Case:
    def __init__(self, op, t, rows, D, seed, eps=1e-5, scale=None):
        rng = np.random.default_rng(seed)
        self.op, self.t, self.eps, self.scale = op, t, eps, scale

        def draw(shape, lo=-2.0, hi=2.0):
            bits = to_bits(rng.uniform(lo, hi, size=shape), t)
            return bits, from_bits(bits, t)

        self.a, self.av = draw((rows, D))
        self.b, self.bv = draw((rows, D))
        self.w = [draw((D,), 0.5, 1.5) for _ in range(3)]

    def weights(self, i):
        return self.w[i][1]

    def scale_bits(self):
        return None if self.scale is None else to_bits(np.array([self.scale]), self.t)

    def scale_value(self):
        return 1.0 if self.scale is None else from_bits(self.scale_bits(), self.t)[0]

    def run_cpu(self):
        t, w = self.t, [mx_of(b, self.t) for b, _ in self.w]
        a, b = mx_of(self.a, t), mx_of(self.b, t)
        if self.op == "add":
            s = None if self.scale is None else mx_of(self.scale_bits(), t)
            outs = [zorvane.add_rmsnorm(a, b, w[0], self.eps, s)]
        elif self.op == "multi3":
            outs = zorvane.rmsnorm_multi3(a, w[0], w[1], w[2], self.eps)
        else:
            outs = [zorvane.rmsnorm2_add(a, w[0], b, w[1], self.eps)]
        mx.eval(outs)
        return [bits_of(o) for o in outs]

    def emulated(self):
        ws = [self.weights(i) for i in range(3)]
        if self.op == "add":
            return cpu_add(self.av, self.bv, ws[0], self.eps, self.scale_value(), self.t)
        if self.op == "multi3":
            return cpu_multi3(self.av, ws, self.eps, self.t)
        return cpu_two_add(self.av, ws[0], self.bv, ws[1], self.eps, self.t)

    def reference(self):
        """float64 results and the magnitudes their float32 terms reach."""
        def norm(v, w):
            v = v.astype(np.float64)
            inv = 1.0 / np.sqrt(self.eps + np.mean(v * v, axis=1, keepdims=True))
            return v * inv * w.astype(np.float64)

        ws = [self.weights(i) for i in range(3)]
        if self.op == "add":
            n, r = norm(self.av, ws[0]), self.bv.astype(np.float64)
            s = float(self.scale_value())
            return [(r + n) * s], [(np.abs(r) + np.abs(n)) * abs(s)]
        if self.op == "multi3":
            outs = [norm(self.av, w) for w in ws]
            return outs, [np.abs(o) for o in outs]
        na, nb = norm(self.av, ws[0]), norm(self.bv, ws[1])
        return [na + nb], [np.abs(na) + np.abs(nb)]

    def run_gpu(self):
        rows, D = self.a.shape
        n_out = 3 if self.op == "multi3" else 1
        outs = [np.full((rows, D), 0xFFFF, np.uint16) for _ in range(3)]
        scale = self.scale_bits()
        name = ctypes.create_string_buffer(96)
        group = ctypes.c_int(0)
        code = {"add": 0, "multi3": 1, "two_add": 2}[self.op]
        rc = _shim.zq_shim_rmsnorm_gpu(
            code, self.t, rows, D, ptr(self.a), ptr(self.b), ptr(self.w[0][0]),
            ptr(self.w[1][0]), ptr(self.w[2][0]), None if scale is None else ptr(scale),
            self.eps, ptr(outs[0]), ptr(outs[1]), ptr(outs[2]), name, 96, ctypes.byref(group))
        assert rc == 0, _shim.zq_shim_rmsnorm_last_error()
        return outs[:n_out], name.value.decode(), group.value


OPS = ["add", "multi3", "two_add"]
# Rows of 3 and 13 elements run through the fused tail of the reduction alone
# or partly; 4096 is all lanes for both types; 4100 leaves a float16 tail of 4.
SIZES = [(2, 3), (3, 13), (2, 4096), (2, 4100)]


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("t", [F16, BF16])
@pytest.mark.parametrize("rows,D", SIZES)
def test_cpu_rows_are_bit_exact(op, t, rows, D):
    c = Case(op, t, rows, D, seed=D * 7 + t, scale=0.5 if op == "add" and D == 13 else None)
    for got, want in zip(c.run_cpu(), c.emulated()):
        np.testing.assert_array_equal(got, want)


def test_cpu_special_values():
    t = BF16
    D = 8
    c = Case("add", t, 4, D, seed=1, eps=0.0, scale=2.0)
    c.a[0, 3] = 0x7FC1          # a NaN in row 0 spreads over its row
    c.a[1, :] = 0               # a row of zeros with eps 0: 0 * inf = NaN
    c.b[2, :] = to_bits(np.resize([3e38, -3e38], D), t)  # doubled beyond the range
    c.av, c.bv = from_bits(c.a, t), from_bits(c.b, t)
    got = c.run_cpu()[0]
    np.testing.assert_array_equal(got, c.emulated()[0])
    assert (got[0] == 0x7FC0).all() and (got[1] == 0x7FC0).all()
    assert (got[2] == np.resize([0x7F80, 0xFF80], D)).all()
    # float16 keeps NaN a NaN and overflows to infinity as well: two unit
    # rows normalised by weights of 60000 sum to 120000.
    c = Case("two_add", F16, 2, D, seed=2, eps=0.0)
    c.a[0, 0] = 0x7E00
    c.a[1, :] = c.b[1, :] = to_bits(np.ones(D), F16)
    big = to_bits(np.full(D, 60000.0), F16)
    c.w[0] = c.w[1] = (big, from_bits(big, F16))
    c.av, c.bv = from_bits(c.a, F16), from_bits(c.b, F16)
    got = c.run_cpu()[0]
    want = c.emulated()[0]
    assert np.isnan(from_bits(got[0], F16)).all() and np.isnan(from_bits(want[0], F16)).all()
    assert (got[1] == 0x7C00).all() and (want[1] == 0x7C00).all()


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("t", [F16, BF16])
@pytest.mark.parametrize("rows,D", [(3, 100), (2, 130), (1, 4096), (2, 8192), (2, 7)])
def test_gpu_kernels_against_float64(op, t, rows, D):
    c = Case(op, t, rows, D, seed=D + t, scale=-1.5 if op == "add" and D == 130 else None)
    outs, name, group = c.run_gpu()
    word = "float16_t" if t == F16 else "bfloat16_t"
    stem = {"add": "zq_add_rmsnorm_", "multi3": "zq_rmsnorm_multi3_", "two_add": "zq_rmsnorm2_add_"}
    assert name == stem[op] + word
    assert group == {100: 32, 130: 64, 4096: 1024, 8192: 1024, 7: 32}[D]
    unit = 2.0**-11 if t == F16 else 2.0**-8  # half an ulp of the stored type, relative
    refs, mags = c.reference()
    for got, ref, mag in zip(outs, refs, mags):
        val = from_bits(got, t).astype(np.float64)
        tol = unit * np.abs(ref) + 2.0**-18 * mag + 1e-30
        assert np.all(np.abs(val - ref) <= tol)


def test_gpu_without_rows_writes_nothing():
    c = Case("multi3", BF16, 0, 16, seed=3)
    outs, name, _ = c.run_gpu()
    assert name == "" and all(o.size == 0 for o in outs)


# ---- argument checks ----

def arr(shape, dtype=mx.bfloat16):
    return mx.zeros(shape, dtype=dtype)


H = arr((2, 8))
W = arr((8,))


@pytest.mark.parametrize("call,message", [
    (lambda: zorvane.add_rmsnorm(arr(()), arr(()), W, 1e-5), "h must have a last axis."),
    (lambda: zorvane.add_rmsnorm(arr((2, 0)), arr((2, 0)), W, 1e-5), "h must have a last axis."),
    (lambda: zorvane.add_rmsnorm(H, arr((2, 8), mx.float16), W, 1e-5),
     "residual must match h in shape and dtype."),
    (lambda: zorvane.add_rmsnorm(H, arr((8, 2)), W, 1e-5),
     "residual must match h in shape and dtype."),
    (lambda: zorvane.add_rmsnorm(arr((2, 8), mx.float32), arr((2, 8), mx.float32), W, 1e-5),
     "h must be float16 or bfloat16."),
    (lambda: zorvane.add_rmsnorm(H, H, arr((16,)), 1e-5), "weight must be 1-D [8]."),
    (lambda: zorvane.add_rmsnorm(H, H, arr((1, 8)), 1e-5), "weight must be 1-D [8]."),
    (lambda: zorvane.add_rmsnorm(H, H, arr((8,), mx.float16), 1e-5),
     "weight dtype must match the activations."),
    (lambda: zorvane.add_rmsnorm(H, H, W, 1e-5, arr((2,))), "scale must be size 1."),
    (lambda: zorvane.add_rmsnorm(H, H, W, 1e-5, arr((1,), mx.float16)),
     "scale dtype must match the activations."),
    (lambda: zorvane.rmsnorm_multi3(arr(()), W, W, W, 1e-5), "x must have a last axis."),
    (lambda: zorvane.rmsnorm_multi3(arr((2, 8), mx.int32), W, W, W, 1e-5),
     "x must be float16 or bfloat16."),
    (lambda: zorvane.rmsnorm_multi3(H, W, W, arr((7,)), 1e-5), "w2 must be 1-D [8]."),
    (lambda: zorvane.rmsnorm_multi3(H, W, arr((8,), mx.float16), arr((7,)), 1e-5),
     "w1 dtype must match the activations."),
    (lambda: zorvane.rmsnorm2_add(arr((4, 0)), W, arr((4, 0)), W, 1e-5),
     "a must have a last axis."),
    (lambda: zorvane.rmsnorm2_add(H, W, arr((2, 8), mx.float16), W, 1e-5),
     "b must match a in shape and dtype."),
    (lambda: zorvane.rmsnorm2_add(arr((2, 8), mx.float32), W, arr((2, 8), mx.float32), W, 1e-5),
     "a must be float16 or bfloat16."),
    (lambda: zorvane.rmsnorm2_add(H, W, H, arr((4096,)), 1e-5), "wb must be 1-D [8]."),
])
def test_refusals(call, message):
    op = {"h": "add_rmsnorm", "residual": "add_rmsnorm", "weight": "add_rmsnorm",
          "scale": "add_rmsnorm", "x": "rmsnorm_multi3", "w1": "rmsnorm_multi3",
          "w2": "rmsnorm_multi3"}.get(message.split()[0], "rmsnorm2_add")
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == f"[zorvane.{op}] {message}"


def test_results_shapes_and_accepted_forms():
    x = mx.zeros((2, 3, 8), dtype=mx.float16)
    w = mx.ones((8,), dtype=mx.float16)
    three = zorvane.rmsnorm_multi3(x, w, w, w, 1e-5)
    assert isinstance(three, list) and len(three) == 3
    assert all(o.shape == (2, 3, 8) and o.dtype == mx.float16 for o in three)
    # A [1, 1] scale holds one element; None means no scale.
    y = zorvane.add_rmsnorm(x, x, w, 1e-5, mx.full((1, 1), 2.0, dtype=mx.float16))
    assert y.shape == (2, 3, 8)
    empty = mx.zeros((0, 8), dtype=mx.float16)  # no rows: nothing to compute
    none = zorvane.rmsnorm2_add(empty, w, empty, w, 1e-5)
    mx.eval(none)
    assert none.shape == (0, 8)
    assert zorvane.add_rmsnorm(h=x, residual=x, weight=w, eps=1e-5, scale=None).shape == (2, 3, 8)
    # Non-contiguous views are read with their own layout.
    xt = mx.ones((8, 4), dtype=mx.bfloat16).T * mx.arange(1, 9, dtype=mx.bfloat16)
    wt = mx.ones((8,), dtype=mx.bfloat16)
    got = zorvane.rmsnorm2_add(xt, wt, xt, wt, 0.0)
    want = zorvane.rmsnorm2_add(mx.array(np.array(xt.astype(mx.float32))).astype(mx.bfloat16),
                                wt, mx.array(np.array(xt.astype(mx.float32))).astype(mx.bfloat16),
                                wt, 0.0)
    assert mx.array_equal(got, want).item()
    with pytest.raises(TypeError):
        zorvane.add_rmsnorm(x, x, w, 1e-5, None, mx.cpu)  # stream is keyword-only
    for f, first in [(zorvane.add_rmsnorm, "Fused post-norm residual: (residual + rms_norm(h, "
                      "weight)) * scale"),
                     (zorvane.rmsnorm_multi3, "Three rms_norms of one tensor in one dispatch, "
                      "sharing the"),
                     (zorvane.rmsnorm2_add, "Fused branch merge: rms_norm(a, wa) + rms_norm(b, "
                      "wb) in one")]:
        assert first in f.__doc__
