"""The mixture-of-experts operations over wire-byte expert stacks: host GPU
evaluations against float64 numpy over gguf's decoded weights, the router's
results feeding the GLU and mix operations, the fronts' argument checks and
the refused CPU evaluations.

Tolerance: the single rounding of the result (one unit in the last place of
float16 or bfloat16 at the reference's magnitude), plus K * 2^-23 of the sum
of |x| |W| for each float product, carried through the epilogue."""

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from moeshim import BF16, F16, as_f64, bf16, run
from test_moe_router import reference as router_reference
from test_qmm_cpu import CODECS, block_sizes, decoded, random_weights

ULP = {F16: 2.0**-10, BF16: 2.0**-8}
WORD = {F16: "float16_t", BF16: "bfloat16_t"}


def stack(codec, E, N, K, rng):
    """Wire bytes [E, N, bytes_per_row] and the decoded weights [E, N, K]."""
    w = random_weights(codec, E * N, K, rng)
    return w.reshape(E, N, -1), decoded(codec, w).reshape(E, N, K)


def shared(codec, N, K, rng):
    w = random_weights(codec, N, K, rng)
    return w, decoded(codec, w)


def activations(shape, code, rng, amp=0.5):
    v = rng.uniform(-amp, amp, size=shape).astype(np.float32)
    if code == BF16:
        inp = bf16(v)
        return inp, as_f64(inp[0], BF16)
    a = v.astype(np.float16)
    return a, a.astype(np.float64)


def product(x, W):
    """Rows of x [..., K] times matrices W [..., N, K]: value and |x| |W| sum."""
    return np.einsum("...k,...nk->...n", x, W), np.einsum("...k,...nk->...n", np.abs(x), np.abs(W))


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def act(name, g, u, limit):
    """Epilogue value and a bound on its sensitivity to g and to u."""
    if name == "silu":
        return g * sigmoid(g) * u, 1.1 * np.abs(u), np.abs(g)
    if name == "gelu":
        c = np.sqrt(2 / np.pi)
        a = 0.5 * g * (1 + np.tanh(c * (g + 0.044715 * g**3)))
        return a * u, 1.2 * np.abs(u), np.abs(g) + 1
    gl = np.minimum(g, limit)
    return gl * sigmoid(gl) * np.clip(u, -limit, limit), 1.1 * limit, limit


def assert_close(got, code, ref, bound, K):
    err = np.abs(as_f64(got, code) - ref)
    tol = ULP[code] * np.abs(ref) + K * 2.0**-23 * bound + 1e-6 * np.abs(ref) + 1e-30
    assert np.all(err <= tol), float((err / tol).max())
    assert np.abs(ref).max() > 0


def check(op, arrays, strs, floats, code, ref, bound, K, kernel=None):
    outs, name, _ = run(op, arrays, strs, floats)
    (got, gcode), = outs
    assert gcode == code and got.shape == ref.shape
    assert_close(got, code, ref, bound, K)
    if kernel:
        assert name == kernel
    return got


@pytest.mark.parametrize("codec", CODECS)
def test_gather_qmv(codec):
    rng = np.random.default_rng(CODECS.index(codec))
    T, R, E, N, K = 2, 3, 4, 16, 256
    code = (F16, BF16)[CODECS.index(codec) % 2]
    w, W = stack(codec, E, N, K, rng)
    xin, x = activations((T, R, K), code, rng)
    ids = rng.integers(0, E, size=(T, R)).astype(np.int32)
    ref, bound = product(x, W[ids])
    check("gather_qmv_zq", [xin, w, ids], [codec], [], code, ref, bound, K,
          f"zq_{codec}{'_ext' if codec == 'q8_0' and K % 256 else ''}_gather_qmv_{WORD[code]}")


def test_gather_qmv_q8_0_blocks_beyond_256():
    rng = np.random.default_rng(5)
    T, R, E, N, K = 1, 2, 3, 8, 2880
    w, W = stack("q8_0", E, N, K, rng)
    xin, x = activations((T, R, K), BF16, rng, amp=0.1)
    ids = np.array([[2, 0]], np.uint32)
    ref, bound = product(x, W[ids])
    check("gather_qmv_zq", [xin, w, ids], ["q8_0"], [], BF16, ref, bound, K,
          "zq_q8_0_ext_gather_qmv_bfloat16_t")


