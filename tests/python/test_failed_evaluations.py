"""A failed evaluation never leaves numbers that pass for a result. Allocations made while the
library's code is on the stack are failed one at a time (the k-th, for k = 1, 2, ..., through the
LD_PRELOAD library tests/failalloc) inside each CPU evaluation and its paths, until k is past the
last allocation and the evaluation succeeds. Each failure raises, and its message names the
operation and what the memory was for. MemoryError comes from the calling thread, where MLX
computes the node again when it is read: reads are right. RuntimeError comes from the work MLX
runs on its stream, after which MLX counts the outputs as evaluated: a second mx.eval returns,
and every read (np.array, y + 0) is NaN, or wire bytes whose blocks decode to NaN. Afterwards a
fresh evaluation is right.

Each case runs in a child process under a timeout, so that a hang, ours or MLX's, fails the test
rather than stalling the suite. MLX sometimes never runs work queued on a stream after a task on
it threw; every attempt and every read after a failure therefore goes to a stream of its own.
The inputs are evaluated and the worker pool started before anything is failed, and the
evaluation is run once unfailed first, so that buffers kept from call to call (and MLX's own
copies, which do not survive a failed allocation) are in place and the k-th allocation is the
same from attempt to attempt; quantize instead starts cold, so that its encoders' tables are
built, and failed, inside the evaluation."""
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import mlx.core as mx
import numpy as np
import pytest
from gguf import GGMLQuantizationType
from gguf import dequantize as gguf_dequantize

import zorvane
from conftest import BUILD
from test_decode_gguf import CODECS, block_shape

SHIM = pathlib.Path(BUILD) / "testshim" / "libzq_failalloc.so"

