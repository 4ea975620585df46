#!/usr/bin/env python3
"""Measures the largest magnitude each K-quant and IQ codec encodes within the README's rule:
a row decodes finite, with no all-zero block where its values are not zero (and the block at 1/16
of the size is not all zero), and no more than
1.5 times farther (RMS) from its values than the same row scaled down by 16 (plus 1e-6 of the
magnitude, the float16 rounding of tiny errors).

Rows are encoded by the block encoders directly (through the test shim, no limit check), so
magnitudes beyond today's limits can be tried. Shape families: near-constant sub-blocks (each
within 0.1-10% and of one sign, the level and sign varied per sub-block), spikes among ones,
whole rows at +-a, alternating signs, ramps, Gaussian, uniform and saturated rows. Importance
vectors: none, ones, e^N(0,1), e^N(0,1) x 20, five entries of 1e6 among ones, constant 75,
constant 1e4, constant 1e-30, squares of Gaussians x 1e3, one nonzero entry in every 32 or 256
columns (the concentrated ones drawn anew at every magnitude).

    python3 tools/measure_encode_limits.py CODEC --start MAGNITUDE [--seeds ROWS] [--kinds K,...]
                                           [--lo 0.05] [--hi 1.3] [--step 0.01]

for example `tools/measure_encode_limits.py q4_k --start 3.3e6`, prints, per importance kind,
the smallest failing magnitude on a grid of magnitudes from `lo` to `hi` times `start` (steps of
`step`, each magnitude jittered within its step), with ROWS rows at each (default 40), and the
failing row's shape; iq2_xxs, iq2_xs and iq1_s, which require an importance vector, are not
measured without one. It uses the build tree ZQ_BUILD_DIR names (build/dev when unset or empty,
from the repository's top; made by scripts/build.sh)."""
import argparse
import ctypes
import json
import math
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


def shapes(codec, a, seed, n):
    """n rows of largest magnitude a."""
    r = np.random.default_rng(seed)
    sub = SUB.get(codec, 32)
    rows = []
    for i in range(n):
        kind = i % 10
        if kind < 5:  # near-constant sub-blocks of one sign, varied per sub-block
            spread = [0.001, 0.003, 0.01, 0.03, 0.1][kind]
            u = np.repeat(r.uniform(.3, 1, K // sub), sub) * (1 - r.uniform(0, spread, K))
            if r.random() < .5:
                u *= np.repeat(r.choice([-1, 1], K // sub), sub)
            elif r.random() < .5:
                u = -u
        elif kind == 5:
            u = np.ones(K)
            u[r.integers(K)] = 1e3 * r.choice([-1, 1])
            u[r.integers(K)] = r.uniform(1, 1e3)
        elif kind == 6:
            u = np.where(np.arange(K) % 2, -1.0, 1.0) * (r.random() < .5 or -1)
        elif kind == 7:
            u = np.linspace(-r.uniform(0, 1), 1, K)
        elif kind == 8:
            u = r.standard_normal(K)
        else:
            u = np.clip(r.standard_normal(K) * 3, -1, 1)
        u = u / np.abs(u).max()
        rows.append((u * a).astype(np.float32))
    return np.stack(rows)


def failures(codec, x, im):
    """Per row: whether it breaks the rule."""
    got = decode(codec, encode(codec, x, im))
    small = (x / np.float32(16)).astype(np.float32)
    back_small = decode(codec, encode(codec, small, im)) * 16
    a = np.abs(x).max(axis=1)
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
    return bad | zero | far, err / np.maximum(err_small, 1e-30)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line: the argument and what it takes, not the usage block.
        self.exit(2, f"{self.prog}: error: {message}\n")


def main():
    p = Parser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("codec", choices=list(BLOCK))
    p.add_argument("--start", type=float, required=True,
                   help="the magnitude the grid is measured against (required)")
    p.add_argument("--seeds", type=int, default=40, help="rows at each magnitude (default 40)")
    p.add_argument("--kinds", default="",
                   help="importance kinds, comma-separated (default all, and none where the "
                        "codec encodes without one)")
    p.add_argument("--lo", type=float, default=0.05)
    p.add_argument("--hi", type=float, default=1.3)
    p.add_argument("--step", type=float, default=0.01)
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
    for name in ("start", "lo", "hi", "step"):
        value = getattr(args, name)
        if not (math.isfinite(value) and value > 0):
            p.error(f"--{name} takes a finite number above 0, not {value}")
    if args.seeds < 1:
        p.error(f"--seeds takes a count of 1 or more, not {args.seeds}")
    if args.lo > args.hi:
        p.error(f"--lo takes a number no larger than --hi ({args.hi}), not {args.lo}")
    load_build()
    jitter = np.random.default_rng(99)
    for name, im in kinds.items():
        worst = None
        for f in np.arange(args.lo, args.hi + 1e-9, args.step):
            a = np.float32(args.start * f * (1 + jitter.uniform(-args.step / 2, args.step / 2)))
            x = shapes(args.codec, a, int(f * 1e4), args.seeds)
            if name in ("five1e6", "sq1e3", "one32", "one256"):
                im = importances(int(f * 1e4))[name]
            bad, ratio = failures(args.codec, x, im)
            if bad.any():
                i = int(np.argmax(bad))
                worst = dict(at=float(a), fraction=float(a / args.start), row_kind=i % 10,
                             ratio=float(ratio[i]), failing=int(bad.sum()), of=len(bad))
                break
        print(json.dumps(dict(codec=args.codec, importance=name, first_failure=worst)), flush=True)


if __name__ == "__main__":
    main()