@pytest.mark.parametrize("codec", CODECS)
def test_glu(codec):
    i = CODECS.index(codec)
    rng = np.random.default_rng(100 + i)
    name = ("silu", "gelu", "silu_limit")[i % 3]
    limit = 0.75
    T, R, E, N, K = 2, 3, 5, 8, 256
    code = (BF16, F16)[i % 2]
    gw, G = stack(codec, E, N, K, rng)
    uw, U = stack(codec, E, N, K, rng)
    xin, x = activations((T, K), code, rng, amp=0.25)
    ids = rng.integers(0, E, size=(T, R)).astype(np.int64)
    g, gb = product(x[:, None, :], G[ids])
    u, ub = product(x[:, None, :], U[ids])
    ref, dg, du = act(name, g, u, limit)
    check("moe_glu_gather_zq", [xin, gw, uw, ids], [codec, name], [limit], code, ref,
          dg * gb + du * ub, K)


def test_glu_limit_clamps_keep_nan():
    """A NaN gate or up value stays NaN through the 'silu_limit' clamps; the
    other rows are as the reference."""
    rng = np.random.default_rng(77)
    T, R, E, N, K, limit = 2, 3, 3, 8, 256, 0.75
    gw, G = stack("q4_k", E, N, K, rng)
    uw, U = stack("q4_k", E, N, K, rng)
    gw[1, 2, 0:2] = [0x00, 0x7E]  # fp16 NaN: the first block's scale
    uw[2, 5, 0:2] = [0x00, 0x7E]
    G[1, 2, :256] = np.nan
    U[2, 5, :256] = np.nan
    xin, x = activations((T, K), BF16, rng, amp=0.25)
    ids = np.array([[0, 1, 2], [2, 1, 0]], np.int32)
    g, gb = product(x[:, None, :], G[ids])
    u, ub = product(x[:, None, :], U[ids])
    ref, dg, du = act("silu_limit", g, u, limit)
    (got, code), = run("moe_glu_gather_zq", [xin, gw, uw, ids], ["q4_k", "silu_limit"], [limit])[0]
    nan = np.isnan(ref)
    assert nan.sum() == 4
    np.testing.assert_array_equal(np.isnan(as_f64(got, code)), nan)
    assert_close(got[~nan], code, ref[~nan], (dg * gb + du * ub)[~nan], K)


@pytest.mark.parametrize("codec,shexp,name,code", [
    ("q4_k", "", "silu", BF16), ("q4_k", "q8_0", "gelu", F16), ("q5_k", "q6_k", "silu", F16),
    ("q8_0", "q6_k", "gelu", BF16), ("iq3_xxs", "iq3_xxs", "silu", BF16)])
def test_glu_with_shared_expert(codec, shexp, name, code):
    rng = np.random.default_rng(len(codec) * 7 + len(shexp))
    T, R, E, N, K = 2, 2, 4, 16, 512
    sc = shexp or codec
    gw, G = stack(codec, E, N, K, rng)
    uw, U = stack(codec, E, N, K, rng)
    sgw, SG = shared(sc, N, K, rng)
    suw, SU = shared(sc, N, K, rng)
    xin, x = activations((T, K), code, rng, amp=0.2)
    ids = rng.integers(0, E, size=(T, R)).astype(np.uint32)
    Gs = np.concatenate([G[ids], np.broadcast_to(SG, (T, 1, N, K))], axis=1)
    Us = np.concatenate([U[ids], np.broadcast_to(SU, (T, 1, N, K))], axis=1)
    g, gb = product(x[:, None, :], Gs)
    u, ub = product(x[:, None, :], Us)
    ref, dg, du = act(name, g, u, 0.0)
    check("moe_glu_gather_shexp_zq", [xin, gw, uw, sgw, suw, ids], [codec, name, shexp], [], code,
          ref, dg * gb + du * ub, K)


def mix_reference(x, W, ids, scores, Wsh=None):
    Ws = W[ids]
    if Wsh is not None:
        Ws = np.concatenate([Ws, np.broadcast_to(Wsh, (x.shape[0], 1) + Wsh.shape)], axis=1)
    p, b = product(x, Ws)
    return (scores[:, :, None] * p).sum(axis=1), (np.abs(scores)[:, :, None] * b).sum(axis=1)


