#!/usr/bin/env python3
"""Batched activations against one weight matrix, and small products on many threads.

Run after scripts/build.sh, from the repository root:

    python3 bench/bench_batched.py                 # ZQ_BUILD_DIR selects the build tree
    python3 bench/bench_batched.py --before OTHER/build/dev   # also times another build tree

Every figure comes from fresh processes per thread count (1 and all, ZQ_CPU_THREADS set),
so the pool is built at that count; each build is run in processes of its own. The builds and
thread counts alternate over --rounds rounds and each figure is the best of its rounds, which
keeps bursts of other work on the machine out of the ratios; the load average is printed.

(a) `zorvane.quantized_matmul`, N = K = 4096, float16 x, 2-D w, on MLX's CPU stream: a
    batched x (B, M, K) against the same rows stacked as one matrix. Targets:
      B*M <= 16:           time(B, M, K) <= 1.15 x time(B*M, K)
      B*M > 16, M <= 16:   time(B, M, K) <= 1.15 x ceil(B*M / 16) x time(16, K)
      GEMM path, M > 16:   time(B, M, K) <= 1.15 x time(B*M, K)
    The ratio printed is time(B, M, K) / reference; times include graph building.
(b) Small products, M = 1, float32 x, through `zorq_qmm_cpu` (test shim), one after
    another over many distinct weight matrices, as the layers of a small model's decode
    step: time per product at 1 and all threads and their ratio (target <= 1.05).
"""

import argparse
import json
import math
import os
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bench_cpu  # noqa: E402
from bench_cpu import best_time, mx, np, ptr, random_weights  # noqa: E402

BATCH_CODECS = ["q4_k", "q8_0", "q6_k", "iq4_xs"]
# (B, M): batched shapes; the reference is derived from B * M and M.
BATCH_SHAPES = [(8, 1), (16, 1), (4, 4), (64, 1), (8, 8), (2, 32)]
# (codec, N, K): weight rows x row length.
SMALL = [("q8_0", 256, 640), ("q8_0", 1024, 640), ("q8_0", 2048, 640), ("q8_0", 640, 2048),
         ("q4_k", 640, 4096), ("q4_k", 4096, 4096)]
SMALL_COUNT = 126  # distinct matrices per pass
TARGET_BATCH, TARGET_SMALL = 1.15, 1.05


def reference(B, M):
    """(rows of the stacked product, how many times it counts) for the batched shape."""
    rows = B * M
    if rows > 16 and M <= 16:
        return 16, math.ceil(rows / 16)
    return rows, 1


def batch_rows(reps):
    rng = np.random.default_rng(5)
    N = K = 4096
    placeholder = mx.array([0], dtype=mx.uint8)
    res = {}
    with mx.stream(mx.cpu):
        for codec in BATCH_CODECS:
            w = mx.array(random_weights(codec, N, K, rng))
            mx.eval(w)

            def timed(shape):
                x = mx.array(rng.uniform(-1, 1, size=shape).astype(np.float16))
                mx.eval(x)
                return best_time(lambda: mx.eval(bench_cpu.zorvane.quantized_matmul(x, w, placeholder, codec)), reps)

            for B, M in BATCH_SHAPES:
                rows, _ = reference(B, M)
                res[f"{codec} {B} {M}"] = {"batched": timed((B, M, K)), "stacked": timed((rows, K))}
    return res


def small_rows(passes):
    rng = np.random.default_rng(6)
    res = {}
    for codec, N, K in SMALL:
        count = SMALL_COUNT if N * K <= 4096 * 1024 else 16
        ws = [random_weights(codec, N, K, rng) for _ in range(count)]
        x = rng.uniform(-1, 1, size=(1, K)).astype(np.float32)
        out = np.empty((1, N), np.float32)
        args = [(ptr(out), ptr(x), ptr(w), 1, N, K, 1, codec.encode(), 0) for w in ws]

        def one_pass():
            for a in args:
                bench_cpu.LIB.zq_shim_qmm(*a)

        res[f"{codec} {N} {K}"] = best_time(one_pass, passes) / count
    return res


def child(reps):
    return {"threads": bench_cpu.LIB.zq_shim_cpu_threads(), "batch": batch_rows(reps), "small": small_rows(reps)}


