"""Activations near float32's top on the CPU row path. The integer kernels hold
intermediates larger than the result (an activation block's scaled sum in
q4_1 / q5_1, a block's scale times its integer sum before the IQ2 / IQ3 late
factor, scale and minimum terms before they cancel, an activation scale times
a weight scale before codes of zero meet it), so they can overflow where the
float row kernel's result is finite; such results are computed again on the
float row kernel. Held against the float row kernel (ZQ_CPU_NEON=0) and
float64 numpy: every result the float row kernel gives finite is finite, every
result that is not finite has its bits, every finite result is within the row
path's usual tolerance, and rows of ordinary values keep their integer bits.
On every integer-kernel form (one and several activation rows: the
several-weight-rows kernels and the several-activation-rows kernels), through
quantized_matmul, quantized_matmul_qmv_bias, both CPU paths of gather_qmm and
the gradient, on one thread and on eight."""

import os
import subprocess
import sys

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from test_qmm_cpu import CODECS, F32, FP16_FIELDS, block_sizes, decoded, qmm, random_weights
from test_quantized_matmul import BF16, SCALES, Act
from test_tiny_activations import results, rounded, rows_on_form, tolerance
from zqshim import lib

FLT_MAX = float(np.finfo(np.float32).max)
BF16_MAX = 3.3895313892515355e38
TOP = 3.3e38  # the largest activation used: bfloat16 keeps it finite


def f16_bytes(v):
    return np.frombuffer(np.float16(v).tobytes(), np.uint8)


def constant_block(codec, at, value):
    """One block of `codec` whose every byte is 0 but the fp16 `value` at `at`."""
    blk = np.zeros(block_sizes(codec)[1], np.uint8)
    blk[at:at + 2] = f16_bytes(value)
    return blk


def q2_k_cancelling_block():
    """q2_k weights 1 and 0 (codes 2 and 1 less a minimum of 1, scales and
    minimums 1): the scale and minimum terms are each about twice the result."""
    blk = np.zeros(84, np.uint8)
    blk[:16] = 0x11
    blk[16:80] = 0x66
    blk[80:82] = f16_bytes(1.0)
    blk[82:84] = f16_bytes(1.0)
    return blk


def q4_k_cancelling_block():
    """q4_k weights 1 and 0 in the same way (nibbles 1 and 2, every 6-bit
    scale and minimum 1)."""
    blk = np.zeros(144, np.uint8)
    blk[0:2] = f16_bytes(1.0)
    blk[2:4] = f16_bytes(1.0)
    blk[4:12] = 0x01
    blk[12:16] = 0x11
    blk[16:144] = 0x21
    return blk


def q8_0_zero_codes_block():
    """q8_0 scale 1024 with codes 0 but a 1 at weight 1: the product of the
    activation and weight scales overflows where only zeros meet the huge values."""
    blk = np.zeros(34, np.uint8)
    blk[:2] = f16_bytes(1024.0)
    blk[3] = 1
    return blk


# The issue's cases, one weight row each: (name, codec, wire bytes, activations).
def issue_cases():
    rng = np.random.default_rng(7)
    ones = np.ones(32, np.float32)
    q8 = np.full(32, TOP, np.float32)
    q8[1] = 1e30
    iq2 = random_weights("iq2_xxs", 1, 256, rng)
    # Signs of the weights, so that no product exceeds the result, scaled so
    # that the float64 result is about FLT_MAX / 3: the sum before the factor
    # of 0.25 is beyond FLT_MAX.
    u = np.sign(decoded("iq2_xxs", iq2)[0]) * rng.uniform(0.5, 1.0, size=256)
    x_iq2 = u * (FLT_MAX / 3 / float(u @ decoded("iq2_xxs", iq2)[0]))
    return [
        ("q4_1 minimum 1e-3, x 3e38", "q4_1", constant_block("q4_1", 2, 1e-3)[None], ones * 3e38),
        ("q5_1 minimum 1e-3, x 3e38", "q5_1", constant_block("q5_1", 2, 1e-3)[None], ones * 3e38),
        ("iq2_xxs, result FLT_MAX / 3", "iq2_xxs", iq2, x_iq2.astype(np.float32)),
        ("q2_k scale and minimum terms", "q2_k", q2_k_cancelling_block()[None], np.full(256, 2e36, np.float32)),
        ("q4_k scale and minimum terms", "q4_k", q4_k_cancelling_block()[None], np.full(256, 2e36, np.float32)),
        ("q8_0 zero codes under huge values", "q8_0", q8_0_zero_codes_block()[None], q8),
    ]


