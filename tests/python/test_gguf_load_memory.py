"""load_gguf when memory runs out. Allocations made while the library's code is on the stack are
failed one at a time (the k-th, for k = 1, 2, ..., through the LD_PRELOAD library
tests/failalloc) until k is past the last allocation of a load and the load succeeds. Each
failure raises MemoryError whose message names the operation and what the memory was for; a
failed load leaves no view registered, and the next load of the file gives what an unfailed one
gives. The sweep runs with zero_copy True and False, and once more counting the extension
module's code too, so that the conversion to Python's dictionaries is failed as well.

Each sweep runs in a child process under a timeout. The file is loaded once unfailed first, so
that what the library makes once per process (its worker pool, the registry of views, the check
of MLX's allocator) is in place and every load makes the same allocations."""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BUILD
from gguf_fixtures import ARR, F32, I32, STR, U32, U64, gguf, kv, tensor_info

SHIM = BUILD / "testshim" / "libzq_failalloc.so"


def fixture_bytes():
    """Every kind of value the loader allocates for, with names too long for a string's own
    buffer: strings, arrays of strings, of uint64, of floats and of integers; two q8_0 tensors
    (one named .weight, one not, each with its placeholder) and a float32 tensor."""
    long = "a string longer than any short-string buffer"
    kvs = [kv("general.name", STR, long), kv("tokenizer.ggml.tokens", ARR, (STR, ["<unk>", long, ""])),
           kv("a.u64", ARR, (U64, [2**63 + 1, 5])), kv("a.f32", ARR, (F32, [0.5, -1.25])),
           kv("a.i32", ARR, (I32, [1, -2, 3])), kv("a.rather.long.metadata.key.name", U32, 7)]
    tensors = [tensor_info("blk.0.attn_output.weight", [32, 2], 8, 0),
               tensor_info("output_norm.a.rather.long.tensor.name", [3], 0, 96),
               tensor_info("token_embd.blocks.without.the.suffix", [32, 1], 8, 128)]
    data = (bytes(range(68)) + b"\0" * 28 + struct.pack("<3f", 1.0, 2.0, 3.0) + b"\0" * 20
            + bytes(range(100, 134)))
    return gguf(kvs=kvs, tensors=tensors, data=data)


CHILD = textwrap.dedent(r"""
    import ctypes, gc, json, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    shim = ctypes.CDLL(sys.argv[1])
    shim.zq_failalloc_arm.argtypes = [ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
    shim.zq_failalloc_failed.restype = ctypes.c_size_t
    path, zero_copy = sys.argv[2], sys.argv[3] == "1"
    mx.set_cache_limit(0)  # every buffer of MLX's allocator is asked of malloc, and can fail

    def contents(loaded):
        arrays, codecs, metadata, shapes = loaded
        return ({k: (str(a.dtype), a.shape, np.array(a).tobytes().hex()) for k, a in arrays.items()},
                codecs, metadata, shapes)

    want = contents(zq.load_gguf(path, zero_copy))
    gc.collect()
    views = zq.zero_copy_view_count()
    for k in range(1, 5000):
        shim.zq_failalloc_arm(0, k, 1)
        try:
            got, error = zq.load_gguf(path, zero_copy), None
        except BaseException as e:
            got, error = None, f"{type(e).__name__}: {e}"
        finally:
            shim.zq_failalloc_disarm()
        failed = shim.zq_failalloc_failed()
        same = got is None or contents(got) == want
        got = None
        gc.collect()
        left = zq.zero_copy_view_count() - views
        print(json.dumps(dict(k=k, failed=failed, error=error, same=same, left=left,
                              again=contents(zq.load_gguf(path, zero_copy)) == want)), flush=True)
        if not failed:
            break
""")

# The same in a fresh process per k, with nothing loaded before: what the library makes once per
# process (the table of codecs, the check of MLX's allocator, the limit of views, the registry)
# is failed too, and must be made again by the next load, not remembered as failed.
COLD_CHILD = textwrap.dedent(r"""
    import ctypes, hashlib, json, sys
    import mlx.core as mx
    import numpy as np
    import zorvane as zq

    shim = ctypes.CDLL(sys.argv[1])
    shim.zq_failalloc_arm.argtypes = [ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
    shim.zq_failalloc_failed.restype = ctypes.c_size_t
    path, k = sys.argv[2], int(sys.argv[3])
    mx.set_cache_limit(0)
    shim.zq_failalloc_arm(0, k, 1)
    try:
        zq.load_gguf(path, True)
        error = None
    except BaseException as e:
        error = f"{type(e).__name__}: {e}"
    finally:
        shim.zq_failalloc_disarm()
    failed = shim.zq_failalloc_failed()
    arrays, codecs, metadata, shapes = zq.load_gguf(path, True)
    digest = hashlib.sha256(repr((sorted((k, str(a.dtype), a.shape, np.array(a).tobytes())
                                         for k, a in arrays.items()), codecs, metadata,
                                 shapes)).encode()).hexdigest()
    print(json.dumps(dict(failed=failed, error=error, views=zq.zero_copy_view_count(),
                          digest=digest)))
""")

