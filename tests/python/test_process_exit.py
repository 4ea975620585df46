"""Process exit with CPU work still queued, and the engine the GEMM path binds."""

import os
import re
import subprocess
import sys
import textwrap
import time

import pytest

# Queues quantize, quantized_matmul on both the row and the GEMM path, and
# dequantize, then leaves the interpreter without waiting for any of it. The
# weights are 128 encoded rows repeated: encoding all 2048 (or drawing the
# floats in double) would be most of a child's time and none of the work in
# flight at the exit.
EXIT_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    import mlx.core as mx
    import zorvane
    K = N = 2048
    rng = np.random.default_rng(int(sys.argv[1]))
    wf = mx.array(rng.standard_normal((N, K), dtype=np.float32))
    wq, s = zorvane.quantize(wf[:128], "q4_k")
    wq = mx.tile(wq, (N // 128, 1))
    mx.eval(wq, s)
    outs = [zorvane.quantized_matmul(mx.array(rng.standard_normal((M, K), dtype=np.float32)),
                                     wq, s, "q4_k") for M in (1, 17, 64, 512)]
    outs.append(zorvane.dequantize(wq, s, "q4_k", mx.float32))
    outs.extend(zorvane.quantize(wf, "q8_0"))
    mx.async_eval(*outs)
""")

RUNS = 50
# A child takes up to 2.5 s here (8-vCPU 2.0 GHz Xeon) with four other cores
# busy: the deadline leaves twice that again for a machine half as fast.
DEADLINE_S = 20.0


def run_all(args_of_run, env=None, parallel=4, runs=RUNS, expected=0):
    """Runs the children a few at a time; a child past its deadline is killed
    and reported as hung, and once a run has failed no more are started.
    Returns (run, returncode or 'hung', stderr) of the runs that did not exit
    with `expected`."""
    failures, pending, running = [], list(range(runs)), []
    while (pending and not failures) or running:
        while pending and not failures and len(running) < parallel:
            i = pending.pop(0)
            p = subprocess.Popen(args_of_run(i), env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
            running.append((i, p, time.monotonic()))
        time.sleep(0.02)
        for entry in list(running):
            i, p, t0 = entry
            if p.poll() is None and time.monotonic() - t0 < DEADLINE_S:
                continue
            running.remove(entry)
            if p.poll() is None:
                p.kill()
                failures.append((i, "hung", p.communicate()[1][-2000:]))
            elif p.returncode != expected:
                failures.append((i, p.returncode, p.communicate()[1][-2000:]))
            else:
                p.communicate()
    return failures


def test_exit_with_queued_work_is_clean():
    failures = run_all(lambda i: [sys.executable, "-c", EXIT_SCRIPT, str(i)])
    assert not failures, failures[:3]


# Daemon threads still waiting on a shared event when the program ends. The
# atexit handler registered before the import runs on the thread that shuts
# the interpreter down: it waits there too, or sets the event and joins the
# waiters, which must have returned. A framework may also run the exit hooks
# early, after which a timed wait on another thread still times out. A check
# that fails ends the process with code 1.
WAITERS_AT_EXIT_SCRIPT = textwrap.dedent("""
    import atexit, os, sys, threading, time
    late = []
    atexit.register(lambda: [f() for f in late])
    import zorvane as zq
    threads, how = int(sys.argv[1]), sys.argv[2]
    h = zq.shared_event_create()
    returned = []
    def wait():
        if how == "long limit":
            zq.shared_event_wait(h, 1, 3_600_000)
        elif how == "short waits":
            while not zq.shared_event_wait(h, 1, 1):
                pass
        else:
            zq.shared_event_wait(h, 1)
        returned.append(True)
    waiters = [threading.Thread(target=wait, daemon=True) for _ in range(threads)]
    for t in waiters:
        t.start()
    if how == "waits at exit too":
        late.append(lambda: zq.shared_event_wait(h, 1, 30))
    def set_and_join():
        zq.shared_event_set(h, 1)
        until = time.monotonic() + 5
        for t in waiters:
            t.join(until - time.monotonic())
        if len(returned) != threads:
            os._exit(1)
    if how == "set and joined at exit":
        late.append(set_and_join)
    if how == "after an early run of the exit hooks":
        atexit._run_exitfuncs()
        timed = threading.Thread(target=zq.shared_event_wait, args=(h, 1, 100))
        timed.start()
        timed.join(5)
        if timed.is_alive() or zq.shared_event_wait(h, 1, 100):
            os._exit(1)
    garbage = [str(i) for i in range(300000)]
    time.sleep(0.05)
    sys.exit(3)
""")


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("how", ["no limit", "long limit", "short waits", "waits at exit too",
                                 "set and joined at exit", "after an early run of the exit hooks"])
def test_exit_code_survives_daemon_threads_waiting_on_an_event(how, threads):
    failures = run_all(lambda i: [sys.executable, "-c", WAITERS_AT_EXIT_SCRIPT, str(threads), how],
                       runs=24, expected=3)
    assert not failures, failures[:3]


def test_gemm_path_binds_its_own_engine():
    """With MLX (and its bundled BLAS) loaded first, the library's GEMM path
    multiplies with its own engine: it binds no BLAS symbol from any library,
    its engine's entry points resolve inside libzorvane, and no BLAS that
    starts threads of its own is mapped."""
    code = textwrap.dedent("""
        import mlx.core as mx
        import zorvane
        x = mx.ones((20, 256))
        wq, s = zorvane.quantize(mx.ones((32, 256)), "q8_0")
        mx.eval(zorvane.quantized_matmul(x, wq, s, "q8_0"))
        print(open("/proc/self/maps").read())
    """)
    env = dict(os.environ, LD_DEBUG="bindings")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=60)
    bindings = re.findall(r"binding file (\S*libzorvane\.so) \[\d+\] to (\S+) \[\d+\]: "
                          r"normal symbol `([^']+)'", out.stderr)
    assert bindings
    blas = [b for b in bindings if re.search(r"cblas_|^s?gemm_?$|^sgemm", b[2])]
    assert not blas, blas
    engine = [b for b in bindings if re.match(r"_ZN7zorvane(6detail8zq_sgemm|\d+sgemm_)", b[2])]
    assert engine and all(b[1] == b[0] for b in engine), engine
    mapped = {line.split()[-1] for line in out.stdout.splitlines() if "blas" in line}
    assert not [m for m in mapped if m.startswith("/usr/lib")], mapped
