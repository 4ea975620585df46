#!/usr/bin/env python3
"""Peak memory and time of CPU products whose inputs are not laid out one row after another:
float32 broadcasts of strided sources (evaluated, lazy, made inside mx.compile, through
gather_qmm), broadcasts routed 16 positions to each expert (gather_qmm's batched path), a batch
of transposed matrices, a broadcast of rows, an expert stack whose rows are not row-major; and
gather_qmm without lhs_indices under an address-space limit.

Run after scripts/build.sh, from the repository root:

    python3 bench/bench_layouts_memory.py [case ...]   # "limit" for the last case; ZQ_BUILD_DIR
                                                       # selects another build tree

Each case runs in a child of its own (ZQ_CPU_THREADS=4): the peak resident set (VmHWM after a
reset) and MLX's peak memory, both less the output, the first evaluation's time and the median
of 3 more. The limit case runs 15 children with 4-8 MiB of address space left and counts how
each ended. Goal: the extra memory stays a small part of the input (well under its size).
"""
import argparse, json, os, pathlib, subprocess, sys, textwrap

CHILD = textwrap.dedent(r'''
import json, re, sys, time
import mlx.core as mx, numpy as np
import zorvane as zq
case = sys.argv[1]
NONE = mx.array([])
K = 4096
def q(n, k):
    w, _ = zq.quantize(mx.random.normal((n, k)), "q8_0"); mx.eval(w); return w
def rss():
    s = open("/proc/self/status").read()
    return int(re.search(r"VmRSS:\s+(\d+)", s).group(1)) * 1024
def hwm():
    return int(re.search(r"VmHWM:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024
mx.random.seed(0)
if case == "f32_step2_eval" or case == "f32_step2_lazy" or case == "f32_step2_gather":
    W = q(8, K); src = mx.random.normal((1, 1, 2 * K))[..., ::2]; mx.eval(src)
    def make():
        x = mx.broadcast_to(src, (65536, 1, K))
        if case == "f32_step2_eval": mx.eval(x)
        if case == "f32_step2_gather":
            return zq.gather_qmm(x, W[None], NONE, "q8_0", rhs_indices=mx.zeros((65536,), mx.uint32))
        return zq.quantized_matmul(x, W, NONE, "q8_0")
elif case == "f16_step2_gather":
    W = q(8, K); src = mx.random.normal((1, 1, 2 * K)).astype(mx.float16)[..., ::2]; mx.eval(src)
    def make():
        x = mx.broadcast_to(src, (65536, 1, K))
        return zq.gather_qmm(x, W[None], NONE, "q8_0", rhs_indices=mx.zeros((65536,), mx.uint32))
elif case in ("f32_gather_batched", "f16_gather_batched"):
    # 16 positions per expert: the batched path, which stacks every expert's activations at once.
    W = q(4096 * 8, K).reshape(4096, 8, -1); src = mx.random.normal((1, 1, K))
    if case == "f16_gather_batched": src = src.astype(mx.float16)
    rhs = mx.array(np.arange(65536) % 4096, dtype=mx.uint32); mx.eval(src, rhs)
    def make():
        return zq.gather_qmm(mx.broadcast_to(src, (65536, 1, K)), W, NONE, "q8_0", rhs_indices=rhs)
elif case == "f16_step2_eval":
    W = q(8, K); src = mx.random.normal((1, 1, 2 * K)).astype(mx.float16)[..., ::2]; mx.eval(src)
    def make():
        x = mx.broadcast_to(src, (65536, 1, K)); mx.eval(x)
        return zq.quantized_matmul(x, W, NONE, "q8_0")
elif case == "f32_colslice":
    W = q(8, K); src = mx.random.normal((3, 2 * K))[:, :K]; mx.eval(src)
    def make():
        x = mx.broadcast_to(src, (4096, 3, K)); mx.eval(x)
        return zq.quantized_matmul(x, W, NONE, "q8_0")
elif case == "f32_compile":
    W = q(8, K); src = mx.random.normal((1, 1, K)); mx.eval(src)
    f = mx.compile(lambda s: zq.quantized_matmul(mx.broadcast_to(s, (65536, 1, K)), W, NONE, "q8_0"))
    def make(): return f(src)
elif case == "f16_transposed_batch":
    W = q(8, 2048); t = mx.random.normal((4096, 2048, 16)).astype(mx.float16); mx.eval(t)
    def make(): return zq.quantized_matmul(mx.swapaxes(t, -1, -2), W, NONE, "q8_0")
elif case == "f16_rows_broadcast":
    W = q(8, 2048); src = mx.random.normal((4096, 1, 2048)).astype(mx.float16); mx.eval(src)
    def make(): return zq.quantized_matmul(mx.broadcast_to(src, (4096, 16, 2048)), W, NONE, "q8_0")
elif case == "expert_stack":
    w = q(64 * 512, 1024).reshape(64, 512, 1088)
    wide = mx.concatenate([w, w], axis=-1); mx.eval(wide)
    x = mx.random.normal((256, 1, 1024)).astype(mx.float16)
    rhs = mx.array(np.arange(256) % 64, dtype=mx.uint32); mx.eval(x, rhs)
    def make(): return zq.gather_qmm(x, wide[..., :1088], NONE, "q8_0", rhs_indices=rhs)
mx.synchronize()
held = mx.get_active_memory(); base = rss()
open("/proc/self/clear_refs", "w").write("5")
mx.reset_peak_memory()
t0 = time.perf_counter(); y = make(); mx.eval(y); first = time.perf_counter() - t0
peak_rss = hwm() - base - y.nbytes
peak_mlx = mx.get_peak_memory() - held - y.nbytes
ts = []
for _ in range(3):
    del y
    t0 = time.perf_counter(); y = make(); mx.eval(y); ts.append(time.perf_counter() - t0)
print(json.dumps(dict(case=case, rss_mib=peak_rss / 2**20, mlx_mib=peak_mlx / 2**20,
                      first_ms=first * 1e3, ms=sorted(ts)[1] * 1e3)))
''')

