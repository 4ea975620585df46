"""A process with little address space left (RLIMIT_AS) asks for outputs and scratch too large
for it: each request fails with an error naming the operation and the bytes, never a crash or a
bare std::bad_alloc, and afterwards small calls on the same thread and on the worker pool are
right. Runs in a child process, whose inputs are allocated before the limit is set (MLX's own
copies do not survive a failed allocation)."""
import os
import re
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(r"""
    import re, resource
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    NONE = mx.array([])
    # Inputs first: 285 MB of q8_0 rows (1 GiB once decoded to float32), 2^22 float16
    # activation rows (1 GiB as the float copy the GEMM path makes), 2^26 gather positions
    # (1.5 GiB of plan entries) over broadcast indices that take no memory.
    wide_w = mx.zeros((2**23, 34), dtype=mx.uint8)
    tall_x = mx.ones((2**22, 64), dtype=mx.float16)
    w8 = mx.zeros((8, 68), dtype=mx.uint8)
    stack = mx.zeros((1, 1, 34), dtype=mx.uint8)
    x1 = mx.ones((1, 1, 32), dtype=mx.float16)
    lhs = mx.broadcast_to(mx.array([0], dtype=mx.uint32), (2**26,))
    rng = np.random.default_rng(0)
    wq, _ = zq.quantize(mx.array(rng.uniform(-1, 1, (4096, 256)).astype(np.float32)), "q4_k")
    xs = mx.array(rng.uniform(-1, 1, (32, 256)).astype(np.float32)).astype(mx.float16)
    mx.eval(wide_w, tall_x, w8, stack, x1, lhs, wq, xs)

    def small_calls():  # one on the calling thread, one spread over the pool
        d = zq.dequantize(wq[:2], NONE, "q4_k", dtype=mx.float32)
        p = zq.quantized_matmul(xs, wq, NONE, "q4_k")
        mx.eval(d, p)
        return np.array(d), np.array(p.astype(mx.float32))

    before = small_calls()
    vm = int(re.search(r"VmSize:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + (768 << 20), resource.RLIM_INFINITY))

    cases = [
        ("dequantize", lambda: zq.dequantize(wide_w, NONE, "q8_0", dtype=mx.float32)),
        ("quantized_matmul", lambda: zq.quantized_matmul(tall_x, w8, NONE, "q8_0")),
        ("gather_qmm", lambda: zq.gather_qmm(x1, stack, NONE, "q8_0", lhs, lhs)),
    ]
    for op, call in cases:
        for _ in range(2):
            try:
                mx.eval(call())
                print(op, "computed")
            except (MemoryError, RuntimeError) as e:
                print(type(e).__name__, e)
            after = small_calls()
            assert all(np.array_equal(a, b) for a, b in zip(before, after)), op
    print("usable")
""")

MESSAGE = r"\[zorvane\.{}\] could not allocate \d+ bytes for (the output|scratch)\."


def test_failed_allocations_raise_and_leave_the_process_usable():
    r = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, ZQ_CPU_THREADS="4"))
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    lines = r.stdout.split("\n")
    assert lines[-2:] == ["usable", ""]
    for i, op in enumerate(("dequantize", "dequantize", "quantized_matmul", "quantized_matmul",
                            "gather_qmm", "gather_qmm")):
        assert re.fullmatch(r"(MemoryError|RuntimeError) " + MESSAGE.format(op), lines[i]), lines
