"""Load time and resident memory of a generated GGUF file of at least 1 GiB:
zorvane.load_gguf with zero copy, with copies, and gguf's GGUFReader.

Each mode runs in a fresh process (so resident sizes start from the same place)
on a warm page cache. Resident growth is measured after the load (arrays
evaluated, tensors not read) and after every tensor byte has been read once.

    python3 bench/bench_gguf_load.py [--gib 1.0] [--dir /tmp] [--keep]

Targets: zero-copy load under 50 ms per GiB, resident growth under 5% of the
file until tensors are read.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# Use the package staged in the build tree when there is one.
_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_BUILD = os.environ.get("ZQ_BUILD_DIR", os.path.join(_ROOT, "build", "dev"))
if os.path.isdir(os.path.join(_BUILD, "zorvane")):
    sys.path.insert(0, os.path.abspath(_BUILD))

ROWS, COLS = 1024, 4096  # one q4_k tensor: 1024 rows of 4096 weights, 2304 bytes a row


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def write_file(path, gib):
    from gguf import GGMLQuantizationType as T
    from gguf import GGUFWriter

    row_bytes = COLS // 256 * 144
    per_tensor = ROWS * row_bytes
    n = int(np.ceil(gib * 2**30 / per_tensor))
    rng = np.random.default_rng(0)
    block = rng.integers(0, 256, (ROWS, row_bytes), dtype=np.uint8)
    w = GGUFWriter(path, arch="bench")
    w.add_uint32("bench.tensors", n)
    for i in range(n):
        w.add_tensor(f"blk.{i}.ffn_up.weight", block, raw_dtype=T.Q4_K)
        if i % 8 == 0:
            w.add_tensor(f"blk.{i}.norm.weight", np.ones(COLS, np.float32))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return n


def child(mode, path):
    import mlx.core as mx

    import zorvane

    base = rss_bytes()
    t0 = time.perf_counter()
    if mode == "gguf_reader":
        from gguf import GGUFReader

        reader = GGUFReader(path)
        tensors = [np.asarray(t.data) for t in reader.tensors]
    else:
        arrays, *_ = zorvane.load_gguf(path, mode == "zero_copy")
        mx.eval(list(arrays.values()))
        tensors = [np.asarray(memoryview(a)) for a in arrays.values()]
    load_s = time.perf_counter() - t0
    after_load = rss_bytes()
    t0 = time.perf_counter()
    total = 0
    for t in tensors:
        total += int(t.view(np.uint8).reshape(-1)[:: 4096].sum())  # one byte of every page
    read_s = time.perf_counter() - t0
    after_read = rss_bytes()
    views = zorvane.zero_copy_view_count()
    print(json.dumps({"load_s": load_s, "growth_load": after_load - base,
                      "growth_read": after_read - base, "read_s": read_s, "views": views}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--child", nargs=2, metavar=("MODE", "PATH"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(*args.child)

    path = os.path.join(args.dir, f"zq_bench_{os.getpid()}.gguf")
    try:
        t0 = time.perf_counter()
        n = write_file(path, args.gib)
        size = os.path.getsize(path)
        gib = size / 2**30
        print(f"file: {size} bytes ({gib:.3f} GiB), {n} q4_k tensors + {(n + 7) // 8} f32, "
              f"written in {time.perf_counter() - t0:.1f} s")
        with open(path, "rb") as f:  # warm the page cache for every mode alike
            while f.read(1 << 26):
                pass
        results = {}
        for mode in ["zero_copy", "copy", "gguf_reader"]:
            out = subprocess.run([sys.executable, __file__, "--child", mode, path],
                                 capture_output=True, text=True, check=True, env=os.environ)
            results[mode] = r = json.loads(out.stdout.strip().splitlines()[-1])
            print(f"{mode:12s} load {r['load_s'] * 1e3:8.1f} ms ({r['load_s'] * 1e3 / gib:7.1f} ms/GiB)"
                  f"  resident +{r['growth_load'] / 2**20:7.1f} MiB ({100 * r['growth_load'] / size:5.2f}%)"
                  f"  after reading +{r['growth_read'] / 2**20:7.1f} MiB in {r['read_s'] * 1e3:6.1f} ms"
                  f"  views {r['views']}")
        z = results["zero_copy"]
        ok_time = z["load_s"] * 1e3 / gib < 50
        ok_mem = z["growth_load"] / size < 0.05
        print(f"targets: zero-copy load < 50 ms/GiB: {'met' if ok_time else 'MISSED'}; "
              f"resident growth < 5% until read: {'met' if ok_mem else 'MISSED'}")
    finally:
        if not args.keep and os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
