"""CPU quantized matmul against float64 numpy over gguf's decoded weights, the
rounding of float16/bfloat16 results, and the pool's thread count switch."""

import ctypes
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from gguf import GGML_QUANT_SIZES, GGMLQuantizationType, quants

from zqshim import lib, ptr

CODECS = ["q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0",
          "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs", "iq2_xxs", "iq2_xs", "iq2_s", "iq1_s", "iq1_m"]
F32, F16, BF16 = 0, 1, 2

# Offsets of the fp16 scale fields of one block (iq1_m spreads its scale over
# the top nibbles of its last four 16-bit words).
FP16_FIELDS = {"q4_1": (0, 2), "q5_1": (0, 2), "q4_k": (0, 2), "q5_k": (0, 2),
               "q2_k": (80, 82), "q3_k": (108,), "q6_k": (208,), "iq1_m": ()}


def qtype(codec):
    return GGMLQuantizationType[codec.upper()]


def block_sizes(codec):
    return GGML_QUANT_SIZES[qtype(codec)]


def random_weights(codec, rows, cols, rng):
    """rows x cols weights as wire bytes with modest finite fp16 scales."""
    wpb, bpb = block_sizes(codec)
    nblk = rows * cols // wpb
    w = rng.integers(0, 256, size=(nblk, bpb), dtype=np.uint8)
    scales = (rng.uniform(2.0**-8, 2.0**-4, size=(nblk, 2)) *
              rng.choice([-1.0, 1.0], size=(nblk, 2))).astype(np.float16).view(np.uint16)
    for j, off in enumerate(FP16_FIELDS.get(codec, (0,))):
        w[:, off] = scales[:, j] & 0xFF
        w[:, off + 1] = scales[:, j] >> 8
    if codec == "iq1_m":
        for j in range(4):
            nib = (scales[:, 0] >> (4 * j)) & 0xF
            w[:, 49 + 2 * j] = (w[:, 49 + 2 * j] & 0x0F) | (nib << 4).astype(np.uint8)
    return w.reshape(rows, cols // wpb * bpb)


def decoded(codec, w):
    return quants.dequantize(w, qtype(codec)).astype(np.float64)


def qmm(x, w, M, N, K, transpose, codec, typ=F32, out_dtype=np.float32):
    out = np.empty((M, N), dtype=out_dtype)
    out.view(np.uint8).fill(0xFF)  # NaN in every float type: unwritten elements show
    rc = lib().zq_shim_qmm(ptr(out), ptr(x), ptr(w), M, N, K, int(transpose),
                           codec.encode(), typ)
    assert rc == 0, lib().zq_shim_last_error()
    return out


lib().zq_shim_last_error.restype = ctypes.c_char_p


def integer_kernels():
    return bool(lib().zq_shim_cpu_neon_available())


def act_bound(x, Wabs, block):
    """Bound on the error of 8-bit activation blocks: each activation is off by
    at most its block's largest magnitude / 254."""
    M, K = x.shape
    amax = np.abs(x).reshape(M, K // block, block).max(axis=2)
    per_k = np.repeat(amax, block, axis=1) / 254.0
    return per_k @ Wabs.T


@pytest.mark.parametrize("codec", CODECS)
def test_products_match_float64(codec):
    rng = np.random.default_rng(CODECS.index(codec))
    wpb, _ = block_sizes(codec)
    for transpose in (True, False):
        N, K = (40, 512) if transpose else (512, 40)
        w = random_weights(codec, N, K, rng) if transpose else random_weights(codec, K, N, rng)
        W = decoded(codec, w)              # stored rows
        Wt = W if transpose else W.T       # N x K
        for M in (1, 16, 17):
            x = rng.uniform(-1, 1, size=(M, K)).astype(np.float32)
            got = qmm(x, w, M, N, K, transpose, codec).astype(np.float64)
            ref = x.astype(np.float64) @ Wt.T
            scale = np.abs(x).astype(np.float64) @ np.abs(Wt).T
            # float32 sums of K <= 512 products: well within 2^-16 of the magnitude sum.
            tol = 2.0**-16 * scale + 1e-30
            if transpose and M <= 16 and integer_kernels():
                act_block = 256 if wpb == 256 else 32
                tol = tol + 1.001 * act_bound(x.astype(np.float64), np.abs(Wt), act_block)
            err = np.abs(got - ref)
            assert np.all(err <= tol), (codec, transpose, M, float((err / tol).max()))


# Products large enough to be cut into several panels and reduction slices,
# with ragged last panels: (codec, transpose, M, N, K).
GEMM_CASES = [("q4_k", True, 17, 300, 2560), ("q8_0", True, 40, 257, 4128),
              ("q4_k", False, 33, 768, 1100), ("q8_0", False, 20, 224, 2051),
              ("iq4_xs", True, 64, 130, 512)]


@pytest.mark.parametrize("codec,transpose,M,N,K", GEMM_CASES)
def test_gemm_path_panels_match_float64(codec, transpose, M, N, K):
    rng = np.random.default_rng(N + K)
    w = random_weights(codec, N, K, rng) if transpose else random_weights(codec, K, N, rng)
    W = decoded(codec, w)
    Wt = W if transpose else W.T
    x = rng.uniform(-1, 1, size=(M, K)).astype(np.float32)
    got = qmm(x, w, M, N, K, transpose, codec).astype(np.float64)
    ref = x.astype(np.float64) @ Wt.T
    # A float32 sum of K products is within K * 2^-24 of its magnitude sum.
    tol = 2.0 * K * 2.0**-24 * (np.abs(x).astype(np.float64) @ np.abs(Wt).T) + 1e-30
    err = np.abs(got - ref)
    assert np.all(err <= tol), float((err / tol).max())


def to_bf16_bits(f32):
    u = f32.view(np.uint32).astype(np.uint64)
    r = ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)
    return np.where(np.isnan(f32), np.uint16(0x7FC0), r)


@pytest.mark.parametrize("transpose,M", [(True, 3), (True, 17), (False, 2)])
def test_half_results_are_float_results_rounded_once(transpose, M):
    rng = np.random.default_rng(11)
    codec = "q6_k"
    N, K = (24, 256) if transpose else (256, 24)
    w = random_weights(codec, N, K, rng) if transpose else random_weights(codec, K, N, rng)
    # Large activations push some results beyond the float16 range.
    x32 = rng.uniform(-1, 1, size=(M, K)).astype(np.float32) * np.float32(3e4)
    x16 = x32.astype(np.float16)
    got16 = qmm(x16, w, M, N, K, transpose, codec, F16, np.float16)
    with np.errstate(over="ignore"):
        want16 = qmm(x16.astype(np.float32), w, M, N, K, transpose, codec).astype(np.float16)
    assert np.isinf(want16).any()
    np.testing.assert_array_equal(got16.view(np.uint16), want16.view(np.uint16))

    xb = (to_bf16_bits(x32).astype(np.uint32) << 16).view(np.float32)  # exact bfloat16 values
    xb16 = to_bf16_bits(xb)
    gotb = qmm(xb16, w, M, N, K, transpose, codec, BF16, np.uint16)
    wantb = to_bf16_bits(qmm(xb, w, M, N, K, transpose, codec))
    np.testing.assert_array_equal(gotb, wantb)


def test_one_thread_matches_all_threads(tmp_path):
    """ZQ_CPU_THREADS=1 runs everything on the caller; the results do not change."""
    rng = np.random.default_rng(5)
    w = random_weights("q4_k", 64, 512, rng)
    x = rng.uniform(-1, 1, size=(20, 512)).astype(np.float32)
    np.savez(tmp_path / "in.npz", w=w, x=x)
    script = textwrap.dedent(f"""
        import sys, numpy as np
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from zqshim import lib, ptr
        d = np.load({str(tmp_path / 'in.npz')!r})
        w, x = d["w"], d["x"]
        deq = np.zeros(64 * 512, np.float32)
        assert lib().zq_shim_dequantize_parallel(b"q4_k", ptr(w), ptr(deq), deq.size, 0) == 0
        outs = []
        for M in (4, 20):
            o = np.zeros((M, 64), np.float32)
            xm = np.ascontiguousarray(x[:M])
            assert lib().zq_shim_qmm(ptr(o), ptr(xm), ptr(w), M, 64, 512, 1, b"q4_k", 0) == 0
            outs.append(o)
        np.savez({str(tmp_path)!r} + "/out_" + sys.argv[1] + ".npz", deq=deq, a=outs[0], b=outs[1],
                 threads=lib().zq_shim_cpu_threads())
    """)
    results = {}
    for threads in ("1", "200", ""):
        env = dict(os.environ, ZQ_CPU_THREADS=threads)
        subprocess.run([sys.executable, "-c", script, threads or "default"], env=env, check=True,
                       timeout=120)  # a child takes 0.7 s loaded
        results[threads] = np.load(tmp_path / f"out_{threads or 'default'}.npz")
    assert int(results["1"]["threads"]) == 1
    assert int(results["200"]["threads"]) == 64
    assert int(results[""]["threads"]) == min(os.cpu_count(), 64)
    for key in ("deq", "a", "b"):
        np.testing.assert_array_equal(results["1"][key], results[""][key])
        np.testing.assert_array_equal(results["200"][key], results[""][key])
    np.testing.assert_array_equal(results[""]["deq"].reshape(64, 512), quants.dequantize(w, qtype("q4_k")))



def nonfinite_class(a):
    """0 finite, 1 NaN, 2 +inf, 3 -inf."""
    return np.select([np.isnan(a), np.isposinf(a), np.isneginf(a)], [1, 2, 3], 0)


@pytest.mark.parametrize("codec", CODECS)
def test_nan_and_inf_activations_keep_their_class_on_every_path(codec, monkeypatch):
    """A NaN or an infinity in one activation gives, on the integer, float row
    and GEMM paths alike, the outputs that float64 products of the decoded
    weights give: NaN, or an infinity of the product's sign (NaN where it meets
    a zero weight). Rows without them are as without any."""
    rng = np.random.default_rng(100 + CODECS.index(codec))
    N, K = 24, 512
    w = random_weights(codec, N, K, rng)
    W = decoded(codec, w)
    for neon in ("", "0"):
        monkeypatch.setenv("ZQ_CPU_NEON", neon)
        for M in (1, 4, 16, 17):
            clean = rng.uniform(-1, 1, size=(M, K)).astype(np.float32)
            for bad in ([(0, np.nan)], [(M - 1, np.inf)], [(0, np.nan), (M - 1, -np.inf)]):
                x = clean.copy()
                hit = set()
                for row, value in bad:
                    x[row, rng.integers(K)] = value
                    hit.add(row)
                got = qmm(x, w, M, N, K, True, codec)
                with np.errstate(invalid="ignore"):
                    ref = (x.astype(np.float64)[:, None, :] * W[None, :, :]).sum(axis=2)
                np.testing.assert_array_equal(nonfinite_class(got), nonfinite_class(ref),
                                              err_msg=f"{codec} M={M} neon={neon!r} {bad}")
                rows = [m for m in range(M) if m not in hit]
                np.testing.assert_array_equal(got[rows], qmm(clean, w, M, N, K, True, codec)[rows])


def nan_scale(codec, w, row):
    """w with the fp16 scale of the first block of `row` set to NaN."""
    w = w.copy()
    if codec == "iq1_m":   # nibbles of 0x7E00 in the top of the last four words
        for j, nib in enumerate((0x0, 0x0, 0xE, 0x7)):
            w[row, 49 + 2 * j] = (w[row, 49 + 2 * j] & 0x0F) | (nib << 4)
    else:
        off = FP16_FIELDS.get(codec, (0,))[0]
        w[row, off:off + 2] = (0x00, 0x7E)
    return w


@pytest.mark.parametrize("codec", CODECS)
def test_nan_weights_give_nan_on_every_path(codec, monkeypatch):
    rng = np.random.default_rng(200 + CODECS.index(codec))
    N, K = 16, 512
    w = nan_scale(codec, random_weights(codec, N, K, rng), 5)
    for neon in ("", "0"):
        monkeypatch.setenv("ZQ_CPU_NEON", neon)
        for M in (1, 17):
            got = qmm(rng.uniform(-1, 1, size=(M, K)).astype(np.float32), w, M, N, K, True, codec)
            np.testing.assert_array_equal(np.isnan(got), np.broadcast_to(np.arange(N) == 5, (M, N)))
