"""Activations near float32's bottom on the CPU row path. A block of activations
whose largest magnitude is below 127 * FLT_MIN has no 8-bit scale in float's
normal range (under about 3.7e-37 its inverse overflows), so the integer
kernels cannot take its row. Products are held against float64 numpy over the
same bfloat16-rounded activations and gguf's decoded weights, at the row path's
usual tolerance without any absolute floor: on every integer-kernel form,
through quantized_matmul, quantized_matmul_qmv_bias and both CPU paths of
gather_qmm, on one thread and on eight."""

import os
import subprocess
import sys

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from test_qmm_cpu import CODECS, act_bound, block_sizes, decoded, random_weights
from test_quantized_matmul import BF16, F32, SCALES, Act, bf16_bits, bits_to_f32
from zqshim import lib, ptr


def one_block(u, block, rest, at, scale=1e-37):
    """u * rest with block `at` (from the end when negative) scaled to tiny."""
    v = u * rest
    b = at % (u.size // block)
    v[b * block:(b + 1) * block] = u[b * block:(b + 1) * block] * scale
    return v


# (name, row from uniform(-1, 1) values u and the activation block size)
ROW_KINDS = [
    ("unit", lambda u, block: u),
    ("tiny", lambda u, block: u * 1e-37),
    ("scale subnormal, its inverse finite", lambda u, block: u * 1e-36),
    ("subnormal in bfloat16 too", lambda u, block: u * 4e-39),
    ("one tiny block among zeros", lambda u, block: one_block(u, block, 0.0, 0)),
    ("one tiny block among small normal ones", lambda u, block: one_block(u, block, 4e-36, -1, 2e-37)),
    ("one tiny block among unit ones", lambda u, block: one_block(u, block, 1.0, 1)),
]
M_SWEEP = (1, 2, 5, 8, 16)


def activation_rows(M, K, block, rng, first):
    """M x K float32 rows of the kinds first, first + 1, ... (cyclically), and the kinds."""
    kinds = [(first + m) % len(ROW_KINDS) for m in range(M)]
    u = rng.uniform(-1, 1, size=(M, K))
    rows = np.stack([ROW_KINDS[k][1](u[m], block) for m, k in enumerate(kinds)])
    return rows.astype(np.float32), kinds


def sweep(K, block, rng):
    """(M, rows, kinds) over M_SWEEP; one row takes every kind in turn."""
    for M in M_SWEEP:
        for first in (range(len(ROW_KINDS)) if M == 1 else (M,)):
            yield (M,) + activation_rows(M, K, block, rng, first)


def tolerance(x, Wt, block, bf16_out):
    """The row path's usual bound around x @ Wt.T (float64): the result's
    rounding, float sums of K products, their rounding among subnormals and the
    8-bit activation bound."""
    ref = x @ Wt.T
    K = x.shape[-1]
    tol = K * 2.0**-23 * (np.abs(x) @ np.abs(Wt).T) + K * 2.0**-149
    tol = tol + 1.001 * act_bound(x, np.abs(Wt), block)
    if bf16_out:
        tol = tol + 2.0**-8 * np.abs(ref) + 2.0**-134
    return ref, tol


def check(got, x, Wt, block, bf16_out, what):
    ref, tol = tolerance(x, Wt, block, bf16_out)
    assert got.shape == ref.shape, what
    err = np.abs(got - ref)
    assert np.all(err <= tol), (what, float(np.nanmax(err / tol)))


def rounded(v):
    """float32 values rounded to bfloat16, as float64."""
    return bits_to_f32(bf16_bits(v), BF16).reshape(v.shape).astype(np.float64)


def rows_on_form(x, w, N, codec, form):
    out = np.full((x.shape[0], N), np.nan, np.float32)
    rc = lib().zq_shim_qmm_rows_form(ptr(out), ptr(x), ptr(w), x.shape[0], N, x.shape[1],
                                     codec.encode(), form)
    assert rc == 0, lib().zq_shim_last_error()
    return out


@pytest.mark.parametrize("form,name", [(0, "baseline"), (1, "avx2"), (2, "avxvnni"), (3, "avx512vnni")])
def test_every_integer_form(form, name):
    """The row path with each form's kernels: float32 rows and the bfloat16
    values a bfloat16 product reads. Rows whose every block the kernels
    represent keep the bits they have beside rows of zeros."""
    if not lib().zq_shim_neon_form_runs(form):
        pytest.skip(name + " does not run here")
    N, K = 24, 512
    for codec in CODECS:
        rng = np.random.default_rng(CODECS.index(codec))
        block = block_sizes(codec)[0]
        w = random_weights(codec, N, K, rng)
        Wt = decoded(codec, w)
        for M, rows, kinds in sweep(K, block, rng):
            for x in (rows, rounded(rows).astype(np.float32)):
                got = rows_on_form(x, w, N, codec, form)
                check(got.astype(np.float64), x.astype(np.float64), Wt, block, False,
                      (name, codec, M, [ROW_KINDS[k][0] for k in kinds]))
                unit = [m for m, k in enumerate(kinds) if k == 0]
                zeroed = np.where(np.array(kinds)[:, None] == 0, x, np.float32(0))
                np.testing.assert_array_equal(got[unit], rows_on_form(zeroed, w, N, codec, form)[unit])


def results(y):
    assert y.dtype == mx.bfloat16
    return np.array(y.astype(mx.float32)).astype(np.float64)


def check_operations(codecs, N, K):
    """The module's operations on the CPU, x float32 and bfloat16 (both give
    bfloat16), against three experts of N x K weights of each codec."""
    E = 3
    for codec in codecs:
        rng = np.random.default_rng(100 + CODECS.index(codec))
        block = block_sizes(codec)[0]
        w = np.stack([random_weights(codec, N, K, rng) for _ in range(E)])
        Wt = np.stack([decoded(codec, w[e]) for e in range(E)])
        wm = mx.array(w)
        for xtype in (F32, BF16):
            for M, rows, kinds in sweep(K, block, rng):
                act = Act(rows, (M, K), xtype=xtype)
                got = results(zorvane.quantized_matmul(act.mlx(), wm[0], SCALES, codec))
                check(got, act.numpy(), Wt[0], block, True, ("quantized_matmul", codec, xtype, M, kinds))

            # gather_qmm: two-row matrices, at most 16 rows per expert (the
            # batched path), then one-row matrices with 17 for expert 0 (one
            # product per expert: the GEMM path for it, the row path for the
            # two matrices of expert 1 and the one of expert 2).
            for B, M, rhs in ((6, 2, [0, 1, 2, 2, 1, 0]), (20, 1, [0] * 17 + [1, 1, 2])):
                rows, kinds = activation_rows(B * M, K, block, rng, B)
                act = Act(rows, (B, M, K), xtype=xtype)
                y = zorvane.gather_qmm(act.mlx(), wm, SCALES, codec, None,
                                       mx.array(np.array(rhs, np.uint32)), True, False)
                mx.eval(y)
                got, x = results(y), act.numpy()
                for p, e in enumerate(rhs):
                    check(got[p], x[p], Wt[e], block, True, ("gather_qmm", codec, xtype, B, p, kinds))

            if codec == "q8_0":
                for first in range(len(ROW_KINDS)):
                    rows, kinds = activation_rows(1, K, block, rng, first)
                    act = Act(rows, (1, K), xtype=xtype)
                    bias = (rng.uniform(-1, 1, size=N) * 1e-37).astype(np.float32)
                    bm = mx.array(bias) if xtype == F32 else mx.array(bias).astype(mx.bfloat16)
                    got = results(zorvane.quantized_matmul_qmv_bias(act.mlx(), wm[0], SCALES, bm, codec))
                    x = act.numpy()
                    ref, tol = tolerance(x, Wt[0], block, True)
                    b = rounded(bias)
                    err = np.abs(got - (ref + b))
                    # one more rounding, of the sum
                    assert np.all(err <= tol + 2.0**-8 * np.abs(ref + b) + 2.0**-134), \
                        ("qmv_bias", xtype, ROW_KINDS[kinds[0]][0])


def test_operations_every_codec():
    check_operations(CODECS, 24, 512)


@pytest.mark.parametrize("threads", ["1", "8"])
def test_operations_on_one_and_eight_threads(threads):
    """Weights large enough that the integer and float row loops are split
    among the workers, one codec per activation block format."""
    here = os.path.dirname(os.path.abspath(__file__))
    script = (f"import sys; sys.path.insert(0, {here!r})\n"
              "from zqshim import lib\n"
              f"assert lib().zq_shim_cpu_threads() == {threads}\n"
              "import test_tiny_activations as t\n"
              "t.check_operations(('q4_k', 'q8_0', 'q5_1'), 2048, 1024)\n")
    subprocess.run([sys.executable, "-c", script], check=True, timeout=600,
                   env=dict(os.environ, ZQ_CPU_THREADS=threads))
