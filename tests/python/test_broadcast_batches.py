"""Batches that broadcast their activation matrices are computed where they lie on the CPU: no copy
of x, evaluated or not, whatever shape the broadcast comes from, float32 included (rounded to
bfloat16 as it is read), also when the broadcast is made inside mx.compile; each batch matrix gets
the bits of its source matrix alone. Matrices whose rows are not row-major cost a small part of
their size. A broadcast far larger than memory computes."""
import os
import re
import subprocess
import sys
import textwrap

import mlx.core as mx
import numpy as np
import pytest

import zorvane

NONE = mx.array([])
K, N, B = 4096, 32, 4096
RNG = np.random.default_rng(11)
W, _ = zorvane.quantize(mx.array(RNG.uniform(-1, 1, (N, K)).astype(np.float32)), "q8_0")
mx.eval(W)

# (source shape, broadcast shape, index of the source matrix behind the first and last batch matrix)
SOURCES = [
    ((K,), (B, 1, K), (0, 0)),
    ((1, K), (B, 1, K), (0, 0)),
    ((1, 1, K), (B, 1, K), (0, 0)),
    ((3, 1, 1, K), (3, B // 3, 1, K), (0, 2)),
    ((1, 2, K), (B, 2, K), (0, 0)),
]


def source_matrices(src):
    """The source's matrices, one after another: (count, M, K)."""
    m = src.shape[-2] if src.ndim >= 2 else 1
    return src.reshape(-1, m, K)


def product(x, op):
    if op == "quantized_matmul":
        return zorvane.quantized_matmul(x, W, NONE, "q8_0")
    return zorvane.gather_qmm(x, W[None], NONE, "q8_0", rhs_indices=mx.zeros(x.shape[:-2], mx.uint32))


def bits(a):
    return np.array(a.astype(mx.float32) if a.dtype == mx.bfloat16 else a).tobytes()


@pytest.mark.parametrize("op", ["quantized_matmul", "gather_qmm"])
@pytest.mark.parametrize("dtype", [mx.float32, mx.float16])
@pytest.mark.parametrize("evaluated", [True, False])
@pytest.mark.parametrize("source,shape,ends", SOURCES)
def test_a_broadcast_batch_is_not_copied(op, dtype, evaluated, source, shape, ends):
    src = mx.array(RNG.uniform(-1, 1, source).astype(np.float32)).astype(dtype)
    mx.eval(src)
    x = mx.broadcast_to(src, shape)
    if evaluated:
        mx.eval(x)
    mx.synchronize()
    held = mx.get_active_memory()
    mx.reset_peak_memory()
    y = product(x, op)
    mx.eval(y)
    extra = mx.get_peak_memory() - held - y.nbytes
    copy = x.size * 2  # x as bfloat16 / float16
    assert extra < copy // 16, (extra, copy)

    y = y.reshape(-1, *y.shape[-2:])
    if op == "quantized_matmul":
        mats = source_matrices(src)
        want = [zorvane.quantized_matmul(mats[j], W, NONE, "q8_0") for j in ends]
    else:  # the tokens of one expert are stacked: the same product over a copy of x
        copied = product(mx.contiguous(x), op).reshape(-1, *y.shape[-2:])
        want = [copied[0], copied[-1]]
    assert bits(y[0]) == bits(want[0]) and bits(y[-1]) == bits(want[-1])


def test_matrices_with_strided_rows_are_copied_once_each():
    # Column-major source matrices, two of them, broadcast over a batch: the rows are not
    # row-major, so each distinct matrix is laid out once; every batch matrix has its bits.
    cols = mx.array(RNG.uniform(-1, 1, (2, K, 3)).astype(np.float32)).astype(mx.float16)
    src = mx.swapaxes(cols, -1, -2)  # (2, 3, K), consecutive elements of a row 3 apart
    x = mx.broadcast_to(src[:, None], (2, 64, 3, K))
    y = product(x, "quantized_matmul")
    for i in (0, 1):
        alone = zorvane.quantized_matmul(mx.contiguous(src[i]), W, NONE, "q8_0")
        assert bits(y[i, 0]) == bits(alone) and bits(y[i, -1]) == bits(alone)
    assert bits(product(x, "gather_qmm")) == bits(product(mx.contiguous(x), "gather_qmm"))


HUGE_CHILD = textwrap.dedent(r"""
    import re, resource, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    NONE = mx.array([])
    rng = np.random.default_rng(3)
    w, _ = zq.quantize(mx.array(rng.uniform(-1, 1, (8, 4096)).astype(np.float32)), "q8_0")
    wide = mx.array(rng.uniform(-1, 1, (1, 1, 8192)).astype(np.float32))
    # a bfloat16 row, or every other value of a float32 one (its cast would be written out whole)
    row = wide[..., :4096].astype(mx.bfloat16) if sys.argv[1] == "bfloat16" else wide[..., ::2]
    alone = zq.quantized_matmul(mx.contiguous(row[0]).astype(mx.bfloat16), w, NONE, "q8_0")
    mx.eval(w, row, alone)
    # A copy of x would take 32 GiB; the output takes 64 MiB.
    vm = int(re.search(r"VmSize:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (768 << 20), resource.RLIM_INFINITY))
    x = mx.broadcast_to(row, (2**22, 1, 4096))
    y = zq.quantized_matmul(x, w, NONE, "q8_0")
    mx.eval(y)
    want = np.array(alone.astype(mx.float32))
    assert np.array_equal(np.array(y[0].astype(mx.float32)), want)
    assert np.array_equal(np.array(y[-1].astype(mx.float32)), want)
    print("computed", y.shape)
""")


@pytest.mark.parametrize("source", ["bfloat16", "float32 strided"])
def test_a_broadcast_larger_than_memory_computes(source):
    r = subprocess.run([sys.executable, "-c", HUGE_CHILD, source], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, ZQ_CPU_THREADS="4"))
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    assert r.stdout.strip() == "computed (4194304, 1, 8)"


def test_a_shape_free_replay_reads_a_broadcast_batch_in_place():
    step = mx.compile(lambda x: zorvane.quantized_matmul(x, W, NONE, "q8_0"), shapeless=True)
    src = mx.array(RNG.uniform(-1, 1, (1, 2, K)).astype(np.float32)).astype(mx.float16)
    step(mx.broadcast_to(src, (2, 2, K)))  # traced with a small batch
    for b in (3, 1000):
        x = mx.broadcast_to(src, (b, 2, K))
        assert bits(step(x)) == bits(zorvane.quantized_matmul(x, W, NONE, "q8_0"))


def process_peak():
    return int(re.search(r"VmHWM:\s+(\d+)", open("/proc/self/status").read()).group(1)) << 10


def process_rss():
    return int(re.search(r"VmRSS:\s+(\d+)", open("/proc/self/status").read()).group(1)) << 10


def extra_memory(make):
    """make()'s evaluated result and the peak memory beyond it: the process's (resident set) and
    MLX's (its allocator's meters)."""
    mx.synchronize()
    mx.clear_cache()
    held, rss = mx.get_active_memory(), process_rss()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restarts the resident-set peak
    mx.reset_peak_memory()
    y = make()
    mx.eval(y)
    return y, process_peak() - rss - y.nbytes, mx.get_peak_memory() - held - y.nbytes


# float32 sources that are no one unbroken block (a cast of their broadcast writes it out whole)
STRIDED = {
    "step-2 row": (lambda: mx.random.normal((1, 1, 2 * K), key=mx.random.key(1))[..., ::2],
                   (16384, 1, K)),
    "column slice": (lambda: mx.random.normal((3, 2 * K), key=mx.random.key(2))[:, :K],
                     (4096, 3, K)),
    "contiguous row": (lambda: mx.random.normal((1, 1, K), key=mx.random.key(3)), (16384, 1, K)),
}


@pytest.mark.parametrize("op", ["quantized_matmul", "gather_qmm"])
@pytest.mark.parametrize("made", ["evaluated", "lazy", "compiled"])
@pytest.mark.parametrize("source", list(STRIDED))
def test_a_float32_broadcast_is_read_where_it_lies(op, made, source):
    make_src, shape = STRIDED[source]
    src = make_src()
    mx.eval(src)
    x = mx.broadcast_to(src, shape)
    if made == "evaluated":
        mx.eval(x)
    if made == "compiled":
        run = mx.compile(lambda s: product(mx.broadcast_to(s, shape), op))
        y, rss, meters = extra_memory(lambda: run(src))
    else:
        y, rss, meters = extra_memory(lambda: product(x, op))
    copy = x.size * 2  # x as bfloat16
    assert meters < copy // 16, (meters, copy)
    if op == "quantized_matmul":  # gather_qmm stacks the rows of its one expert by design
        assert rss < copy // 16, (rss, copy)
    assert y.dtype == mx.bfloat16
    # The bits of the same values made contiguous and cast by MLX: for quantized_matmul each
    # batch matrix's as its source matrix alone, for gather_qmm the product of all of them.
    y = y.reshape(-1, *y.shape[-2:])
    if op == "gather_qmm":
        whole = product(mx.contiguous(x).astype(mx.bfloat16), op).reshape(y.shape)
        want = [whole[0], whole[-1]]
    else:
        mats = mx.contiguous(src).reshape(-1, *shape[-2:]).astype(mx.bfloat16)
        want = [zorvane.quantized_matmul(mats[j], W, NONE, "q8_0") for j in (0, -1)]
    assert bits(y[0]) == bits(want[0]) and bits(y[-1]) == bits(want[1])


def strided_expert_stack():
    """64 q8_0 experts whose rows are not row-major (every other row of a wider stack)."""
    w, _ = zorvane.quantize(mx.random.normal((64 * 64, K), key=mx.random.key(4)), "q8_0")
    wide = mx.concatenate([w.reshape(64, 64, -1)] * 2, axis=-1)
    mx.eval(wide)
    return wide[..., :w.shape[-1]]


# (name, product, the input whose layout costs a copy)
NOT_ROW_MAJOR = {
    "transposed batch": lambda t: zorvane.quantized_matmul(mx.swapaxes(t, -1, -2), W, NONE, "q8_0"),
    "rows broadcast": lambda r: zorvane.quantized_matmul(mx.broadcast_to(r, (r.shape[0], 16, K)), W,
                                                         NONE, "q8_0"),
    "expert stack": lambda s: zorvane.gather_qmm(TOKENS, s, NONE, "q8_0", rhs_indices=EXPERTS),
}
TOKENS = mx.array(RNG.uniform(-1, 1, (256, 1, K)).astype(np.float16))
EXPERTS = mx.array(np.arange(256) % 64, dtype=mx.uint32)
mx.eval(TOKENS, EXPERTS)


@pytest.mark.parametrize("case", list(NOT_ROW_MAJOR))
def test_inputs_whose_rows_are_not_row_major_cost_a_small_part_of_their_size(case):
    if case == "transposed batch":
        given = mx.random.normal((1024, K, 16), key=mx.random.key(5)).astype(mx.float16)
    elif case == "rows broadcast":
        given = mx.random.normal((1024, 1, K), key=mx.random.key(6)).astype(mx.float16)
    else:
        given = strided_expert_stack()
    mx.eval(given)
    run = NOT_ROW_MAJOR[case]
    y, rss, meters = extra_memory(lambda: run(given))
    layout = (given.size * 16 if case == "rows broadcast" else given.size) * given.itemsize
    assert rss < layout // 8 and meters < layout // 8, (rss, meters, layout)
    if case == "expert stack":  # the copy of each expert goes through MLX's allocator
        assert meters >= given[0].nbytes, meters
    assert bits(y) == bits(run(mx.contiguous(given)))
