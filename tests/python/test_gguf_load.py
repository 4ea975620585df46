"""load_gguf, zero_copy_view_count and verify_zero_copy_views on files written by
gguf's GGUFWriter (read back by its GGUFReader as the oracle) and on hand-built
files for what the writer would not produce."""

import gc
import os
import struct
import subprocess
import sys

import mlx.core as mx
import numpy as np
import pytest
from gguf import GGMLQuantizationType as T
from gguf import GGUFReader, GGUFValueType as V, GGUFWriter
from gguf.constants import GGML_QUANT_SIZES

import zorvane
from gguf_fixtures import ARR, BOOL, F32, I32, STR, U8, U32, U64, gguf, gstr, kv, malformed, tensor_info

BLOCK = {T.Q4_K: "q4_k", T.Q6_K: "q6_k", T.Q8_0: "q8_0", T.IQ4_NL: "iq4_nl", T.MXFP4: "mxfp4"}
PLAIN = {T.F32: mx.float32, T.F16: mx.float16, T.BF16: mx.bfloat16, T.I8: mx.int8,
         T.I16: mx.int16, T.I32: mx.int32}

METADATA = [
    ("u8", 200, V.UINT8, None), ("i8", -100, V.INT8, None), ("u16", 60000, V.UINT16, None),
    ("i16", -30000, V.INT16, None), ("u32", 4000000000, V.UINT32, None),
    ("i32", -2000000000, V.INT32, None), ("f32", 0.1, V.FLOAT32, None),
    ("flag", True, V.BOOL, None), ("name", "zörvane", V.STRING, None),
    ("u64", 2**62 + 3, V.UINT64, None), ("i64", -(2**62), V.INT64, None), ("f64", 0.1, V.FLOAT64, None),
    ("a.u8", [1, 255], V.ARRAY, V.UINT8), ("a.i16", [-3, 4], V.ARRAY, V.INT16),
    ("a.u64", [2**40], V.ARRAY, V.UINT64), ("a.bool", [True, False, True], V.ARRAY, V.BOOL),
    ("a.f32", [0.5, -1.25], V.ARRAY, V.FLOAT32), ("a.f64", [0.1], V.ARRAY, V.FLOAT64),
    ("a.str", ["x", "", "yz"], V.ARRAY, V.STRING),
]


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A file from GGUFWriter with every tensor kind and every metadata value type."""
    path = tmp_path_factory.mktemp("gguf") / "model.gguf"
    rng = np.random.default_rng(0)
    w = GGUFWriter(path, arch="zq")
    for key, val, vtype, sub in METADATA:
        w.add_key_value(key, val, vtype, sub_type=sub)
    names = {T.Q4_K: "blk.0.ffn_up.weight", T.Q6_K: "x.weight", T.Q8_0: "token_embd",
             T.IQ4_NL: "blk.1.attn_q.weight", T.MXFP4: "blk.0.ffn_down_exps.weight"}
    for ttype, name in names.items():
        per_block, nbytes = GGML_QUANT_SIZES[ttype]
        rows = 3
        cols = (512 // per_block) * nbytes if per_block == 256 else 4 * nbytes
        w.add_tensor(name, rng.integers(0, 256, (2, rows, cols), dtype=np.uint8), raw_dtype=ttype)
    w.add_tensor("norm", rng.standard_normal((4, 6)).astype(np.float32))
    w.add_tensor("half", rng.standard_normal(7).astype(np.float16))
    w.add_tensor("brain", rng.integers(0, 1 << 16, (2, 3), dtype=np.uint16), raw_dtype=T.BF16)
    w.add_tensor("i8", rng.integers(-128, 128, 5, dtype=np.int8))
    w.add_tensor("i16", rng.integers(-30000, 30000, (3, 1), dtype=np.int16))
    w.add_tensor("i32", rng.integers(-2**31, 2**31, (2, 2, 2), dtype=np.int32))
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return path


def _maps(path):
    with open("/proc/self/maps") as f:
        return [line for line in f if line.rstrip().endswith(str(path))]


@pytest.mark.parametrize("zero_copy", [True, False])
def test_load_matches_gguf_reader(written, zero_copy):
    before = zorvane.zero_copy_view_count()
    arrays, codecs, metadata, shapes = zorvane.load_gguf(str(written), zero_copy)
    reader = GGUFReader(written)
    block_names = [t.name for t in reader.tensors if t.tensor_type in BLOCK]
    assert codecs == {t.name: BLOCK[t.tensor_type] for t in reader.tensors if t.tensor_type in BLOCK}
    assert list(codecs) == block_names  # file order
    assert shapes == {t.name: [int(d) for d in t.shape] for t in reader.tensors}
    for t in reader.tensors:
        a = arrays[t.name]
        raw = np.asarray(t.data)
        if t.tensor_type in BLOCK:
            assert a.dtype == mx.uint8
            assert a.shape == raw.shape  # MLX order, rows of wire bytes
        else:
            assert a.dtype == PLAIN[t.tensor_type]
            assert a.shape == tuple(int(d) for d in reversed(t.shape))
        assert np.asarray(a.view(mx.uint8)).tobytes() == raw.tobytes(), t.name
    placeholders = {"blk.0.ffn_up.scales", "x.scales", "token_embd.scales", "blk.1.attn_q.scales",
                    "blk.0.ffn_down_exps.scales"}
    assert set(arrays) == {t.name for t in reader.tensors} | placeholders
    for p in placeholders:
        assert arrays[p].dtype == mx.uint8 and arrays[p].tolist() == [0]

    fields = {k: f.contents() for k, f in reader.fields.items() if not k.startswith("GGUF.")}
    assert list(metadata) == list(fields)
    assert metadata == fields
    assert metadata["a.bool"] == [1, 0, 1] and all(type(x) is int for x in metadata["a.bool"])
    assert metadata["flag"] is True and metadata["f32"] == float(np.float32(0.1))

    mx.eval(list(arrays.values()))
    wrapped = len(reader.tensors) if zero_copy else 0
    assert zorvane.zero_copy_view_count() == before + wrapped
    problems = zorvane.verify_zero_copy_views(list(arrays.items()))
    assert problems == []
    del arrays, a, raw, t, reader, fields  # the reader maps the file too
    gc.collect()
    assert zorvane.zero_copy_view_count() == before
    assert _maps(written) == []


def test_views_lie_in_file_backed_mappings(written):
    arrays, *_ = zorvane.load_gguf(str(written))
    w = arrays["blk.0.ffn_up.weight"]
    mx.eval(w)
    # Python's buffer protocol hands out the array's own data pointer.
    addr = np.asarray(memoryview(w)).__array_interface__["data"][0]
    spans = [tuple(int(x, 16) for x in line.split()[0].split("-")) for line in _maps(written)]
    assert any(lo <= addr < hi for lo, hi in spans)
    del arrays, w
    gc.collect()
    assert _maps(written) == []


def test_alias_checker_messages(written):
    arrays, *_ = zorvane.load_gguf(str(written))
    w = arrays["token_embd"]
    pending = arrays["norm"]
    assert zorvane.verify_zero_copy_views([("n", pending)]) == [
        "n: unevaluated (mx.eval the arrays first)"]
    half, ints, owned = w.view(mx.float16), w.view(mx.int32), w.astype(mx.float16)
    mx.eval(w, half, ints, owned, pending)
    items = [("w", w), ["half", half], ("ints", ints), ("owned", owned), ("n", pending)]
    assert zorvane.verify_zero_copy_views(items, no_alias=["n", "owned"]) == [
        "half: mapped view dtype float16 != wire dtype uint8 (buffer donation through the mapping?)",
        "n: transformed param still aliases the mapping",
    ]
    assert zorvane.verify_zero_copy_views([]) == []
    with pytest.raises(TypeError):
        zorvane.verify_zero_copy_views(tuple(items))
    with pytest.raises(IndexError):
        zorvane.verify_zero_copy_views([()])
    bad_items = [
        ([3], r"items\[0\] must be a \(name, array\) pair, not int"),
        ([("w", w), (3, w)], r"items\[1\]\[0\] \(the name\) must be a str, not int"),
        ([("w", "not an array")], r"items\[0\]\[1\] \(the array of w\) must be an mlx.core.array, not str"),
    ]
    for bad, msg in bad_items:
        with pytest.raises(TypeError, match=r"^\[verify_zero_copy_views\] " + msg + "$"):
            zorvane.verify_zero_copy_views(bad)


def _load(tmp_path, data, zero_copy=True):
    path = tmp_path / "f.gguf"
    path.write_bytes(data)
    return zorvane.load_gguf(str(path), zero_copy)


def test_metadata_decoding(tmp_path):
    data = gguf(kvs=[kv("dup", U32, 1), kv("u64", U64, 2**64 - 1), kv("b", BOOL, 2),
                     kv("bools", ARR, (BOOL, [0, 1, 2])), kv("nul", STR, b"a\0b"),
                     kv("none", ARR, (STR, [])), kv("dup", STR, "later")])
    _, _, md, _ = _load(tmp_path, data)
    assert md == {"dup": "later", "u64": 2**64 - 1, "b": True, "bools": [0, 1, 2], "nul": "a\0b", "none": []}
    assert list(md)[0] == "dup"
    with pytest.raises(ValueError, match=r"^\[zorvane\.load_gguf\] only one level of nested arrays is supported$"):
        _load(tmp_path, gguf(kvs=[kv("n", ARR, (ARR, []))]))
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] unsupported array element type$"):
        _load(tmp_path, gguf(kvs=[gstr("a") + struct.pack("<IIQ", ARR, 13, 0)]))
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] unexpected metadata value type$"):
        _load(tmp_path, gguf(kvs=[gstr("a") + struct.pack("<IQ", 13, 0)]))
    with pytest.raises(UnicodeDecodeError) as e:
        _load(tmp_path, gguf(kvs=[kv("k", U8, 1), kv("s", ARR, (STR, [b"ok", b"a\xffb"]))]))
    assert (e.value.start, e.value.end, e.value.object) == (1, 2, b"a\xffb")
    assert e.value.reason == f'the value of metadata key 1 ("s") of {tmp_path / "f.gguf"}: invalid start byte'
    path = tmp_path / "f.gguf"
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] metadata key 1 of " + str(path) +
                       r" is not valid UTF-8: \"a\\xff\"$"):
        _load(tmp_path, gguf(kvs=[kv("k", U8, 1), kv(b"a\xff", U8, 1)]))
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] tensor name 1 of " + str(path) +
                       r" is not valid UTF-8: \"\\xfe\\x00\"$"):
        _load(tmp_path, gguf(tensors=[tensor_info("ok", [1], 24, 0), tensor_info(b"\xfe\0", [1], 24, 0)],
                             data=b"\0" * 32))


def test_uint64_values_stay_unsigned(tmp_path):
    edges = [0, 2**63 - 1, 2**63, 2**64 - 1]
    data = gguf(kvs=[kv(f"u{i}", U64, v) for i, v in enumerate(edges)] + [kv("arr", ARR, (U64, edges))])
    _, _, md, _ = _load(tmp_path, data)
    assert md == {**{f"u{i}": v for i, v in enumerate(edges)}, "arr": edges}
    reader = GGUFReader(tmp_path / "f.gguf")
    assert [int(reader.fields[f"u{i}"].contents()) for i in range(len(edges))] == edges


def test_names_differing_after_a_nul_stay_apart(tmp_path):
    f4 = struct.pack("<f", 1.0) + b"\0" * 28 + struct.pack("<f", 2.0)
    data = gguf(kvs=[kv(b"k\0a", U8, 1), kv(b"k\0b", U8, 2)],
                tensors=[tensor_info(b"t\0a", [1], 0, 0), tensor_info(b"t\0b", [1], 0, 32)], data=f4)
    arrays, _, md, shapes = _load(tmp_path, data)
    assert md == {"k\0a": 1, "k\0b": 2}
    assert shapes == {"t\0a": [1], "t\0b": [1]}
    assert arrays["t\0a"].tolist() == [1.0] and arrays["t\0b"].tolist() == [2.0]
    names = {t.name for t in GGUFReader(tmp_path / "f.gguf").tensors}
    assert len(names) == 2  # gguf's own reader keeps both too


def test_tensor_table_rules(tmp_path):
    f4 = struct.pack("<f", 2.5)
    data = gguf(tensors=[tensor_info(".weight", [32], 2, 0), tensor_info("s", [], 0, 32),
                         tensor_info(".weight.scales", [4], 24, 64), tensor_info("odd", [2], 0, 98)],
                data=b"\x11" * 18 + b"\0" * 14 + f4 + b"\0" * 28 + b"\x07" * 4 + b"\0" * 30
                + struct.pack("<2f", 1.5, -3.0))
    before = zorvane.zero_copy_view_count()
    arrays, codecs, _, shapes = _load(tmp_path, data)
    assert shapes == {".weight": [32], "s": [], ".weight.scales": [4], "odd": [2]}
    assert codecs == {".weight": "q4_0"}
    # The placeholder came first and stays; the later tensor of that name is only listed.
    assert arrays[".weight.scales"].dtype == mx.uint8 and arrays[".weight.scales"].tolist() == [0]
    assert arrays["s"].shape == () and arrays["s"].item() == 2.5
    # "odd" starts 2 bytes past a 32-byte boundary: not whole float32 elements from its
    # page's start, so it is copied; the three others are views.
    assert arrays["odd"].tolist() == [1.5, -3.0]
    mx.eval(list(arrays.values()))
    assert zorvane.zero_copy_view_count() == before + 2
    assert zorvane.verify_zero_copy_views([("odd", arrays["odd"])], ["odd"]) == []


@pytest.mark.parametrize("ttype,name,text", [(28, "f64", "F64"), (27, "i64", "I64"),
                                             (9, "q8_1", "Q8_1"), (4, "q4_2", "Q4_2"),
                                             (34, "tq1_0", "TQ1_0"), (31, "gone", "unknown")])
def test_unsupported_types(tmp_path, ttype, name, text):
    data = gguf(tensors=[tensor_info(name, [32], ttype, 0)], data=b"\0" * 320)
    msg = (rf"^\[zorvane\.load_gguf\] tensor {name} has unsupported type {text} \({ttype}\): the types "
           r"that load are the 19 codecs of codecs\(\) \(K-quant, legacy and IQ\), MXFP4, NVFP4, "
           r"F32, F16, BF16, I8, I16 and I32$")
    with pytest.raises(RuntimeError, match=msg):
        _load(tmp_path, data)


def test_the_float4_formats_load_as_the_doc_says(tmp_path):
    """MXFP4 and NVFP4 tensors load as block bytes under codec names that codecs() lacks and
    the operations refuse."""
    path = tmp_path / "fp4.gguf"
    w = GGUFWriter(path, arch="zq")
    for ttype in (T.MXFP4, T.NVFP4):
        per_block, nbytes = GGML_QUANT_SIZES[ttype]
        w.add_tensor(f"{ttype.name.lower()}.weight", np.zeros((2, 2 * nbytes), np.uint8), raw_dtype=ttype)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    arrays, codecs, _, _ = zorvane.load_gguf(path)
    doc = " ".join(zorvane.load_gguf.__doc__.split())
    for name, codec in codecs.items():
        assert codec not in zorvane.codecs() and f'``"{codec}"``' in doc
        assert arrays[name].dtype == mx.uint8 and name.replace(".weight", ".scales") in arrays
        with pytest.raises(ValueError, match="Unknown zorq_type"):
            zorvane.dequantize(arrays[name], arrays[name.replace(".weight", ".scales")], codec)
    assert sorted(codecs.values()) == ["mxfp4", "nvfp4"]
    # test_metadata_decoding shows the refusal
    assert "an array whose elements are arrays fails the load with ValueError" in doc


def test_block_tensor_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] block tensor w last dim 48 is not "
                                           r"divisible by weights_per_block 32 for codec q4_0$"):
        _load(tmp_path, gguf(tensors=[tensor_info("w", [48], 2, 0)], data=b"\0" * 64))
    with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] block tensor w has no dimensions$"):
        _load(tmp_path, gguf(tensors=[tensor_info("w", [], 12, 0)], data=b"\0" * 144))


def test_open_errors(tmp_path):
    missing = str(tmp_path / "missing.gguf")
    with pytest.raises(ValueError, match=r"^\[zorvane\.load_gguf\] failed to open " + missing +
                       ": No such file or directory$"):
        zorvane.load_gguf(missing)
    other = tmp_path / "x.bin"
    cases = [
        (b"not a gguf file at all, really", r"is not a GGUF file \(magic 6e 6f 74 20, expected "
                                            r"47 47 55 46 \"GGUF\"\)"),
        (b"GG", r"is truncated at offset 2 \(a GGUF header needs 24 bytes\)"),
        (b"GGUF" + b"\3" * 10, r"is truncated at offset 14 \(a GGUF header needs 24 bytes\)"),
        (b"", r"is truncated at offset 0 \(a GGUF header needs 24 bytes\)"),
        (struct.pack("<4sIQQ", b"GGUF", 1, 0, 1) + struct.pack("<Q", 5) + b"k",
         r"\(version 1\): key record runs past the end of the file \(record at offset 24, "
         r"file of 33 bytes\)"),
    ]
    for data, msg in cases:
        other.write_bytes(data)
        with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] (malformed GGUF file )?" + str(other) +
                           " " + msg + "$"):
            zorvane.load_gguf(str(other))


def test_paths_are_os_pathlike(tmp_path):
    path = tmp_path / "f.gguf"
    path.write_bytes(gguf(kvs=[kv("k", U8, 7)]))
    for p in (path, str(path), bytes(path)):
        assert zorvane.load_gguf(p)[2] == {"k": 7}
    with pytest.raises(TypeError, match=r"^\[zorvane\.load_gguf\] path must be a str, bytes or "
                                        r"os.PathLike object, not int$"):
        zorvane.load_gguf(3)
    # A path that is not UTF-8 still gives the loader's own error, its bytes escaped.
    missing = bytes(tmp_path) + b"/\xff.gguf"
    with pytest.raises(ValueError, match=r"^\[zorvane\.load_gguf\] failed to open .*/\\xff\.gguf: No such file"):
        zorvane.load_gguf(missing)


@pytest.mark.parametrize("zero_copy", [True, False])
def test_malformed_files_raise(tmp_path, zero_copy):
    path = tmp_path / "bad.gguf"
    before = zorvane.zero_copy_view_count()
    for name, data in malformed():
        path.write_bytes(data)
        with pytest.raises(RuntimeError, match=r"^\[zorvane\.load_gguf\] ") as e:
            zorvane.load_gguf(str(path), zero_copy)
        assert e.type is RuntimeError, name
    gc.collect()
    assert zorvane.zero_copy_view_count() == before
    assert _maps(path) == []


def _run(code, *args, timeout=60):
    """Runs `code` in a fresh interpreter; a child that hangs is killed at the deadline."""
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout)


def test_paths_that_are_not_regular_files_fail_at_once(tmp_path):
    fifo = tmp_path / "fifo.gguf"
    os.mkfifo(fifo)
    # A FIFO with no writer would block a plain open for ever, with the interpreter lock held.
    code = """