CHILD = textwrap.dedent(r"""
    import ctypes, json, os, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    shim = ctypes.CDLL(sys.argv[2])
    shim.zq_failalloc_arm.argtypes = [ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
    shim.zq_failalloc_failed.restype = ctypes.c_size_t
    NONE = mx.array([])
    rng = np.random.default_rng(7)
    mx.set_cache_limit(0)  # every buffer of MLX's allocator is asked of malloc, and can fail

    def f16(*shape):
        return mx.array(rng.uniform(-1, 1, shape).astype(np.float16))

    def f32(*shape):
        return mx.array(rng.uniform(-1, 1, shape).astype(np.float32))

    def wire(codec, rows, k):
        return zq.quantize(f32(rows, k), codec)[0]

    def strided(w):  # the same wire rows, not row-major: every other row of a wider matrix
        return mx.concatenate([w, w], axis=-1)[..., :w.shape[-1]]

    def experts(n, rows, k):
        return strided(wire("q8_0", n * rows, k).reshape(n, rows, -1))

    def gathered(tokens, n):  # tokens routed in turn to n experts
        return (f16(tokens, 1, 512), experts(n, 256, 512), mx.arange(tokens, dtype=mx.uint32),
                mx.array(np.arange(tokens) % n, dtype=mx.uint32))

    # name: (the op named in messages, inputs, the evaluation on a stream, whether it starts cold)
    CASES = {
        "row path": ("quantized_matmul", lambda: (f16(3, 4096), wire("q4_k", 512, 4096)),
                     lambda i, s: zq.quantized_matmul(*i, NONE, "q4_k", stream=s), False),
        "GEMM path": ("quantized_matmul", lambda: (f16(24, 512), wire("q4_k", 256, 512)),
                      lambda i, s: zq.quantized_matmul(*i, NONE, "q4_k", stream=s), False),
        "transpose=False float32 x": (
            "quantized_matmul", lambda: (f32(8, 256), wire("q8_0", 256, 512)),
            lambda i, s: zq.quantized_matmul(*i, NONE, "q8_0", transpose=False, stream=s), False),
        "float32 x row path": ("quantized_matmul", lambda: (f32(2, 4096), wire("q8_0", 512, 4096)),
                               lambda i, s: zq.quantized_matmul(*i, NONE, "q8_0", stream=s), False),
        "weight copied": ("quantized_matmul", lambda: (f16(2, 2, 1024), strided(wire("q8_0", 512, 1024))),
                          lambda i, s: zq.quantized_matmul(*i, NONE, "q8_0", stream=s), False),
        "qmv_bias": ("quantized_matmul_qmv_bias",
                     lambda: (f16(1, 4096), wire("q8_0", 512, 4096), f16(512)),
                     lambda i, s: zq.quantized_matmul_qmv_bias(i[0], i[1], NONE, i[2], "q8_0",
                                                              stream=s), False),
        "gather batched": ("gather_qmm", lambda: gathered(8, 4),
                           lambda i, s: zq.gather_qmm(*i[:2], NONE, "q8_0", *i[2:], stream=s),
                           False),
        "gather per expert": ("gather_qmm", lambda: gathered(40, 2),
                              lambda i, s: zq.gather_qmm(*i[:2], NONE, "q8_0", *i[2:], stream=s),
                              False),
        "gather default positions": (
            "gather_qmm", lambda: (f16(6, 2, 512), experts(3, 256, 512),
                                   mx.array([2, 0, 1, 0, 2, 2], dtype=mx.uint32)),
            lambda i, s: zq.gather_qmm(i[0], i[1], NONE, "q8_0", rhs_indices=i[2], stream=s),
            False),
        "dequantize": ("dequantize", lambda: (wire("q4_k", 64, 4096),),
                       lambda i, s: zq.dequantize(i[0], NONE, "q4_k", dtype=mx.float32, stream=s),
                       False),
        "quantize": ("quantize", lambda: (f32(2, 512),),
                     lambda i, s: zq.quantize(i[0], "iq3_xxs", stream=s)[0], True),
        "rmsnorm_multi3": ("rmsnorm_multi3", lambda: (f16(4, 256), f16(256), f16(256), f16(256)),
                           lambda i, s: zq.rmsnorm_multi3(*i, 1e-5, stream=s), False),
    }

    op, make, evaluate, cold = CASES[sys.argv[1]]
    inputs = tuple(make())
    mx.eval(inputs)
    mx.eval(zq.quantized_matmul(f16(1, 256), wire("q8_0", 64, 256), NONE, "q8_0"))  # the pool
    if not cold:
        mx.eval(evaluate(inputs, mx.new_stream(mx.cpu)))

    def outputs(y):
        return list(y) if isinstance(y, (list, tuple)) else [y]

    def read(y):
        # What a caller gets from each output, on streams that never saw the failure.
        s = mx.new_stream(mx.cpu)
        if op == "quantize":
            y = zq.dequantize(y, NONE, "iq3_xxs", dtype=mx.float32, stream=s)
        return [np.array(y.astype(mx.float32, stream=s)), np.array((y + 0).astype(mx.float32))]

    def report(**line):
        print(json.dumps(line), flush=True)

    # Outputs that must read right, read once the sweep is over: a read computes an output
    # whose error left the calling thread, and would build what a cold case builds.
    kept = []
    for k in range(1, 2000):
        y = evaluate(inputs, mx.new_stream(mx.cpu))
        shim.zq_failalloc_arm(0, k, 0)
        try:
            mx.eval(y)
            error = None
        except (MemoryError, RuntimeError) as e:
            error = f"{type(e).__name__}: {e}"
        shim.zq_failalloc_disarm()
        failed = shim.zq_failalloc_failed()
        if error and error.startswith("RuntimeError"):
            # Counted as evaluated, the node is not computed again (no allocation of ours is
            # made). Now and then MLX has not counted it yet when the error reaches the
            # caller: then it is computed again, and must read right.
            shim.zq_failalloc_arm(0, 2**62, 0)
            mx.eval(y)
            shim.zq_failalloc_disarm()
            if shim.zq_failalloc_seen():
                kept.append((k, outputs(y)))
                report(k=k, failed=failed, error=error, again=True)
            else:
                reads = [r for o in outputs(y) for r in read(o)]
                report(k=k, failed=failed, error=error,
                       nan=all(bool(np.isnan(r).all()) and r.size > 0 for r in reads))
        else:
            kept.append((k, outputs(y)))
            report(k=k, failed=failed, error=error)
        if not failed:
            break
    fresh = [np.array(o.astype(mx.float32)) for o in outputs(evaluate(inputs, mx.new_stream(mx.cpu)))]
    wrong = []
    for k, ys in kept:
        got = [np.array(o.astype(mx.float32, stream=mx.new_stream(mx.cpu))) for o in ys]
        if not all(np.array_equal(a, b, equal_nan=True) for a, b in zip(got, fresh)):
            wrong.append(k)
    report(wrong=wrong)
    os._exit(0)  # no exit handler waits on the streams whose work failed
""")

CASES = ["row path", "GEMM path", "transpose=False float32 x", "float32 x row path",
         "weight copied", "qmv_bias", "gather batched", "gather per expert",
         "gather default positions", "dequantize", "quantize", "rmsnorm_multi3"]
OPS = {"qmv_bias": "quantized_matmul_qmv_bias", "dequantize": "dequantize", "quantize": "quantize",
       "rmsnorm_multi3": "rmsnorm_multi3"}

# What the memory was for: never a vague default.
NAMED = (r"(could not allocate \d+ bytes for|ran out of memory for) "
         r"(?!scratch\b|an internal allocation\b)[a-zA-Z0-9' -]+\.")


