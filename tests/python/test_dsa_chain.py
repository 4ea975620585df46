"""The sparse-attention family chained as a model uses it: indexer scores (prefill
width, or the decode kernel) -> top-k with the causal valid prefix -> sparse
attention, on the host GPU backend. One causal rule holds throughout: query row
i at absolute position p sees pooled row n iff n < (p + 1) // compress_ratio.
The default positions (-1: N - M, K - L) count pooled rows; with
compress_ratio > 1 they are refused and the chain takes the caller's position.

Oracles: every top-k row is checked against its causal horizon and the scores
it was given; the attention against a float64 numpy softmax over the query's
window rows, the pooled rows it may see that the top-k selected, and its sink.
Every chain runs twice, with fresh outputs filled with 0x00 and with 0xFF, and
must give the same bits: nothing depends on an unwritten buffer.

Tolerance of the attention: the result's single rounding (2^-8 relative for
bfloat16) plus 2^-14 of the largest row magnitude for the float arithmetic."""

import numpy as np
import pytest

from dsa_shim import BF16, F32, U32, Arg, ShimError, fill_byte, run

TOPK = 512
NO_ROW = 0xFFFFFFFF
SCALE = float(np.float32(1 / np.sqrt(512)))
WINDOW = 128


def horizon(position, ratio):
    return 0 if position + 1 <= 0 else (position + 1) // ratio


def check_topk_row(row, scores, visible):
    """row: the top-k output of one query; scores: what the top-k was given."""
    if visible <= TOPK:
        assert row[:visible].tolist() == list(range(visible))
        assert np.all(row[visible:] == NO_ROW)
        return
    assert len(set(row.tolist())) == TOPK and row.max() < visible
    seen = scores[:visible]
    assert np.all(np.isfinite(seen))  # every score the selection reads was written
    thr = np.sort(seen)[::-1][TOPK - 1]
    assert np.all(seen[row] >= thr)
    assert set(np.flatnonzero(seen > thr)) <= set(row.tolist())


def attention_reference(q, kv, pooled, selected, sinks, q_offset, ratio):
    """Dense causal attention of q [64, qL, 512] (batch 1) over each row's window
    and the pooled rows it may see that the top-k selected."""
    _, qL, _ = q.shape
    localL, P = kv.shape[0], pooled.shape[0]
    out = np.zeros(q.shape)
    for i in range(qL):
        pos = localL - qL + i
        window = kv[max(0, pos - WINDOW + 1):pos + 1]
        visible = np.arange(P) < horizon(q_offset + i, ratio)
        chosen = np.zeros(P, bool)
        chosen[[r for r in selected[i] if r < P]] = True
        x = np.concatenate([window, pooled[visible & chosen]])
        for h in range(64):
            logits = np.append(SCALE * (x @ q[h, i]), sinks[h])
            w = np.exp(logits - logits.max())
            out[h, i] = (w[:-1] @ x) / w.sum()
    return out


def sparse_attention(rng, idx_rows, q_offset, ratio, P):
    """Attention of len(idx_rows) query rows at q_offset over fresh latents;
    returns (result, float64 reference)."""
    qL = idx_rows.shape[0]
    localL = WINDOW + 32
    q = Arg(rng.standard_normal((1, 64, qL, 512)), BF16)
    kv = Arg(rng.standard_normal((1, 1, localL, 512)), BF16)
    pooled = Arg(rng.standard_normal((1, P, 512)), BF16)
    sinks = Arg(rng.standard_normal(64), F32)
    topk = Arg(idx_rows.reshape(1, 1, qL, TOPK), U32)
    out, _ = run("sparse_attention", [q, kv, pooled, topk, sinks], (1, 64, qL, 512), BF16,
                 iargs=(q_offset, ratio, WINDOW), fargs=(SCALE,))
    want = attention_reference(q.values()[0], kv.values()[0, 0], pooled.values()[0], idx_rows,
                               Arg(sinks.values(), BF16).values(), q_offset, ratio)
    tol = 2.0 ** -8 * np.abs(want) + 2.0 ** -14 * max(np.abs(kv.values()).max(),
                                                       np.abs(pooled.values()).max())
    assert np.all(np.abs(out[0] - want) <= tol), np.abs(out[0] - want).max()
    return out


def both_fills(chain):
    """Runs chain() with outputs filled with 0x00 and with 0xFF; the results
    must be bit-identical."""
    try:
        fill_byte(0x00)
        zeros = chain()
        fill_byte(0xFF)
        ones = chain()
    finally:
        fill_byte(0xFF)
    for a, b in zip(zeros, ones):
        np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))


