#!/usr/bin/env python3
"""CPU kernels: dequantize throughput and quantized matrix-vector / small-batch products.

Run after scripts/build.sh, from the repository root:

    python3 bench/bench_cpu.py            # ZQ_BUILD_DIR selects another build tree

(a) Dequantize throughput per codec, in GB/s of float32 output, on one thread (the
    decoder on the calling thread) and on all threads (the worker pool), with the
    scaling as a fraction of linear.
(b) out = x . W^T with K = N = 4096 and M = 1 and 8, for several codecs, against MLX's
    own CPU `quantized_matmul` with 4-bit affine weights of the same shape and against a
    float32 `matmul` (MLX's Linux wheel multiplies through the reference BLAS it
    bundles); ratios > 1 mean ours is faster. When the integer dot kernels are
    present, the float row path (ZQ_CPU_NEON=0) is timed as well.
(c) The operation itself: `zorvane.quantized_matmul` (x float32, computed in bfloat16 as the
    operation does) with K = N = 4096 over a sweep of M = 1 ... 16 and 64 rows, evaluated on
    MLX's CPU stream, against MLX's 4-bit `quantized_matmul` and a float32 `matmul` of the same
    shapes; ratios > 1 mean ours is faster. Times include graph building and evaluation.
(d) The whole table, every codec, on one thread and on all threads (each in a fresh process
    with ZQ_CPU_THREADS set): `zorq_qmm_cpu` with K = N = 4096 at M = 1, 4, 16, 17, 64, 512
    (transposed weights: M <= 16 takes the integer row path, more rows the GEMM path), float32
    dequantize GB/s of output, the memcpy GB/s of the same output size on the same run, and the
    all-threads / one-thread speed-up of each product.
(e) What an operation pays around its kernels, in fresh processes at 1 and all threads with
    ZQ_CPU_SPIN_US 0 (the default) and a positive spin: the median cost of an empty parallel loop
    (8 chunks per thread), of a tiny product (q4_k, M = 1, K = N = 256) through the kernel and
    through the operation, the q4_k 4096 x 4096 matvec (best of 20) with its speed-up over one
    thread, and the dequantize operation (q4_k 4096 x 4096 to float32 and float16, each into a
    fresh output as MLX allocates it) against its kernel decoding into a reused buffer.
Our kernels are reached through the test shim (ctypes releases the GIL during a call) in
(a), (b) and (d), and through the Python module in (c).

(f) The GEMM path's float engine alone, every form this processor runs (the chosen one
    marked): GFLOP/s of the panel products (M = 17, 64, 512 rows x 128 columns x depth 2048,
    B stored depth x 128 and 128 x depth) on one thread, and aggregated over all threads
    calling it at once at M = 512.

    python3 bench/bench_cpu.py --sections d --codecs q4_k,q8_0 --m 17,64,512
    python3 bench/bench_cpu.py --sections e --spin 1000
"""

import argparse
import concurrent.futures
import json
import subprocess

import ctypes
import os
import pathlib
import sys
import time

import mlx.core as mx  # first, as in a user's process: MLX binds its own bundled BLAS
import numpy as np
from gguf import GGML_QUANT_SIZES, GGMLQuantizationType

ROOT = pathlib.Path(__file__).resolve().parents[1]


def build_tree(path):
    """A build directory, relative to the repository or absolute."""
    path = pathlib.Path(path)
    return path if path.is_absolute() else ROOT / path


BUILD = build_tree(os.environ.get("ZQ_BUILD_DIR", "build/dev"))
LIB = zorvane = None  # set by load_build()


def require_build(build):
    """The test shim of a build tree, or exit naming what to run first."""
    shim = build / "testshim" / "libzq_testshim.so"
    if not shim.is_file():
        sys.exit(f"{shim} not found: build the tree first (scripts/build.sh; ZQ_BUILD_DIR "
                 "selects another build tree)")
    return shim


def load_build():
    """Load the build tree's test shim and package, after the arguments are read: --help works
    without a build."""
    global LIB, zorvane
    shim = require_build(BUILD)
    LIB = ctypes.CDLL(str(shim))
    sys.path.insert(0, str(BUILD))
    import zorvane as package
    zorvane = package


CODECS = ["q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0",
          "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs", "iq2_xxs", "iq2_xs", "iq2_s", "iq1_s", "iq1_m"]
MATVEC_CODECS = ["q4_k", "q6_k", "q8_0", "q4_0", "iq4_xs", "iq2_xxs"]
FP16_FIELDS = {"q4_1": (0, 2), "q5_1": (0, 2), "q4_k": (0, 2), "q5_k": (0, 2),
               "q2_k": (80, 82), "q3_k": (108,), "q6_k": (208,), "iq1_m": ()}