def sweep(case, threads):
    """The child's return code and output; a child still running after its time is a hang."""
    env = dict(os.environ, LD_PRELOAD=str(SHIM), ZQ_CPU_THREADS=threads)
    try:
        r = subprocess.run([sys.executable, "-c", CHILD, case, str(SHIM)], capture_output=True,
                           text=True, timeout=240, env=env)
        return r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        text = lambda b: b.decode() if isinstance(b, bytes) else b or ""
        return "hung", text(e.stdout), text(e.stderr)


@pytest.fixture(scope="module")
def sweeps():
    assert SHIM.exists(), SHIM
    jobs = [(case, threads) for case in CASES for threads in ("4", "1")]
    with ThreadPoolExecutor(4) as pool:
        return dict(zip(jobs, pool.map(lambda j: sweep(*j), jobs)))


@pytest.mark.parametrize("threads", ["4", "1"])
@pytest.mark.parametrize("case", CASES)
def test_every_failed_allocation_raises_a_named_error_and_leaves_no_result(sweeps, case, threads):
    code, out, err = sweeps[(case, threads)]
    assert code == 0, (code, out[-3000:], err[-3000:])
    *attempts, last = [json.loads(line) for line in out.splitlines()]
    op = OPS.get(case, "gather_qmm" if case.startswith("gather") else "quantized_matmul")
    raised = {"MemoryError": 0, "RuntimeError": 0}
    for a in attempts[:-1]:
        assert a["failed"], a
        if a["error"] is None:  # a failure the evaluation gets past (none so far)
            continue
        kind, message = a["error"].split(": ", 1)
        raised[kind] += 1
        assert re.fullmatch(rf"\[zorvane\.{op}\] {NAMED}", message), a
        if kind == "RuntimeError" and not a.get("again"):
            assert a["nan"], a
    assert attempts[-1]["failed"] == 0 and attempts[-1]["error"] is None, attempts[-1]
    assert last["wrong"] == [], last
    # The calling thread's allocations come first; the work on the stream allocates too, but
    # for RMSNorm's, and for decoding without the worker pool.
    assert raised["MemoryError"] > 0, attempts
    quiet = case == "rmsnorm_multi3" or (case, threads) == ("dequantize", "1")
    assert raised["RuntimeError"] > 0 or quiet, attempts


@pytest.mark.parametrize("codec", CODECS)
def test_a_block_of_all_one_bits_decodes_to_nan(codec):
    # What a failed quantize leaves in its wire bytes, read by the gguf package too.
    _, bpb = block_shape(codec)
    block = np.full((1, bpb), 0xFF, np.uint8)
    assert np.isnan(gguf_dequantize(block.reshape(-1), GGMLQuantizationType[codec.upper()])).all()
    for dtype in (mx.float32, mx.float16, mx.bfloat16):
        d = zorvane.dequantize(mx.array(block), mx.array([]), codec, dtype=dtype)
        assert np.isnan(np.array(d.astype(mx.float32))).all(), dtype


# Not only a failed allocation: any error of the work on the stream leaves the outputs NaN.
# An index beyond the stack of experts is found there, once the indices' values are known.
INDEX_CHILD = textwrap.dedent(r"""
    import json, os
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    rng = np.random.default_rng(2)
    w = zq.quantize(mx.array(rng.uniform(-1, 1, (3 * 64, 256)).astype(np.float32)), "q8_0")[0]
    stack, rhs = w.reshape(3, 64, -1), mx.array([0, 3, 1], dtype=mx.uint32)
    results = []
    for dtype in (mx.float16, mx.float32):  # results in float16, and bfloat16
        x = mx.array(rng.uniform(-1, 1, (3, 2, 256)).astype(np.float32)).astype(dtype)
        mx.eval(x, stack, rhs)
        y = zq.gather_qmm(x, stack, mx.array([]), "q8_0", rhs_indices=rhs,
                          stream=mx.new_stream(mx.cpu))
        reads = []
        for read in (lambda: mx.eval(y), lambda: mx.eval(y),
                     lambda: np.array(y.astype(mx.float32, stream=mx.new_stream(mx.cpu))),
                     lambda: np.array((y + 0).astype(mx.float32))):
            try:
                got = read()
                reads.append(None if got is None else bool(np.isnan(got).all()))
            except RuntimeError as e:  # not yet counted as evaluated: computed, and refused, again
                reads.append(str(e))
        results.append(reads)
    print(json.dumps(results), flush=True)
    os._exit(0)
""")


def test_any_error_of_the_work_leaves_nan():
    r = subprocess.run([sys.executable, "-c", INDEX_CHILD], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    refused = "[zorvane] gather_qmm: rhs index 3 is out of range for 3 expert matrices."
    for first, *reads in json.loads(r.stdout):
        assert first == refused, first
        assert all(read in (True, None, refused) for read in reads), reads
        assert True in reads, reads
