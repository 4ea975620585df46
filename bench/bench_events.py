#!/usr/bin/env python3
"""Idle shared-event waiters against the rest of the process.

Run after scripts/build.sh, from the repository root:

    python3 bench/bench_events.py            # ZQ_BUILD_DIR selects another build tree
    python3 bench/bench_events.py --waiters 200 --reps 3

For `--waiters` threads blocked in `zorvane.shared_event_wait` on an event nobody sets, and
for the same number of threads blocked in `threading.Event().wait()` as the yardstick:
(a) the time to start them (each `Thread.start` returns once its thread runs);
(b) the main thread's pure-Python loop while they wait, as a slow-down against no waiters;
(c) how long a 100 ms timed `shared_event_wait` in the main thread takes while they wait.
Medians of `--reps` runs; every figure is wall time on this machine, so compare rows of one run.
"""
import argparse
import os
import pathlib
import statistics
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
zq = None  # the build tree's package, imported once the arguments are read


def load_build():
    global zq
    build = pathlib.Path(os.environ.get("ZQ_BUILD_DIR", "build/dev"))
    build = build if build.is_absolute() else ROOT / build
    if not (build / "zorvane").is_dir():
        sys.exit(f"{build / 'zorvane'} not found: build the tree first (scripts/build.sh; "
                 "ZQ_BUILD_DIR selects another build tree)")
    sys.path.insert(0, str(build))
    import zorvane
    zq = zorvane


def loop_seconds(n=2_000_000):
    t = time.perf_counter()
    s = 0
    for i in range(n):
        s += i
    return time.perf_counter() - t


def measure(kind, count):
    """(start seconds, loop seconds, 100 ms timed wait seconds) with `count` idle waiters."""
    h = zq.shared_event_create()
    stop = threading.Event()
    target = (lambda: zq.shared_event_wait(h, 1)) if kind == "shared_event_wait" else stop.wait
    threads = [threading.Thread(target=target, daemon=True) for _ in range(count)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    started = time.perf_counter() - t
    time.sleep(0.2)  # every waiter is inside its wait
    loop = loop_seconds()
    probe = zq.shared_event_create()
    t = time.perf_counter()
    zq.shared_event_wait(probe, 1, 100)
    timed = time.perf_counter() - t
    zq.shared_event_set(h, 1)
    stop.set()
    for th in threads:
        th.join()
    zq.shared_event_destroy(h)
    zq.shared_event_destroy(probe)
    return started, loop, timed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--waiters", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    load_build()
    idle = statistics.median(loop_seconds() for _ in range(args.reps))
    print(f"{args.waiters} idle waiters; main-thread loop alone: {idle * 1e3:.0f} ms")
    print(f"{'waiters':<20}{'start (s)':>12}{'loop slow-down':>16}{'100 ms wait (ms)':>18}")
    for kind in ("threading.Event", "shared_event_wait"):
        runs = [measure(kind, args.waiters) for _ in range(args.reps)]
        start, loop, timed = (statistics.median(r[i] for r in runs) for i in range(3))
        print(f"{kind:<20}{start:>12.2f}{loop / idle:>15.1f}x{timed * 1e3:>18.0f}")


if __name__ == "__main__":
    main()