import sys, zorvane
for p in sys.argv[1:] + [sys.argv[1] + "\\0.gguf"]:
    try:
        zorvane.load_gguf(p)
    except RuntimeError as e:
        print(e)
"""
    out = _run(code, fifo, tmp_path, "/dev/zero", timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"[zorvane.load_gguf] {fifo} is a FIFO (named pipe), not a GGUF file",
        f"[zorvane.load_gguf] {tmp_path} is a directory, not a GGUF file",
        "[zorvane.load_gguf] /dev/zero is a character device, not a GGUF file",
        f"[zorvane.load_gguf] path holds a NUL byte at offset {len(str(fifo))} (after \"{fifo}\"); "
        "no file name can contain one",
    ]


def test_writing_through_a_zero_copy_view_stays_private(tmp_path):
    import hashlib
    path = tmp_path / "big.gguf"
    w = GGUFWriter(path, arch="zq")
    w.add_tensor("big", np.full((4096, 4096), 3, np.int8))  # 16 MiB, 4096 pages
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    code = """
import sys
import mlx.core as mx, numpy as np, zorvane
def rss_anon_kb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("RssAnon:"))
arrays, *_ = zorvane.load_gguf(sys.argv[1])
a = arrays["big"]
mx.eval(a)
view = np.asarray(a)
assert view.flags.writeable and not view.flags.owndata
before = rss_anon_kb()
assert int(view.sum(dtype=np.int64)) == 3 * 4096 * 4096  # reading touches every page
after_read = rss_anon_kb()
view.reshape(-1)[::4096][:16] = 7  # one byte in each of 16 pages
after_write = rss_anon_kb()
print(after_read - before, after_write - after_read, a[0, 0].item(), a[16, 0].item(),
      (a == 7).sum().item())
