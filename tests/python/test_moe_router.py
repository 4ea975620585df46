"""moe_router_topk: the host GPU evaluation against a float64 numpy router, the
tie rule, the kernel and launch, the front's argument checks and the refused
CPU evaluation."""

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from moeshim import BF16, F16, F32, U32, as_f64, bf16, run

TYPES = {F32: np.float32, F16: np.float16}
WORD = {F32: "float", F16: "float16_t", BF16: "bfloat16_t"}


def logits_input(values, code):
    """The logits as the shim input and as the float64 values the node sees."""
    if code == BF16:
        inp = bf16(values)
        return inp, as_f64(inp[0], BF16)
    a = values.astype(TYPES[code])
    return a, a.astype(np.float64)


def reference(z, E, top_k, norm, shared, pes, bias, scoring, scale):
    """Expert sets (sorted per row) with their scores, and the shared gate."""
    zr = z[:, :E]
    if scoring == "softmax":
        ez = np.exp(zr - zr.max(axis=1, keepdims=True))
        p = ez / ez.sum(axis=1, keepdims=True)
    else:
        p = np.sqrt(np.logaddexp(0.0, zr))
    key = p + bias if bias is not None else p
    ids, scores, margins = [], [], []
    for t in range(z.shape[0]):
        order = np.lexsort((np.arange(E), -key[t]))  # by key descending, then index
        chosen = order[:top_k]
        if top_k < E:
            margins.append(key[t, order[top_k - 1]] - key[t, order[top_k]])
        w = p[t, chosen]
        if norm:
            w = w / (w.sum() + 1e-20)
        if pes is not None:
            w = w * pes[chosen]
        w = w * scale
        perm = np.argsort(chosen)
        ids.append(chosen[perm])
        scores.append(w[perm])
    gate = 1.0 / (1.0 + np.exp(-z[:, E])) if shared else None
    return np.array(ids), np.array(scores), gate, (min(margins) if margins else np.inf)


def by_expert(ids, scores, top_k):
    perm = np.argsort(ids, axis=1)
    return (np.take_along_axis(ids, perm, 1).astype(np.int64),
            np.take_along_axis(scores[:, :top_k].astype(np.float64), perm, 1))


CASES = [
    # code, T, E, top_k, norm, shared, per_expert_scale, bias, scoring, scale, logit offset
    (F32, 5, 64, 8, True, True, False, False, "softmax", 1.0, 0.0),
    (BF16, 3, 256, 8, True, True, False, False, "softmax", 1.0, 0.0),
    (F16, 4, 16, 4, False, False, False, False, "softmax", 2.5, 0.0),
    (F32, 4, 32, 6, True, False, True, True, "sqrtsoftplus", 1.5, 0.0),
    (BF16, 2, 48, 5, False, True, True, False, "softmax", 0.5, 0.0),
    (F32, 2, 24, 3, True, True, False, True, "softmax", 1.0, 0.0),
    (F32, 2, 1024, 16, True, True, False, False, "softmax", 1.0, 0.0),
    (F16, 3, 4, 4, True, True, False, False, "softmax", 1.0, 0.0),
    # Large logits: the scoring must neither overflow nor lose the order.
    (F32, 3, 40, 4, True, True, False, False, "softmax", 1.0, 1e4),
    (F32, 3, 40, 4, True, True, False, True, "sqrtsoftplus", 2.0, 1e4),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"{WORD[c[0]]}-E{c[2]}-k{c[3]}-{c[8]}")
def test_router_matches_float64(case):
    code, T, E, top_k, norm, shared, has_pes, has_bias, scoring, scale, offset = case
    rng = np.random.default_rng(E * 31 + top_k)
    # Distinct, evenly spaced logits in shuffled order keep the selection clear of ties.
    values = np.stack([rng.permutation(E + shared) for _ in range(T)]).astype(np.float32)
    values = (values - E / 2) * np.float32(4.0 / E) + np.float32(offset)
    inp, z = logits_input(values, code)
    # Multiples of 1/64 in [0.5, 2): exact in bfloat16 too.
    pes = (rng.integers(32, 128, E) / 64.0).astype(np.float32) if has_pes else None
    bias = (rng.permutation(E) * (0.3 / E)).astype(np.float32) if has_bias else None
    ids_ref, sc_ref, gate_ref, margin = reference(
        z, E, top_k, norm, shared, None if pes is None else pes.astype(np.float64),
        None if bias is None else bias.astype(np.float64), scoring, scale)
    assert margin > 1e-5, "fixture too close to a tie"

    # A per-expert scale given in bfloat16 is cast to float32 by the front.
    pes_in = bf16(pes) if has_pes and code == BF16 else pes
    outs, kernel, (grid, group) = run(
        "moe_router_topk", [inp, pes_in, bias], [scoring], [scale], [top_k, norm, shared])
    (ids, ic), (scores, scode) = outs
    assert (ic, scode) == (U32, F32)
    assert ids.shape == (T, top_k) and scores.shape == (T, top_k + shared)
    assert kernel == "zq_moe_router_topk_" + WORD[code]
    assert grid == (T, 1, 1) and group == (256, 1, 1)
    got_ids, got_scores = by_expert(ids, scores, top_k)
    np.testing.assert_array_equal(got_ids, ids_ref)
    np.testing.assert_allclose(got_scores, sc_ref, rtol=2e-6, atol=1e-30)
    if shared:
        np.testing.assert_allclose(scores[:, top_k], gate_ref, rtol=2e-6)