NAMED = re.compile(r"MemoryError: \[zorvane\.load_gguf\] (could not allocate \d+ bytes for|ran out "
                   r"of memory for) (?!the loader's lists\.)[^\n]+\.")


def sweep(path, zero_copy, also=""):
    env = dict(os.environ, LD_PRELOAD=str(SHIM), ZQ_CPU_THREADS="2", ZQ_FAILALLOC_ALSO=also)
    r = subprocess.run([sys.executable, "-c", CHILD, str(SHIM), str(path), str(int(zero_copy))],
                       capture_output=True, text=True, timeout=300, env=env)
    assert r.returncode == 0, (r.returncode, r.stdout[-2000:], r.stderr[-2000:])
    return [json.loads(line) for line in r.stdout.splitlines()]


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("memory") / "small.gguf"
    p.write_bytes(fixture_bytes())
    return p


@pytest.mark.parametrize("zero_copy", [True, False])
@pytest.mark.parametrize("also", ["", "/_ext."], ids=["library", "with the conversion"])
def test_every_failed_allocation_of_a_load_names_its_purpose(path, zero_copy, also):
    assert SHIM.exists(), SHIM
    steps = sweep(path, zero_copy, also)
    assert steps[-1]["failed"] == 0 and steps[-1]["error"] is None, steps[-1]
    failures = [s for s in steps if s["error"]]
    assert failures, steps
    purposes = set()
    for s in steps:
        assert s["left"] == 0 and s["again"] and s["same"], s  # nothing kept, nothing wrong
        if s["error"]:
            assert NAMED.fullmatch(s["error"]), s
            purposes.add(NAMED.fullmatch(s["error"])[0].split(" for ", 1)[1])
    # What the loader itself allocates for is named, each with its own purpose.
    assert {"a metadata key.", "the elements of a metadata array.", "the list of metadata.",
            "a tensor's name.", "the list of shapes.", "the map of arrays."} <= purposes, purposes
    if also:
        assert "the dictionaries of the result." in purposes, purposes
    # Buffers from MLX's allocator, which hands back a null one when malloc fails.
    assert "the placeholder blk.0.attn_output.scales." in purposes, purposes
    if not zero_copy:
        assert "the copy of tensor blk.0.attn_output.weight." in purposes, purposes


def cold(path, k):
    """The child's report, or None where MLX's own first use of a thread ended the process: a
    failed allocation of the C library's record of a thread-local destructor (MLX's default
    stream) is fatal in any program."""
    env = dict(os.environ, LD_PRELOAD=str(SHIM), ZQ_CPU_THREADS="2")
    r = subprocess.run([sys.executable, "-c", COLD_CHILD, str(SHIM), str(path), str(k)],
                       capture_output=True, text=True, timeout=120, env=env)
    if r.returncode != 0 and "failed to register TLS destructor" in r.stderr:
        return None
    assert r.returncode == 0, (k, r.returncode, r.stdout[-2000:], r.stderr[-2000:])
    return json.loads(r.stdout)


def test_failed_allocations_of_a_first_load_are_not_remembered(path):
    assert SHIM.exists(), SHIM
    want = cold(path, 10**9)
    assert want["failed"] == 0 and want["error"] is None and want["views"] == 3, want
    # A load makes about 100 allocations: past them one fails no more, and the search ends.
    reports, k, most = {}, 1, 2048
    with ThreadPoolExecutor(4) as pool:
        while not reports or all(r is None or r["failed"] for r in reports.values()):
            assert k <= most, f"every load failed with one of its first {most} allocations failing"
            batch = range(k, k + 16)
            reports.update(zip(batch, pool.map(lambda k: cold(path, k), batch)))
            k += 16
    assert sum(r is None for r in reports.values()) <= 2, reports
    for k, r in sorted(reports.items()):
        if r is None or not r["failed"]:
            continue
        # Every later load gets views again, and the same contents.
        assert (r["views"], r["digest"]) == (want["views"], want["digest"]), (k, r)
        assert r["error"] is None or NAMED.fullmatch(r["error"]), (k, r)