"""
    out = _run(code, path)
    assert out.returncode == 0, out.stderr
    read_kb, write_kb, first, after, sevens = map(int, out.stdout.split())
    page_kb = os.sysconf("SC_PAGE_SIZE") // 1024
    assert (first, after, sevens) == (7, 3, 16)
    # The file's pages stay shared with the page cache; each written page is one private copy.
    assert read_kb < 1024
    assert 16 * page_kb <= write_kb < 16 * page_kb + 1024
    assert hashlib.sha256(path.read_bytes()).hexdigest() == digest


@pytest.mark.parametrize("mode,perms,warned", [("shared-ro", "rw-p", True), ("SHARED_RO", "rw-p", True),
                                               ("", "rw-p", False), ("shared_ro", "r--s", False)])
def test_an_unknown_mapping_mode_maps_the_default_way_and_says_so_once(tmp_path, mode, perms,
                                                                        warned):
    path = tmp_path / "f.gguf"
    path.write_bytes(gguf(tensors=[tensor_info("t", [4096], 24, 0)], data=bytes(4096)))
    code = """
import sys
import mlx.core as mx, numpy as np, zorvane
for _ in range(2):
    t = zorvane.load_gguf(sys.argv[1])[0]["t"]
    mx.eval(t)
    addr = np.asarray(memoryview(t)).__array_interface__["data"][0]
    with open("/proc/self/maps") as f:
        for line in f:
            span, perms = line.split()[:2]
            lo, hi = (int(x, 16) for x in span.split("-"))
            if lo <= addr < hi:
                print(perms)
