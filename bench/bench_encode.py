"""Encode rate per codec on one thread: MB/s of float32 input, with and without importance.

zorvane.quantize on MLX's CPU stream (its encoders run serially on the stream's one thread),
without an importance vector and with one of e^N(0,1) values, beside gguf's numpy quantizers
for the codecs that gguf can encode. Each rate is the CPU time of quantize and its evaluation,
best of --repeat calls in each of --processes fresh processes, every process pinned to one
CPU (--cpu): CPU time and pinning keep the figures steady on a machine that runs other work.

With --builds A,B,... it compares build trees side by side: each round runs one process per
tree, with PYTHONPATH set to it, in turn, and the table adds each tree's rates relative to the
first's. Each process must import the package the tree stages, TREE/zorvane; one that imports
a zorvane from anywhere else (a tree not built, a typo, a folder holding an installed package)
stops the benchmark with one line.

With --streams N it also encodes N such matrices per codec one after another on one CPU
stream and then each on a CPU stream of its own, evaluated together (wall time, unpinned),
and checks that both give the same bytes.

    python3 bench/bench_encode.py [--rows 256] [--cols 4096] [--repeat 5] [--processes 3]
                                  [--cpu 7] [--codecs q4_k,iq4_xs] [--builds A,B]
                                  [--streams 4]

It times the package that `import zorvane` finds: the installed one (scripts/demo.sh installs
it), or a build tree's with PYTHONPATH=build/dev (or --builds build/dev).
"""

import argparse
import json
import os
import subprocess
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

GEOMETRY = {"q2_k": (256, 84), "q3_k": (256, 110), "q4_k": (256, 144), "q5_k": (256, 176),
            "q6_k": (256, 210), "q4_0": (32, 18), "q4_1": (32, 20), "q5_0": (32, 22),
            "q5_1": (32, 24), "q8_0": (32, 34), "iq4_nl": (32, 18), "iq4_xs": (256, 136),
            "iq3_s": (256, 110), "iq3_xxs": (256, 98), "iq2_xxs": (256, 66),
            "iq2_xs": (256, 74), "iq2_s": (256, 82), "iq1_s": (256, 50), "iq1_m": (256, 56)}


def import_zorvane(tree=None):
    """Imports zorvane; with `tree`, exits unless the package imported is that tree's."""
    global zorvane
    try:
        import zorvane  # the installed package, or the one PYTHONPATH names
    except ImportError as e:
        if tree is not None:
            sys.exit(f"bench_encode.py: --builds {tree}: cannot import zorvane from it ({e}): "
                     "build it with scripts/build.sh")
        sys.exit(f"bench_encode.py: cannot import zorvane ({e}): install it (scripts/demo.sh) "
                 "or name a build tree with PYTHONPATH=build/dev")
    if tree is not None:
        # A tree without a built package leaves the import to the installed one: timing that
        # under the tree's name would compare a package with itself. Only the folder the build
        # stages the package in is the tree's (a folder below it may be an installed copy).
        found = getattr(zorvane, "__file__", None)  # None for a folder without __init__.py
        where = os.path.dirname(os.path.abspath(found)) if found else "a folder with no package"
        staged = os.path.join(os.path.abspath(tree), "zorvane")
        if not found or os.path.realpath(where) != os.path.realpath(staged):
            sys.exit(f"bench_encode.py: --builds {tree}: the measuring process imported zorvane "
                     f"from {where}, not the package the tree stages ({staged}): build it with "
                     "scripts/build.sh")


def inputs(rows, cols):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, cols)).astype(np.float32)
    imp = np.exp(rng.standard_normal(cols)).astype(np.float32)
    return x, imp, rng


def best_time(fn, repeat, clock=time.process_time):
    """The shortest of `repeat` calls of fn, by `clock` (CPU time unless another is given)."""
    best = float("inf")
    for _ in range(repeat):
        t0 = clock()
        fn()
        best = min(best, clock() - t0)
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


def gguf_rate(x, codec, repeat):
    qtype = getattr(QT, codec.upper(), None) if QT else None
    if qtype is None:
        return None
    try:
        gguf_quantize(x[:1], qtype)
    except NotImplementedError:
        return None
    return x.nbytes / 1e6 / best_time(lambda: gguf_quantize(x, qtype), repeat)