@pytest.mark.parametrize("codec,shexp,K,code", [
    ("q4_k", "", 256, F16), ("iq3_s", "q8_0", 256, BF16), ("q6_k", "", 512, BF16),
    ("q8_0", "", 2880, F16), ("q4_1", "q6_k", 512, F16)])
def test_mix_with_shared_expert(codec, shexp, K, code):
    rng = np.random.default_rng(K + len(codec) + len(shexp))
    T, S, E, N = 3, 4, 5, 8
    w, W = stack(codec, E, N, K, rng)
    sw, SW = shared(shexp or codec, N, K, rng)
    xin, x = activations((T, S, K), code, rng, amp=0.1)
    ids = rng.integers(0, E, size=(T, S - 1)).astype(np.int32)
    scores = rng.uniform(-1, 1, size=(T, S)).astype(np.float32)
    ref, bound = mix_reference(x, W, ids, scores.astype(np.float64), SW)
    check("gather_qmv_mix_zq", [xin, w, sw, ids, scores], [codec, shexp], [], code, ref, bound,
          K * S)


@pytest.mark.parametrize("codec,K,code", [("q4_k", 256, BF16), ("q8_0", 2880, BF16),
                                          ("q5_0", 96, F16), ("iq1_m", 256, F16)])
def test_mix_without_shared_expert(codec, K, code):
    rng = np.random.default_rng(K + len(codec))
    T, S, E, N = 2, 3, 4, 16
    w, W = stack(codec, E, N, K, rng)
    xin, x = activations((T, S, K), code, rng, amp=0.1)
    ids = rng.integers(0, E, size=(T, S)).astype(np.int32)
    # Scores in float16: cast to float32 by the front.
    scores = rng.uniform(0, 1, size=(T, S)).astype(np.float16)
    ref, bound = mix_reference(x, W, ids, scores.astype(np.float64))
    check("gather_qmv_mix_ns_zq", [xin, w, ids, scores], [codec], [], code, ref, bound, K * S,
          f"zq_{codec}_gather_qmv_mix_ns_{WORD[code]}")


def test_experts_outside_the_stack_count_as_zero():
    rng = np.random.default_rng(9)
    T, R, E, N, K = 1, 3, 2, 8, 256
    w, W = stack("q4_k", E, N, K, rng)
    xin, x = activations((T, R, K), F16, rng)
    ids = np.array([[1, E, 2**31 + 5]], np.uint32)
    (got, _), = run("gather_qmv_zq", [xin, w, ids], ["q4_k"])[0]
    ref, bound = product(x[:, :1], W[ids[:, :1]])
    assert_close(got[:, :1], F16, ref, bound, K)
    assert not np.any(got[:, 1:])
    scores = np.ones((T, R), np.float32)
    (mixed, _), = run("gather_qmv_mix_ns_zq", [xin, w, ids, scores], ["q4_k"])[0]
    assert_close(mixed, F16, ref[:, 0], bound[:, 0], K)