def ptr(a):
    return ctypes.c_void_p(a.ctypes.data)


def sizes(codec):
    return GGML_QUANT_SIZES[GGMLQuantizationType[codec.upper()]]


def random_weights(codec, rows, cols, rng):
    wpb, bpb = sizes(codec)
    nblk = rows * cols // wpb
    w = rng.integers(0, 256, size=(nblk, bpb), dtype=np.uint8)
    sc = rng.uniform(2.0**-8, 2.0**-4, size=(nblk, 2)).astype(np.float16).view(np.uint16)
    for j, off in enumerate(FP16_FIELDS.get(codec, (0,))):
        w[:, off], w[:, off + 1] = sc[:, j] & 0xFF, sc[:, j] >> 8
    if codec == "iq1_m":
        for j in range(4):
            w[:, 49 + 2 * j] = (w[:, 49 + 2 * j] & 0x0F) | (((sc[:, 0] >> (4 * j)) & 0xF) << 4).astype(np.uint8)
    return w.reshape(rows, -1)


def best_time(fn, reps, warm=2):
    for _ in range(warm):
        fn()
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def bench_dequantize(threads):
    rng = np.random.default_rng(0)
    n = 1 << 23  # 8M weights: 32 MiB of float32 output
    out = np.empty(n, np.float32)
    print(f"(a) dequantize to float32, {n >> 20}M weights, GB/s of output; {threads} threads")
    print(f"{'codec':8} {'1 thread':>9} {'all':>9} {'speed-up':>9} {'of linear':>10}")
    fracs = []
    for codec in CODECS:
        w = random_weights(codec, 1, n, rng)

        def one():
            assert LIB.zq_shim_dequantize(codec.encode(), ptr(w), ptr(out), n, 0) == 0

        def par():
            assert LIB.zq_shim_dequantize_parallel(codec.encode(), ptr(w), ptr(out), n, 0) == 0

        t1, tp = best_time(one, 5), best_time(par, 9)
        gb1, gbp = 4 * n / t1 / 1e9, 4 * n / tp / 1e9
        fracs.append(t1 / tp / threads)
        print(f"{codec:8} {gb1:9.2f} {gbp:9.2f} {t1 / tp:9.2f} {fracs[-1]:10.2f}")
    print(f"scaling of linear: min {min(fracs):.2f}, median {float(np.median(fracs)):.2f}\n")


def bench_matvec():
    rng = np.random.default_rng(1)
    N = K = 4096
    integer = bool(LIB.zq_shim_cpu_neon_available())
    print(f"(b) x . W^T, K = N = {K}, float32 activations; times in ms "
          f"(integer dot kernels: {'yes' if integer else 'no'})")
    wf = mx.array(rng.uniform(-1, 1, size=(N, K)).astype(np.float32))
    wq, scales, biases = mx.quantize(wf, group_size=64, bits=4)
    mx.eval(wq, scales, biases)
    cols = ["ours", "mlx q4", "mlx f32", "vs q4", "vs f32"]
    if integer:
        cols[1:1] = ["float-row"]
    print(f"{'codec':8} {'M':>2} " + " ".join(f"{c:>9}" for c in cols))
    for M in (1, 8):
        xn = rng.uniform(-1, 1, size=(M, K)).astype(np.float32)
        xm = mx.array(xn)
        mx.eval(xm)
        with mx.stream(mx.cpu):
            t_q4 = best_time(lambda: mx.eval(mx.quantized_matmul(
                xm, wq, scales, biases, transpose=True, group_size=64, bits=4)), 10)
            t_f32 = best_time(lambda: mx.eval(mx.matmul(xm, wf.T)), 10)
        out = np.empty((M, N), np.float32)
        for codec in MATVEC_CODECS:
            w = random_weights(codec, N, K, rng)

            def ours():
                rc = LIB.zq_shim_qmm(ptr(out), ptr(xn), ptr(w), M, N, K, 1, codec.encode(), 0)
                assert rc == 0

            t = best_time(ours, 20)
            row = [t * 1e3]
            if integer:
                os.environ["ZQ_CPU_NEON"] = "0"
                row.append(best_time(ours, 20) * 1e3)
                del os.environ["ZQ_CPU_NEON"]
            row += [t_q4 * 1e3, t_f32 * 1e3, t_q4 / t, t_f32 / t]
            print(f"{codec:8} {M:2} " + " ".join(f"{v:9.3f}" for v in row))
    print()


