"""A process with little address space left (RLIMIT_AS) asks for outputs and scratch too large
for it: each request fails with an error naming the operation and the bytes, never a crash or a
bare std::bad_alloc, and afterwards small calls on the same thread and on the worker pool are
right. Runs in a child process, whose inputs are allocated before the limit is set (MLX's own
copies do not survive a failed allocation). With less room still, worker threads cannot start:
products are right with the workers that did, or alone on the calling thread."""
import json
import os
import re
import subprocess
import sys
import textwrap

from conftest import BUILD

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
    # 2^27 matrices broadcast from x1: a 256 MiB output, 1 GiB of pointers to them.
    many = mx.broadcast_to(x1, (2**27, 1, 32))
    lhs = mx.broadcast_to(mx.array([0], dtype=mx.uint32), (2**26,))
    rng = np.random.default_rng(0)
    wq, _ = zq.quantize(mx.array(rng.uniform(-1, 1, (4096, 256)).astype(np.float32)), "q4_k")
    xs = mx.array(rng.uniform(-1, 1, (32, 256)).astype(np.float32)).astype(mx.float16)
    mx.eval(wide_w, tall_x, w8, stack, x1, many, lhs, wq, xs)
    # A GGUF file holding one 600 MiB int8 tensor (sparse on disk): mapped, it fits the room
    # left below, but a copy of it does not.
    import struct, sys, tempfile
    sys.path.insert(0, sys.argv[1])
    from gguf_fixtures import gguf, tensor_info
    big = tempfile.NamedTemporaryFile(suffix=".gguf")
    big.write(gguf(tensors=[tensor_info("t", [600 << 20], 24, 0)]))
    big.truncate(big.tell() + (600 << 20))
    big.flush()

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
        ("quantized_matmul", lambda: zq.quantized_matmul(many, stack[0], NONE, "q8_0")),
        ("gather_qmm", lambda: zq.gather_qmm(x1, stack, NONE, "q8_0", lhs, lhs)),
        ("load_gguf", lambda: zq.load_gguf(big.name, zero_copy=False)[0]),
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

# Each case twice: what its message names.
MESSAGES = [r"MemoryError \[zorvane\.dequantize\] could not allocate 1073741824 bytes for the output\.",
            r"RuntimeError \[zorvane\.quantized_matmul\] could not allocate 1073741824 bytes for "
            r"the float copy of the activations\.",
            r"RuntimeError \[zorvane\.quantized_matmul\] could not allocate 1073741824 bytes for "
            r"the list of pointers to the batch matrices of x\.",
            r"RuntimeError \[zorvane\.gather_qmm\] could not allocate 1610612736 bytes for the list "
            r"of positions\.",
            r"MemoryError \[zorvane\.load_gguf\] could not allocate 629145600 bytes for the copy of "
            r"tensor t\."]