def run_child(build, threads, reps):
    env = dict(os.environ, ZQ_CPU_THREADS=str(threads), ZQ_BUILD_DIR=build)
    cmd = [sys.executable, __file__, "--child", "--reps", str(reps)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def best_of(runs):
    """The fastest time of each figure over several processes' results."""
    def merge(values):
        if isinstance(values[0], dict):
            return {k: merge([v[k] for v in values]) for k in values[0]}
        return min(values)
    return merge(runs)


def load():
    return open("/proc/loadavg").read().split(" ")[:3]


def print_batch(name, runs):
    print(f"(a) {name}: quantized_matmul, N = K = 4096, float16 x; ms, ratio = batched / reference "
          f"(target <= {TARGET_BATCH})")
    print(f"{'codec':7} {'B':>3} {'M':>3} {'reference':>12}" +
          "".join(f" {'t=' + str(r['threads']):>8} {'ref':>7} {'ratio':>6}" for r in runs))
    for codec in BATCH_CODECS:
        for B, M in BATCH_SHAPES:
            rows, times = reference(B, M)
            ref = f"{times} x ({rows},K)" if times > 1 else f"({rows},K)"
            cells = ""
            for r in runs:
                t = r["batch"][f"{codec} {B} {M}"]
                stacked = t["stacked"] * times
                cells += f" {t['batched'] * 1e3:8.3f} {stacked * 1e3:7.3f} {t['batched'] / stacked:6.2f}"
            print(f"{codec:7} {B:3} {M:3} {ref:>12}{cells}")
    print()


def print_small(name, one, many, before=None):
    print(f"(b) {name}: M = 1 products over distinct matrices, us per product; "
          f"ratio = all threads / 1 thread (target <= {TARGET_SMALL})")
    head = f"{'codec':7} {'N x K':>11} {'MiB':>6} {'1 thread':>9} {'t=' + str(many['threads']):>9} {'ratio':>6}"
    if before:
        head += f" {'before 1':>9} {'before t':>9} {'ratio':>6} {'now/before (all)':>17}"
    print(head)
    for codec, N, K in SMALL:
        key = f"{codec} {N} {K}"
        mib = len(random_weights(codec, 1, K, np.random.default_rng(0)).tobytes()) * N / 2**20
        a, b = one["small"][key], many["small"][key]
        line = f"{codec:7} {f'{N}x{K}':>11} {mib:6.2f} {a * 1e6:9.1f} {b * 1e6:9.1f} {b / a:6.2f}"
        if before:
            c, d = before[0]["small"][key], before[1]["small"][key]
            line += f" {c * 1e6:9.1f} {d * 1e6:9.1f} {d / c:6.2f} {b / d:17.2f}"
        print(line)
    print()


def main():
    ap = argparse.ArgumentParser(description="batched activations and small products")
    ap.add_argument("--before", help="another build tree to time the same way (e.g. main's)")
    ap.add_argument("--reps", type=int, default=7, help="best of this many passes")
    ap.add_argument("--rounds", type=int, default=3,
                    help="processes per build and thread count; each figure is the best of them")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        bench_cpu.load_build()  # the build tree's module and test shim
        print(json.dumps(child(args.reps)))
        return
    build = str(bench_cpu.BUILD)
    all_threads = os.cpu_count()
    print(f"cores: {all_threads}; load average at start: {' '.join(load())}")
    builds = [("this build", build)] + ([("before", args.before)] if args.before else [])
    for _, path in builds:
        bench_cpu.require_build(bench_cpu.build_tree(path))
    # Rounds alternate the builds and thread counts, so that a burst of other
    # work on the machine does not fall on one configuration only.
    raw = {(name, t): [] for name, _ in builds for t in (1, all_threads)}
    for _ in range(args.rounds):
        for name, path in builds:
            for t in (1, all_threads):
                raw[(name, t)].append(run_child(path, t, args.reps))
    runs = {name: [best_of(raw[(name, t)]) for t in (1, all_threads)] for name, _ in builds}
    for name, _ in builds:
        print_batch(name, runs[name])
    print_small("this build", *runs["this build"], before=runs.get("before"))
    print(f"load average at end: {' '.join(load())}")


if __name__ == "__main__":
    main()
