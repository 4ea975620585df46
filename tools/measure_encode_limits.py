#!/usr/bin/env python3
"""Measures the largest magnitude each K-quant and IQ codec encodes within the README's rule:
a row decodes finite, with no all-zero block where its values are not zero (and the block at 1/16
of the size is not all zero), and no more than
1.5 times farther (RMS) from its values than the same row scaled down by 16 (plus 1e-6 of the
magnitude, the float16 rounding of tiny errors).

Rows are encoded by the block encoders directly (through the test shim, no limit check), so
magnitudes beyond today's limits can be tried. Shape families: near-constant sub-blocks (each
within 0.1-10% of a level of 5-100% of the row's largest magnitude, the level and in half the
rows the sign drawn anew per sub-block), spikes among ones, alternating signs, ramps, Gaussian
rows, and Gaussian rows clipped at a third of a standard deviation. Importance vectors: none,
ones, e^N(0,1), e^N(0,1) x 20, five entries of 1e6 among ones, constant 75, constant 1e4,
constant 1e-30, squares of Gaussians x 1e3, one nonzero entry in every 32 or 256 columns (the
concentrated ones drawn anew at every magnitude, or for every 512 rows sampled).

    python3 tools/measure_encode_limits.py CODEC --start MAGNITUDE [--kinds K,...]
                                           [--lo 0.05] [--hi 1.3]
                                           [--seeds ROWS] [--step 0.01]
                                           [--rows N] [--processes P] [--seed S]

for example `tools/measure_encode_limits.py q4_k --start 3.3e6`, prints, per importance kind,
the smallest failing magnitude on a grid of magnitudes from `lo` to `hi` times `start` (steps of
`step`, each magnitude jittered within its step), with ROWS rows at each (default 40), and the
failing row's shape. With --rows it samples instead: N rows per importance kind, each at a
magnitude drawn uniformly between `lo` and `hi` times `start`, spread over P processes
(default 1), and prints per kind the rows, the failing rows, their rate and the smallest
failing magnitude; each seed S (default 0) draws the same rows every run, another S others.
For example
`tools/measure_encode_limits.py q5_k --start 3.0e6 --kinds none --lo 0.85 --hi 1 --rows 1000000
--processes 4`. iq2_xxs, iq2_xs and iq1_s, which require an importance vector, are not
measured without one. It uses the build tree ZQ_BUILD_DIR names (build/dev when unset or empty,
from the repository's top; made by scripts/build.sh)."""
import argparse
import concurrent.futures
import ctypes
import json
import math
import multiprocessing
import os
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
# As the test command's scripts read it: relative to the repository's top, empty as unset.
BUILD = ROOT / (os.environ.get("ZQ_BUILD_DIR") or "build/dev")

BLOCK = {"q2_k": (256, 84), "q3_k": (256, 110), "q4_k": (256, 144), "q5_k": (256, 176),
         "q6_k": (256, 210), "iq4_nl": (32, 18), "iq4_xs": (256, 136), "iq2_xxs": (256, 66),
         "iq2_xs": (256, 74), "iq2_s": (256, 82), "iq3_xxs": (256, 98), "iq3_s": (256, 110),
         "iq1_s": (256, 50), "iq1_m": (256, 56)}
NEEDS_IMPORTANCE = ("iq2_xxs", "iq2_xs", "iq1_s")
SUB = {"q2_k": 16, "q3_k": 16, "q6_k": 16, "iq2_xs": 16, "iq2_s": 16, "iq1_m": 16}
K = 512
LIB = mx = zorvane = None  # loaded once the arguments are read, so that --help needs no build


def load_build():
    global LIB, mx, zorvane
    shim = BUILD / "testshim" / "libzq_testshim.so"
    if not shim.exists():
        sys.exit(f"measure_encode_limits: {shim} is missing: run scripts/build.sh "
                 "(ZQ_BUILD_DIR names the build tree)")
    sys.path.insert(0, str(BUILD))
    import mlx.core
    import zorvane as package
    mx, zorvane = mlx.core, package
    LIB = ctypes.CDLL(str(shim))
    LIB.zq_shim_quantize.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int,
                                     ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                     ctypes.c_size_t]