def measure(args):
    """One measuring process: prints {codec: [plain, with importance, gguf]} as JSON."""
    import_zorvane(args.tree)
    codecs = [c for c in args.codecs.split(",") if c] or zorvane.codecs()
    x, imp, _ = inputs(args.rows, args.cols)
    w, imatrix = mx.array(x), mx.array(imp)
    mx.eval(w, imatrix)
    rates = {}
    for codec in codecs:
        rates[codec] = [zorvane_rate(w, codec, None, args.repeat),
                        zorvane_rate(w, codec, imatrix, args.repeat),
                        gguf_rate(x, codec, args.repeat) if args.gguf else None]
    print(json.dumps(rates))


def pin(cpu):
    return (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None


def run_rounds(args, builds):
    """Best rates per build over args.processes rounds of one process per build."""
    best = [{} for _ in builds]
    for _ in range(args.processes):
        for b, build in enumerate(builds):
            env = dict(os.environ)
            cmd = [sys.executable, os.path.abspath(__file__), "--measure", "--rows",
                   str(args.rows), "--cols", str(args.cols), "--repeat", str(args.repeat),
                   "--codecs", args.codecs] + (["--gguf"] if b == 0 else [])
            if build is not None:
                env["PYTHONPATH"] = os.path.abspath(build)
                cmd += ["--tree", build]
            run = subprocess.run(cmd, env=env, preexec_fn=pin(args.cpu), capture_output=True,
                                 text=True)
            if run.returncode != 0:
                # The process's own refusal is its last line; anything else is named as such.
                last = (run.stderr.strip().splitlines() or ["no message"])[-1]
                if not last.startswith("bench_encode"):
                    last = (f"bench_encode.py: a measuring process ended with status "
                            f"{run.returncode}: {last}")
                sys.exit(last)
            sys.stderr.write(run.stderr)
            for codec, rates in json.loads(run.stdout.splitlines()[-1]).items():
                prev = best[b].get(codec, [None] * 3)
                best[b][codec] = [max((v for v in (p, r) if v is not None), default=None)
                                  for p, r in zip(prev, rates)]
    return best


def fmt(v):
    return f"{v:10.1f}" if v is not None else f"{'-':>10}"


def ratio(v, ref):
    return f"{v / ref:10.3f}" if v is not None and ref else f"{'-':>10}"


def print_rates(args, builds, best):
    x_mb = args.rows * args.cols * 4 / 1e6
    where = f"pinned to CPU {args.cpu}" if args.cpu is not None else "unpinned"
    print(f"encode rate, MB/s of float32 input: CPU time on one thread, {where}; "
          f"w {args.rows}x{args.cols} ({x_mb:.1f} MB), importance e^N(0,1); "
          f"best of {args.repeat} calls in each of {args.processes} processes")
    if builds == [None]:
        print(f"{'codec':8} {'bits/w':>7} {'zorvane':>10} {'+imatrix':>10} {'gguf numpy':>10}")
    else:
        for b, build in enumerate(builds):
            print(f"  [{b}] {build}")
        head = "".join(f"{f'[{b}] plain':>10} {f'[{b}] +imp':>10} " for b in range(len(builds)))
        head += "".join(f"{f'[{b}]/[0]':>10} {f'+imp':>10} " for b in range(1, len(builds)))
        print(f"{'codec':8} {'bits/w':>7} {head}".rstrip())
    for codec in best[0]:
        wpb, bpb = GEOMETRY[codec]
        cols = [best[b].get(codec, [None] * 3) for b in range(len(builds))]
        if all(c[0] is None and c[1] is None for c in cols):
            print(f"{codec:8} {8 * bpb / wpb:7.4g} {'(no encoder in this build)':>32}")
            continue
        if builds == [None]:
            print(f"{codec:8} {8 * bpb / wpb:7.4g} {fmt(cols[0][0])} {fmt(cols[0][1])} "
                  f"{fmt(cols[0][2])}")
            continue
        line = "".join(f"{fmt(c[0])} {fmt(c[1])} " for c in cols)
        line += "".join(f"{ratio(c[0], cols[0][0])} {ratio(c[1], cols[0][1])} "
                        for c in cols[1:])
        print(f"{codec:8} {8 * bpb / wpb:7.4g} {line}".rstrip())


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
    return (best_time(lambda: encode(one), repeat, time.perf_counter),
            best_time(lambda: encode(streams), repeat, time.perf_counter))


def print_streams(args):
    import_zorvane()
    codecs = [c for c in args.codecs.split(",") if c] or zorvane.codecs()
    _, imp, rng = inputs(args.rows, args.cols)
    imatrix = mx.array(imp)
    ws = [mx.array(rng.standard_normal((args.rows, args.cols)).astype(np.float32))
          for _ in range(args.streams)]
    mx.eval(ws, imatrix)
    streams = [mx.new_stream(mx.cpu) for _ in ws]
    print(f"\n{args.streams} matrices of {args.rows}x{args.cols} with the importance vector, "
          f"seconds, best of {args.repeat} (the same bytes either way)")
    print(f"{'codec':8} {'one stream':>11} {'one each':>9} {'speed-up':>9}")
    for codec in codecs:
        serial, together = streams_times(ws, codec, imatrix, streams, args.repeat)
        print(f"{codec:8} {serial:11.3f} {together:9.3f} {serial / together:8.2f}x")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line: the argument and what it takes, not the usage block.
        self.exit(2, f"{self.prog}: error: {message}\n")


def span(cpus):
    cpus = sorted(cpus)
    if cpus == list(range(cpus[0], cpus[-1] + 1)):
        return f"{cpus[0]}-{cpus[-1]}" if len(cpus) > 1 else str(cpus[0])
    return ",".join(map(str, cpus))


def check(ap, args):
    """Refuses, in one line, arguments the benchmark cannot measure."""
    codecs = [c for c in args.codecs.split(",") if c]
    unknown = [c for c in codecs if c not in GEOMETRY]
    if unknown:
        ap.error(f"--codecs takes codecs among {', '.join(GEOMETRY)}, not {unknown[0]!r}")
    block = max(GEOMETRY[c][0] for c in codecs or GEOMETRY)
    for name, least in (("rows", 1), ("repeat", 1), ("processes", 1), ("streams", 0)):
        if getattr(args, name) < least:
            ap.error(f"--{name} takes a count of {least} or more, not {getattr(args, name)}")
    if args.cols < 1 or args.cols % block:
        widest = next(c for c in codecs or GEOMETRY if GEOMETRY[c][0] == block)
        ap.error(f"--cols takes a positive multiple of {block}, the block size of {widest}, "
                 f"not {args.cols}")
    if args.cpu is not None and hasattr(os, "sched_getaffinity"):
        allowed = os.sched_getaffinity(0)
        if args.cpu not in allowed:
            ap.error(f"--cpu takes a CPU this process may run on ({span(allowed)}), "
                     f"not {args.cpu}")


def main(argv):
    ap = Parser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=256)
    ap.add_argument("--cols", type=int, default=4096)
    ap.add_argument("--repeat", type=int, default=5, help="timed calls per process")
    ap.add_argument("--processes", type=int, default=3, help="measuring processes per build")
    ap.add_argument("--cpu", type=int, default=None,
                    help="CPU the measuring processes run on (default: the last one this "
                         "process may use)")
    ap.add_argument("--codecs", default="", help="comma-separated codecs (default: all)")
    ap.add_argument("--builds", default="",
                    help="comma-separated build trees to compare, one process each in turn")
    ap.add_argument("--streams", type=int, default=0,
                    help="also encode this many matrices on one stream and on one stream each")
    ap.add_argument("--measure", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--gguf", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--tree", default=None, help=argparse.SUPPRESS)  # the tree to import from
    args = ap.parse_args(argv)
    check(ap, args)
    if args.streams > 0 and args.builds:
        ap.error("--streams times the package that import zorvane finds, not --builds")
    if args.measure:
        measure(args)
        return 0
    if args.cpu is None and hasattr(os, "sched_getaffinity"):
        args.cpu = max(os.sched_getaffinity(0))
    if not hasattr(os, "sched_setaffinity"):
        args.cpu = None  # no pinning where the system offers none
    builds = [b for b in args.builds.split(",") if b] or [None]
    print_rates(args, builds, run_rounds(args, builds))
    if args.streams > 0 and builds == [None]:
        print_streams(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