def test_failed_allocations_raise_and_leave_the_process_usable():
    r = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(__file__)],
                       capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, ZQ_CPU_THREADS="4"))
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    lines = r.stdout.split("\n")
    assert lines[-2:] == ["usable", ""]
    assert len(lines) == 2 * len(MESSAGES) + 2, lines
    for i, line in enumerate(lines[:-2]):
        assert re.fullmatch(MESSAGES[i // 2], line), lines


# Products in a child whose address space is limited before its first product, so that few
# or none of its 7 worker threads can start (each needs room for its stack).
THREADS_CHILD = textwrap.dedent(r"""
    import hashlib, json, re, resource, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    NONE = mx.array([])
    rng = np.random.default_rng(0)

    def q8_0(rows, k):  # random codes, scales 1/64
        blocks = rng.integers(0, 256, (rows, k // 32, 34), dtype=np.uint8)
        blocks[:, :, :2] = np.frombuffer(np.float16(1 / 64).tobytes(), np.uint8)
        return mx.array(blocks.reshape(rows, -1))

    def act(m, k):
        return mx.array(rng.uniform(-1, 1, (m, k)).astype(np.float16))

    # The row path, the GEMM path, and a product whose 16 MiB output tight limits refuse.
    cases = [(act(2, 4096), q8_0(512, 4096)), (act(64, 4096), q8_0(512, 4096)),
             (act(2048, 256), q8_0(4096, 256))]
    mx.eval(cases, [x + 0 for x, _ in cases])  # the inputs, and MLX's stream thread, first

    def products():  # evaluated under the limit, read once it is lifted
        out = []
        for x, w in cases:
            try:
                y = zq.quantized_matmul(x, w, NONE, "q8_0")
                mx.eval(y)
                out.append(y)
            except (MemoryError, RuntimeError) as e:
                out.append(str(e))
        return out

    def readable(results):
        return [r if isinstance(r, str) else hashlib.sha256(np.array(r).tobytes()).hexdigest()
                for r in results]

    if sys.argv[1] != "none":
        vm = int(re.search(r"VmSize:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))
    limited = products()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps(readable(limited)))
    print(json.dumps(readable(products())))
""")


def test_products_are_right_when_worker_threads_cannot_start():
    def child(room):
        r = subprocess.run([sys.executable, "-c", THREADS_CHILD, room], capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, ZQ_CPU_THREADS="8"))
        assert r.returncode == 0, (room, r.stdout, r.stderr[-2000:])
        return [json.loads(line) for line in r.stdout.splitlines()]

    right = child("none")[0]
    for room in ("0", "8", "32", "64", "128", "256"):  # MiB beyond the child's size
        limited, after = child(room)
        assert after == right, room
        for got, want in zip(limited, right):
            assert got == want or got.startswith("[zorvane.quantized_matmul] "), (room, got)


# A child whose pool is built by a tiny product before the limit is set, so that its workers
# first run a GEMM-path product under the limit. Limits go from none to spare to roomy.
POOL_FIRST_CHILD = textwrap.dedent(r"""
    import hashlib, json, re, resource, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    NONE = mx.array([])
    rng = np.random.default_rng(0)
    blocks = rng.integers(0, 256, (1024, 2048 // 32, 34), dtype=np.uint8)
    blocks[:, :, :2] = np.frombuffer(np.float16(1 / 64).tobytes(), np.uint8)
    w = mx.array(blocks.reshape(1024, -1))
    x = mx.array(rng.uniform(-1, 1, (64, 2048)).astype(np.float16)).astype(mx.bfloat16)
    tiny_w, tiny_x = mx.array(blocks[:8, :8].reshape(8, -1)), mx.ones((1, 256), mx.bfloat16)
    mx.eval(w, x, tiny_w, tiny_x, x + 0)

    def product():  # evaluated under the limit, read once it is lifted
        try:
            y = zq.quantized_matmul(x, w, NONE, "q8_0")
            mx.eval(y)
            return y
        except (MemoryError, RuntimeError) as e:
            return str(e)

    def readable(results):
        return [r if isinstance(r, str) else
                hashlib.sha256(np.array(r.view(mx.uint16)).tobytes()).hexdigest() for r in results]

    if sys.argv[1] == "reference":
        print(json.dumps(readable([product()])))
        sys.exit(0)
    mx.eval(zq.quantized_matmul(tiny_x, tiny_w, NONE, "q8_0"))  # builds the pool
    results = []
    for room in (-4, 0, 1, 2, 4, 8, 16, 64):  # MiB beyond the process's size
        vm = int(re.search(r"VmSize:\s+(\d+)", open("/proc/self/status").read()).group(1)) << 10
        resource.setrlimit(resource.RLIMIT_AS, (vm + (room << 20), resource.RLIM_INFINITY))
        results.append(product())
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    results.append(product())
    print(json.dumps(readable(results)))
""")


def test_workers_first_used_under_a_limit_leave_the_process_alive():
    def child(arg, threads):
        r = subprocess.run([sys.executable, "-c", POOL_FIRST_CHILD, arg], capture_output=True,
                           text=True, timeout=120, env=dict(os.environ, ZQ_CPU_THREADS=threads))
        assert r.returncode == 0, (threads, r.returncode, r.stdout, r.stderr[-2000:])
        return json.loads(r.stdout)

    right = child("reference", "4")[0]
    for threads in ("4", "8", "16"):
        *limited, after = child("limits", threads)
        assert after == right, threads
        for got in limited:
            assert got == right or got.startswith("[zorvane.quantized_matmul] "), (threads, got)


def test_the_library_keeps_no_thread_local_storage():
    # Thread-local storage of a loaded library is allocated on each thread's first touch, and
    # a failure there ends the process: none of the library's threads may depend on it.
    from elftools.elf.elffile import ELFFile
    import zorvane
    lib = os.path.join(os.path.dirname(zorvane.__file__), "libzorvane.so")
    with open(lib, "rb") as f:
        kinds = [seg["p_type"] for seg in ELFFile(f).iter_segments()]
    assert "PT_TLS" not in kinds


# gather_qmm without lhs_indices over 2^22 broadcast rows, under limits from none to roomy: the
# positions left out are counted by the evaluation, so each attempt computes or raises an error
# naming gather_qmm, and the process goes on computing right.
DEFAULTS_CHILD = textwrap.dedent(r"""
    import json, re, resource
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    NONE = mx.array([])
    rng = np.random.default_rng(5)
    w, _ = zq.quantize(mx.array(rng.uniform(-1, 1, (2, 256)).astype(np.float32)), "q8_0")
    stack = w.reshape(2, 1, -1)
    row = mx.array(rng.uniform(-1, 1, (1, 1, 256)).astype(np.float16))
    rows = mx.array(rng.uniform(-1, 1, (2**12, 1, 256)).astype(np.float16))
    big_rhs = mx.zeros((2**22,), mx.uint32)
    rhs = mx.array(rng.integers(0, 2, 2**12), dtype=mx.uint32)
    given = zq.gather_qmm(rows, stack, NONE, "q8_0", mx.arange(2**12, dtype=mx.uint32), rhs)
    mx.eval(stack, row, rows, big_rhs, rhs, given)
    want = np.array(given.view(mx.uint16))

    def attempt(call):
        try:
            y = call()
            mx.eval(y)
            return "computed", y
        except (MemoryError, RuntimeError) as e:
            return type(e).__name__ + " " + str(e), None

    results = []
    for room in (2, 4, 6, 8, 12, 16, 64, 160):  # MiB beyond the process's size
        vm = int(re.search(r"VmSize:\s+(\d+)", open("/proc/self/status").read()).group(1)) << 10
        resource.setrlimit(resource.RLIMIT_AS, (vm + (room << 20), resource.RLIM_INFINITY))
        big, _ = attempt(lambda: zq.gather_qmm(mx.broadcast_to(row, (2**22, 1, 256)), stack, NONE,
                                               "q8_0", rhs_indices=big_rhs))
        small, y = attempt(lambda: zq.gather_qmm(rows, stack, NONE, "q8_0", rhs_indices=rhs))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        right = y is not None and np.array_equal(np.array(y.view(mx.uint16)), want)
        results.append([room, big, small if y is None else right])
    print(json.dumps(results))
""")


def test_gather_defaults_under_a_limit_compute_or_raise():
    r = subprocess.run([sys.executable, "-c", DEFAULTS_CHILD], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, ZQ_CPU_THREADS="4"))
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    results = json.loads(r.stdout)
    for room, big, small in results:
        assert big == "computed" or re.fullmatch(
            r"(MemoryError|RuntimeError) \[zorvane\.gather_qmm\] could not allocate \d+ bytes "
            r"for (the output|the list of positions|the activations of one expert)\.", big), (room, big)
        assert small is True or small.startswith(("MemoryError [zorvane.gather_qmm] ",
                                                  "RuntimeError [zorvane.gather_qmm] ")), (room, small)
    assert results[-1][2] is True, results  # the roomiest limit computes the small product