Q8_0_CASE = 5


@pytest.mark.parametrize("case", range(6))
def test_issue_cases(case, monkeypatch):
    """Each through quantized_matmul in bfloat16: finite, close to float64
    over the bfloat16 activations, and the float row kernel's bits."""
    name, codec, w, x = issue_cases()[case]
    act = Act(x[None], (1, x.size), xtype=BF16)

    def run():
        y = zorvane.quantized_matmul(act.mlx(), mx.array(w), SCALES, codec)
        return np.array(y.astype(mx.float32))
    got = run()
    ref = act.numpy() @ decoded(codec, w).T
    assert np.all(np.isfinite(got)), (name, got, ref)
    np.testing.assert_allclose(got, ref, rtol=2.0**-7, err_msg=name)
    np.testing.assert_array_equal(got, FloatRowKernel(monkeypatch)(run), err_msg=name)


# (name, row from uniform(-1, 1) values u, the activation block size and the
# float64 results u gives against the weights): rows scaled so that their
# largest result is a share of FLT_MAX, and rows of huge values.
def to_results(share):
    def row(u, block, ref_u):
        return u * min(TOP, share * FLT_MAX / max(np.abs(ref_u).max(), 1e-300))
    return row


def one_huge_block(u, block, ref_u):
    v = u.copy()
    v[block:2 * block] *= TOP
    return v


ROW_KINDS = [
    ("unit", lambda u, block, ref_u: u),
    ("largest result 0.9 FLT_MAX", to_results(0.9)),
    ("largest result FLT_MAX / 5", to_results(0.2)),
    ("largest result FLT_MAX / 40", to_results(0.025)),
    ("every value near the top", lambda u, block, ref_u: np.sign(u) * TOP * (0.9 + 0.1 * np.abs(u))),
    ("one huge block among unit ones", one_huge_block),
]
M_SWEEP = (1, 3, 8, 16)


def activation_rows(M, Wt, block, rng, first):
    """M float32 rows of the kinds first, first + 1, ... (cyclically), and the kinds."""
    K = Wt.shape[1]
    kinds = [(first + m) % len(ROW_KINDS) for m in range(M)]
    u = rng.uniform(-1, 1, size=(M, K))
    rows = np.stack([ROW_KINDS[k][1](u[m], block, u[m] @ Wt.T) for m, k in enumerate(kinds)])
    return np.clip(rows, -TOP, TOP).astype(np.float32), kinds


def sweep(Wt, block, rng):
    for M in M_SWEEP:
        for first in (range(len(ROW_KINDS)) if M == 1 else (M,)):
            yield (M,) + activation_rows(M, Wt, block, rng, first)


def wide_weights(codec, N, K, rng):
    """Random weights whose fp16 scales range from 2^-8 to 2^15 (iq1_m's
    modest, spread over its nibbles)."""
    w = random_weights(codec, N, K, rng)
    blocks = w.reshape(-1, block_sizes(codec)[1])
    for off in FP16_FIELDS.get(codec, (0,)):
        s = (2.0 ** rng.uniform(-8, 15, size=len(blocks))).astype(np.float16)
        blocks[:, off:off + 2] = s.view(np.uint8).reshape(-1, 2)
    return w


class FloatRowKernel:
    """Runs its body with the integer kernels off (ZQ_CPU_NEON is read at every call)."""

    def __init__(self, monkeypatch):
        self.mp = monkeypatch

    def __call__(self, fn, *args):
        with self.mp.context() as m:
            m.setenv("ZQ_CPU_NEON", "0")
            return fn(*args)


def same_bits(a, b):
    """Equal bit for bit as float32 (NaNs of any payload match)."""
    a, b = np.asarray(a, np.float32), np.asarray(b, np.float32)
    return (np.isnan(a) & np.isnan(b)) | (a.view(np.uint32) == b.view(np.uint32))


