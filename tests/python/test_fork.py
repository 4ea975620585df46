"""Children made with os.fork() exit normally, whatever the parent's CPU work was doing."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD_DEADLINE_S = 10.0

# Forks children at several points of a process's life and reports, one line per
# child, "<case> <exit code>" or "<case> hung" (killed after the deadline). Each
# child leaves with sys.exit(0): the interpreter shuts down and the C exit
# handlers and static destructors of every loaded library run.
DRIVER = textwrap.dedent("""
    import ctypes
    import multiprocessing
    import os
    import sys
    import time
    import numpy as np
    import mlx.core as mx
    import zorvane

    DEADLINE_S = float(sys.argv[1])

    def reap(case, pid):
        until = time.monotonic() + DEADLINE_S
        while time.monotonic() < until:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print(case, os.waitstatus_to_exitcode(status), flush=True)
                return
            time.sleep(0.005)
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print(case, "hung", flush=True)

    def fork(case, *arrays, work=None):
        pid = os.fork()
        if pid == 0:
            # MLX's allocator lock may have been held by one of the parent's
            # threads at the fork, and nothing releases it in the child: the
            # child frees no MLX memory, holding the arrays it inherited (and
            # those `work` queues) to the end.
            for a in arrays + (work() if work else ()):
                ctypes.pythonapi.Py_IncRef(ctypes.py_object(a))
            sys.exit(0)
        reap(case, pid)

    def queue_matmul(stream):
        x = mx.ones((1, K), stream=stream)
        y = zorvane.quantized_matmul(x, wq, s, "q4_k", stream=stream)
        mx.async_eval(y)
        return x, y

    def quantize_iq(stream):
        q = zorvane.quantize(rows, "iq4_xs", stream=stream)
        mx.eval(q)
        return tuple(q)

    def fork_with_multiprocessing(case):
        p = multiprocessing.get_context("fork").Process(target=time.sleep, args=(0,))
        p.start()
        p.join(DEADLINE_S)
        if p.exitcode is None:
            p.kill()
            p.join()
            print(case, "hung", flush=True)
        else:
            print(case, p.exitcode, flush=True)

    rng = np.random.default_rng(0)
    K = N = 2048
    wf = mx.array(rng.standard_normal((N, K)).astype(np.float32))

    fork("idle", wf)
    wq, s = zorvane.quantize(wf, "q4_k")
    mx.eval(zorvane.quantized_matmul(mx.ones((1, K)), wq, s, "q4_k"))
    fork("after-one-op", wf, wq, s)
    fork_with_multiprocessing("after-one-op-multiprocessing")
    # The child queues library work and leaves without waiting for it: on the
    # stream it inherited (whose thread it does not have, so the work never
    # runs), and on a stream of its own (whose work the exit drains).
    fork("queued-on-inherited-stream", wf, wq, s, work=lambda: queue_matmul(mx.default_stream(mx.cpu)))
    fork("queued-on-own-stream", wf, wq, s, work=lambda: queue_matmul(mx.new_stream(mx.cpu)))
    # An IQ encode runs on the CPU stream the child made, whose thread it has.
    rows = wf[:8]
    mx.eval(rows)
    fork("iq-quantize-on-own-stream", wf, rows, work=lambda: quantize_iq(mx.new_stream(mx.cpu)))

    # Forks while MLX's CPU stream (and the library's workers) run queued work:
    # right away, and a little into it.
    make = {
        "dequantize": lambda: zorvane.dequantize(wq, s, "q4_k", mx.float32),
        "row-matmul": lambda: zorvane.quantized_matmul(
            mx.array(rng.standard_normal((16, K)).astype(np.float32)), wq, s, "q4_k"),
        "gemm-matmul": lambda: zorvane.quantized_matmul(
            mx.array(rng.standard_normal((512, K)).astype(np.float32)), wq, s, "q4_k"),
    }
    for work in sys.argv[2].split(","):
        for delay in (0.0, 0.002, 0.02):
            outs = [make[work]() for _ in range(40 if work != "gemm-matmul" else 10)]
            mx.async_eval(*outs)
            time.sleep(delay)
            fork(f"during-{work}-{delay}", wf, wq, s, *outs)
            mx.eval(*outs)
        outs = [make[work]() for _ in range(10)]
        mx.async_eval(*outs)
        fork_with_multiprocessing(f"during-{work}-multiprocessing")
        mx.eval(*outs)
    print("parent done", flush=True)
