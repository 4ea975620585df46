"""Every operation with a CPU path, with each of its dimensions empty in turn: the forward
pass, and for quantized_matmul and gather_qmm (every index path) the gradient wrt x and the
refusals wrt the other inputs. Shapes and dtypes are checked, sums of nothing must be zeros,
and products and gradients are held against float64 numpy over gguf's decoded weights (each
path also runs once with no dimension empty).

The cases are computed in a child process, since a crash inside MLX (its scatter_add divides by
zero on an empty update) would otherwise end pytest: a case that kills the child is reported
as such and the child is started again after it.

Products use M = 17 rows, which takes the float GEMM path: a result is within one rounding of
the output type of float64 (2^-7 of the magnitude sum covers it), a gradient within the
roundings of up to a dozen summed products (2^-5).
"""

import os
import pickle
import signal
import subprocess
import sys
import zlib

import mlx.core as mx
import numpy as np
import pytest

import zorvane
from test_gather_qmm import x_grad_reference
from test_qmm_cpu import block_sizes, decoded, random_weights
from test_quantized_matmul import BF16, F16, F32, Act

S = mx.array([0], dtype=mx.uint8)
XTYPES = {"f32": F32, "f16": F16, "bf16": BF16}
MX_TYPES = {F32: mx.float32, F16: mx.float16, BF16: mx.bfloat16}
OUT_TYPES = {F32: BF16, F16: F16, BF16: BF16}  # the dtype a product computes in

# ---- the table ----

BASE = dict(X=3, M=17, K=64, N=32, E=3, G=4)  # q8_0: K and N in whole blocks of 32
# path: (x's leading dimensions, lhs, rhs, sorted_indices, the dimensions taken to 0)
PATHS = {
    "gather_qmm/lhs_rhs": ("X", "flat", "flat", False, "XMKNEG"),
    "gather_qmm/lhs": ("X", "column", None, False, "XMKNEG"),
    "gather_qmm/lhs_sorted": ("X", "column", None, True, "XMKNEG"),
    "gather_qmm/rhs": ("X1", None, "flat", False, "XMKNEG"),
    "gather_qmm/rhs_sorted_direct": ("G", None, "sorted", True, "MKNEG"),  # one matrix per position
    "gather_qmm/rhs_sorted_broadcast": ("1", None, "sorted", True, "MKNEG"),
    "gather_qmm/stack": ("X1", None, None, False, "XMKNE"),  # no indices, a stack of experts
    "gather_qmm/matrix": ("X", None, None, False, "XMKN"),   # no indices, one weight matrix
    "quantized_matmul": ("X", None, None, False, "XMKN"),
}


def product_cases():
    for path, spec in PATHS.items():
        for zero in [None] + list(spec[4]):
            for transpose in (True, False):
                for xt in XTYPES:
                    yield ("product", path, zero, transpose, xt)


FORWARD = {  # front: (dimensions taken to 0, dtypes of x, or of the result for dequantize)
    "dequantize": ("BRK", ("f32", "f16", "bf16")),
    "quantize/q4_k": ("BRK", ("f32", "f16", "bf16")),
    "quantize/q8_0": ("BRK", ("f32", "f16", "bf16")),
    "quantize/iq2_xxs": ("BRK", ("f32", "f16", "bf16")),
    "quantized_matmul_qmv_bias": ("MKN", ("f32", "f16", "bf16")),
    "add_rmsnorm": ("BRD", ("f16", "bf16")),
    "rmsnorm_multi3": ("BRD", ("f16", "bf16")),
    "rmsnorm2_add": ("BRD", ("f16", "bf16")),
}


def forward_cases():
    for front, (dims, dtypes) in FORWARD.items():
        for zero in dims:
            for xt in dtypes:
                yield ("forward", front, zero, None, xt)


CASES = list(product_cases()) + list(forward_cases())


def case_id(case):
    _, front, zero, transpose, xt = case
    t = "" if transpose is None else ("-T" if transpose else "-N")
    return f"{front}-{zero + '0' if zero else 'full'}{t}-{xt}"


IDS = [case_id(c) for c in CASES]

# ---- inputs, made alike in the child and in the test ----


def rng_of(case):
    return np.random.default_rng(zlib.crc32(case_id(case).encode()))


def act(values, shape, xt):
    return Act(np.asarray(values, np.float32).reshape(-1), shape, xtype=xt)