def check(got, fk, x, Wt, block, bf16_out, what):
    """got, the row path's results, against fk, the float row kernel's, and float64."""
    ref, tol = tolerance(x, Wt, block, bf16_out)
    finite = np.isfinite(got)
    if bf16_out:
        # A result within the tolerance of bfloat16's largest value may round
        # to infinity on one kernel and not on the other.
        edge = np.abs(ref) + tol >= BF16_MAX
        assert np.all(finite | same_bits(got, fk) | edge), what
    else:
        assert np.all(finite | same_bits(got, fk)), what
    err = np.abs(got[finite] - ref[finite])
    assert np.all(err <= tol[finite]), (what, float(np.max(err / tol[finite], initial=0)))


@pytest.mark.parametrize("form,name", [(0, "baseline"), (1, "avx2"), (2, "avxvnni"), (3, "avx512vnni")])
def test_every_integer_form(form, name, monkeypatch):
    """The row path with each form's kernels, float32 rows and their bfloat16
    values, weights of modest and of any fp16 scales. Unit rows keep the bits
    they have beside rows of zeros."""
    if not lib().zq_shim_neon_form_runs(form):
        pytest.skip(name + " does not run here")
    float_kernel = FloatRowKernel(monkeypatch)
    # The issue's cases: one activation row (the several-weight-rows kernels,
    # nine weight rows: a full eight and one more) and three of them.
    for what, codec, w1, x1 in issue_cases():
        w = np.tile(w1, (9, 1))
        for M in (1, 3):
            x = np.tile(x1, (M, 1))
            got = rows_on_form(x, w, 9, codec, form)
            assert np.all(np.isfinite(got)), (name, what, M)
            np.testing.assert_array_equal(got, float_kernel(qmm, x, w, M, 9, x.shape[1], True, codec))
    N, K = 24, 512
    for codec in CODECS:
        rng = np.random.default_rng(200 + CODECS.index(codec))
        block = block_sizes(codec)[0]
        for w in (random_weights(codec, N, K, rng), wide_weights(codec, N, K, rng)):
            Wt = decoded(codec, w)
            for M, rows, kinds in sweep(Wt, block, rng):
                for x in (rows, rounded(rows).astype(np.float32)):
                    got = rows_on_form(x, w, N, codec, form)
                    fk = float_kernel(qmm, x, w, M, N, K, True, codec)
                    check(got, fk, x.astype(np.float64), Wt, block, False,
                          (name, codec, M, [ROW_KINDS[k][0] for k in kinds]))
                    unit = [m for m, k in enumerate(kinds) if k == 0]
                    zeroed = np.where(np.array(kinds)[:, None] == 0, x, np.float32(0))
                    np.testing.assert_array_equal(got[unit], rows_on_form(zeroed, w, N, codec, form)[unit])


