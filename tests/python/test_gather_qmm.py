"""gather_qmm: the CPU evaluation (through the module) and the GPU evaluation
(host backend, through the test shim) held against float64 numpy over gguf's
decoded expert matrices, for index grids absent, given, broadcast, sorted and
out of range; the gradient; argument checks; the binding.

Tolerances are those of test_quantized_matmul: one unit in the last place of
the output type at the reference's magnitude, K * 2^-23 of the magnitude sum,
and the 8-bit activation bound where the CPU integer dot kernels run.
"""

import ctypes

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from messages import unknown_codec
from test_qmm_cpu import CODECS, act_bound, block_sizes, decoded, integer_kernels, random_weights
from test_quantized_matmul import BF16, F16, F32, Act
from zqshim import lib

SCALES = mx.array([0], dtype=mx.uint8)

_shim = lib()
_shim.zq_shim_gather_last_error.restype = ctypes.c_char_p


class ShimArray(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("elems", ctypes.c_size_t), ("ndim", ctypes.c_int),
                ("shape", ctypes.POINTER(ctypes.c_int)),
                ("strides", ctypes.POINTER(ctypes.c_int64))]


def shim_array(data, elems, shape, strides, keep):
    nd = len(shape)
    sh, st = (ctypes.c_int * max(nd, 1))(*shape), (ctypes.c_int64 * max(nd, 1))(*strides)
    keep += [sh, st]
    return ShimArray(ctypes.c_void_p(data), elems, nd, sh, st)