def product_inputs(case):
    _, path, zero, transpose, xname = case
    xlead, lhs_kind, rhs_kind, srt, _ = PATHS[path]
    rng = rng_of(case)
    d = dict(BASE)
    if zero:
        d[zero] = 0
    if (lhs_kind and d["X"] == 0) or (rhs_kind and d["E"] == 0):
        d["G"] = 0  # indices can only name matrices that exist
    X, M, K, N, E, G = (d[k] for k in "XMKNEG")
    one_matrix = path in ("gather_qmm/matrix", "quantized_matmul")
    if one_matrix:
        E = 1
    lead = {"X": (X,), "X1": (X, 1), "G": (G,), "1": (1,)}[xlead]
    xt = XTYPES[xname]
    x = act(rng.uniform(-1, 1, size=lead + (M, K)), lead + (M, K), xt)

    rows, width = (N, K) if transpose else (K, N)
    w = np.array([random_weights("q8_0", rows, width, rng) for _ in range(E)], np.uint8)
    w = w.reshape(E, rows, width // 32 * 34)
    W = np.zeros((E, rows, width)) if w.size == 0 else np.stack([decoded("q8_0", e) for e in w])
    Wt = W if transpose else W.transpose(0, 2, 1)  # E x N x K

    order = np.arange(G, dtype=np.uint32)
    flat = (order * 2 + 1) % max(X, 1), (order * 2) % max(E, 1)
    lhs = {"flat": flat[0], "column": flat[0].reshape(G, 1), None: None}[lhs_kind]
    if lhs_kind == "column" and srt:
        lhs = np.sort(lhs, axis=0)
    rhs = {"flat": flat[1], "sorted": (order * E // max(G, 1)).astype(np.uint32),
           None: None}[rhs_kind]
    l = np.arange(int(np.prod(lead)), dtype=np.uint32).reshape(lead) if lhs is None else lhs
    r = np.arange(E, dtype=np.uint32) if rhs is None else rhs
    if one_matrix:
        r = np.zeros((), np.uint32)
    l, r = np.broadcast_arrays(l, r)
    ot = OUT_TYPES[xt]
    ct = act(rng.uniform(-1, 1, size=l.shape + (M, N)), l.shape + (M, N), ot)
    return dict(x=x, w=w[0] if one_matrix else w, Wt=Wt, lhs=lhs, rhs=rhs, sorted=srt, l=l, r=r,
                ct=ct, transpose=transpose, out_type=ot)


def forward_inputs(case):
    _, front, zero, _, xname = case
    rng = rng_of(case)
    xt = XTYPES[xname]
    d = dict(B=2, R=3, K=256, M=1, N=8, D=8)
    if zero:
        d[zero] = 0
    B, R, K, M, N, D = (d[k] for k in "BRKMND")
    if front == "dequantize":
        return dict(w=random_weights("q4_k", B * R, K, rng).reshape(B, R, K // 256 * 144))
    if front.startswith("quantize/"):
        codec = front.split("/")[1]
        imatrix = np.ones(K, np.float32) if codec == "iq2_xxs" else None
        return dict(codec=codec, x=act(rng.uniform(-1, 1, size=B * R * K), (B, R, K), xt),
                    imatrix=imatrix)
    if front == "quantized_matmul_qmv_bias":
        bias = rng.integers(-16, 16, size=N) / 8  # exact in every float type
        return dict(x=act(rng.uniform(-1, 1, size=M * K), (M, K), xt),
                    w=random_weights("q8_0", N, K, rng), bias=act(bias, (N,), xt))
    acts = [act(rng.uniform(-2, 2, size=B * R * D), (B, R, D), xt) for _ in range(2)]
    return dict(acts=acts, weights=[act(rng.uniform(0.5, 1.5, size=D), (D,), xt)
                                    for _ in range(3)])


# ---- the child: computes every case it is given, one record per case ----

def outcome(fn):
    """(dtype name, float64 values) per array fn returns, or ('error', type, message)."""
    try:
        arrays = fn()
        mx.eval(arrays)
        return [(str(a.dtype).split(".")[-1],
                 np.array(a.astype(mx.float32) if a.dtype != mx.uint8 else a).astype(np.float64))
                for a in arrays]
    except Exception as e:  # noqa: BLE001 - the test compares the type and message
        return ("error", type(e).__name__, str(e))


def compute_product(case):
    p = product_inputs(case)
    x, w, ct = p["x"].mlx(), mx.array(p["w"]), p["ct"].mlx()
    idx = {k: None if p[k] is None else mx.array(p[k]) for k in ("lhs", "rhs")}
    quantized_matmul = case[1] == "quantized_matmul"

    def f(x=x, w=w, s=S, lhs=idx["lhs"], rhs=idx["rhs"]):
        if quantized_matmul:
            return zorvane.quantized_matmul(x, w, s, "q8_0", p["transpose"])
        return zorvane.gather_qmm(x, w, s, "q8_0", lhs, rhs, p["transpose"], p["sorted"])

    def grad(name, value):
        return lambda: mx.vjp(lambda v: f(**{name: v}), [value], [ct])[1]

    record = {"out": outcome(lambda: [f()]), "grad": outcome(grad("x", x))}
    others = {"w": w, "s": S, **{k: v for k, v in idx.items() if v is not None}}
    record["refusals"] = {k: outcome(grad(k, v)) for k, v in others.items()}
    return record


def compute_forward(case):
    front = case[1]
    p = forward_inputs(case)
    if front == "dequantize":
        t = MX_TYPES[XTYPES[case[4]]]
        return outcome(lambda: [zorvane.dequantize(mx.array(p["w"]), S, "q4_k", t)])
    if front.startswith("quantize/"):
        im = None if p["imatrix"] is None else mx.array(p["imatrix"])
        return outcome(lambda: zorvane.quantize(p["x"].mlx(), p["codec"], im))
    if front == "quantized_matmul_qmv_bias":
        return outcome(lambda: [zorvane.quantized_matmul_qmv_bias(
            p["x"].mlx(), mx.array(p["w"]), S, p["bias"].mlx(), "q8_0")])
    (a, b), ws = [v.mlx() for v in p["acts"]], [v.mlx() for v in p["weights"]]
    call = {"add_rmsnorm": lambda: [zorvane.add_rmsnorm(a, b, ws[0], 1e-5, ws[1][:1])],
            "rmsnorm_multi3": lambda: zorvane.rmsnorm_multi3(a, *ws, 1e-5),
            "rmsnorm2_add": lambda: [zorvane.rmsnorm2_add(a, ws[0], b, ws[1], 1e-5)]}[front]
    return outcome(call)


def child(path):
    by_id = dict(zip(IDS, CASES))
    with open(path, "ab") as out:
        for line in sys.stdin:
            cid = line.strip()
            print(cid, flush=True)
            case = by_id[cid]
            record = (compute_product if case[0] == "product" else compute_forward)(case)
            pickle.dump((cid, record), out)
            out.flush()


# ---- the test: runs the child, and again after each case that killed it ----

@pytest.fixture(scope="module")
def records(tmp_path_factory):
    path = tmp_path_factory.mktemp("empty") / "records.pickle"
    got, died, left = {}, {}, list(IDS)
    while left:
        run = subprocess.run([sys.executable, os.path.abspath(__file__), str(path)],
                             input="\n".join(left) + "\n", capture_output=True, text=True,
                             timeout=600)
        with open(path, "rb") as f:
            while True:
                try:
                    cid, record = pickle.load(f)
                except EOFError:
                    break
                got[cid] = record
        started = run.stdout.split()
        if run.returncode == 0:
            break
        if not started:  # died before any case: nothing to go on
            pytest.fail(f"the child exited with {run.returncode}: {run.stderr[-2000:]}")
        how = (f"killed by {signal.Signals(-run.returncode).name}" if run.returncode < 0
               else f"exited with {run.returncode}: {run.stderr[-1000:]}")
        if started[-1] not in got:
            died[started[-1]] = how
        left = left[left.index(started[-1]) + 1:]
    return got, died


def record_of(records, cid):
    got, died = records
    assert cid not in died, f"the child process computing this case was {died[cid]}"
    assert cid in got, "never computed"
    return got[cid]


def single(result, what):
    assert result[0] != "error", (what, result)
    (dtype, values), = result
    return dtype, values


def name_of(t):
    return {F32: "float32", F16: "float16", BF16: "bfloat16"}[t]


def within(got, ref, mag, rel, what):
    assert got.shape == ref.shape, (what, got.shape, ref.shape)
    err = np.abs(got - ref)
    tol = rel * mag + 1e-30  # exact zeros where a sum is empty
    assert np.all(err <= tol), (what, float((err / tol).max()))


def gather_reference(xc, Wt, l, r):
    """(out, magnitude) in float64: out[p] = x[l[p]] . W[r[p]]^T over the grid."""
    M, K = xc.shape[-2:]
    xs = xc.reshape((int(np.prod(xc.shape[:-2])), M, K))
    out = np.zeros(l.shape + (M, Wt.shape[1]))
    mag = np.zeros_like(out)
    for p in np.ndindex(l.shape):
        out[p] = xs[l[p]] @ Wt[r[p]].T
        mag[p] = np.abs(xs[l[p]]) @ np.abs(Wt[r[p]]).T
    return out, mag


REFUSALS = {"w": "no gradient wrt the quantized weights (the zorq base is frozen).",
          "s": "no gradient wrt scales.", "lhs": "cannot compute the gradient wrt the indices.",
          "rhs": "cannot compute the gradient wrt the indices."}


@pytest.mark.parametrize("case", [c for c in CASES if c[0] == "product"],
                         ids=[i for c, i in zip(CASES, IDS) if c[0] == "product"])
def test_product_and_gradient(records, case):
    record = record_of(records, case_id(case))
    p = product_inputs(case)
    x = p["x"]
    dtype, out = single(record["out"], "forward")
    assert dtype == name_of(p["out_type"])
    ref, mag = gather_reference(x.numpy(), p["Wt"], p["l"], p["r"])
    within(out, ref, mag, 2.0**-7, "forward")

    dtype, g = single(record["grad"], "gradient")
    assert dtype == name_of(x.xtype)
    c = p["ct"].numpy()
    ref = x_grad_reference(x.shape, p["l"], p["r"], c, p["Wt"]).reshape(x.shape)
    mag = x_grad_reference(x.shape, p["l"], p["r"], np.abs(c), np.abs(p["Wt"])).reshape(x.shape)
    within(g, ref, mag, 2.0**-5, "gradient")

    # Without indices, gather_qmm over one weight matrix is quantized_matmul's node.
    op = "quantized_matmul" if case[1].endswith(("quantized_matmul", "matrix")) else "gather_qmm"
    want = {k: ("error", "ValueError", f"[zorvane] {op} vjp: {REFUSALS[k]}")
            for k in ["w", "s"] + [k for k in ("lhs", "rhs") if p[k] is not None]}
    assert record["refusals"] == want


@pytest.mark.parametrize("case", [c for c in CASES if c[0] == "forward"],
                         ids=[i for c, i in zip(CASES, IDS) if c[0] == "forward"])
def test_forward(records, case):
    record = record_of(records, case_id(case))
    _, front, zero, _, xname = case
    p = forward_inputs(case)
    xt = XTYPES[xname]
    if front == "dequantize":
        dtype, out = single(record, front)
        w = p["w"]
        assert (dtype, out.shape) == (name_of(xt), w.shape[:-1] + (w.shape[-1] // 144 * 256,))
    elif front.startswith("quantize/"):
        wpb, bpb = block_sizes(p["codec"])
        assert record[0] != "error", record
        (t0, wq), (t1, placeholder) = record
        assert (t0, wq.shape) == ("uint8", p["x"].shape[:-1] + (p["x"].shape[-1] // wpb * bpb,))
        assert (t1, placeholder.tolist()) == ("uint8", [0])
    elif front == "quantized_matmul_qmv_bias":
        if zero == "M":
            assert record == ("error", "ValueError", "[zorvane.quantized_matmul_qmv_bias] "
                              "decode-only: x must carry exactly one row (got 0). Use "
                              "quantized_matmul() + a separate add for prefill/verify shapes.")
            return
        dtype, out = single(record, front)
        assert dtype == name_of(OUT_TYPES[xt])
        N = p["w"].shape[0]
        if zero == "K":  # a sum of nothing plus the bias
            np.testing.assert_array_equal(out, p["bias"].numpy().reshape(1, N))
        else:
            assert out.shape == (1, N)
    else:
        first = {"add_rmsnorm": "h", "rmsnorm_multi3": "x", "rmsnorm2_add": "a"}[front]
        if zero == "D":  # normalising over nothing is refused
            assert record == ("error", "ValueError", f"[zorvane.{front}] {first} must have a "
                              "last axis.")
            return
        assert record[0] != "error", record
        shape = p["acts"][0].shape
        assert [(t, v.shape) for t, v in record] == [(name_of(xt), shape)] * len(record)


if __name__ == "__main__":
    child(sys.argv[1])
