"""dsa_sparse_attention on the host GPU backend against a float64 numpy
softmax over each query's window rows, its selected pooled rows below the
causal horizon and its head's sink logit, on the direct and the split path.

Tolerance: the result's single rounding (2^-11 relative for float16, 2^-8 for
bfloat16) plus 2^-14 of the largest row magnitude for the float arithmetic."""

import os

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from dsa_shim import BF16, F16, F32, U32, Arg, run

rng = np.random.default_rng(8)
REL = {F16: 2.0 ** -11, BF16: 2.0 ** -8}


def reference(q, kv, pooled, topk, sinks, scale, q_offset, ratio, window):
    B, H, qL, D = q.shape
    localL, P, N = kv.shape[2], pooled.shape[1], topk.shape[3]
    out = np.zeros(q.shape)
    for b in range(B):
        for i in range(qL):
            pos = localL - qL + i
            rows = [kv[b, 0, j] for j in range(max(0, pos - window + 1), pos + 1)]
            horizon = (q_offset + i + 1) // ratio
            rows += [pooled[b, topk[b, 0, i, n]] for n in range(min(N, horizon))]
            x = np.stack(rows)
            for h in range(H):
                logits = np.append(scale * (x @ q[b, h, i]), sinks[h])
                w = np.exp(logits - logits.max())
                out[b, h, i] = (w[:-1] @ x) / w.sum()
    return out


def attend(code, B, qL, localL, P, N, scale, q_offset, ratio, window, split, spread=1.0):
    q = Arg(rng.standard_normal((B, 64, qL, 512)) * spread, code)
    kv = Arg(rng.standard_normal((B, 1, localL, 512)), code)
    # Slots at or beyond the horizon are never read: they hold row numbers
    # past the pooled rows, or row 0, which no other slot selects and whose
    # large values would show.
    rows = rng.standard_normal((B, P, 512))
    rows[:, 0] = 4.0
    pooled = Arg(rows, code)
    topk = rng.integers(1, P, (B, 1, qL, N)).astype(np.uint32)
    for i in range(qL):
        horizon = min(N, (q_offset + i + 1) // ratio)
        topk[:, 0, i, horizon:] = np.array([0, 0xFFFFFFFF, P])[np.arange(N - horizon) % 3]
    sinks = Arg(rng.standard_normal(64) * 2, F32)
    old = os.environ.get("ZQ_DSA_SPLIT")
    os.environ["ZQ_DSA_SPLIT"] = "1" if split else "0"
    try:
        out, kernels = run("sparse_attention", [q, kv, pooled, Arg(topk, U32), sinks],
                           (B, 64, qL, 512), code, iargs=(q_offset, ratio, window),
                           fargs=(scale,))
    finally:
        if old is None:
            del os.environ["ZQ_DSA_SPLIT"]
        else:
            os.environ["ZQ_DSA_SPLIT"] = old
    sink_vals = Arg(sinks.values(), code).values()  # cast to the compute dtype
    want = reference(q.values(), kv.values(), pooled.values(), topk, sink_vals, np.float32(scale),
                     q_offset, ratio, window)
    err = np.abs(out - want)
    tol = REL[code] * np.abs(want) + 2.0 ** -14 * max(np.abs(kv.values()).max(),
                                                      np.abs(pooled.values()).max())
    assert np.all(err <= tol), err.max()
    return out, kernels


CASES = [
    # code, B, qL, localL, P, N, q_offset, ratio, window
    (F16, 1, 1, 9, 7, 5, 20, 4, 4),       # decode: window of 4, horizon 5
    (BF16, 2, 2, 12, 6, 7, 9, 2, 128),    # verify: window larger than the cache
    (F16, 1, 3, 5, 9, 6, 3, 1, 2),        # short horizons (4, 5, 6)
    (BF16, 1, 4, 300, 9, 130, 300, 4, 128),  # several key blocks per run, horizon 75
]


@pytest.mark.parametrize("case", CASES)
def test_direct_and_split_paths(case):
    code, B, qL, localL, P, N, q_offset, ratio, window = case
    scale = 1 / np.sqrt(512)
    direct, kd = attend(code, B, qL, localL, P, N, scale, q_offset, ratio, window, split=False)
    word = "float16_t" if code == F16 else "bfloat16_t"
    assert len(kd) == 1 and kd[0].startswith(f"zq_dsa_sparse_attention_{word}_bk")
    _, ks = attend(code, B, qL, localL, P, N, scale, q_offset, ratio, window, split=True)
    assert [k.split("_bk")[0] for k in ks] == [f"zq_dsa_sparse_attention_split_{word}",
                                               f"zq_dsa_sparse_attention_merge_{word}_d512"]


def test_wide_prefill_and_peaked_scores():
    # qL > 4 always runs direct; large queries make the softmax peak hard.
    attend(F16, 1, 6, 16, 5, 3, 0.05, 10, 4, 8, split=False, spread=8.0)
    attend(BF16, 1, 2, 16, 5, 3, 0.05, 10, 4, 8, split=True, spread=8.0)


def test_module_front():
    q = mx.zeros((1, 64, 2, 512), dtype=mx.float16)
    kv = mx.zeros((1, 1, 4, 512), dtype=mx.float16)
    pooled = mx.zeros((1, 3, 512), dtype=mx.float16)
    sinks = mx.zeros((64,))
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_sparse_attention\] incompatible shapes: "
                                         r"\(1,64,2,512\), \(1,1,4,512\), \(1,3,512\), "
                                         r"\(1,1,3,512\), \(64\)\.$"):
        zorvane.dsa_sparse_attention(q, kv, pooled, mx.zeros((1, 1, 3, 512), dtype=mx.uint32),
                                     sinks, 0.04, 0, 4, 128)
    with pytest.raises(ValueError, match=r"topk_indices must be uint32\.$"):
        zorvane.dsa_sparse_attention(q, kv, pooled, mx.zeros((1, 1, 2, 8), dtype=mx.int32),
                                     sinks, 0.04, 0, 4, 128)
    y = zorvane.dsa_sparse_attention(q, kv, pooled, mx.zeros((1, 1, 2, 8), dtype=mx.uint32),
                                     sinks, scale=0.04, q_offset=0, compress_ratio=4,
                                     local_window=128, stream=mx.cpu)
    assert y.shape == (1, 64, 2, 512) and y.dtype == mx.float16
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.dsa_sparse_attention\] has no CPU "):
        mx.eval(y)