SWEEP_CODECS = ["q4_k", "q6_k", "q8_0", "iq4_xs"]
SWEEP_M = list(range(1, 17)) + [64]


def bench_operation_sweep():
    rng = np.random.default_rng(2)
    N = K = 4096
    print(f"(c) zorvane.quantized_matmul, K = N = {K}, float32 x; times in ms, best of 10; "
          "ratios = their time / ours")
    wf = mx.array(rng.uniform(-1, 1, size=(N, K)).astype(np.float32))
    wq, scales, biases = mx.quantize(wf, group_size=64, bits=4)
    weights = {c: mx.array(random_weights(c, N, K, rng)) for c in SWEEP_CODECS}
    placeholder = mx.array([0], dtype=mx.uint8)
    mx.eval(wf, wq, scales, biases, *weights.values())
    print(f"{'M':>3} " + " ".join(f"{c:>8}" for c in SWEEP_CODECS) +
          f" {'mlx q4':>8} {'mlx f32':>8} " + " ".join(f"{'q4/' + c:>10}" for c in SWEEP_CODECS) +
          f" {'f32/q4_k':>9}")
    with mx.stream(mx.cpu):
        for M in SWEEP_M:
            x = mx.array(rng.uniform(-1, 1, size=(M, K)).astype(np.float32))
            mx.eval(x)
            ours = [best_time(lambda c=c: mx.eval(zorvane.quantized_matmul(
                x, weights[c], placeholder, c)), 10) for c in SWEEP_CODECS]
            t_q4 = best_time(lambda: mx.eval(mx.quantized_matmul(
                x, wq, scales, biases, transpose=True, group_size=64, bits=4)), 10)
            t_f32 = best_time(lambda: mx.eval(mx.matmul(x, wf.T)), 10)
            print(f"{M:3} " + " ".join(f"{t * 1e3:8.3f}" for t in ours) +
                  f" {t_q4 * 1e3:8.3f} {t_f32 * 1e3:8.3f} " +
                  " ".join(f"{t_q4 / t:10.2f}" for t in ours) + f" {t_f32 / ours[0]:9.2f}")
    print()


TABLE_M = [1, 4, 16, 17, 64, 512]


def memcpy_gbs(n, threads):
    """Copy bandwidth in GB/s of n float32 (read + write counted once, like the decoders)."""
    src, dst = np.ones(n, np.float32), np.empty(n, np.float32)
    parts = np.array_split(np.arange(n), threads)
    bounds = [(int(p[0]), int(p[-1]) + 1) for p in parts if len(p)]
    with concurrent.futures.ThreadPoolExecutor(threads) as ex:
        def copy():
            list(ex.map(lambda b: np.copyto(dst[b[0]:b[1]], src[b[0]:b[1]]), bounds))
        return 4 * n / best_time(copy, 9) / 1e9


def table_rows(codecs, ms):
    """One process's part of (d): times at this process's thread count."""
    rng = np.random.default_rng(3)
    N = K = 4096
    threads = LIB.zq_shim_cpu_threads()
    n = 1 << 23
    out_deq = np.empty(n, np.float32)
    rows = {"threads": threads, "memcpy": memcpy_gbs(n, threads), "codecs": {}}
    for codec in codecs:
        w = random_weights(codec, N, K, rng)
        wd = random_weights(codec, 1, n, rng)
        fn = LIB.zq_shim_dequantize_parallel if threads > 1 else LIB.zq_shim_dequantize
        deq = best_time(lambda: fn(codec.encode(), ptr(wd), ptr(out_deq), n, 0), 5)
        times = {}
        for M in ms:
            x = rng.uniform(-1, 1, size=(M, K)).astype(np.float32)
            out = np.empty((M, N), np.float32)
            reps = 20 if M <= 17 else 5

            def run():
                assert LIB.zq_shim_qmm(ptr(out), ptr(x), ptr(w), M, N, K, 1, codec.encode(), 0) == 0

            times[M] = best_time(run, reps)
        rows["codecs"][codec] = {"deq": 4 * n / deq / 1e9, "ms": times}
    return rows


def run_table_child(threads, codecs, ms):
    return run_child("--table-child", {"ZQ_CPU_THREADS": str(threads)}, "--codecs",
                     ",".join(codecs), "--m", ",".join(map(str, ms)))


