"""dsa_indexer_scores and dsa_indexer_score_decode on the host GPU backend
against float64 numpy: sum over heads of ReLU(q . k) * w, the causal masks,
the tiles the two skip options leave unwritten, and the decode visibility.

Tolerance: the result's single rounding (2^-11 relative for float16, 2^-8 for
bfloat16) plus 2^-16 of the sum of |q . k| |w| for the float sums."""

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from dsa_shim import BF16, F16, Arg, ShimError, run

rng = np.random.default_rng(3)
REL = {F16: 2.0 ** -11, BF16: 2.0 ** -8}
LOWEST = {F16: -65504.0, BF16: -3.3895313892515355e38}


def reference(q, k, w_mh):
    """q [B, H, M, D], k [B, N, D], w_mh [B, M, H] as float64: (scores, magnitude)."""
    dots = np.einsum("bhmd,bnd->bhmn", q, k)
    w = w_mh.transpose(0, 2, 1)[..., None]
    return (np.maximum(dots, 0) * w).sum(axis=1), (np.abs(dots) * np.abs(w)).sum(axis=1)


def assert_close(got, want, mag, code):
    err = np.abs(got.astype(np.float64) - want)
    assert np.all(err <= REL[code] * np.abs(want) + 2.0 ** -16 * mag + 2.0 ** -24), err.max()


def inputs(B, H, M, N, code, lh):
    q = Arg(rng.standard_normal((B, H, M, 128)) * 0.3, code)
    k = Arg(rng.standard_normal((B, 1, N, 128)) * 0.3, code)
    w_mh = rng.standard_normal((B, M, H))
    w = Arg(w_mh if lh else w_mh.transpose(0, 2, 1)[..., None], code)
    w_vals = w.values() if lh else w.values()[..., 0].transpose(0, 2, 1)
    return q, k, w, w_vals


def scores(q, k, w, code, causal=True, prefix=0, skip=False, offset=-1, ratio=1):
    B, _, M, _ = q.shape
    N = k.shape[2]
    return run("indexer_scores", [q, k, w], (B, 1, M, N), code,
               iargs=(int(causal), prefix, int(skip), offset, ratio))[0]


@pytest.mark.parametrize("code", [F16, BF16])
@pytest.mark.parametrize("H", [32, 64])
def test_scores_both_weight_layouts(code, H):
    B, M, N = 2, 64, 128
    q, k, w_lh, w_vals = inputs(B, H, M, N, code, True)
    want, mag = reference(q.values(), k.values()[:, 0], w_vals)
    got = scores(q, k, w_lh, code, causal=False)
    assert_close(got[:, 0], want, mag, code)
    w_hm = Arg(w_vals.transpose(0, 2, 1)[..., None], code)  # same values, [B, H, M, 1]
    np.testing.assert_array_equal(scores(q, k, w_hm, code, causal=False), got)


@pytest.mark.parametrize("offset,ratio", [(-1, 1), (0, 1), (100, 1), (0, 4), (300, 4), (-1, 3)])
def test_causal_mask(offset, ratio):
    # Row m at position c + m sees the pooled rows n < (c + m + 1) // ratio.
    # The default c = N - M counts pooled rows: a position only at ratio 1.
    B, H, M, N = 1, 32, 128, 192
    q, k, w, w_vals = inputs(B, H, M, N, BF16, True)
    if offset == -1 and ratio > 1:
        with pytest.raises(ShimError, match=r"causal_q_offset -1 \(N - M\) counts pooled rows, not "
                                            r"positions, when compress_ratio > 1; pass the absolute "
                                            r"position of query row 0\.$"):
            scores(q, k, w, BF16, causal=True, offset=offset, ratio=ratio)
        want, mag = reference(q.values(), k.values()[:, 0], w_vals)  # unused without the mask
        got = scores(q, k, w, BF16, causal=False, offset=offset, ratio=ratio)[:, 0]
        assert_close(got, want, mag, BF16)
        return
    want, mag = reference(q.values(), k.values()[:, 0], w_vals)
    got = scores(q, k, w, BF16, causal=True, offset=offset, ratio=ratio)[:, 0]
    c = N - M if offset == -1 else offset
    future = np.arange(N)[None, :] >= (c + np.arange(M)[:, None] + 1) // ratio
    assert np.all(got[:, future] == -np.inf)
    assert_close(got[:, ~future], want[:, ~future], mag[:, ~future], BF16)


def test_skipped_tiles_stay_unwritten():
    # The host backend fills outputs with NaN bits before the kernel runs.
    B, H, M, N = 1, 32, 128, 256
    q, k, w, w_vals = inputs(B, H, M, N, F16, False)
    want, mag = reference(q.values(), k.values()[:, 0], w_vals)
    # c = N - M = 128: row block 0 sees at most 128 + 63 + 1 = 192 keys.
    got = scores(q, k, w, F16, prefix=192)[0, 0]
    assert np.all(np.isnan(got[:64]))
    future = np.arange(N)[None, :] > 128 + np.arange(64, 128)[:, None]
    assert np.all(got[64:][future] == -np.inf)
    assert_close(got[64:][~future], want[0, 64:][~future], mag[0, 64:][~future], F16)
    # c = 0: the tile of rows 0-63 and columns 64-127 lies wholly in the future.
    got = scores(q, k, w, F16, skip=True, offset=0)[0, 0]
    future = np.arange(N)[None, :] > np.arange(M)[:, None]
    unwritten = np.zeros((M, N), bool)
    unwritten[:64, 64:] = True
    unwritten[64:, 128:] = True
    assert np.all(np.isnan(got[unwritten]))
    assert np.all(got[future & ~unwritten] == -np.inf)
    ok = ~future
    assert_close(got[ok], want[0][ok], mag[0][ok], F16)