"""
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "ZQ_GGUF_MMAP": mode})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [perms, perms]
    warning = (f'zorvane: ZQ_GGUF_MMAP="{mode}" is not one of shared_ro, private_ro, private_rw; '
               "GGUF files are mapped the default way (copy-on-write views).\n")
    assert out.stderr == (warning if warned else "")


def test_the_view_limit_is_reported_once(tmp_path):
    n = zorvane_view_limit() // 2 + 100
    path = tmp_path / "many.gguf"
    path.write_bytes(gguf(tensors=[tensor_info(f"t{i}", [32], 24, 32 * i) for i in range(n)],
                          data=bytes(i % 251 for i in range(32 * n))))
    code = """
import sys, warnings
import mlx.core as mx, zorvane
loads = []
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    for _ in range(3):
        loads.append(zorvane.load_gguf(sys.argv[1])[0])
last = loads[-1]
assert last["t7"].tolist() == [(7 * 32 + j) % 251 - 256 * ((7 * 32 + j) % 251 > 127) for j in range(32)]
print(zorvane.zero_copy_view_count())
for w in caught:
    print(w.category.__name__, w.message)
"""
    out = _run(code, path, timeout=120)
    assert out.returncode == 0, out.stderr
    count, *warned = out.stdout.splitlines()
    limit = zorvane_view_limit()
    assert int(count) == limit
    assert len(warned) == 1
    assert warned[0].startswith(f"RuntimeWarning [zorvane.load_gguf] {2 * n - limit} tensors of {path} were "
                                f"copied instead of viewed: the process holds the most zero-copy "
                                f"views it may ({limit}, a quarter of vm.max_map_count")
    assert "sudo sysctl -w vm.max_map_count=" in warned[0]


def zorvane_view_limit():
    with open("/proc/sys/vm/max_map_count") as f:
        return int(f.read()) // 4