""")


def run_driver(works):
    """{case: exit code or "hung"} of every child the driver forked."""
    # A fresh interpreter, so that a hung child can wedge only this process, not pytest.
    run = subprocess.run([sys.executable, "-c", DRIVER, str(CHILD_DEADLINE_S), ",".join(works)],
                         capture_output=True, text=True, timeout=600)
    lines = run.stdout.splitlines()
    assert run.returncode == 0 and lines[-1:] == ["parent done"], run.stderr[-2000:]
    results = dict(line.split() for line in lines[:-1])
    cases = ["idle", "after-one-op", "after-one-op-multiprocessing", "queued-on-inherited-stream",
             "queued-on-own-stream", "iq-quantize-on-own-stream"]
    for work in works:
        cases += [f"during-{work}-{delay}" for delay in (0.0, 0.002, 0.02)]
        cases.append(f"during-{work}-multiprocessing")
    assert sorted(results) == sorted(cases)
    return results


def test_forked_children_exit_promptly():
    results = run_driver(["dequantize", "row-matmul", "gemm-matmul"])
    assert {case: r for case, r in results.items() if r != "0"} == {}


# Forks again and again while daemon threads wait on a shared event, and prints
# how many children did not exit 0 within the deadline (each is then killed).
# A child either leaves at once with sys.exit(0), running the exit hooks, or
# waits on the same event from threads of its own while its main thread sets
# the event step by step, and leaves with os._exit(0).
WAITERS_DRIVER = textwrap.dedent("""
    import os, sys, threading, time
    import zorvane as zq

    parents, children, forks, deadline = map(float, sys.argv[1:])
    h = zq.shared_event_create()
    for _ in range(int(parents)):  # the parent never sets the event
        threading.Thread(target=zq.shared_event_wait, args=(h, 2**64 - 1), daemon=True).start()
    time.sleep(0.05)

    def child():
        if not children:
            sys.exit(0)
        def wait_each():
            for v in (1, 2, 3):
                zq.shared_event_wait(h, v)
        threads = [threading.Thread(target=wait_each) for _ in range(int(children))]
        for t in threads:
            t.start()
        for v in (1, 2, 3):
            time.sleep(0.002)
            zq.shared_event_set(h, v)
        for t in threads:
            t.join()
        os._exit(0)

    failed = 0
    for _ in range(int(forks)):
        sum(range(20000))  # lets the waiters take turns at the interpreter lock
        pid = os.fork()
        if pid == 0:
            child()
        until = time.monotonic() + deadline
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < until:
            time.sleep(0.002)
        if not done[0]:
            os.kill(pid, 9)
            done = os.waitpid(pid, 0)
        failed += os.waitstatus_to_exitcode(done[1]) != 0
    print(failed)
