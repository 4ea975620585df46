"""Encode throughput per codec on one thread: MB/s of float32 input.

zorvane.quantize on MLX's CPU stream (its encoders run serially on the stream's
one thread), with and without an importance vector, beside gguf's numpy
quantizers for the codecs that gguf can encode.

With --streams N it also encodes N such matrices per codec one after another on
one CPU stream and then each on a CPU stream of its own, evaluated together,
and checks that both give the same bytes.

    python3 bench/bench_encode.py [--rows 1024] [--cols 4096] [--repeat 3]
                                  [--codecs q4_k,iq4_xs] [--streams 4]

It times the package that `import zorvane` finds: the installed one (scripts/demo.sh installs
it), or a build tree's with PYTHONPATH=build/dev.
"""

import argparse
import os
import sys
import time

# numpy on one thread too, for a like-for-like comparison.
for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import mlx.core as mx  # noqa: E402
import numpy as np  # noqa: E402

try:
    from gguf import GGMLQuantizationType as QT
    from gguf.quants import quantize as gguf_quantize
except ImportError:  # gguf is optional here
    QT = None

zorvane = None  # imported once the arguments are read, so that --help needs no package


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def zorvane_rate(w, codec, imatrix, repeat):
    def run():
        wq, _ = zorvane.quantize(w, codec, imatrix, stream=mx.cpu)
        mx.eval(wq)

    try:
        run()  # warm-up; also finds codecs without an encoder in this build
    except (RuntimeError, ValueError):
        return None
    return w.nbytes / 1e6 / best_time(run, repeat)


def streams_times(ws, codec, imatrix, streams, repeat):
    """Seconds for encoding every matrix of `ws` on one stream, then on `streams` (one per
    matrix) in one evaluation; the two runs must give the same bytes."""
    def encode(on):
        out = [zorvane.quantize(w, codec, imatrix, stream=s)[0] for w, s in zip(ws, on)]
        mx.eval(out)
        return out

    one = [mx.cpu] * len(ws)
    a, b = encode(one), encode(streams)
    if not all(np.array_equal(np.array(x), np.array(y)) for x, y in zip(a, b)):
        raise SystemExit(f"{codec}: the bytes differ between one stream and several")
    return best_time(lambda: encode(one), repeat), best_time(lambda: encode(streams), repeat)


def gguf_rate(x, codec, repeat):
    qtype = getattr(QT, codec.upper(), None) if QT else None
    if qtype is None:
        return None
    try:
        gguf_quantize(x[:1], qtype)
    except NotImplementedError:
        return None
    return x.nbytes / 1e6 / best_time(lambda: gguf_quantize(x, qtype), repeat)


def fmt(v):
    return f"{v:10.1f}" if v is not None else f"{'-':>10}"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1024)
    ap.add_argument("--cols", type=int, default=4096)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--codecs", default="", help="comma-separated codecs (default: all)")
    ap.add_argument("--streams", type=int, default=0,
                    help="also encode this many matrices on one stream and on one stream each")
    args = ap.parse_args(argv)
    global zorvane
    try:
        import zorvane  # the installed package, or the one PYTHONPATH names
    except ImportError as e:
        sys.exit(f"bench_encode: cannot import zorvane ({e}): install it (scripts/demo.sh) "
                 "or name a build tree with PYTHONPATH=build/dev")
    codecs = [c for c in args.codecs.split(",") if c] or zorvane.codecs()

    rng = np.random.default_rng(0)
    x = rng.standard_normal((args.rows, args.cols)).astype(np.float32)
    imp = np.exp(rng.standard_normal(args.cols)).astype(np.float32)
    w, imatrix = mx.array(x), mx.array(imp)
    mx.eval(w, imatrix)

    print(f"encode throughput, MB/s of float32 input, one thread; "
          f"w {args.rows}x{args.cols} ({x.nbytes / 1e6:.1f} MB), best of {args.repeat}")
    print(f"{'codec':8} {'bits/w':>7} {'zorvane':>10} {'+imatrix':>10} {'gguf numpy':>10}")
    for codec in codecs:
        wpb, bpb = {"q2_k": (256, 84), "q3_k": (256, 110), "q4_k": (256, 144),
                    "q5_k": (256, 176), "q6_k": (256, 210), "q4_0": (32, 18), "q4_1": (32, 20),
                    "q5_0": (32, 22), "q5_1": (32, 24), "q8_0": (32, 34), "iq4_nl": (32, 18),
                    "iq4_xs": (256, 136), "iq3_s": (256, 110), "iq3_xxs": (256, 98),
                    "iq2_xxs": (256, 66), "iq2_xs": (256, 74), "iq2_s": (256, 82),
                    "iq1_s": (256, 50), "iq1_m": (256, 56)}[codec]
        plain = zorvane_rate(w, codec, None, args.repeat)
        steered = zorvane_rate(w, codec, imatrix, args.repeat)
        if plain is None and steered is None:
            print(f"{codec:8} {8 * bpb / wpb:7.4g} {'(no encoder in this build)':>32}")
            continue
        print(f"{codec:8} {8 * bpb / wpb:7.4g} {fmt(plain)} {fmt(steered)} "
              f"{fmt(gguf_rate(x, codec, args.repeat))}")

    if args.streams > 0:
        ws = [mx.array(rng.standard_normal((args.rows, args.cols)).astype(np.float32))
              for _ in range(args.streams)]
        mx.eval(ws)
        streams = [mx.new_stream(mx.cpu) for _ in ws]
        print(f"\n{args.streams} matrices of {args.rows}x{args.cols} with the importance vector, "
              f"seconds, best of {args.repeat} (the same bytes either way)")
        print(f"{'codec':8} {'one stream':>11} {'one each':>9} {'speed-up':>9}")
        for codec in codecs:
            serial, together = streams_times(ws, codec, imatrix, streams, args.repeat)
            print(f"{codec:8} {serial:11.3f} {together:9.3f} {serial / together:8.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