def bench_table(codecs, ms):
    all_threads = os.cpu_count()
    one = run_table_child(1, codecs, ms)
    many = run_table_child(all_threads, codecs, ms)
    print(f"(d) zorq_qmm_cpu, K = N = 4096, float32 x, transposed weights; ms at 1 / "
          f"{many['threads']} threads (speed-up); dequantize GB/s of float32 output")
    print(f"memcpy GB/s of the same 32 MiB: 1 thread {one['memcpy']:.1f}, "
          f"{many['threads']} threads {many['memcpy']:.1f}")
    head = " ".join(f"{'M=' + str(m):>21}" for m in ms)
    print(f"{'codec':8} {head} {'deq 1':>7} {'deq all':>7} {'of cpy':>6}")
    for codec in codecs:
        a, b = one["codecs"][codec], many["codecs"][codec]
        cells = []
        for m in ms:
            t1, tn = a["ms"][str(m)], b["ms"][str(m)]
            cells.append(f"{t1 * 1e3:7.2f}/{tn * 1e3:6.2f} ({t1 / tn:4.1f})")
        print(f"{codec:8} {' '.join(cells)} {a['deq']:7.2f} {b['deq']:7.2f} "
              f"{b['deq'] / many['memcpy']:6.2f}")
    print()


def median_time(fn, reps, warm=3):
    for _ in range(warm):
        fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return float(np.median(times))


def overhead_rows():
    """One process's part of (e), at this process's thread count and spin."""
    rng = np.random.default_rng(4)
    threads = LIB.zq_shim_cpu_threads()
    LIB.zq_shim_parallel_noop.argtypes = [ctypes.c_size_t]
    rows = {"threads": threads}
    rows["empty_us"] = median_time(lambda: LIB.zq_shim_parallel_noop(8 * threads), 2000) * 1e6

    n = 256
    w = random_weights("q4_k", n, n, rng)
    x = rng.uniform(-1, 1, size=(1, n)).astype(np.float32)
    out = np.empty((1, n), np.float32)
    rows["tiny_us"] = median_time(
        lambda: LIB.zq_shim_qmm(ptr(out), ptr(x), ptr(w), 1, n, n, 1, b"q4_k", 0), 2000) * 1e6
    wm, xm, placeholder = mx.array(w), mx.array(x), mx.array([0], dtype=mx.uint8)
    mx.eval(wm, xm, placeholder)
    with mx.stream(mx.cpu):
        rows["tiny_op_us"] = median_time(
            lambda: mx.eval(zorvane.quantized_matmul(xm, wm, placeholder, "q4_k")), 500) * 1e6

    N = K = 4096
    w = random_weights("q4_k", N, K, rng)
    x = rng.uniform(-1, 1, size=(1, K)).astype(np.float32)
    out = np.empty((1, N), np.float32)
    rows["matvec_ms"] = best_time(
        lambda: LIB.zq_shim_qmm(ptr(out), ptr(x), ptr(w), 1, N, K, 1, b"q4_k", 0), 20) * 1e3

    wm = mx.array(w)
    flat = np.empty(N * K, np.float32)
    rows["deq_kernel_ms"] = best_time(lambda: LIB.zq_shim_dequantize_parallel(
        b"q4_k", ptr(w), ptr(flat), N * K, 0), 9) * 1e3
    with mx.stream(mx.cpu):
        for name, dtype in (("f32", mx.float32), ("f16", mx.float16)):
            rows[f"deq_op_{name}_ms"] = best_time(
                lambda: mx.eval(zorvane.dequantize(wm, placeholder, "q4_k", dtype)), 9) * 1e3
    return rows


def run_child(flag, env_extra, *args):
    env = dict(os.environ, **env_extra)
    cmd = [sys.executable, __file__, flag, *args]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def bench_overhead(spin):
    all_threads = str(os.cpu_count())
    runs = [("1", "0"), (all_threads, "0"), (all_threads, str(spin))]
    res = [run_child("--overhead-child", {"ZQ_CPU_THREADS": t, "ZQ_CPU_SPIN_US": s})
           for t, s in runs]
    print("(e) around the kernels: empty loop, tiny product (q4_k, M = 1, K = N = 256) through "
          "the kernel and the operation, in us (medians); q4_k 4096 x 4096 matvec in ms (best) "
          "and speed-up over 1 thread; dequantize of q4_k 4096 x 4096, ms (best): kernel into a "
          "reused buffer, operation to float32 and float16")
    print(f"{'threads':>7} {'spin us':>7} {'empty':>7} {'tiny':>7} {'tiny op':>8} {'matvec':>7} "
          f"{'speed-up':>8} {'deq kern':>8} {'op f32':>7} {'op f16':>7}")
    for (t, s), r in zip(runs, res):
        print(f"{r['threads']:7} {s:>7} {r['empty_us']:7.1f} {r['tiny_us']:7.1f} "
              f"{r['tiny_op_us']:8.1f} {r['matvec_ms']:7.3f} "
              f"{res[0]['matvec_ms'] / r['matvec_ms']:8.2f} {r['deq_kernel_ms']:8.2f} "
              f"{r['deq_op_f32_ms']:7.2f} {r['deq_op_f16_ms']:7.2f}")
    print()