""")


@pytest.mark.parametrize("parents,children,forks", [(8, 0, 100), (1, 1, 20), (1, 2, 20), (4, 1, 20)])
def test_children_of_a_process_whose_threads_wait_on_an_event(parents, children, forks):
    run = subprocess.run([sys.executable, "-c", WAITERS_DRIVER, str(parents), str(children),
                          str(forks), "5"], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["0"]


# A fresh process starts its first products (row path, GEMM path, dequantize,
# gather_qmm) either with mx.async_eval or on another thread, while one thread
# forks children at random moments of those first milliseconds. Each child
# computes the same products on a stream of its own and writes their digests to
# a pipe; the parent prints "<children> <hung> <failed> <wrong>" once its own
# results are in.
FIRST_PRODUCTS_DRIVER = textwrap.dedent("""
    import hashlib, os, random, sys, threading, time
    import numpy as np
    import mlx.core as mx
    import zorvane

    mode, forks, seed, span_ms, deadline = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \\
        float(sys.argv[4]), float(sys.argv[5])
    random.seed(seed)
    rng = np.random.default_rng(seed)
    K, N, E = 1024, 512, 4

    def q8_0(rows):
        # Random codes under a small float16 scale: q8_0 wire bytes made without the library.
        blocks = rng.integers(0, 256, (rows, K // 32, 34), dtype=np.uint8)
        blocks[..., :2] = np.full((rows, K // 32, 1), 0.01, np.float16).view(np.uint8)
        return blocks.reshape(rows, -1)

    w = mx.array(q8_0(N))
    experts = mx.array(q8_0(E * N).reshape(E, N, -1))
    s = mx.zeros((1,), mx.float16)
    x_row = mx.array(rng.standard_normal((4, K)).astype(np.float16))
    x_gemm = mx.array(rng.standard_normal((32, K)).astype(np.float16))
    x_tokens = mx.array(rng.standard_normal((6, 1, K)).astype(np.float16))
    routes = mx.array(np.array([0, 3, 1, 3, 2, 0], np.uint32))
    mx.eval(w, experts, s, x_row, x_gemm, x_tokens, routes)

    def products(stream=None):
        return [zorvane.quantized_matmul(x_row, w, s, "q8_0", stream=stream),
                zorvane.quantized_matmul(x_gemm, w, s, "q8_0", stream=stream),
                zorvane.dequantize(w, s, "q8_0", mx.float16, stream=stream),
                zorvane.gather_qmm(x_tokens, experts, s, "q8_0", rhs_indices=routes, stream=stream)]

    def digests(arrays):
        return " ".join(hashlib.sha1(np.array(a).tobytes()).hexdigest() for a in arrays)

    read_end, write_end = os.pipe()
    children = []

    def fork_children():
        for _ in range(forks):
            time.sleep(random.uniform(0, span_ms / forks) / 1000)
            pid = os.fork()
            if pid == 0:
                # The inherited streams have no threads here: compute on a new one.
                out = products(mx.new_stream(mx.cpu))
                mx.eval(out)
                os.write(write_end, (digests(out) + "\\n").encode())
                os._exit(0)
            children.append((pid, time.monotonic()))

    if mode == "async":
        outs = products()
        mx.async_eval(outs)
        fork_children()
    else:
        made = []
        worker = threading.Thread(target=lambda: (made.extend(products()), mx.eval(made)))
        worker.start()
        fork_children()
        worker.join()
        outs = made
    mx.eval(outs)

    hung = failed = 0
    for pid, forked in children:
        while not (done := os.waitpid(pid, os.WNOHANG))[0]:
            if time.monotonic() - forked > deadline:
                os.kill(pid, 9)
                done = os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.002)
        else:
            failed += os.waitstatus_to_exitcode(done[1]) != 0
    os.close(write_end)
    with os.fdopen(read_end) as f:
        reported = f.read().splitlines()
    wrong = sum(line != digests(outs) for line in reported)
    print(len(children), hung, failed, wrong + len(children) - hung - failed - len(reported))
""")


@pytest.mark.parametrize("threads", ["1", "4", "8", "16"])
@pytest.mark.parametrize("mode", ["async", "thread"])
def test_children_forked_during_the_first_products_compute_and_exit(mode, threads):
    forks, spans_ms = 6, (1, 4, 12)
    for seed, span in enumerate(spans_ms):
        env = dict(os.environ, ZQ_CPU_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", FIRST_PRODUCTS_DRIVER, mode, str(forks), str(seed),
                              str(span), str(CHILD_DEADLINE_S)],
                             capture_output=True, text=True, timeout=600, env=env)
        assert run.returncode == 0, run.stderr[-2000:]
        children, hung, failed, wrong = map(int, run.stdout.split())
        assert (children, hung, failed, wrong) == (forks, 0, 0, 0), f"span {span} ms"