def route(logits, top_k, norm=True, shared=False, pes=None, bias=None, scoring="softmax",
          scale=1.0):
    outs, _, _ = run("moe_router_topk", [logits, pes, bias], [scoring], [scale],
                     [top_k, norm, shared])
    return outs[0][0], outs[1][0]


def test_equal_keys_choose_the_lower_expert():
    # Experts 3 and 5 tie for the last place.
    z = np.array([[5, 4, 0, 2, 0, 2, 0, 0]], np.float32)
    ids, scores = route(z, 3)
    assert sorted(ids[0]) == [0, 1, 3]
    # All scores equal: the bias alone decides, lower index first among its equals,
    # and the emitted scores stay unbiased.
    bias = np.array([0, 0, 0, 0, 0, 0, 0.1, 0.1], np.float32)
    ids, scores = route(np.zeros((1, 8), np.float32), 3, bias=bias)
    assert sorted(ids[0]) == [0, 6, 7]
    np.testing.assert_allclose(scores[0], np.full(3, 1 / 3), rtol=1e-6)


def test_no_tokens_gives_empty_results():
    ids, scores = route(np.zeros((0, 9), np.float32), 2, shared=True)
    assert ids.shape == (0, 2) and scores.shape == (0, 3)


def test_results_are_a_list_of_indices_and_scores():
    res = zorvane.moe_router_topk(mx.zeros((3, 17), mx.bfloat16), 4)
    assert isinstance(res, list) and len(res) == 2
    assert (res[0].shape, res[0].dtype) == ((3, 4), mx.uint32)
    assert (res[1].shape, res[1].dtype) == ((3, 5), mx.float32)
    res = zorvane.moe_router_topk(mx.zeros((3, 16)), 4, shared_gate=False)
    assert res[1].shape == (3, 4)
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.moe_router_topk\] has no CPU "
                                           r"implementation\.$"):
        mx.eval(res[0])


P = "[zorvane.moe_router_topk]"
Z = mx.zeros


@pytest.mark.parametrize("kwargs,message", [
    (dict(logits=Z((2, 9)), top_k=2, scoring="Softmax"), " scoring must be softmax or sqrtsoftplus."),
    # The scoring checks come before any look at the logits.
    (dict(logits=Z((2, 9, 1), mx.int32), top_k=2, scoring="sqrtsoftplus", norm_topk_prob=False),
     " sqrtsoftplus requires norm_topk_prob."),
    (dict(logits=Z((9,)), top_k=2), " logits must be 2-D [T, E + shared_gate]."),
    (dict(logits=Z((2, 9), mx.int32), top_k=2), " logits must be float32/float16/bfloat16."),
    (dict(logits=Z((2, 9)), top_k=0), " top_k must be in [1, min(E, 16)]."),
    (dict(logits=Z((2, 40)), top_k=17), " top_k must be in [1, min(E, 16)]."),
    (dict(logits=Z((2, 5)), top_k=8), " top_k must be in [1, min(E, 16)]."),
    (dict(logits=Z((2, 1)), top_k=1), " top_k must be in [1, min(E, 16)]."),
    (dict(logits=Z((2, 1026)), top_k=8), " requires E <= 1024."),
    (dict(logits=Z((2, 9)), top_k=2, per_expert_scale=Z((9,))), " per_expert_scale must be 1-D [E]."),
    (dict(logits=Z((2, 9)), top_k=2, per_expert_scale=Z((1, 8))), " per_expert_scale must be 1-D [E]."),
    (dict(logits=Z((2, 8)), top_k=2, shared_gate=False, bias=Z((7,))), " bias must be 1-D [E]."),
])
def test_argument_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        zorvane.moe_router_topk(**kwargs)
    assert str(e.value) == P + message


def test_accepted_edges():
    # E 1024 with the shared column, E 256 without; bfloat16 vectors are cast.
    zorvane.moe_router_topk(Z((1, 1025)), 16)
    ids, scores = zorvane.moe_router_topk(Z((1, 256)), 8, shared_gate=False,
                                          per_expert_scale=Z((256,), mx.bfloat16),
                                          bias=Z((256,), mx.float16))
    assert scores.shape == (1, 8)