def test_skips_need_the_causal_prefix():
    # Without causal the scores carry no causal prefix a top-k could rely on:
    # every tile is written whatever the skip options say.
    B, H, M, N = 1, 32, 128, 256
    q, k, w, w_vals = inputs(B, H, M, N, F16, True)
    want, mag = reference(q.values(), k.values()[:, 0], w_vals)
    got = scores(q, k, w, F16, causal=False, prefix=4096, skip=True, offset=0)
    assert_close(got[:, 0], want, mag, F16)
    # With a ratio the prefix counts pooled rows: c = 0, ratio 4 gives row
    # block 1 a horizon of 32 rows, so prefix 32 skips both blocks.
    got = scores(q, k, w, F16, prefix=32, offset=0, ratio=4)[0, 0]
    assert np.all(np.isnan(got))
    got = scores(q, k, w, F16, prefix=31, offset=0, ratio=4)[0, 0]
    assert np.all(np.isnan(got[:64])) and not np.any(np.isnan(got[64:]))


@pytest.mark.parametrize("code", [F16, BF16])
@pytest.mark.parametrize("qL", [1, 2, 3, 4])
def test_decode_scores_and_visibility(code, qL):
    B, P, q_offset, ratio = 2, 40, 7, 4
    q = Arg(rng.standard_normal((B, 64, qL, 128)) * 0.3, code)
    k = Arg(rng.standard_normal((B, P, 128)) * 0.3, code)
    w = Arg(rng.standard_normal((B, qL, 64)), code)
    got = run("score_decode", [q, k, w], (B, 1, qL, P), code, iargs=(q_offset, ratio))[0][:, 0]
    want, mag = reference(q.values(), k.values(), w.values())
    for j in range(qL):
        visible = (q_offset + j + 1) // ratio  # 2, 2, 2, 2 here: qL 1 masks too
        assert_close(got[:, j, :visible], want[:, j, :visible], mag[:, j, :visible], code)
        assert np.all(got[:, j, visible:] == np.float32(LOWEST[code]))


def test_module_fronts_and_defaults():
    q = mx.zeros((1, 32, 64, 128), dtype=mx.float16)
    k = mx.zeros((1, 1, 64, 128), dtype=mx.float16)
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_indexer_scores\] expected fp16 or bf16 "
                                         r"inputs, got float32\.$"):
        zorvane.dsa_indexer_scores(q, k, mx.zeros((1, 64, 32)))
    with pytest.raises(ValueError, match=r"causal_q_offset must be -1 or non-negative\.$"):
        zorvane.dsa_indexer_scores(q, k, mx.zeros((1, 64, 32), dtype=mx.float16),
                                   causal_q_offset=-2)
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_indexer_scores\] causal_q_offset -1 "
                                         r"\(N - M\) counts pooled rows, not positions, when "
                                         r"compress_ratio > 1; pass the absolute position of query "
                                         r"row 0\.$"):
        zorvane.dsa_indexer_scores(q, k, mx.zeros((1, 64, 32), dtype=mx.float16), compress_ratio=4)
    assert zorvane.dsa_indexer_scores(q, k, mx.zeros((1, 64, 32), dtype=mx.float16),
                                      causal_q_offset=2000, compress_ratio=4).shape == (1, 1, 64, 64)
    y = zorvane.dsa_indexer_scores(q, k, mx.zeros((1, 64, 32), dtype=mx.float16))
    assert y.shape == (1, 1, 64, 64) and y.dtype == mx.float16
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.dsa_indexer_scores\] has no CPU "):
        mx.eval(y)
    with pytest.raises(ValueError, match=r"^\[zorvane\.dsa_indexer_score_decode\] qL must be in "
                                         r"\[1, 4\], got 5 \(use dsa_indexer_scores for prefill "
                                         r"widths\)\.$"):
        zorvane.dsa_indexer_score_decode(mx.zeros((1, 64, 5, 128)), mx.zeros((1, 3, 128)),
                                         mx.zeros((1, 5, 64)), 0, 1)
    d = zorvane.dsa_indexer_score_decode(mx.zeros((1, 64, 2, 128), dtype=mx.bfloat16),
                                         mx.zeros((1, 3, 128), dtype=mx.bfloat16),
                                         mx.zeros((1, 2, 64), dtype=mx.bfloat16), q_offset=7,
                                         ratio=4, stream=mx.cpu)
    assert d.shape == (1, 1, 2, 3) and d.dtype == mx.bfloat16