def test_every_expert_kernel_zeroes_slots_beyond_the_expert_count():
    """Each kernel is told E: a slot naming expert E or more contributes an
    all-zero expert, whatever the routing picked, and reads nothing. So does an
    id that names no uint32 (a 64-bit one past it, a negative one, a float that
    is not finite or is 2^32 or more), which once wrapped to a real expert."""
    rng = np.random.default_rng(19)
    T, E, N, K = 2, 3, 8, 256
    gw, _ = stack("q4_k", E, N, K, rng)
    uw, _ = stack("q4_k", E, N, K, rng)
    sw, _ = shared("q4_k", N, K, rng)
    x2, _ = activations((T, K), F16, rng)
    x3, _ = activations((T, 3, K), F16, rng)
    good = np.array([[0, 2, 1], [1, 0, 2]], np.uint32)
    # Slot 1 names no expert: past the stack, or no uint32 at all (which must not wrap).
    bads = [np.array(good, dtype) for dtype in (np.uint32, np.int64, np.float32, np.float16)]
    for bad, outside in zip(bads, ([E, 0xFFFFFFFF], [2**32 + 1, -1], [np.inf, 2**32 + 1.0],
                                   [np.nan, -np.inf])):
        bad[:, 1] = outside
    cases = [  # (op, arrays for given ids, strings, floats, routed slots of the output)
        ("moe_glu_gather_zq", lambda i: [x2, gw, uw, i], ["q4_k", "silu"], [0.0], 3),
        ("moe_glu_gather_shexp_zq", lambda i: [x2, gw, uw, sw, sw, i], ["q4_k", "gelu", ""], [], 3),
        ("gather_qmv_zq", lambda i: [x3, gw, i], ["q4_k"], [], 3),
    ]
    one_hot = np.zeros((T, 3), np.float32)
    one_hot[:, 1] = 1.0
    for bad in bads:
        for op, arrays, strs, floats, slots in cases:
            (want, _), = run(op, arrays(good), strs, floats)[0]
            (got, _), = run(op, arrays(bad), strs, floats)[0]
            assert not np.any(got[:, 1]), (op, bad)
            keep = [s for s in range(got.shape[1]) if s != 1]
            np.testing.assert_array_equal(got[:, keep], want[:, keep], op)
        # The mix kernels: a weight on the missing expert adds nothing.
        (got, _), = run("gather_qmv_mix_ns_zq", [x3, gw, bad, one_hot], ["q4_k"])[0]
        assert not np.any(got), bad
        (got, _), = run("gather_qmv_mix_zq", [x3, gw, sw, bad[:, :2], one_hot], ["q4_k", ""])[0]
        assert not np.any(got), bad


def test_router_results_drive_the_expert_block():
    """Router -> GLU with the shared expert -> mix of the down projections."""
    rng = np.random.default_rng(21)
    T, E, top_k, D, F = 3, 8, 2, 256, 256
    logits = (rng.permutation(np.tile(np.arange(E + 1), (T, 1)).T).T * 0.4).astype(np.float32)
    outs, _, _ = run("moe_router_topk", [logits, None, None], ["softmax"], [1.0],
                     [top_k, True, True])
    (ids, _), (scores, _) = outs
    ref_ids, _, gate, _ = router_reference(logits.astype(np.float64), E, top_k, True, True, None,
                                           None, "softmax", 1.0)
    np.testing.assert_array_equal(np.sort(ids, axis=1), ref_ids)
    np.testing.assert_allclose(scores[:, top_k], gate, rtol=1e-6)

    gw, G = stack("q4_k", E, F, D, rng)
    uw, U = stack("q4_k", E, F, D, rng)
    sgw, SG = shared("q8_0", F, D, rng)
    suw, SU = shared("q8_0", F, D, rng)
    dw, DW = stack("q4_k", E, 16, F, rng)
    sdw, SDW = shared("q8_0", 16, F, rng)
    xin, x = activations((T, D), BF16, rng, amp=0.3)
    (h, hcode), = run("moe_glu_gather_shexp_zq", [xin, gw, uw, sgw, suw, ids],
                      ["q4_k", "silu", "q8_0"])[0]
    assert h.shape == (T, top_k + 1, F)
    hx = as_f64(h, hcode)
    Gs = np.concatenate([G[ids], np.broadcast_to(SG, (T, 1, F, D))], axis=1)
    Us = np.concatenate([U[ids], np.broadcast_to(SU, (T, 1, F, D))], axis=1)
    g, gb = product(x[:, None, :], Gs)
    u, ub = product(x[:, None, :], Us)
    href, dg, du = act("silu", g, u, 0.0)
    assert_close(h, hcode, href, dg * gb + du * ub, D)

    # The mix consumes the GLU's result as it stands, with the router's layouts.
    ref, bound = mix_reference(hx, DW, ids.astype(np.int64), scores.astype(np.float64), SDW)
    check("gather_qmv_mix_zq", [(h, hcode), dw, sdw, ids, scores], ["q4_k", "q8_0"], [], BF16,
          ref, bound, F * (top_k + 1))


# ---- fronts ----