LIMIT = textwrap.dedent(r'''
import re, resource, sys
import mlx.core as mx, numpy as np
import zorvane as zq
NONE = mx.array([])
w, _ = zq.quantize(mx.random.normal((2, 8, 256)).reshape(16, 256), "q8_0")
w = w.reshape(2, 8, 272)
row = mx.random.normal((1, 1, 256)).astype(mx.float16)
mx.eval(w, row)
x = mx.broadcast_to(row, (2**22, 1, 256))
rhs = mx.zeros((2**22,), mx.uint32); mx.eval(rhs)
vm = int(re.search(r"VmSize:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (int(sys.argv[1]) << 20), resource.RLIM_INFINITY))
try:
    mx.eval(zq.gather_qmm(x, w, NONE, "q8_0", rhs_indices=rhs))
    print("computed")
except (MemoryError, RuntimeError) as e:
    print(type(e).__name__, str(e)[:100])
''')

ROOT = pathlib.Path(__file__).resolve().parents[1]
CASES = ["f32_step2_eval", "f32_step2_lazy", "f16_step2_eval", "f32_colslice", "f32_compile",
         "f32_step2_gather", "f16_step2_gather", "f32_gather_batched", "f16_gather_batched",
         "f16_transposed_batch", "f16_rows_broadcast", "expert_stack"]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("cases", nargs="*", metavar="case",
                    help="cases to run (default: all but limit): " + ", ".join(CASES + ["limit"]))
    args = ap.parse_args()
    unknown = [c for c in args.cases if c not in CASES + ["limit"]]
    if unknown:
        ap.error("unknown case " + ", ".join(unknown))
    build = pathlib.Path(os.environ.get("ZQ_BUILD_DIR", "build/dev"))
    build = build if build.is_absolute() else ROOT / build
    if not (build / "zorvane").is_dir():
        sys.exit(f"{build / 'zorvane'} not found: build the tree first (scripts/build.sh; "
                 "ZQ_BUILD_DIR selects another build tree)")
    env = dict(os.environ, PYTHONPATH=str(build), ZQ_CPU_THREADS="4")
    for c in args.cases or CASES:
        if c == "limit":
            outcomes = {}
            for mib in (4, 5, 6, 7, 8) * 3:
                r = subprocess.run([sys.executable, "-c", LIMIT, str(mib)], env=env,
                                   capture_output=True, text=True)
                key = f"rc={r.returncode} " + (r.stdout.strip().split(" ")[0] if r.stdout.strip() else "")
                outcomes[key] = outcomes.get(key, 0) + 1
            print(json.dumps(dict(case="gather_default_under_limit", outcomes=outcomes)))
            continue
        r = subprocess.run([sys.executable, "-c", CHILD, c], env=env, capture_output=True, text=True)
        print(r.stdout.strip() if r.returncode == 0 else f"{c}: rc={r.returncode} {r.stderr[-300:]}")


if __name__ == "__main__":
    main()