def bench_engine():
    LIB.zq_shim_sgemm_form_name.restype = ctypes.c_char_p
    LIB.zq_shim_sgemm_chosen.restype = ctypes.c_char_p
    LIB.zq_shim_sgemm.argtypes = [ctypes.c_int] * 5 + [ctypes.c_void_p, ctypes.c_int,
                                                       ctypes.c_void_p, ctypes.c_int,
                                                       ctypes.c_float, ctypes.c_void_p,
                                                       ctypes.c_int]
    rng = np.random.default_rng(5)
    cols, depth, threads = 128, 2048, os.cpu_count()
    b = rng.uniform(-1, 1, size=(cols * depth,)).astype(np.float32)
    chosen = LIB.zq_shim_sgemm_chosen().decode()
    print("(f) GEMM engine, panel products M x 128 x depth 2048: GFLOP/s on 1 thread "
          "(B depth x 128 / B 128 x depth), and all threads at once at M = 512 (aggregate)")
    print(f"{'form':12} {'M=17':>13} {'M=64':>13} {'M=512':>13} {str(threads) + ' thr':>12}")
    for i in range(LIB.zq_shim_sgemm_form_count()):
        name = LIB.zq_shim_sgemm_form_name(i).decode()
        if not LIB.zq_shim_sgemm_form_supported(i):
            print(f"{name:12} (not supported by this processor)")
            continue

        def call(M, bt, a, c):
            assert LIB.zq_shim_sgemm(i, bt, M, cols, depth, ptr(a), depth, ptr(b),
                                     depth if bt else cols, 0.0, ptr(c), cols) == 0

        cells = []
        for M in (17, 64, 512):
            a = rng.uniform(-1, 1, size=(M, depth)).astype(np.float32)
            c = np.empty((M, cols), np.float32)
            reps = max(5, int(2e9 / (2 * M * cols * depth)))
            rates = []
            for bt in (0, 1):
                t = best_time(lambda: [call(M, bt, a, c) for _ in range(reps)], 3)
                rates.append(2 * M * cols * depth * reps / t / 1e9)
            cells.append(f"{rates[0]:6.1f}/{rates[1]:<6.1f}")
        M = 512
        bufs = [(rng.uniform(-1, 1, size=(M, depth)).astype(np.float32),
                 np.empty((M, cols), np.float32)) for _ in range(threads)]
        reps = 20
        with concurrent.futures.ThreadPoolExecutor(threads) as ex:
            def all_threads():
                list(ex.map(lambda ac: [call(M, 1, ac[0], ac[1]) for _ in range(reps)], bufs))
            t = best_time(all_threads, 3)
        agg = 2 * M * cols * depth * reps * threads / t / 1e9
        mark = " *" if name == chosen else ""
        print(f"{name + mark:12} {' '.join(cells)} {agg:12.0f}")
    print()


def main():
    ap = argparse.ArgumentParser(description="CPU kernel benchmarks")
    ap.add_argument("--sections", default="abcdef", help="which of a, b, c, d, e, f to run")
    ap.add_argument("--codecs", default=",".join(CODECS), help="codecs for section d")
    ap.add_argument("--m", default=",".join(map(str, TABLE_M)), help="row counts for section d")
    ap.add_argument("--spin", type=int, default=1000, help="positive ZQ_CPU_SPIN_US for section e")
    ap.add_argument("--table-child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--overhead-child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    load_build()
    codecs = args.codecs.split(",")
    ms = [int(m) for m in args.m.split(",")]
    if args.table_child:
        print(json.dumps(table_rows(codecs, ms)))
        return
    if args.overhead_child:
        print(json.dumps(overhead_rows()))
        return
    threads = LIB.zq_shim_cpu_threads()
    print(f"cores: {os.cpu_count()}, pool threads: {threads}, MLX {mx.__version__}\n")
    if "a" in args.sections:
        bench_dequantize(threads)
    if "b" in args.sections:
        bench_matvec()
    if "c" in args.sections:
        bench_operation_sweep()
    if "d" in args.sections:
        bench_table(codecs, ms)
    if "e" in args.sections:
        bench_overhead(args.spin)
    if "f" in args.sections:
        bench_engine()


if __name__ == "__main__":
    main()