def numpy_view(a, keep):
    """A numpy view (broadcast or strided, non-negative strides) as the flat
    buffer it covers with element strides."""
    strides = [s // a.itemsize for s in a.strides]
    elems = 0 if a.size == 0 else 1 + sum((n - 1) * s for n, s in zip(a.shape, strides))
    keep.append(a)
    return shim_array(a.ctypes.data, elems, a.shape, strides, keep)


def mlx_view(a):
    """The same view as an MLX array over a flat copy of the covered buffer."""
    strides = [s // a.itemsize for s in a.strides]
    if a.size == 0:
        return mx.array(np.ascontiguousarray(a))
    elems = 1 + sum((n - 1) * s for n, s in zip(a.shape, strides))
    flat = np.lib.stride_tricks.as_strided(a, (elems,), (a.itemsize,)).copy()
    return mx.as_strided(mx.array(flat), a.shape, strides, 0)


def out_np(act):
    return np.float16 if act.out_type() == F16 else np.uint16


def to_f64(bits, act):
    if act.out_type() == F16:
        return bits.astype(np.float64)
    return (bits.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def on_gpu(act, w, codec, lhs=None, rhs=None, transpose=True, sorted_indices=False):
    """(result as float64 or None, kernel name, error) of the host GPU evaluation."""
    keep = []
    xa = shim_array(act.buf.ctypes.data + act.offset * act.buf.itemsize, act.buf.size - act.offset,
                    act.shape, act.strides, keep)
    wa = numpy_view(w, keep)
    la = ctypes.pointer(numpy_view(lhs, keep)) if lhs is not None else None
    ra = ctypes.pointer(numpy_view(rhs, keep)) if rhs is not None else None
    shape = result_shape(act, w, codec, lhs, rhs, transpose)
    out = np.empty(shape, out_np(act))
    name = ctypes.create_string_buffer(256)
    rc = _shim.zq_shim_gather_qmm(ctypes.c_void_p(out.ctypes.data), ctypes.c_size_t(out.nbytes),
                                  xa, act.xtype, wa, la, ra, codec.encode(), int(transpose),
                                  int(sorted_indices), 1, name, 256)
    if rc != 0:
        return None, name.value.decode(), _shim.zq_shim_gather_last_error().decode()
    return to_f64(out.view(out_np(act)), act), name.value.decode(), None


def on_cpu(act, w, codec, lhs=None, rhs=None, transpose=True, sorted_indices=False):
    y = zorvane.gather_qmm(act.mlx(), mlx_view(w), SCALES, codec,
                           None if lhs is None else mlx_view(lhs),
                           None if rhs is None else mlx_view(rhs), transpose, sorted_indices)
    assert y.dtype == (mx.float16 if act.out_type() == F16 else mx.bfloat16)
    y = y.astype(mx.float32)
    mx.eval(y)  # the conversion to numpy would not report an evaluation error
    return np.array(y).astype(np.float64)


def refusal_on_cpu(*args):
    """The message of a CPU evaluation that must fail, made on a stream of its own: after many
    failed evaluations on one stream MLX's next evaluation there may never return."""
    with mx.stream(mx.new_stream(mx.cpu)), pytest.raises(RuntimeError) as e:
        on_cpu(*args)
    return str(e.value)


def default_indices(shape):
    lead = shape[:-2]
    return np.arange(int(np.prod(lead)), dtype=np.uint32).reshape(lead)


def result_shape(act, w, codec, lhs, rhs, transpose):
    wpb, bpb = block_sizes(codec)
    N = w.shape[-2] if transpose else w.shape[-1] // bpb * wpb
    l = default_indices(act.shape) if lhs is None else lhs
    r = default_indices(w.shape) if rhs is None else rhs
    return np.broadcast_shapes(l.shape, r.shape) + (act.shape[-2], N)


def expert_stack(codec, E, N, K, transpose, rng):
    """Wire bytes [E, rows, bytes] and the decoded experts as E x N x K."""
    rows, width = (N, K) if transpose else (K, N)
    w = np.stack([random_weights(codec, rows, width, rng) for _ in range(E)])
    W = np.stack([decoded(codec, w[e]) for e in range(E)])
    return w, (W if transpose else W.transpose(0, 2, 1))


def reference(act, Wt, lhs, rhs):
    """(out, magnitude) in float64: out[p] = x[lhs[p]] . W[rhs[p]]^T."""
    x = act.numpy()
    M, K = x.shape[-2:]
    xs = x.reshape(-1, M, K)
    l = default_indices(x.shape) if lhs is None else lhs
    r = default_indices(Wt.shape) if rhs is None else rhs  # Wt: [..., N, K] like w
    l, r = np.broadcast_arrays(l, r)
    Wt = Wt.reshape(-1, *Wt.shape[-2:])
    xp, wp = xs[l.astype(np.int64)], Wt[r.astype(np.int64)]
    return (np.einsum("...mk,...nk->...mn", xp, wp),
            np.einsum("...mk,...nk->...mn", np.abs(xp), np.abs(wp)), xp, wp)


def check(got, act, Wt, lhs, rhs, codec, integer_path, what):
    ref, mag, xp, wp = reference(act, Wt, lhs, rhs)
    assert got.shape == ref.shape, (what, got.shape, ref.shape)
    K = Wt.shape[-1]
    ulp = 2.0**-10 if act.out_type() == F16 else 2.0**-8
    tol = ulp * np.abs(ref) + K * 2.0**-23 * mag + 1e-30
    if integer_path and ref.size:
        block = 256 if block_sizes(codec)[0] == 256 else 32
        tol = tol + 1.001 * np.stack([
            act_bound(xi, np.abs(wi), block) for xi, wi in
            zip(xp.reshape(-1, *xp.shape[-2:]), wp.reshape(-1, *wp.shape[-2:]))]).reshape(ref.shape)
    err = np.abs(got - ref)
    assert np.all(err <= tol), (what, float((err / tol).max()))


def both_paths(act, w, Wt, codec, lhs=None, rhs=None, transpose=True, sorted_indices=False,
               what=()):
    """Checks both evaluations; returns the GPU kernel name."""
    integer = transpose and integer_kernels()
    check(on_cpu(act, w, codec, lhs, rhs, transpose, sorted_indices), act, Wt, lhs, rhs, codec,
          integer, ("cpu",) + what)
    got, kernel, err = on_gpu(act, w, codec, lhs, rhs, transpose, sorted_indices)
    assert err is None, (what, err)
    check(got, act, Wt, lhs, rhs, codec, False, ("gpu", kernel) + what)
    return kernel


def u32(*values):
    return np.array(values, np.uint32)


def sorted_experts(n, E):
    return (np.arange(n) * E // n).astype(np.uint32)


# ---- results ----

REPRESENTATIVE = ["q4_k", "q6_k", "q2_k", "iq2_xxs", "q8_0", "q4_0", "q5_1", "iq4_nl"]


def scenarios(rng, K):
    """(name, x Act, E, lhs, rhs, transpose, sorted, expected kernel stem)."""
    def act(shape, xtype=F32, strides=None):
        return Act(rng.uniform(-1, 1, size=int(np.prod(shape))), shape, strides, xtype=xtype)

    perm = rng.permutation(12).astype(np.uint32)
    return [
        # expert-sorted prefill rows: the sorted-rhs GEMM; runs of 8 single rows
        ("sorted_rhs", act((32, 1, K)), 4, None, sorted_experts(32, 4), True, True, "gather_qmm_rhs_nt"),
        # runs longer than 16 rows: one product per expert run on the CPU
        ("long_runs", act((40, 1, K), F16), 2, None, sorted_experts(40, 2), True, True,
         "gather_qmm_rhs_nt"),
        # both grids, unsorted, with repeated (lhs, rhs) pairs
        ("pairs", act((4, 3, K), BF16), 3, u32(3, 0, 2, 0, 1, 3, 0), u32(2, 1, 0, 1, 2, 2, 1), True,
         False, "gather_qmv"),
        # only lhs, with a single 2-D expert: every position uses it
        ("lhs_only", act((3, 2, K)), 0, u32(2, 2, 0, 1), None, True, False, "gather_qmv"),
        # rhs [T, R] against x [T, 1, M, K]: lhs defaults to [T, 1] and broadcasts
        ("routed", act((3, 1, 2, K)), 4, None, perm[:6].reshape(3, 2) % 4, True, False,
         "gather_qmv"),
        # enough rows for the tiled GEMM
        ("tiled", act((2, 20, K)), 3, u32(1, 0, 1), u32(2, 2, 0), True, False, "gather_qmm_t"),
        # untransposed experts, one row and several
        ("untransposed_row", act((3, 1, K)), 2, None, u32(1, 0, 1), False, False, "gather_qmm_n"),
        ("untransposed", act((2, 5, K), F16), 3, u32(1, 1), u32(0, 2), False, True, "gather_qmm_n"),
        # a broadcast activation batch (stride 0) read in place
        ("broadcast_x", act((3, 2, K), strides=(0, K, 1)), 2, u32(0, 2, 1), u32(1, 0, 0), True,
         False, "gather_qmv"),
    ]


@pytest.mark.parametrize("codec", REPRESENTATIVE)
def test_both_evaluations_against_float64(codec):
    rng = np.random.default_rng(200 + CODECS.index(codec))
    # N off every alignment; untransposed rows hold whole 256-weight blocks
    K, N, N_untransposed = 256, 40, 256
    stacks = {}
    for name, act, E, lhs, rhs, transpose, srt, stem in scenarios(rng, K):
        key = (max(E, 1), transpose)
        if key not in stacks:
            stacks[key] = expert_stack(codec, max(E, 1), N if transpose else N_untransposed, K,
                                       transpose, rng)
        w, Wt = stacks[key]
        if E == 0:
            w, Wt = w[0], Wt[0]
        kernel = both_paths(act, w, Wt, codec, lhs, rhs, transpose, srt, (name,))
        assert kernel.startswith("zorq_" + codec + "_" + stem + "_"), (name, kernel)


@pytest.mark.parametrize("codec", CODECS)
def test_every_codec_small(codec):
    rng = np.random.default_rng(300 + CODECS.index(codec))
    K, N, E = 256, 16, 3
    w, Wt = expert_stack(codec, E, N, K, True, rng)
    rhs = sorted_experts(16, E)
    act = Act(rng.uniform(-1, 1, size=16 * K), (16, 1, K), xtype=BF16)
    assert "_gather_qmm_rhs_nt_" in both_paths(act, w, Wt, codec, None, rhs, True, True)
    act = Act(rng.uniform(-1, 1, size=2 * 3 * K), (2, 3, K))
    assert "_gather_qmv" in both_paths(act, w, Wt, codec, u32(1, 0, 1), u32(0, 2, 2))
    wn, Wn = expert_stack(codec, 2, 256, 32, False, rng)
    act = Act(rng.uniform(-1, 1, size=2 * 2 * 32), (2, 2, 32), xtype=F16)
    assert "_gather_qmm_n_" in both_paths(act, wn, Wn, codec, None, u32(1, 0), False)


def test_cpu_plan_shapes():
    """Index grids that exercise the CPU plan's two paths and their copies."""
    rng = np.random.default_rng(11)
    codec, K, N = "q5_k", 256, 24
    w, Wt = expert_stack(codec, 6, N, K, True, rng)
    x6 = Act(rng.uniform(-1, 1, size=6 * K), (6, 1, K))
    cases = [
        # runs (expert 1: positions 1, 3) and (expert 3: positions 0, 2)
        (x6, u32(0, 1, 2, 3), u32(3, 1, 3, 1)),
        # the pair (5, 2) twice, the only positions of expert 2, among others
        (x6, u32(5, 0, 5, 4), u32(2, 0, 2, 0)),
        # sixteen-row matrices, one per expert
        (Act(rng.uniform(-1, 1, size=3 * 16 * K), (3, 16, K)), u32(0, 1, 2), u32(4, 0, 5)),
        # a run of three eight-row matrices: 24 rows in one product
        (Act(rng.uniform(-1, 1, size=3 * 8 * K), (3, 8, K)), u32(0, 1, 2), u32(1, 1, 1)),
    ]
    for act, lhs, rhs in cases:
        both_paths(act, w, Wt, codec, lhs, rhs)
    # An empty index grid: no products, an empty result.
    act = Act(rng.uniform(-1, 1, size=2 * K), (2, 1, K))
    for transpose in (True, False):
        ww = w if transpose else expert_stack(codec, 2, 256, K, False, rng)[0]
        none = np.zeros(0, np.uint32)
        assert on_cpu(act, ww, codec, none, none, transpose).shape[0] == 0
        none = np.zeros((2, 0), np.uint32)
        got, _, err = on_gpu(act, ww, codec, none, none, transpose)
        assert err is None and got.shape[:2] == (2, 0)
    # An empty inner dimension: sums of nothing.
    act = Act(np.zeros(0), (3, 2, 0), xtype=F16)
    w0 = np.zeros((2, 8, 0), np.uint8)
    assert not on_cpu(act, w0, codec, u32(2, 0), u32(1, 1)).any()
    got, _, err = on_gpu(act, w0, codec, u32(2, 0), u32(1, 1))
    assert err is None and got.shape == (2, 2, 8) and not got.any()


def test_broadcast_and_strided_index_grids_and_expert_stacks():
    rng = np.random.default_rng(12)
    codec, K, N = "q4_k", 256, 32
    w, Wt = expert_stack(codec, 6, N, K, True, rng)
    act = Act(rng.uniform(-1, 1, size=4 * 2 * K), (4, 2, K))
    lhs = np.broadcast_to(u32(3, 1, 0, 2)[:, None], (4, 3))
    rhs = np.broadcast_to(u32(5, 0, 2)[None, :], (4, 3))
    both_paths(act, w, Wt, codec, lhs, rhs)
    both_paths(act, w, Wt, codec, u32(0, 1, 2, 3, 0, 1)[::2], u32(5, 4, 3, 2, 1, 0)[::2])
    # Every other expert of the stack: a strided expert axis, kept as is
    # unless sorted prefill makes the whole stack contiguous for its GEMM.
    ws, Ws = w[::2], Wt[::2]
    act = Act(rng.uniform(-1, 1, size=16 * K), (16, 1, K))
    rhs = sorted_experts(16, 3)
    assert "_gather_qmv_" in both_paths(act, ws, Ws, codec, None, rhs, True, False)
    assert "_gather_qmm_rhs_nt_" in both_paths(act, ws, Ws, codec, None, rhs, True, True)


def test_indices_beyond_the_stacks():
    """The CPU evaluation refuses them; the GPU kernels give zeros at those
    positions, the sorted-rhs kernels from the expert count they are given."""
    rng = np.random.default_rng(13)
    codec, K, N = "q8_0", 64, 16
    w, Wt = expert_stack(codec, 3, N, K, True, rng)
    act = Act(rng.uniform(-1, 1, size=4 * 2 * K), (4, 2, K))
    for lhs, rhs, message in ((u32(0, 4, 1), u32(0, 1, 2), "lhs index 4 is out of range for 4 "
                               "activation matrices."),
                              (u32(0, 1, 1), u32(0, 3, 2), "rhs index 3 is out of range for 3 "
                               "expert matrices."),
                              (u32(0, 1, 1), u32(0, 0xFFFFFFFF, 2), "rhs index 4294967295 is out "
                               "of range for 3 expert matrices.")):
        assert refusal_on_cpu(act, w, codec, lhs, rhs) == "[zorvane] gather_qmm: " + message
        got, kernel, err = on_gpu(act, w, codec, lhs, rhs)
        assert err is None and "_gather_qmv_" in kernel
        np.testing.assert_array_equal(got[1], 0)
        check(got[[0, 2]], act, Wt, lhs[[0, 2]], rhs[[0, 2]], codec, False, "valid positions")
    # A negative int32 index becomes a uint32 beyond every stack.
    assert (refusal_on_cpu(act, w, codec, np.array([0, -1, 1], np.int32), u32(0, 1, 2)) ==
            "[zorvane] gather_qmm: lhs index 4294967295 is out of range for 4 activation matrices.")
    act = Act(rng.uniform(-1, 1, size=16 * K), (16, 1, K))
    in_range = np.full(16, 2, np.uint32)
    want, kernel, err = on_gpu(act, w, codec, None, in_range, True, True)
    assert err is None and "_gather_qmm_rhs_nt_" in kernel
    check(want, act, Wt, None, in_range, codec, False, "sorted, in range")
    for beyond in (3, 0xFFFFFFFF):  # the last four rows name no expert of the stack
        rhs = np.where(np.arange(16) >= 12, beyond, 2).astype(np.uint32)
        got, kernel, err = on_gpu(act, w, codec, None, rhs, True, True)
        assert err is None and "_gather_qmm_rhs_nt_" in kernel
        np.testing.assert_array_equal(got[:12], want[:12])
        np.testing.assert_array_equal(got[12:], 0)


def test_indices_past_uint32_are_refused_not_wrapped():
    """2^32 + 1 once wrapped to matrix 1 in the cast to uint32, and inf, NaN and huge floats
    became matrix 0; every 64-bit or float value outside uint32 (floats: also negative or not
    finite) gets the range check's refusal, in-range ones compute."""
    rng = np.random.default_rng(14)
    codec, K, N = "q8_0", 64, 16
    w, Wt = expert_stack(codec, 3, N, K, True, rng)
    act = Act(rng.uniform(-1, 1, size=4 * 2 * K), (4, 2, K))
    lhs, rhs = u32(0, 3, 1), u32(0, 1, 2)
    want = on_cpu(act, w, codec, lhs, rhs)
    beyond = "index 4294967295 is out of range for "
    for which, values, dtype in (("rhs", (0, 2**32 + 1, 2), np.int64),
                                 ("rhs", (0, -1, 2), np.int64),
                                 ("lhs", (0, 2**32 + 1, 1), np.uint64),
                                 ("rhs", (0, np.inf, 2), np.float32),
                                 ("rhs", (0, np.nan, 2), np.float32),
                                 ("rhs", (0, 1e30, 2), np.float32),
                                 ("rhs", (0, 2**32 + 1.0, 2), np.float32),
                                 ("rhs", (0, -0.5, 2), np.float32),
                                 ("lhs", (0, -np.inf, 1), np.float16),
                                 ("rhs", (0, np.nan, 2), np.float16),
                                 ("rhs", (0, 2**32 + 1, 2), np.float64),
                                 ("lhs", (0, np.nan, 1), np.float64)):
        given = np.array(values, dtype)
        idx = (given, rhs) if which == "lhs" else (lhs, given)
        assert refusal_on_cpu(act, w, codec, *idx) == (
            "[zorvane] gather_qmm: " + which + " " + beyond +
            ("4 activation matrices." if which == "lhs" else "3 expert matrices."))
        np.testing.assert_array_equal(on_cpu(act, w, codec, lhs.astype(dtype), rhs.astype(dtype)),
                                      want)


# ---- the gradient ----

def grad_setup(rng, codec="q4_k", X=4, M=2, K=256, N=16, E=3, transpose=True):
    w, Wt = expert_stack(codec, E, N, K, transpose, rng)
    x = rng.uniform(-1, 1, size=(X, M, K)).astype(np.float32)
    return x, w, Wt


def x_grad_reference(x_shape, lhs, rhs, c, Wt):
    """d sum(out * c) / dx: each position's c[p] . W[rhs[p]] added into x[lhs[p]]."""
    X = int(np.prod(x_shape[:-2]))
    g = np.zeros((X,) + tuple(x_shape[-2:]))
    for p in np.ndindex(lhs.shape):
        if lhs[p] < X:
            g[lhs[p]] += c[p] @ Wt[rhs[p]]
    return g.reshape(x_shape)


def bf16(a):
    return Act(a, a.shape).numpy()  # float32 values as the bfloat16 node sees them


@pytest.mark.parametrize("lhs,rhs,srt", [
    (u32(3, 0, 3, 1, 3), u32(2, 1, 0, 2, 2), False),  # repeats: scatter-add
    (u32(0, 0, 1, 1), None, True),                   # sorted lhs, not the identity
    (None, u32(0, 0, 1, 2), True),                    # sorted rhs, one matrix per position
    (u32(1, 3, 2, 10**8, 0), u32(0, 1, 2, 2, 0), False),  # names no matrix: dropped
])
def test_gradient_wrt_x(lhs, rhs, srt):
    rng = np.random.default_rng(21)
    x, w, Wt = grad_setup(rng, E=3 if rhs is not None else 4)
    lhs_m = None if lhs is None else mx.array(lhs)
    rhs_m = None if rhs is None else mx.array(rhs)
    l = default_indices(x.shape) if lhs is None else lhs
    r = np.arange(w.shape[0], dtype=np.uint32) if rhs is None else rhs
    l, r = np.broadcast_arrays(l, r)
    c = rng.uniform(-1, 1, size=l.shape + (x.shape[1], w.shape[1])).astype(np.float32)
    ct = mx.array(c).astype(mx.bfloat16)

    def f(x, w, s):
        y = zorvane.gather_qmm(x, w, s, "q4_k", lhs_m, rhs_m, True, srt)
        return (y * ct).astype(mx.float32).sum()

    g = mx.grad(f)(mx.array(x), mx.array(w), SCALES)
    assert g.shape == x.shape and g.dtype == mx.float32
    got = np.array(g).astype(np.float64)
    ref = x_grad_reference(x.shape, l, r, bf16(c), Wt)
    mag = x_grad_reference(x.shape, l, r, np.abs(bf16(c)), np.abs(Wt))
    # each product rounded to bfloat16, then up to three of them summed in bfloat16
    tol = 2.0**-6 * mag + 1e-30
    assert np.all(np.abs(got - ref) <= tol), float((np.abs(got - ref) / tol).max())


@pytest.mark.parametrize("grid", [(6,), (1, 6)])
def test_direct_gradient_is_the_inner_product(grid):
    """One activation matrix per position in order: the inner product is the
    gradient, shaped like x even when the index grid has a leading unit axis."""
    rng = np.random.default_rng(22)
    x, w, _ = grad_setup(rng, X=6, M=1)
    rhs = mx.array(sorted_experts(6, 3).reshape(grid))
    c = mx.array(rng.uniform(-1, 1, size=grid + (1, 16)).astype(np.float32)).astype(mx.bfloat16)
    _, (g,) = mx.vjp(lambda x: zorvane.gather_qmm(x, mx.array(w), SCALES, "q4_k", None, rhs,
                                                  True, True), [mx.array(x)], [c])
    inner = zorvane.gather_qmm(c, mx.array(w), SCALES, "q4_k", None, rhs, False, True)
    np.testing.assert_array_equal(np.array(g.astype(mx.float32)),
                                  np.array(inner.astype(mx.float32)).reshape(x.shape))


def test_gradient_refusals():
    rng = np.random.default_rng(23)
    x, w, _ = grad_setup(rng)
    lhs, rhs = mx.array(u32(0, 1)), mx.array(u32(2, 0))

    def f(x, w, s, l, r):
        return zorvane.gather_qmm(x, w, s, "q4_k", l, r).astype(mx.float32).sum()

    args = (mx.array(x), mx.array(w), SCALES, lhs, rhs)
    for argnums, message in (
            ((0, 1), "no gradient wrt the quantized weights (the zorq base is frozen)."),
            (2, "no gradient wrt scales."),
            (3, "cannot compute the gradient wrt the indices."),
            ((0, 4), "cannot compute the gradient wrt the indices.")):
        with pytest.raises(ValueError) as e:
            mx.grad(f, argnums=argnums)(*args)
        assert str(e.value) == "[zorvane] gather_qmm vjp: " + message


# ---- the front ----

def u8(*shape):
    return mx.zeros(shape, dtype=mx.uint8)


GQ = "[zorvane.gather_qmm] "
IDX = mx.array([0], dtype=mx.uint32)
GATHER_ERRORS = [
    # (x, w, codec, transpose, exception, message)
    (mx.zeros((1, 32)), mx.zeros((2, 8, 34)), "Q8_0", True, ValueError,
     GQ + "w must be uint8 (raw GGUF wire bytes)."),
    (mx.zeros((5,)), u8(2, 8, 34), "Q8_0", True, ValueError, GQ + unknown_codec("Q8_0")),
    (mx.zeros((5,)), u8(2, 8, 35), "q8_0", True, ValueError,
     GQ + "x must have at least two dimensions but got shape (5)."),
    (mx.zeros((1, 256)), u8(2, 8, 145), "q4_k", True, ValueError,
     GQ + "w last dim (145 bytes) is not a whole number of 144-byte q4_k blocks."),
    (mx.zeros((1, 31), dtype=mx.int32), u8(2, 8, 34), "q8_0", True, ValueError,
     GQ + "x last dim (31) does not match the expanded quantized matrix inner dim (32) for codec "
     "'q8_0' with transpose=true."),
    (mx.zeros((1, 34)), u8(2, 32, 34), "q8_0", False, ValueError,
     GQ + "x last dim (34) does not match the expanded quantized matrix inner dim (32) for codec "
     "'q8_0' with transpose=false."),
    (mx.zeros((1, 32), dtype=mx.int32), u8(2, 8, 34), "q8_0", True, ValueError,
     GQ + "Only real floating x dtypes are supported."),
    (mx.zeros((1, 32)), mx.array(0, dtype=mx.uint8), "q8_0", True, ValueError,
     GQ + "w must have at least 2 dimensions but got rank 0 (shape ())."),
    (mx.zeros((1, 32)), u8(34), "q8_0", True, ValueError,
     GQ + "w must have at least 2 dimensions but got rank 1 (shape (34))."),
]


@pytest.mark.parametrize("x,w,codec,transpose,exc,message", GATHER_ERRORS)
def test_front_refusals(x, w, codec, transpose, exc, message):
    with pytest.raises(exc) as e:
        zorvane.gather_qmm(x, w, SCALES, codec, IDX, None, transpose)
    assert str(e.value) == message


@pytest.mark.parametrize("x,w,message", [
    (mx.zeros((1, 256)), u8(8, 145),
     "w last dim (145 bytes) is not a whole number of 144-byte q4_k blocks."),
    (mx.zeros((1, 255)), u8(8, 144),
     "x last dim (255) does not match the expanded quantized matrix inner dim (256) for codec "
     "'q4_k' with transpose=true."),
    (mx.zeros((1, 256), dtype=mx.float64), u8(8, 144),
     "x is float64, which no kernel computes in; use float32, float16 or bfloat16."),
])
def test_refusals_without_index_grids_name_gather_qmm(x, w, message):
    """One weight matrix and no indices is a plain product, refused in gather_qmm's name."""
    with pytest.raises(ValueError) as e:
        zorvane.gather_qmm(x, w, SCALES, "q4_k")
    assert str(e.value) == GQ + message


def test_index_grids_that_do_not_broadcast():
    with pytest.raises(ValueError, match="broadcast"):
        zorvane.gather_qmm(mx.zeros((3, 1, 32)), u8(4, 8, 34), SCALES, "q8_0",
                           mx.array(u32(0, 1, 2)), mx.array(u32(0, 1, 2, 3)))


def test_without_index_grids_it_is_quantized_matmul():
    rng = np.random.default_rng(31)
    w = random_weights("q6_k", 16, 256, rng)
    x = mx.array(rng.uniform(-1, 1, size=(2, 3, 256)).astype(np.float32))
    y = zorvane.gather_qmm(x, mx.array(w), SCALES, "q6_k", sorted_indices=True)
    q = zorvane.quantized_matmul(x, mx.array(w), SCALES, "q6_k")
    np.testing.assert_array_equal(np.array(y.view(mx.uint16)), np.array(q.view(mx.uint16)))


def test_a_weight_stack_without_index_grids_pairs_batches_by_aranges():
    rng = np.random.default_rng(32)
    stack = mx.array(np.stack([random_weights("q6_k", 16, 256, rng) for _ in range(2)]))
    act = lambda *shape: mx.array(rng.uniform(-1, 1, size=shape).astype(np.float32))
    arange = lambda n, *shape: mx.arange(n, dtype=mx.uint32).reshape(*shape)
    for x, lhs, rhs in ((act(2, 3, 256), arange(2, 2), arange(2, 2)),
                        (act(3, 256), mx.array(0, dtype=mx.uint32), arange(2, 2)),
                        (act(3, 1, 5, 256), arange(3, 3, 1), arange(2, 2))):
        for sort in (False, True):
            got = zorvane.gather_qmm(x, stack, SCALES, "q6_k", sorted_indices=sort)
            want = zorvane.gather_qmm(x, stack, SCALES, "q6_k", lhs, rhs)
            assert got.shape == want.shape
            np.testing.assert_array_equal(np.array(got.view(mx.uint16)), np.array(want.view(mx.uint16)))


def test_shapes_dtypes_and_index_conversion():
    w = u8(4, 8, 34)
    for x, lhs, rhs, shape, dtype in (
            (mx.zeros((3, 1, 2, 32)), None, mx.zeros((3, 5), dtype=mx.uint32), (3, 5, 2, 8),
             mx.bfloat16),
            (mx.zeros((2, 32), dtype=mx.float16), mx.zeros((4,), dtype=mx.uint32), None, (4, 2, 8),
             mx.float16),
            (mx.zeros((3, 1, 32), dtype=mx.bfloat16), None, mx.array([3, 1, 0], dtype=mx.int32),
             (3, 1, 8), mx.bfloat16)):
        y = zorvane.gather_qmm(x, w, SCALES, "q8_0", lhs, rhs)
        assert y.shape == shape and y.dtype == dtype
    # Index arrays of another integer type are read as uint32.
    rng = np.random.default_rng(32)
    wq = random_weights("q8_0", 4 * 8, 32, rng).reshape(4, 8, 34)
    x = mx.array(rng.uniform(-1, 1, size=(3, 1, 32)).astype(np.float32))
    a = zorvane.gather_qmm(x, mx.array(wq), SCALES, "q8_0", None, mx.array([3, 1, 0], dtype=mx.int64))
    b = zorvane.gather_qmm(x, mx.array(wq), SCALES, "q8_0", None, mx.array(u32(3, 1, 0)))
    np.testing.assert_array_equal(np.array(a.view(mx.uint16)), np.array(b.view(mx.uint16)))
    # float64, which no kernel computes in, is refused before a node is built.
    with pytest.raises(ValueError, match=r"^\[zorvane\.gather_qmm\] x is float64"):
        zorvane.gather_qmm(mx.zeros((1, 32), dtype=mx.float64), w, SCALES, "q8_0", IDX,
                           stream=mx.cpu)


def test_binding():
    x, w = mx.zeros((2, 1, 32)), u8(3, 8, 34)
    y = zorvane.gather_qmm(x=x, w=w, scales=SCALES, zorq_type="q8_0", lhs_indices=None,
                           rhs_indices=mx.array(u32(2, 0)), transpose=True, sorted_indices=False,
                           stream=mx.cpu)
    assert y.shape == (2, 1, 8)
    for bad in ((x, w, SCALES, b"q8_0", IDX), (x, w, SCALES, "q8_0", IDX, None, 1),
                (x, w, SCALES, "q8_0", IDX, None, True, False, mx.cpu), (None, w, SCALES, "q8_0")):
        with pytest.raises(TypeError):
            zorvane.gather_qmm(*bad)
    doc = zorvane.gather_qmm.__doc__
    lines = [line.strip() for line in doc.splitlines()[1:] if line.strip()]
    assert lines[0] == "Gather (mixture-of-experts) quantized matmul for GGUF block-quantized weights."
    assert "Args:" in lines and "Returns:" in lines and "stream" not in doc.split("Args:")[1]