def wire(codec, *shape_and_k):
    *lead, K = shape_and_k
    wpb, bpb = block_sizes(codec)
    return mx.zeros(tuple(lead) + (K // wpb * bpb,), mx.uint8)


H = mx.float16
X2, X3 = mx.zeros((2, 256), H), mx.zeros((2, 3, 256), H)
IDX = mx.zeros((2, 3), mx.int32)


def glu(**kw):
    a = dict(x=X2, gate_w=wire("q4_k", 4, 8, 256), up_w=wire("q4_k", 4, 8, 256), zorq_type="q4_k",
             indices=IDX)
    a.update(kw)
    return zorvane.moe_glu_gather_zq(**a)


def glu_shexp(**kw):
    a = dict(x=X2, gate_w=wire("q4_k", 4, 8, 256), up_w=wire("q4_k", 4, 8, 256),
             shexp_gate_w=wire("q4_k", 8, 256), shexp_up_w=wire("q4_k", 8, 256),
             zorq_type="q4_k", indices=IDX)
    a.update(kw)
    return zorvane.moe_glu_gather_shexp_zq(**a)


def qmv(**kw):
    a = dict(x=X3, w=wire("q4_k", 4, 8, 256), zorq_type="q4_k", indices=IDX)
    a.update(kw)
    return zorvane.gather_qmv_zq(**a)


def mix(**kw):
    a = dict(x=X3, w=wire("q4_k", 4, 8, 256), shexp_w=wire("q4_k", 8, 256), zorq_type="q4_k",
             indices=mx.zeros((2, 2)), scores=mx.zeros((2, 3)))
    a.update(kw)
    return zorvane.gather_qmv_mix_zq(**a)


def mix_ns(**kw):
    a = dict(x=X3, w=wire("q4_k", 4, 8, 256), zorq_type="q4_k", indices=IDX,
             scores=mx.zeros((2, 3)))
    a.update(kw)
    return zorvane.gather_qmv_mix_ns_zq(**a)


OPS = {glu: "moe_glu_gather_zq", glu_shexp: "moe_glu_gather_shexp_zq", qmv: "gather_qmv_zq",
       mix: "gather_qmv_mix_zq", mix_ns: "gather_qmv_mix_ns_zq"}
STACK = wire("q4_k", 4, 8, 256)
T_STACK = mx.zeros((4, 144, 8), mx.uint8).transpose(0, 2, 1)
T_ROWS = mx.zeros((144, 8), mx.uint8).T
mx.eval(T_STACK, T_ROWS)

ERRORS = [
    (glu, dict(x=mx.zeros((2, 1, 256), H)), " x must be 2-D [T, K]."),
    (glu, dict(indices=mx.zeros((3, 3))), " indices must be [T, R]."),
    (glu, dict(indices=mx.zeros((2,))), " indices must be [T, R]."),
    (glu, dict(x=mx.zeros((2, 256))), " x must be float16 or bfloat16."),
    (glu, dict(act="relu"), " act must be 'silu', 'gelu' or 'silu_limit'."),
    (glu, dict(act="silu_limit"), " act 'silu_limit' requires limit > 0."),
    (glu, dict(act="silu_limit", limit=float("nan")), " act 'silu_limit' requires limit > 0."),
    (glu, dict(zorq_type="Q4_K"), " codec 'Q4_K' has no fused MoE kernel."),
    (glu, dict(gate_w=mx.zeros((4, 8, 144), mx.uint32)),
     " expert weights must be uint8 [E, N, bytes_per_row]."),
    (glu, dict(up_w=mx.zeros((8, 144), mx.uint8)),
     " expert weights must be uint8 [E, N, bytes_per_row]."),
    (glu, dict(gate_w=mx.zeros((4, 8, 145), mx.uint8)), " weight trailing dim does not match K for 'q4_k'."),
    (glu, dict(x=mx.zeros((2, 250), H)), " weight trailing dim does not match K for 'q4_k'."),
    (glu, dict(gate_w=mx.zeros((4, 100, 144), mx.uint8)), " N must be a multiple of 8."),
    (glu, dict(gate_w=T_STACK), " weights must be row-contiguous."),
    (glu, dict(up_w=wire("q4_k", 3, 8, 256)), " gate/up expert shapes must match."),
    (glu, dict(up_w=wire("q4_k", 4, 16, 256)), " gate/up expert shapes must match."),
    # The codec pair is checked before any shape.
    (glu_shexp, dict(shexp_zorq_type="q5_k", x=mx.zeros((2,), H)),
     " no fused kernel for expert codec 'q4_k' with shared-expert codec 'q5_k'."),
    (glu_shexp, dict(zorq_type="q6_k", shexp_zorq_type="q4_k"),
     " no fused kernel for expert codec 'q6_k' with shared-expert codec 'q4_k'."),
    (glu_shexp, dict(x=mx.zeros((2, 1, 256), H)), " x must be 2-D [T, K]."),
    (glu_shexp, dict(indices=mx.zeros((1, 3))), " indices must be [T, R]."),
    (glu_shexp, dict(x=mx.zeros((2, 256), mx.float32)), " x must be float16 or bfloat16."),
    (glu_shexp, dict(act="silu_limit"), " act must be 'silu' or 'gelu'."),
    (glu_shexp, dict(gate_w=mx.zeros((4, 12, 144), mx.uint8)), " N must be a multiple of 8."),
    (glu_shexp, dict(up_w=wire("q4_k", 4, 16, 256)), " gate/up expert shapes must match."),
    (glu_shexp, dict(shexp_gate_w=wire("q4_k", 1, 8, 256)),
     " shared-expert weights must be uint8 [N, bytes_per_row]."),
    (glu_shexp, dict(shexp_up_w=mx.zeros((144, 8), mx.uint8)),
     " shared-expert weights must match the expert stack row shape."),
    (glu_shexp, dict(shexp_up_w=wire("q4_k", 16, 256)),
     " shared-expert weights must match the expert stack row shape."),
    (glu_shexp, dict(shexp_gate_w=T_ROWS), " shared-expert weights must be row-contiguous."),
    # A q8_0 stack with K a multiple of 32 only: the q6_k shared expert cannot match.
    (glu_shexp, dict(x=mx.zeros((2, 96), H), gate_w=wire("q8_0", 4, 8, 96),
                     up_w=wire("q8_0", 4, 8, 96), zorq_type="q8_0", shexp_zorq_type="q6_k",
                     shexp_gate_w=mx.zeros((8, 0), mx.uint8), shexp_up_w=mx.zeros((8, 0), mx.uint8)),
     " shared-expert weights must match the expert stack row shape."),
    (qmv, dict(x=X2), " x must be 3-D [T, R, K]."),
    (qmv, dict(indices=mx.zeros((2, 2))), " indices must be [T, R] matching x."),
    (qmv, dict(x=mx.zeros((2, 3, 256), mx.int8)), " x must be float16 or bfloat16."),
    (qmv, dict(zorq_type="mxfp4"), " codec 'mxfp4' has no fused MoE kernel."),
    (qmv, dict(x=mx.zeros((2, 3, 4000), H)), " weight trailing dim does not match K for 'q4_k'."),
    (mix, dict(shexp_zorq_type="iq4_xs"),
     " no fused kernel for expert codec 'q4_k' with shared-expert codec 'iq4_xs'."),
    (mix, dict(x=X2), " x must be 3-D [T, S, K]."),
    (mix, dict(indices=mx.zeros((2, 3))), " indices must be [T, S - 1]."),
    (mix, dict(scores=mx.zeros((2, 2))), " scores must be [T, S]."),
    (mix, dict(x=mx.zeros((2, 3, 256), mx.float32)), " x must be float16 or bfloat16."),
    (mix, dict(w=mx.zeros((4, 8, 144), mx.int8)),
     " expert weights must be uint8 [E, N, bytes_per_row]."),
    (mix, dict(shexp_w=wire("q4_k", 16, 256)),
     " shared-expert weights must match the expert stack row shape."),
    (mix_ns, dict(x=X2), " x must be 3-D [T, S, K]."),
    (mix_ns, dict(indices=mx.zeros((2, 2))), " indices must be [T, S]."),
    (mix_ns, dict(scores=mx.zeros((3, 3))), " scores must be [T, S]."),
    (mix_ns, dict(x=mx.zeros((2, 3, 256), mx.bool_)), " x must be float16 or bfloat16."),
    (mix_ns, dict(w=mx.zeros((4, 9, 144), mx.uint8)), " N must be a multiple of 8."),
]


@pytest.mark.parametrize("front,kwargs,message", ERRORS,
                         ids=[f"{OPS[f]}-{i}" for i, (f, _, _) in enumerate(ERRORS)])
def test_argument_errors(front, kwargs, message):
    with pytest.raises(ValueError) as e:
        front(**kwargs)
    assert str(e.value) == f"[zorvane.{OPS[front]}]" + message


def test_accepted_shapes_and_results():
    assert glu(act="silu_limit", limit=7.0).shape == (2, 3, 8)
    assert glu(x=mx.zeros((2, 256), mx.bfloat16), act="gelu").dtype == mx.bfloat16
    assert glu_shexp(shexp_zorq_type="q4_k").shape == (2, 4, 8)
    y = glu_shexp(shexp_zorq_type="q8_0", shexp_gate_w=wire("q8_0", 8, 256),
                  shexp_up_w=wire("q8_0", 8, 256))
    assert y.shape == (2, 4, 8)
    assert qmv(indices=mx.zeros((2, 3), mx.int32)).shape == (2, 3, 8)
    assert mix().shape == (2, 8) and mix_ns().shape == (2, 8)
    # A lazily transposed stack is not known to be strided until evaluated.
    assert qmv(w=mx.zeros((4, 144, 8), mx.uint8).transpose(0, 2, 1)).shape == (2, 3, 8)


@pytest.mark.parametrize("front", list(OPS))
def test_no_cpu_evaluation(front):
    with pytest.raises(RuntimeError) as e:
        mx.eval(front(stream=mx.cpu))
    assert str(e.value) == f"[zorvane.{OPS[front]}] has no CPU implementation."


A = "mlx.core.array"
SIGNATURES = {
    "moe_glu_gather": (f"x: {A}, gate_w: {A}, gate_scales: {A}, gate_bias: {A}, up_w: {A}, "
                       f"up_scales: {A}, up_bias: {A}, indices: {A}, alpha: float = "
                       "1.7020000219345093, limit: float = 7.0",
                       "Fused MoE GLU gather on the MLX packed mxfp4 layout: gate and up"),
    "gather_qmv_bias": (f"x: {A}, w: {A}, scales: {A}, bias: {A}, indices: {A}",
                        "Gathered matvec with the expert bias fused, on the MLX packed mxfp4"),
    "moe_glu_gather_zq": (f"x: {A}, gate_w: {A}, up_w: {A}, zorq_type: str, indices: {A}, "
                          "act: str = 'silu', limit: float = 0.0",
                          "Fused MoE GLU gather for block-quantized expert stacks: gate and up expert"),
    "gather_qmv_zq": (f"x: {A}, w: {A}, zorq_type: str, indices: {A}",
                      "Gathered matvec for block-quantized expert stacks (the MoE down projection)."),
    "moe_glu_gather_shexp_zq": (f"x: {A}, gate_w: {A}, up_w: {A}, shexp_gate_w: {A}, shexp_up_w: "
                                f"{A}, zorq_type: str, indices: {A}, act: str = 'silu', "
                                "shexp_zorq_type: str = ''",
                                "moe_glu_gather_zq with the block's shared expert folded in as one"),
    "gather_qmv_mix_zq": (f"x: {A}, w: {A}, shexp_w: {A}, zorq_type: str, indices: {A}, scores: "
                          f"{A}, shexp_zorq_type: str = ''",
                          "Gathered down projection with the routing mix folded in: every slot"),
    "gather_qmv_mix_ns_zq": (f"x: {A}, w: {A}, zorq_type: str, indices: {A}, scores: {A}",
                             "Gathered down projection with the routing mix folded in, no shared"),
    "moe_router_topk": (f"logits: {A}, top_k: int, norm_topk_prob: bool = True, shared_gate: "
                        f"bool = True, per_expert_scale: {A} | None = None, bias: {A} | None = "
                        "None, scoring: str = 'softmax', scale: float = 1.0",
                        "Router top-k in one dispatch: f32 scoring over the first E columns"),
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature_and_docstring(name):
    params, first = SIGNATURES[name]
    doc = getattr(zorvane, name).__doc__
    head, _, body = doc.partition("\n")
    assert head.startswith(f"{name}({params}, *, stream: ")
    lines = body.split("\n")
    assert lines[1] == "        " + first and lines[0] == ""
    assert body.endswith("\n      ")
