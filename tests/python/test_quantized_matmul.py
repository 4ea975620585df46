"""quantized_matmul and quantized_matmul_qmv_bias: argument checks, the CPU
evaluation (through the module) and the GPU evaluation (host backend, through
the test shim) held against float64 numpy over gguf's decoded weights, the
gradient, and the bias-fused matvec against quantized_matmul plus the bias.

Tolerance of a product: one unit in the last place of the output type at the
reference's magnitude (the single rounding of the result, 2^-8 for bfloat16,
2^-10 for float16) plus K * 2^-23 of the sum of |x| |W| (float sums of K
products), plus, for the CPU integer dot kernels, their 8-bit activation bound.
"""

import ctypes

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from messages import unknown_codec
from test_qmm_cpu import CODECS, act_bound, block_sizes, decoded, integer_kernels, random_weights
from zqshim import lib

F32, F16, BF16 = 0, 1, 2
MX_TYPES = {F32: mx.float32, F16: mx.float16, BF16: mx.bfloat16}
SCALES = mx.array([0], dtype=mx.uint8)

_shim = lib()
_shim.zq_shim_qmm_last_error.restype = ctypes.c_char_p


def bf16_bits(f32):
    u = np.ascontiguousarray(f32, np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def bits_to_f32(bits, xtype):
    if xtype == F16:
        return bits.view(np.float16).astype(np.float32)
    return (bits.astype(np.uint32) << 16).view(np.float32)


class Act:
    """Activations as a flat buffer viewed with shape, element strides and an
    element offset, in one of the three element types."""

    def __init__(self, values, shape, strides=None, offset=0, xtype=F32):
        self.values = np.ascontiguousarray(values, np.float32).ravel()
        self.xtype = xtype
        if xtype == F32:
            self.buf = self.values
        elif xtype == F16:
            self.buf = self.values.astype(np.float16).view(np.uint16)
        else:
            self.buf = bf16_bits(self.values)
        if xtype != F32:  # the values the node actually sees
            self.values = bits_to_f32(self.buf, xtype)
        self.shape = tuple(shape)
        if strides is None:
            strides = [int(np.prod(shape[i + 1:])) for i in range(len(shape))]
        self.strides = tuple(strides)
        self.offset = offset

    def numpy(self):
        """The viewed values as float64, in the compute type of the node."""
        v = np.lib.stride_tricks.as_strided(
            self.values[self.offset:], self.shape, [s * 4 for s in self.strides])
        if self.xtype == F32:  # float32 activations are computed in bfloat16
            v = bits_to_f32(bf16_bits(v), BF16).reshape(self.shape)
        return v.astype(np.float64)

    def mlx(self):
        if self.buf.size == 0:
            return mx.zeros(self.shape, MX_TYPES[self.xtype])
        base = mx.array(self.buf)
        if self.xtype == BF16:
            base = base.view(mx.bfloat16)
        elif self.xtype == F16:
            base = base.view(mx.float16)
        return mx.as_strided(base, self.shape, self.strides, self.offset)

    def out_type(self):
        return F16 if self.xtype == F16 else BF16


def on_gpu(act, w, codec, transpose):
    """(result as float64, kernel name) from the host GPU evaluation."""
    N = w.shape[0] if transpose else w.shape[1] // block_sizes(codec)[1] * block_sizes(codec)[0]
    out = np.empty(act.shape[:-1] + (N,), np.uint16)
    name = ctypes.create_string_buffer(256)
    nd = len(act.shape)
    rc = _shim.zq_shim_quantized_matmul(
        ctypes.c_void_p(out.ctypes.data), ctypes.c_size_t(out.nbytes),
        ctypes.c_void_p(act.buf.ctypes.data), ctypes.c_size_t(act.buf.size), act.xtype, nd,
        (ctypes.c_int * nd)(*act.shape), (ctypes.c_int64 * nd)(*act.strides),
        ctypes.c_int64(act.offset), ctypes.c_void_p(w.ctypes.data), w.shape[0], w.shape[1],
        codec.encode(), int(transpose), 1, name, 256)
    assert rc == 0, _shim.zq_shim_qmm_last_error()
    return bits_to_f32(out, act.out_type()).astype(np.float64), name.value.decode()


def on_cpu(act, w, codec, transpose):
    y = zorvane.quantized_matmul(act.mlx(), mx.array(w), SCALES, codec, transpose)
    assert y.dtype == MX_TYPES[act.out_type()]
    return np.array(y.astype(mx.float32)).astype(np.float64)


def check_close(got, act, Wt, codec, integer_path, what):
    """Wt: N x K decoded weights in float64."""
    x = act.numpy()
    ref = x @ Wt.T
    K = Wt.shape[1]
    mag = np.abs(x) @ np.abs(Wt).T
    ulp = 2.0**-10 if act.out_type() == F16 else 2.0**-8
    tol = ulp * np.abs(ref) + K * 2.0**-23 * mag + 1e-30
    if integer_path:
        rows = x.reshape(-1, K)
        block = 256 if block_sizes(codec)[0] == 256 else 32
        tol = tol + 1.001 * act_bound(rows, np.abs(Wt), block).reshape(ref.shape)
    err = np.abs(got - ref)
    assert got.shape == ref.shape, what
    assert np.all(err <= tol), (what, float((err / tol).max()))


def weights(codec, transpose, N, K, rng):
    w = random_weights(codec, N, K, rng) if transpose else random_weights(codec, K, N, rng)
    W = decoded(codec, w)
    return w, (W if transpose else W.T)


def both_paths(act, w, Wt, codec, transpose, what):
    """Checks both evaluations; returns the GPU kernel name."""
    M = act.shape[-2] if len(act.shape) > 1 else 1
    cpu_integer = transpose and M <= 16 and integer_kernels()
    check_close(on_cpu(act, w, codec, transpose), act, Wt, codec, cpu_integer, ("cpu",) + what)
    got, kernel = on_gpu(act, w, codec, transpose)
    check_close(got, act, Wt, codec, False, ("gpu", kernel) + what)
    return kernel


# ---- results ----

M_SWEEP = (1, 2, 3, 8, 9, 12, 13, 16, 17, 64)


@pytest.mark.parametrize("codec", CODECS)
def test_every_codec_both_layouts_and_row_counts(codec):
    rng = np.random.default_rng(100 + CODECS.index(codec))
    kernels = set()
    for transpose, N, K, Ms in ((True, 64, 512, M_SWEEP), (False, 512, 64, M_SWEEP),
                                (True, 62, 512, (1, 2, 64))):  # N off every alignment
        w, Wt = weights(codec, transpose, N, K, rng)
        for M in Ms:
            act = Act(rng.uniform(-1, 1, size=(M, K)), (M, K))
            kernels.add(both_paths(act, w, Wt, codec, transpose, (transpose, N, M)))
    stems = {k[len("zorq_" + codec + "_"):].split("_bfloat16_t")[0] for k in kernels}
    want = {"qmv_fast", "qmv", "mv_ext", "qmm_t", "qmm_n"}
    want |= {"verify_qmv_fine"} if codec == "q8_0" else set()
    want |= {"verify_qmv"} if codec not in ("q8_0",) and not codec.startswith("iq") else set()
    assert want <= stems, stems


@pytest.mark.parametrize("codec,transpose", [("q4_k", True), ("q8_0", True), ("iq3_s", True),
                                             ("q5_1", False), ("q6_k", False)])
def test_batched_broadcast_and_strided_activations(codec, transpose):
    rng = np.random.default_rng(7)
    N, K = (64, 256) if transpose else (256, 64)
    w, Wt = weights(codec, transpose, N, K, rng)
    M = 5

    def values(n):
        return rng.uniform(-1, 1, size=n)

    cases = {
        # batch entries folded into one matrix on the GPU
        "batched": Act(values(2 * 3 * M * K), (2, 3, M, K)),
        # one matrix read for every batch entry (stride 0), and a broadcast
        # inner batch axis under an outer one
        "broadcast": Act(values(M * K), (3, M, K), (0, K, 1)),
        "broadcast_inner": Act(values(2 * M * K), (2, 3, M, K), (M * K, 0, K, 1)),
        # enough broadcast rows for the tiled kernels
        "broadcast_tiled": Act(values(20 * K), (2, 20, K), (0, K, 1)),
        # views the front copies: column-major, strided rows, offset start
        "column_major": Act(values(M * K), (M, K), (1, M)),
        "row_gaps": Act(values(M * (K + 8)), (M, K), (K + 8, 1)),
        "offset": Act(values(M * K + 5), (M, K), None, 5),
        "half": Act(values(2 * M * K), (2, M, K), xtype=F16),
        "bfloat16_broadcast": Act(values(M * K), (2, M, K), (0, K, 1), xtype=BF16),
        "one_row": Act(values(K), (K,)),
    }
    for what, act in cases.items():
        both_paths(act, w, Wt, codec, transpose, (what,))


def f32_bits(y):
    return np.array(y.astype(mx.float32)).view(np.uint32)


@pytest.mark.parametrize("neon", [None, "0"])
@pytest.mark.parametrize("xtype", [F32, F16, BF16])
@pytest.mark.parametrize("codec", ["q4_0", "q4_k", "iq4_xs"])
def test_batched_call_equals_each_batch_matrix_alone(codec, xtype, neon, monkeypatch):
    """x of 3 and 4 dimensions, its batch contiguous, broadcast, strided or
    transposed, against one w: each batch matrix's result has the bits of that
    matrix multiplied alone, on the row path and the GEMM path."""
    if neon is not None:
        monkeypatch.setenv("ZQ_CPU_NEON", neon)
    rng = np.random.default_rng(11)
    for transpose, M in ((True, 1), (True, 5), (True, 17), (False, 2)):
        N, K = (24, 512) if transpose else (256, 24)
        w = mx.array(weights(codec, transpose, N, K, rng)[0])
        MK = M * K
        values = rng.uniform(-1, 1, size=12 * MK)
        values[MK + 3] = np.inf  # a row the row path redoes in float
        layouts = {
            "3-D": ((4, M, K), None),
            "3-D broadcast": ((3, M, K), (0, K, 1)),
            "3-D strided": ((3, M, K), (3 * MK, K, 1)),
            "4-D": ((2, 3, M, K), None),
            "4-D broadcast inner": ((2, 3, M, K), (MK, 0, K, 1)),
            "4-D leading dims transposed": ((3, 2, M, K), (MK, 3 * MK, K, 1)),
        }
        for what, (shape, strides) in layouts.items():
            x = Act(values, shape, strides, xtype=xtype).mlx()
            mx.eval(x)  # the node then reads the view's own strides
            got = f32_bits(zorvane.quantized_matmul(x, w, SCALES, codec, transpose))
            for idx in np.ndindex(*shape[:-2]):
                alone = f32_bits(zorvane.quantized_matmul(x[idx], w, SCALES, codec, transpose))
                assert np.array_equal(got[idx], alone), (what, transpose, M, idx)


def test_lazy_views_are_read_with_their_final_strides():
    """Views built lazily (their strides known only once evaluated) still give
    the product of the values they show."""
    rng = np.random.default_rng(3)
    w, Wt = weights("q4_0", True, 32, 64, rng)
    a = rng.uniform(-1, 1, size=(64, 6)).astype(np.float32)
    for x, xn in ((mx.array(a).T, a.T),
                  (mx.broadcast_to(mx.array(a.T[:2]), (3, 2, 64)), np.broadcast_to(a.T[:2], (3, 2, 64))),
                  (mx.array(a).astype(mx.float16).T, a.T.astype(np.float16))):
        y = zorvane.quantized_matmul(x, mx.array(w), SCALES, "q4_0")
        got = np.array(y.astype(mx.float32)).astype(np.float64)
        act = Act(np.ascontiguousarray(xn, np.float32), xn.shape,
                  xtype=F16 if xn.dtype == np.float16 else F32)
        check_close(got, act, Wt, "q4_0", integer_kernels(), "lazy")


@pytest.mark.parametrize("transpose", [True, False])
def test_empty_inner_dimension_gives_zeros(transpose):
    w = np.zeros((8, 0) if transpose else (0, 34), np.uint8)
    act = Act(np.zeros(0), (3, 0), xtype=F16)
    cpu = on_cpu(act, w, "q8_0", transpose)
    gpu, _ = on_gpu(act, w, "q8_0", transpose)
    N = 8 if transpose else 32
    np.testing.assert_array_equal(cpu, np.zeros((3, N)))
    np.testing.assert_array_equal(gpu, np.zeros((3, N)))


# ---- gradient ----

@pytest.mark.parametrize("codec,transpose", [("q4_k", True), ("q8_0", False)])
def test_gradient_wrt_x_is_the_cotangent_times_w_the_other_way(codec, transpose):
    rng = np.random.default_rng(9)
    N, K = (32, 256) if transpose else (256, 32)
    w, Wt = weights(codec, transpose, N, K, rng)
    x = mx.array(rng.uniform(-1, 1, size=(2, 3, K)).astype(np.float32))
    wm = mx.array(w)
    c = rng.uniform(-1, 1, size=(2, 3, N)).astype(np.float32)
    ct = mx.array(c).astype(mx.bfloat16)

    def f(x, w, s):
        y = zorvane.quantized_matmul(x, w, s, codec, transpose)
        return (y * ct).astype(mx.float32).sum()

    g = mx.grad(f)(x, wm, SCALES)
    assert g.shape == x.shape and g.dtype == mx.float32
    cb = Act(c, c.shape).numpy()  # the bfloat16 cotangent
    got = np.array(g).astype(np.float64)
    ref = cb @ Wt
    mag = np.abs(cb) @ np.abs(Wt)
    tol = 2.0**-8 * np.abs(ref) + N * 2.0**-23 * mag
    if integer_kernels() and not transpose:
        tol = tol + 1.001 * act_bound(cb.reshape(-1, N), np.abs(Wt.T), 32).reshape(ref.shape)
    assert np.all(np.abs(got - ref) <= tol)

    with pytest.raises(ValueError, match=r"^\[zorvane\] quantized_matmul vjp: no gradient wrt "
                                         r"the quantized weights \(the zorq base is frozen\)\.$"):
        mx.grad(f, argnums=(0, 1))(x, wm, SCALES)
    with pytest.raises(ValueError, match=r"^\[zorvane\] quantized_matmul vjp: no gradient wrt "
                                         r"scales\.$"):
        mx.grad(f, argnums=2)(x, wm, mx.zeros((4,)))


# ---- argument checks ----

def u8(*shape):
    return mx.zeros(shape, dtype=mx.uint8)


QMM = "[zorvane.quantized_matmul] "
QMM_ERRORS = [
    # (x, w, codec, transpose, exception, message)
    (mx.zeros((1, 32)), mx.zeros((8, 34)), "q8_0", True, ValueError,
     QMM + "w must be uint8 (raw GGUF wire bytes)."),
    (mx.zeros((1, 32)), mx.zeros((8, 34), dtype=mx.int8), "Q8_0", True, ValueError,
     QMM + "w must be uint8 (raw GGUF wire bytes)."),
    (mx.zeros((1, 256)), u8(8, 144), "Q4_K", True, ValueError,
     QMM + unknown_codec("Q4_K")),
    (mx.zeros((2, 7, 4096)), u8(8, 2048, 2304), "q4_k", True, ValueError,
     QMM + "batched (>2D) weights are not supported; use gather_qmm for mixture-of-experts."),
    # a stacked w with a single matrix of activations would read its first matrix only
    (mx.zeros((7, 4096)), u8(8, 2048, 2304), "q4_k", True, ValueError,
     QMM + "batched (>2D) weights are not supported; use gather_qmm for mixture-of-experts."),
    (mx.zeros((4096,)), u8(2, 2048, 2304), "q4_k", True, ValueError,
     QMM + "batched (>2D) weights are not supported; use gather_qmm for mixture-of-experts."),
    (mx.zeros((1, 4096)), u8(4096, 5000), "q6_k", False, ValueError,
     QMM + "w last dim (5000 bytes) is not a whole number of 210-byte q6_k blocks."),
    (mx.zeros((1, 4095)), u8(2048, 2304), "q4_k", True, ValueError,
     QMM + "x last dim (4095) does not match the expanded quantized matrix inner dim (4096) for "
     "codec 'q4_k' with transpose=true."),
    (mx.zeros((1, 2304)), u8(2048, 2304), "q4_k", False, ValueError,
     QMM + "x last dim (2304) does not match the expanded quantized matrix inner dim (2048) for "
     "codec 'q4_k' with transpose=false."),
    (mx.zeros((1, 32), dtype=mx.int32), u8(8, 34), "q8_0", True, ValueError,
     QMM + "Only real floating x dtypes are supported."),
    (mx.zeros((1, 32), dtype=mx.float64), u8(8, 34), "q8_0", True, ValueError,
     QMM + "x is float64, which no kernel computes in; use float32, float16 or bfloat16."),
    (mx.zeros((1, 31), dtype=mx.int32), u8(8, 34), "q8_0", True, ValueError,
     QMM + "x last dim (31) does not match the expanded quantized matrix inner dim (32) for codec "
     "'q8_0' with transpose=true."),
    (mx.zeros((1, 32)), mx.array(0, dtype=mx.uint8), "q8_0", True, ValueError,
     QMM + "w must have at least 2 dimensions but got rank 0 (shape ())."),
    (mx.zeros((1, 32)), u8(34), "q8_0", True, ValueError,
     QMM + "w must have at least 2 dimensions but got rank 1 (shape (34))."),
    (mx.array(1.0), u8(8, 34), "q8_0", True, ValueError,
     QMM + "x must have at least 1 dimension but got rank 0 (shape ())."),
]


@pytest.mark.parametrize("x,w,codec,transpose,exc,message", QMM_ERRORS)
def test_quantized_matmul_refusals(x, w, codec, transpose, exc, message):
    with pytest.raises(exc) as e:
        zorvane.quantized_matmul(x, w, SCALES, codec, transpose)
    assert str(e.value) == message


def test_shapes_and_dtypes_of_results():
    for x, w, codec, transpose, shape, dtype in (
            (mx.zeros((1, 4096), dtype=mx.float16), u8(2048, 2304), "q4_k", True, (1, 2048), mx.float16),
            (mx.zeros((1, 4096)), u8(2048, 2304), "q4_k", True, (1, 2048), mx.bfloat16),
            (mx.zeros((3, 4096), dtype=mx.bfloat16), u8(4096, 5040), "q6_k", False, (3, 6144),
             mx.bfloat16),
            (mx.zeros((2, 7, 4096)), u8(2048, 2304), "q4_k", True, (2, 7, 2048), mx.bfloat16)):
        y = zorvane.quantized_matmul(x, w, SCALES, codec, transpose)
        assert y.shape == shape and y.dtype == dtype


def test_binding_conversions():
    x, w = mx.zeros((1, 32)), u8(8, 34)
    y = zorvane.quantized_matmul(x=x, w=w, scales=SCALES, zorq_type="q8_0", transpose=True,
                                 stream=mx.cpu)
    assert y.shape == (1, 8)
    assert zorvane.quantized_matmul(x, w, SCALES, "q8_0").shape == (1, 8)  # transpose defaults True
    for bad in ((x, w, SCALES, b"q8_0"), (x, w, SCALES, "q8_0", 1), (None, w, SCALES, "q8_0"),
                (x, w, SCALES, "q8_0", True, mx.cpu)):
        with pytest.raises(TypeError):
            zorvane.quantized_matmul(*bad)
    doc = [line.strip() for line in zorvane.quantized_matmul.__doc__.splitlines()[1:]]
    assert [line for line in doc if line][0] == (
        "Quantized matmul: ``x @ dequant(w).T`` for GGUF block-quantized weights")


# ---- bias-fused matvec ----

def qmv_bias_gpu(x_bits, xtype, w, bias_bits):
    N, K = w.shape[0], x_bits.size
    out = np.empty(N, np.uint16)
    name = ctypes.create_string_buffer(256)
    rc = _shim.zq_shim_qmv_bias(ctypes.c_void_p(out.ctypes.data), ctypes.c_size_t(out.nbytes),
                                ctypes.c_void_p(x_bits.ctypes.data), xtype, K,
                                ctypes.c_void_p(w.ctypes.data), N, w.shape[1],
                                ctypes.c_void_p(bias_bits.ctypes.data), 1, name, 256)
    assert rc == 0, _shim.zq_shim_qmm_last_error()
    return out, name.value.decode()


def ulp16(v, out_type):
    """Unit in the last place of a float16 / bfloat16 value of magnitude v."""
    mant, lowest = (10, -24) if out_type == F16 else (7, -133)
    e = np.floor(np.log2(np.maximum(np.abs(v), 2.0**-126)))
    return np.exp2(np.maximum(e - mant, lowest))


def round16(v, out_type):
    v = np.asarray(v, np.float32)
    if out_type == F16:
        return v.astype(np.float16).astype(np.float64)
    return bits_to_f32(bf16_bits(v), BF16).astype(np.float64)


@pytest.mark.parametrize("xtype,N,K,kernel", [
    (F16, 64, 256, "zorq_q8_0_qmv_fast_bias_float16_t_gs_32_b_8_batch_0"),
    (F32, 64, 256, "zorq_q8_0_qmv_fast_bias_bfloat16_t_gs_32_b_8_batch_0"),
    (F16, 20, 96, "zorq_q8_0_qmv_bias_float16_t_gs_32_b_8_batch_0"),
    (F32, 64, 4000, "zorq_q8_0_qmv_bias_bfloat16_t_gs_32_b_8_batch_0"),
])
def test_bias_fused_matvec_equals_matmul_plus_bias(xtype, N, K, kernel):
    rng = np.random.default_rng(K + N)
    w = random_weights("q8_0", N, K, rng)
    x = rng.uniform(-1, 1, size=(1, 1, K)).astype(np.float32)
    bias = rng.uniform(-4, 4, size=N).astype(np.float32)
    mxt = mx.float16 if xtype == F16 else mx.float32
    xm, bm, wm = mx.array(x).astype(mxt), mx.array(bias).astype(mxt), mx.array(w)
    fused = zorvane.quantized_matmul_qmv_bias(xm, wm, SCALES, bm, "q8_0")
    split = zorvane.quantized_matmul(xm, wm, SCALES, "q8_0") + bm.astype(fused.dtype)
    assert fused.shape == (1, 1, N) and fused.dtype == split.dtype
    # The CPU evaluation is the one-row product followed by one addition in
    # the element type: the split computation bit for bit.
    np.testing.assert_array_equal(np.array(fused.view(mx.uint16)), np.array(split.view(mx.uint16)))

    # The GPU kernel adds the bias before its single rounding, so it differs
    # from the GPU product plus the bias by that rounding: within one unit at
    # the larger of the product and the result.
    out_type = F16 if xtype == F16 else BF16
    act = Act(x, x.shape, xtype=F16 if xtype == F16 else F32)
    product, _ = on_gpu(act, w, "q8_0", True)
    b = round16(bias, out_type)
    gpu_split = round16(product.ravel() + b, out_type)
    bias_buf = bias.astype(np.float16).view(np.uint16) if xtype == F16 else bias
    got, name = qmv_bias_gpu(act.buf, act.xtype, w, bias_buf)
    assert name == kernel
    fused_gpu = bits_to_f32(got, out_type).astype(np.float64)
    unit = ulp16(np.maximum(np.abs(product.ravel()), np.abs(gpu_split)), out_type)
    assert np.all(np.abs(fused_gpu - gpu_split) <= unit)


QB = "[zorvane.quantized_matmul_qmv_bias] "
QMV_BIAS_ERRORS = [
    # (x, w, bias, codec, message)
    (mx.zeros((1, 4096)), mx.zeros((8192, 4352)), mx.zeros((8192,)), "q4_k",
     QB + "only zorq_type 'q8_0' is wired so far, got 'q4_k'."),
    (mx.zeros((1, 4096)), mx.zeros((8192, 4352)), mx.zeros((8192,)), "q8_0",
     QB + "w must be uint8 (raw GGUF wire bytes)."),
    (mx.zeros((1, 4096)), u8(2, 8192, 4352), mx.zeros((8192,)), "q8_0",
     QB + "w must be 2D (this op is not batched); use gather_qmm for mixture-of-experts."),
    (mx.zeros((1, 4096)), u8(8192, 4350), mx.zeros((8192,)), "q8_0",
     QB + "w last dim (4350 bytes) is not a whole number of 34-byte q8_0 blocks."),
    (mx.zeros((1, 4095)), u8(8192, 4352), mx.zeros((8192,)), "q8_0",
     QB + "x last dim (4095) does not match the expanded quantized matrix inner dim (4096) for "
     "codec 'q8_0'."),
    (mx.zeros((1, 4096)), u8(8192, 4352), mx.zeros((1, 8192)), "q8_0",
     QB + "bias must be 1D with length 8192 (the output dim), got shape (1,8192)."),
    (mx.zeros((2, 4096)), u8(8192, 4352), mx.zeros((8191,)), "q8_0",
     QB + "bias must be 1D with length 8192 (the output dim), got shape (8191)."),
    (mx.zeros((2, 4096)), u8(8192, 4352), mx.zeros((8192,)), "q8_0",
     QB + "decode-only: x must carry exactly one row (got 2). Use quantized_matmul() + a separate "
     "add for prefill/verify shapes."),
    (mx.zeros((1, 2, 4096)), u8(8192, 4352), mx.zeros((8192,)), "q8_0",
     QB + "decode-only: x must carry exactly one row (got 2). Use quantized_matmul() + a separate "
     "add for prefill/verify shapes."),
    # Rows of K = 0 are counted from the leading dimensions, past 64 bits too.
    (mx.zeros((2**31 - 1,) * 3 + (0,)), u8(8, 0), mx.zeros((8,)), "q8_0",
     QB + "decode-only: x must carry exactly one row (got at least 2^63). Use quantized_matmul() "
     "+ a separate add for prefill/verify shapes."),
    (mx.zeros((1, 4096), dtype=mx.int16), u8(8192, 4352), mx.zeros((8192,)), "q8_0",
     QB + "Only real floating x dtypes are supported."),
]


@pytest.mark.parametrize("x,w,bias,codec,message", QMV_BIAS_ERRORS)
def test_bias_fused_matvec_refusals(x, w, bias, codec, message):
    with pytest.raises(ValueError) as e:
        zorvane.quantized_matmul_qmv_bias(x, w, SCALES, bias, codec)
    assert str(e.value) == message


def test_bias_fused_matvec_rounds_the_bias_to_bfloat16_for_float32_x():
    w = np.zeros((8, 34), np.uint8)  # zero scales: the product is 0
    bias = mx.array([1.0 + 2.0**-10] * 8)  # not a bfloat16 value
    y = zorvane.quantized_matmul_qmv_bias(mx.zeros((1, 32)), mx.array(w), SCALES, bias, "q8_0")
    assert y.dtype == mx.bfloat16
    assert np.array(y.astype(mx.float32)).tolist() == [[1.0] * 8]
    with pytest.raises(ValueError, match=r"^\[zorvane.quantized_matmul_qmv_bias\] x must have at "
                                         r"least 1 dimension but got rank 0 \(shape \(\)\)\.$"):
        zorvane.quantized_matmul_qmv_bias(mx.array(1.0), mx.array(w), SCALES, bias, "q8_0")
