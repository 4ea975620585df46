"""dsa_topk_indices on the host GPU backend against numpy: every row holds the
topk largest columns (threshold ties filled from the tied columns), the
bucketed order puts the columns above the threshold first, and the causal
prefix clamps rows or emits the identity prefix."""

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from dsa_shim import BF16, F16, U32, Arg, run

rng = np.random.default_rng(11)


def topk(scores, k, code, bucketed=False, prefix=False, offset=-1, ratio=1):
    a = Arg(scores, code)
    B, _, L, _ = scores.shape
    idx, kernels = run("topk", [a], (B, 1, L, k), U32,
                       iargs=(k, int(bucketed), int(prefix), offset, ratio))
    return a.values(), idx, kernels


def check_row(values, row, k, bucketed):
    """row: the emitted columns of one row of `values` (what the array holds)."""
    assert len(set(row.tolist())) == k
    assert row.max() < len(values)
    # -0 and +0 tie; order by value, as a full descending sort does.
    thr = np.sort(values)[::-1][k - 1]
    picked = values[row]
    assert set(np.flatnonzero(values > thr)) <= set(row.tolist())
    assert np.all(picked >= thr)
    if bucketed:  # no column above the threshold after a tied one
        above = picked > thr
        first_tie = len(above) if above.all() else int(np.argmin(above))
        assert not above[first_tie:].any()


@pytest.mark.parametrize("code", [F16, BF16])
@pytest.mark.parametrize("k", [512, 2048])
@pytest.mark.parametrize("bucketed", [False, True])
def test_selects_the_largest(code, k, bucketed):
    B, L, K = 2, 3, k + 300
    scores = rng.standard_normal((B, 1, L, K)).astype(np.float32)
    vals, idx, kernels = topk(scores, k, code, bucketed)
    word = "float16_t" if code == F16 else "bfloat16_t"
    assert kernels == [f"zq_dsa_topk_indices_{word}_topk{k}_t1024"]
    for b in range(B):
        for l in range(L):
            check_row(vals[b, 0, l], idx[b, 0, l], k, bucketed)


def test_ties_signs_and_infinities():
    K = 700
    rows = [
        np.zeros(K),                                   # all tied
        np.where(np.arange(K) % 2, 0.0, -0.0),         # both zeros tie
        -np.abs(rng.standard_normal(K)) - 1,           # all negative
        np.concatenate([np.full(600, 1.5), rng.standard_normal(100)]),  # tied threshold
        np.concatenate([[np.inf, -np.inf], rng.standard_normal(K - 2)]),
    ]
    scores = np.stack(rows).astype(np.float32).reshape(1, 1, len(rows), K)
    for code in (F16, BF16):
        for bucketed in (False, True):
            vals, idx, _ = topk(scores, 512, code, bucketed)
            for l in range(len(rows)):
                check_row(vals[0, 0, l], idx[0, 0, l], 512, bucketed)
            assert 0 in idx[0, 0, 4] and 1 not in idx[0, 0, 4]  # +inf in, -inf out


def test_bucketed_and_scan_order_give_one_set():
    scores = np.round(rng.standard_normal((1, 1, 4, 900)) * 4).astype(np.float32)  # many ties
    _, plain, _ = topk(scores, 512, F16, bucketed=False)
    _, bucketed, _ = topk(scores, 512, F16, bucketed=True)
    for l in range(4):
        assert set(plain[0, 0, l]) == set(bucketed[0, 0, l])


def test_row_of_exactly_topk_returns_every_column():
    scores = rng.standard_normal((2, 1, 2, 512)).astype(np.float32)
    _, idx, _ = topk(scores, 512, BF16)
    for row in idx.reshape(-1, 512):
        assert sorted(row.tolist()) == list(range(512))


@pytest.mark.parametrize("L,K,offset,ratio", [
    (100, 600, -1, 1),    # row l at K - L + l sees 501 + l columns
    (100, 600, 2000, 4),  # (2001 + l) // 4: 500 .. 525
    (40, 520, 0, 4),      # 0 .. 10 columns; rows 0-2 see none
    (700, 600, -1, 1),    # K - L < 0: the first hundred rows see nothing
    (3, 600, 5000, 2),    # horizons beyond K scan the whole row
])
def test_causal_valid_prefix(L, K, offset, ratio):
    # Row l at position offset + l scans the columns n < (position + 1) // ratio;
    # when they fit in 512 it emits 0, 1, ... and fills the rest with 0xFFFFFFFF.
    B = 2
    scores = rng.standard_normal((B, 1, L, K)).astype(np.float32)
    scores[..., 550:] = 100.0  # beyond most prefixes
    vals, idx, _ = topk(scores, 512, F16, bucketed=True, prefix=True, offset=offset, ratio=ratio)
    c = K - L if offset == -1 else offset
    for b in range(B):
        for l in range(L):
            n = min(K, max(0, c + l + 1) // ratio)
            row = idx[b, 0, l]
            if n <= 512:
                assert row[:n].tolist() == list(range(n))
                assert np.all(row[n:] == 0xFFFFFFFF)
            else:
                assert row.max() < n
                check_row(vals[b, 0, l, :n], row, 512, True)


def test_module_front():
    s = mx.zeros((1, 1, 2, 512), dtype=mx.float16)
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_topk_indices\] topk must be 512 or "
                                         r"2048, got 1024\.$"):
        zorvane.dsa_topk_indices(s, 1024)
    with pytest.raises(ValueError, match=r"expected fp16 or bf16 scores, got float32\.$"):
        zorvane.dsa_topk_indices(s.astype(mx.float32), 512)
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_topk_indices\] q_offset -1 \(K - L\) "
                                         r"counts pooled rows, not positions, when compress_ratio > "
                                         r"1; pass the absolute position of query row 0\.$"):
        zorvane.dsa_topk_indices(s, 512, causal_valid_prefix=True, compress_ratio=4)
    assert zorvane.dsa_topk_indices(s, 512, compress_ratio=4).shape == (1, 1, 2, 512)
    y = zorvane.dsa_topk_indices(s, 512, causal_valid_prefix=True, stream=mx.cpu)
    assert y.shape == (1, 1, 2, 512) and y.dtype == mx.uint32
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.dsa_topk_indices\] has no CPU "
                                           r"implementation\.$"):
        mx.eval(y)