def check_operations(codecs, N, K, float_kernel):
    """The module's operations on the CPU, x float32 and bfloat16 (both give
    bfloat16), against three experts of N x K weights of each codec."""
    E = 3
    for codec in codecs:
        rng = np.random.default_rng(300 + CODECS.index(codec))
        block = block_sizes(codec)[0]
        w = np.stack([wide_weights(codec, N, K, rng) for _ in range(E)])
        Wt = np.stack([decoded(codec, w[e]) for e in range(E)])
        wm = mx.array(w)
        for xtype in (F32, BF16):
            for M, rows, kinds in sweep(Wt[0], block, rng):
                act = Act(rows, (M, K), xtype=xtype)
                run = lambda: results(zorvane.quantized_matmul(act.mlx(), wm[0], SCALES, codec))
                check(run(), float_kernel(run), act.numpy(), Wt[0], block, True,
                      ("quantized_matmul", codec, xtype, M, kinds))

            # gather_qmm: two-row matrices, at most 16 rows per expert (the
            # batched path), then one-row matrices with 17 for expert 0 (one
            # product per expert: the GEMM path for it, the row path for the
            # two matrices of expert 1 and the one of expert 2). Rows are
            # scaled against expert 0.
            for B, M, rhs in ((6, 2, [0, 1, 2, 2, 1, 0]), (20, 1, [0] * 17 + [1, 1, 2])):
                rows, kinds = activation_rows(B * M, Wt[0], block, rng, B)
                act = Act(rows, (B, M, K), xtype=xtype)
                idx = mx.array(np.array(rhs, np.uint32))
                run = lambda: results(zorvane.gather_qmm(act.mlx(), wm, SCALES, codec, None, idx, True, False))
                got, fk, x = run(), float_kernel(run), act.numpy()
                for p, e in enumerate(rhs):
                    check(got[p], fk[p], x[p], Wt[e], block, True, ("gather_qmm", codec, xtype, B, p, kinds))

            # The gradient of x @ W (weights stored K x N) with respect to x:
            # the cotangent times W^T, on the row path.
            rows, kinds = activation_rows(4, Wt[0], block, rng, 1)
            ct = Act(rows, (4, K), xtype=BF16)

            def grad():
                def f(v):
                    return zorvane.quantized_matmul(v, wm[0], SCALES, codec, False)
                _, (g,) = mx.vjp(f, [mx.zeros((4, N), mx.bfloat16)], [ct.mlx()])
                return results(g)
            check(grad(), float_kernel(grad), ct.numpy(), Wt[0], block, True, ("gradient", codec, kinds))

    # quantized_matmul_qmv_bias (q8_0 only): one row of each kind, and the
    # q8_0 issue case along the whole row.
    rng = np.random.default_rng(400)
    w = wide_weights("q8_0", N, K, rng)
    special = np.tile(q8_0_zero_codes_block(), (N, K // 32))
    cases = [(w, activation_rows(1, decoded("q8_0", w), 32, rng, first)[0]) for first in range(len(ROW_KINDS))]
    cases.append((special, np.tile(issue_cases()[Q8_0_CASE][3], K // 32)[None]))
    for weights, rows in cases:
        W = decoded("q8_0", weights)
        for xtype in (F32, BF16):
            act = Act(rows, (1, K), xtype=xtype)
            bias = rng.uniform(-1, 1, size=N).astype(np.float32)
            bm = mx.array(bias) if xtype == F32 else mx.array(bias).astype(mx.bfloat16)
            run = lambda: results(zorvane.quantized_matmul_qmv_bias(act.mlx(), mx.array(weights), SCALES, bm,
                                                                    "q8_0"))
            got, fk = run(), float_kernel(run)
            ref, tol = tolerance(act.numpy(), W, 32, True)
            ref = ref + rounded(bias)
            tol = tol + 2.0**-8 * np.abs(ref) + 2.0**-134  # one more rounding, of the sum
            finite = np.isfinite(got)
            assert np.all(finite | same_bits(got, fk) | (np.abs(ref) + tol >= BF16_MAX)), ("qmv_bias", xtype)
            assert np.all(np.abs(got - ref)[finite] <= tol[finite]), ("qmv_bias", xtype)


class EnvFloatKernel:
    """FloatRowKernel without pytest's monkeypatch, for a child process."""

    def __call__(self, fn, *args):
        os.environ["ZQ_CPU_NEON"] = "0"
        try:
            return fn(*args)
        finally:
            del os.environ["ZQ_CPU_NEON"]


def test_operations_every_codec(monkeypatch):
    monkeypatch.delenv("ZQ_CPU_NEON", raising=False)
    check_operations(CODECS, 24, 512, FloatRowKernel(monkeypatch))


@pytest.mark.parametrize("threads", ["1", "8"])
def test_operations_on_one_and_eight_threads(threads):
    """Weights large enough that the integer and float row loops are split
    among the workers, one codec per activation block format and the issue's."""
    here = os.path.dirname(os.path.abspath(__file__))
    script = (f"import sys; sys.path.insert(0, {here!r})\n"
              "from zqshim import lib\n"
              f"assert lib().zq_shim_cpu_threads() == {threads}\n"
              "import test_huge_activations as t\n"
              "t.check_operations(('q4_k', 'q8_0', 'q5_1', 'iq2_xxs', 'q2_k'), 2048, 1024, t.EnvFloatKernel())\n")
    env = {k: v for k, v in os.environ.items() if k != "ZQ_CPU_NEON"}
    subprocess.run([sys.executable, "-c", script], check=True, timeout=600,
                   env=dict(env, ZQ_CPU_THREADS=threads))