def encode(codec, x, im):
    wpb, bpb = BLOCK[codec]
    x = np.ascontiguousarray(x, np.float32)
    out = np.zeros(x.size // wpb * bpb, np.uint8)
    imp = None if im is None else ctypes.c_void_p(im.ctypes.data)
    assert LIB.zq_shim_quantize(codec.encode(), ctypes.c_void_p(x.ctypes.data), 0,
                                ctypes.c_void_p(out.ctypes.data), x.size, imp, K) == 0
    return out.reshape(x.shape[0], -1)


def decode(codec, wq):
    return np.array(zorvane.dequantize(mx.array(wq), mx.array([0], mx.uint8), codec,
                                       dtype=mx.float32)).astype(np.float64)


def importances(seed=3):
    """The importance vectors tried; the concentrated ones (five entries of 1e6 among ones, one
    nonzero entry in every 32 or 256 columns, squares of Gaussians) drawn anew per seed."""
    r = np.random.default_rng(seed)
    e = np.exp(np.random.default_rng(3).standard_normal(K)).astype(np.float32)
    five = np.ones(K, np.float32)
    five[r.choice(K, 5, replace=False)] = 1e6

    def one_in(n):
        v = np.zeros(K, np.float32)
        v[np.arange(0, K, n) + r.integers(0, n, K // n)] = r.uniform(.5, 2, K // n)
        return v

    return {"ones": np.ones(K, np.float32), "eN": e, "eNx20": e * np.float32(20), "five1e6": five,
            "c75": np.full(K, 75, np.float32), "c1e4": np.full(K, 1e4, np.float32),
            "c1e-30": np.full(K, 1e-30, np.float32),
            "sq1e3": (r.standard_normal(K) ** 2 * 1e3).astype(np.float32),
            "one32": one_in(32), "one256": one_in(256)}


KIND_NAMES = ["near-constant 0.1%", "near-constant 0.3%", "near-constant 1%",
              "near-constant 3%", "near-constant 10%", "spike", "alternating", "ramp",
              "gaussian", "saturated"]


def unit_rows(codec, r, n):
    """n rows of largest magnitude 1, row i of shape family i % 10."""
    sub = SUB.get(codec, 32)
    kind = np.arange(n) % 10
    u = np.empty((n, K))
    nc = kind < 5  # near-constant sub-blocks of one sign each
    m = int(nc.sum())
    spread = np.array([0.001, 0.003, 0.01, 0.03, 0.1])[kind[nc]]
    level = np.repeat(r.uniform(.05, 1, (m, K // sub)), sub, axis=1)
    v = level * (1 - r.uniform(0, 1, (m, K)) * spread[:, None])
    pick = r.random(m)
    per_sub = np.repeat(r.choice([-1.0, 1.0], (m, K // sub)), sub, axis=1)
    v = np.where((pick < .5)[:, None], v * per_sub, np.where((pick < .75)[:, None], -v, v))
    u[nc] = v
    spike = np.flatnonzero(kind == 5)
    u[spike] = 1
    u[spike, r.integers(0, K, len(spike))] = 1e3 * r.choice([-1, 1], len(spike))
    u[spike, r.integers(0, K, len(spike))] = r.uniform(1, 1e3, len(spike))
    alt = np.flatnonzero(kind == 6)
    u[alt] = np.where(np.arange(K) % 2, -1.0, 1.0) * r.choice([-1.0, 1.0], (len(alt), 1))
    ramp = np.flatnonzero(kind == 7)
    t = np.linspace(0, 1, K)
    u[ramp] = -r.uniform(0, 1, (len(ramp), 1)) * (1 - t) + t
    gauss = np.flatnonzero(kind == 8)
    u[gauss] = r.standard_normal((len(gauss), K))
    sat = np.flatnonzero(kind == 9)
    u[sat] = np.clip(r.standard_normal((len(sat), K)) * 3, -1, 1)
    return u / np.abs(u).max(axis=1, keepdims=True)


KINDS = ("none", *importances())


def shapes(codec, a, seed, n):
    """n rows of largest magnitude a."""
    return (unit_rows(codec, np.random.default_rng(seed), n) * a).astype(np.float32)


def failures(codec, x, im):
    """Per row: whether it breaks the rule, how (0 not at all, 1 a value decoded non-finite, 2 an
    all-zero block, 3 too far), and its error over the error at 1/16 of the size."""
    got = decode(codec, encode(codec, x, im))
    small = (x / np.float32(16)).astype(np.float32)
    back_small = decode(codec, encode(codec, small, im)) * 16
    a = np.abs(x).max(axis=1)
    with np.errstate(invalid="ignore", over="ignore"):
        err = np.sqrt(np.mean((got - x) ** 2, axis=1))
    err_small = np.sqrt(np.mean((back_small - x) ** 2, axis=1))
    bad = ~np.isfinite(got).all(axis=1)
    wpb = BLOCK[codec][0]
    # An all-zero block where the values are not zero, unless the same block at 1/16 of the
    # size decodes all zero too: an importance vector zero almost everywhere can make the
    # searches choose that at any size, which is no limit of the magnitude.
    zero = ((got.reshape(len(x), -1, wpb) == 0).all(axis=2) &
            ~(back_small.reshape(len(x), -1, wpb) == 0).all(axis=2) &
            (x.reshape(len(x), -1, wpb) != 0).any(axis=2)).any(axis=1)
    with np.errstate(invalid="ignore"):
        far = ~(err <= 1.5 * err_small + 1e-6 * a)
        ratio = err / np.maximum(err_small, 1e-30)
    how = np.where(bad, 1, np.where(zero, 2, np.where(far, 3, 0)))
    return how > 0, how, ratio


def finite_or_none(v):
    return float(v) if np.isfinite(v) else None


HOW = {1: "non-finite", 2: "all-zero block", 3: "far"}
CONCENTRATED = ("five1e6", "sq1e3", "one32", "one256")
PIECE = 512  # rows sampled with one draw of a concentrated importance vector


def sample(codec, name, start, lo, hi, seed, n):
    """Worker: n rows at magnitudes drawn in [lo, hi] * start with importance kind `name`.
    Returns the count of failing rows, per way of failing, and the smallest failure."""
    if LIB is None:
        load_build()
    r = np.random.default_rng(seed)
    mags = (start * r.uniform(lo, hi, n)).astype(np.float32)
    x = (unit_rows(codec, r, n) * mags[:, None]).astype(np.float32)
    kind = np.arange(n) % 10
    counts = {v: 0 for v in HOW.values()}
    smallest = None
    for at in range(0, n, PIECE if name in CONCENTRATED else n):
        rows = slice(at, min(n, at + PIECE if name in CONCENTRATED else n))
        if name == "none":
            im = None
        elif name in CONCENTRATED:
            im = importances(int(r.integers(1 << 62)))[name]
        else:
            im = importances()[name]
        bad, how, ratio = failures(codec, x[rows], im)
        for i in np.flatnonzero(bad):
            counts[HOW[int(how[i])]] += 1
            a = float(np.abs(x[rows][i]).max())
            if smallest is None or a < smallest["at"]:
                smallest = dict(at=a, fraction=a / start, row_kind=KIND_NAMES[kind[rows][i]],
                                how=HOW[int(how[i])], ratio=finite_or_none(ratio[i]))
    return counts, smallest


def measure_sampled(args, kinds):
    chunk = 8192
    tasks = []
    for name in kinds:
        for t, at in enumerate(range(0, args.rows, chunk)):
            seed = (args.seed << 40) + (KINDS.index(name) << 32) + t
            tasks.append((name, seed, min(chunk, args.rows - at)))
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(args.processes, mp_context=context) as pool:
        futures = [pool.submit(sample, args.codec, name, args.start, args.lo, args.hi, seed, n)
                   for name, seed, n in tasks]
        for name in kinds:
            rows, counts, smallest = 0, {v: 0 for v in HOW.values()}, None
            for (kind, _, n), future in zip(tasks, futures):
                if kind != name:
                    continue
                c, s = future.result()
                rows += n
                for k, v in c.items():
                    counts[k] += v
                if s and (smallest is None or s["at"] < smallest["at"]):
                    smallest = s
            failing = sum(counts.values())
            print(json.dumps(dict(codec=args.codec, importance=name, rows=rows,
                                  magnitudes=[args.start * args.lo, args.start * args.hi],
                                  failing=failing, rate=failing / rows,
                                  ways={k: v for k, v in counts.items() if v},
                                  smallest_failure=smallest)), flush=True)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line: the argument and what it takes, not the usage block.
        self.exit(2, f"{self.prog}: error: {message}\n")


def main():
    p = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("codec", choices=list(BLOCK))
    p.add_argument("--start", type=float, required=True,
                   help="the magnitude the grid or the sample is measured against (required)")
    p.add_argument("--kinds", default="",
                   help="importance kinds, comma-separated (default all, and none where the "
                        "codec encodes without one)")
    p.add_argument("--lo", type=float, default=0.05)
    p.add_argument("--hi", type=float, default=1.3)
    p.add_argument("--seeds", type=int, help="rows at each magnitude of the grid (default 40)")
    p.add_argument("--step", type=float, help="the grid's step (default 0.01)")
    p.add_argument("--rows", type=int,
                   help="sample this many rows per importance kind instead of the grid")
    p.add_argument("--processes", type=int,
                   help="processes that share the sampled rows (default 1)")
    p.add_argument("--seed", type=int,
                   help="draws another sample of rows (default 0: the same rows every run)")
    args = p.parse_args()
    kinds = {"none": None, **importances()}
    if args.kinds:
        unknown = [k for k in args.kinds.split(",") if k not in kinds]
        if unknown:
            p.error(f"--kinds: unknown importance kind {unknown[0]} "
                    f"(the kinds: {', '.join(kinds)})")
        if args.codec in NEEDS_IMPORTANCE and "none" in args.kinds.split(","):
            p.error(f"--kinds none: {args.codec} requires an importance vector (the other "
                    f"kinds: {', '.join(k for k in kinds if k != 'none')})")
        kinds = {k: kinds[k] for k in args.kinds.split(",")}
    elif args.codec in NEEDS_IMPORTANCE:
        kinds.pop("none")
    if args.rows is not None:
        for name in ("seeds", "step"):
            if getattr(args, name) is not None:
                p.error(f"--{name} sets the grid, which --rows replaces by a sample")
    else:
        for name in ("processes", "seed"):
            if getattr(args, name) is not None:
                p.error(f"--{name} applies to the rows of --rows, which is not given")
    args.seeds = 40 if args.seeds is None else args.seeds
    args.step = 0.01 if args.step is None else args.step
    for name in ("start", "lo", "hi", "step"):
        value = getattr(args, name)
        if not (math.isfinite(value) and value > 0):
            p.error(f"--{name} takes a finite number above 0, not {value}")
    for name in ("seeds", "rows", "processes"):
        value = getattr(args, name)
        if value is not None and value < 1:
            p.error(f"--{name} takes a count of 1 or more, not {value}")
    if args.seed is not None and args.seed < 0:
        p.error(f"--seed takes a whole number of 0 or more, not {args.seed}")
    if args.lo > args.hi:
        p.error(f"--lo takes a number no larger than --hi ({args.hi}), not {args.lo}")
    load_build()
    if args.rows is not None:
        args.processes = args.processes or 1
        args.seed = args.seed or 0
        measure_sampled(args, list(kinds))
        return
    jitter = np.random.default_rng(99)
    for name, im in kinds.items():
        worst = None
        for f in np.arange(args.lo, args.hi + 1e-9, args.step):
            a = np.float32(args.start * f * (1 + jitter.uniform(-args.step / 2, args.step / 2)))
            x = shapes(args.codec, a, int(f * 1e4), args.seeds)
            if name in CONCENTRATED:
                im = importances(int(f * 1e4))[name]
            bad, how, ratio = failures(args.codec, x, im)
            if bad.any():
                i = int(np.argmax(bad))
                worst = dict(at=float(a), fraction=float(a / args.start),
                             row_kind=KIND_NAMES[i % 10], how=HOW[int(how[i])],
                             ratio=finite_or_none(ratio[i]), failing=int(bad.sum()), of=len(bad))
                break
        print(json.dumps(dict(codec=args.codec, importance=name, first_failure=worst)), flush=True)


if __name__ == "__main__":
    main()