# (compress_ratio, causal_q_offset (-1: N - M), unused_causal_prefix_topk, skip future tiles)
PREFILL = [
    (1, 0, 0, False),      # identity prefixes only
    (1, 480, 512, True),   # horizons 481..544 straddle the top-k size
    (4, 0, 512, False),    # horizons 0..16: the indexer skips the whole row block
    (4, 2020, 512, True),  # horizons 505..520
    (1, -1, 512, False),   # offset N - M = 512: every row selects
    (4, -1, 0, True),      # refused; then the last 64 of 2307 positions, horizons 561..576
]


def default_offset_refused(M, N, H, prefix, skip, ratio):
    """With ratio > 1 the default offsets (N - M, K - L) count pooled rows and
    are no positions: both stages refuse them, naming the remedy."""
    q = Arg(np.zeros((1, H, M, 128)), BF16)
    k = Arg(np.zeros((1, 1, N, 128)), BF16)
    w = Arg(np.zeros((1, M, H)), BF16)
    remedy = r"counts pooled rows, not positions, when compress_ratio > 1; pass the absolute " \
             r"position of query row 0\.$"
    with pytest.raises(ShimError, match=r"^\[zorvane\.dsa_indexer_scores\] causal_q_offset -1 "
                                        r"\(N - M\) " + remedy) as e:
        run("indexer_scores", [q, k, w], (1, 1, M, N), BF16, iargs=(1, prefix, int(skip), -1, ratio))
    assert e.value.code == -1  # std::invalid_argument: ValueError in the module
    with pytest.raises(ShimError, match=r"^\[zorvane\.dsa_topk_indices\] q_offset -1 \(K - L\) "
                                        + remedy) as e:
        run("topk", [Arg(np.zeros((1, 1, M, N)), BF16)], (1, 1, M, TOPK), U32,
            iargs=(TOPK, 1, 1, -1, ratio))
    assert e.value.code == -1


@pytest.mark.parametrize("ratio,offset,prefix,skip", PREFILL)
def test_prefill_chain(ratio, offset, prefix, skip):
    M, N, H = 64, 576, 32
    if offset == -1 and ratio > 1:
        default_offset_refused(M, N, H, prefix, skip, ratio)
        # The caller's absolute position: here the queries are the last M
        # of N * ratio + ratio - 1 positions (the last pooled row is whole).
        offset = N * ratio + ratio - 1 - M
    c = N - M if offset == -1 else offset

    def chain():
        rng = np.random.default_rng(ratio * 1000 + offset + prefix)
        q = Arg(rng.standard_normal((1, H, M, 128)) * 0.3, BF16)
        k = Arg(rng.standard_normal((1, 1, N, 128)) * 0.3, BF16)
        w = Arg(rng.standard_normal((1, M, H)), BF16)
        scores, _ = run("indexer_scores", [q, k, w], (1, 1, M, N), BF16,
                        iargs=(1, prefix, int(skip), offset, ratio))
        idx, _ = run("topk", [Arg(scores, BF16)], (1, 1, M, TOPK), U32,
                     iargs=(TOPK, 1, 1, offset, ratio))
        for m in range(M):
            check_topk_row(idx[0, 0, m], scores[0, 0, m], min(N, horizon(c + m, ratio)))
        outs = [idx]
        for i0 in (0, 30, 62):  # slices of two query rows, each at its own position
            outs.append(sparse_attention(rng, idx[0, 0, i0:i0 + 2], c + i0, ratio, N))
        return outs

    both_fills(chain)


# (qL, q_offset, ratio, P)
DECODE = [
    (1, 2047, 4, 576),  # horizon 512: exactly the top-k size
    (3, 510, 1, 576),   # horizons 511, 512, 513
    (4, 2050, 4, 600),  # horizons 512, 513, 513, 513
    (1, 2100, 4, 576),  # horizon 525: the decode kernel masks rows 525.. at qL 1 too
    (2, 0, 4, 512),     # before the first pooled row: window only
]


@pytest.mark.parametrize("qL,q_offset,ratio,P", DECODE)
def test_decode_chain(qL, q_offset, ratio, P):
    def chain():
        rng = np.random.default_rng(qL * 100 + q_offset)
        q = Arg(rng.standard_normal((1, 64, qL, 128)) * 0.3, BF16)
        k = Arg(rng.standard_normal((1, P, 128)) * 0.3, BF16)
        w = Arg(rng.standard_normal((1, qL, 64)), BF16)
        scores, _ = run("score_decode", [q, k, w], (1, 1, qL, P), BF16, iargs=(q_offset, ratio))
        idx, _ = run("topk", [Arg(scores, BF16)], (1, 1, qL, TOPK), U32,
                     iargs=(TOPK, 0, 1, q_offset, ratio))
        for j in range(qL):
            visible = min(P, horizon(q_offset + j, ratio))
            assert np.all(scores[0, 0, j, visible:] < -1e38)  # hidden rows score the lowest
            check_topk_row(idx[0, 0, j], scores[0, 0, j], visible)
        return [idx, sparse_attention(rng, idx[0, 0], q_offset, ratio, P)]

    both_fills(chain)