# The allocations an evaluation makes on the calling thread (its output's record, the task it
# queues on MLX's stream and what that holds), failed one at a time through the LD_PRELOAD
# library of tests/failalloc: each raises MemoryError naming the operation and what the memory
# was for, and the node computes right when read.
CALLING_CHILD = textwrap.dedent(r"""
    import ctypes, json, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    shim = ctypes.CDLL(sys.argv[1])
    shim.zq_failalloc_arm.argtypes = [ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
    NONE = mx.array([])
    rng = np.random.default_rng(3)
    x = mx.array(rng.uniform(-1, 1, (4, 2, 256)).astype(np.float16))
    w = zq.quantize(mx.array(rng.uniform(-1, 1, (64, 256)).astype(np.float32)), "q8_0")[0]
    stack, rhs = w.reshape(2, 32, -1), mx.array([1, 0, 1, 1], dtype=mx.uint32)
    norm = mx.array(rng.uniform(-1, 1, (256,)).astype(np.float16))
    ops = {
        "quantized_matmul": lambda s: zq.quantized_matmul(x, w, NONE, "q8_0", stream=s),
        "gather_qmm": lambda s: zq.gather_qmm(x, stack, NONE, "q8_0", rhs_indices=rhs, stream=s),
        "dequantize": lambda s: zq.dequantize(w, NONE, "q8_0", stream=s),
        "quantize": lambda s: zq.quantize(x, "q8_0", stream=s)[0],
        "rmsnorm_multi3": lambda s: zq.rmsnorm_multi3(x, norm, norm, norm, 1e-5, stream=s)[2],
    }
    mx.eval(x, w, stack, rhs, norm, [op(mx.new_stream(mx.cpu)) for op in ops.values()])
    seen = {}
    for name, op in ops.items():
        want = np.array(op(mx.new_stream(mx.cpu)).astype(mx.float32))
        messages = seen.setdefault(name, [])
        for k in range(1, 100):
            y = op(mx.new_stream(mx.cpu))  # a stream of its own registers for the exit's wait
            shim.zq_failalloc_arm(0, k, 1)
            try:
                mx.eval(y)
            except MemoryError as e:
                messages.append(str(e))
            finally:
                shim.zq_failalloc_disarm()
            assert np.array_equal(np.array(y.astype(mx.float32)), want), (name, k)
            if shim.zq_failalloc_seen() < k:
                break
    print(json.dumps({name: sorted(set(m)) for name, m in seen.items()}))
""")


def test_allocations_on_the_calling_thread_name_what_they_were_for():
    shim = str(BUILD / "testshim" / "libzq_failalloc.so")
    r = subprocess.run([sys.executable, "-c", CALLING_CHILD, shim], capture_output=True, text=True,
                       timeout=120, env=dict(os.environ, LD_PRELOAD=shim, ZQ_CPU_THREADS="4"))
    assert r.returncode == 0, (r.returncode, r.stdout, r.stderr[-2000:])
    always = {"the output", "the task queued on MLX's CPU stream"}
    # The list grows now and then; a small shape takes no allocation.
    sometimes = {"the list of CPU streams waited for at exit", "the shape of the grid of positions"}
    readers = {"gather_qmm": {"the readers of the indices"}}
    for name, messages in json.loads(r.stdout).items():
        named = {re.fullmatch(rf"\[zorvane\.{name}\] (?:ran out of memory|could not allocate \d+ "
                              rf"bytes) for (.+)\.", m)[1] for m in messages}
        assert always | readers.get(name, set()) <= named <= always | sometimes | readers.get(
            name, set()), (name, messages)
