"""load_gguf, zero_copy_view_count and verify_zero_copy_views on files written by
gguf's GGUFWriter (read back by its GGUFReader as the oracle) and on hand-built
files for what the writer would not produce."""

import gc
import struct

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
    for bad in ([3], [(3, w)], [("w", "not an array")]):
        with pytest.raises(RuntimeError):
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
    assert md == {"dup": "later", "u64": -1, "b": True, "bools": [0, 1, 2], "nul": "a\0b", "none": []}
    assert list(md)[0] == "dup"
    with pytest.raises(ValueError, match=r"^\[load_gguf\] only one level of nested arrays is supported$"):
        _load(tmp_path, gguf(kvs=[kv("n", ARR, (ARR, []))]))
    with pytest.raises(RuntimeError, match=r"^\[load_gguf\] unsupported array element type$"):
        _load(tmp_path, gguf(kvs=[gstr("a") + struct.pack("<IIQ", ARR, 13, 0)]))
    with pytest.raises(RuntimeError, match=r"^\[load_gguf\] unexpected metadata value type$"):
        _load(tmp_path, gguf(kvs=[gstr("a") + struct.pack("<IQ", 13, 0)]))
    with pytest.raises(UnicodeDecodeError):
        _load(tmp_path, gguf(kvs=[kv("s", STR, b"\xff")]))
    with pytest.raises(RuntimeError):
        _load(tmp_path, gguf(kvs=[kv(b"\xff", U8, 1)]))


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


@pytest.mark.parametrize("ttype,name", [(28, "f64"), (27, "i64"), (9, "q8_1"), (4, "q4_2")])
def test_unsupported_types(tmp_path, ttype, name):
    data = gguf(tensors=[tensor_info(name, [32], ttype, 0)], data=b"\0" * 320)
    msg = (rf"^\[load_gguf\] tensor {name} has unsupported type {ttype} \(not a K-quant / MXFP4 / "
           r"NVFP4 codec or a F32/F16/BF16/I8/I16/I32 dtype\)$")
    with pytest.raises(RuntimeError, match=msg):
        _load(tmp_path, data)


def test_block_tensor_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^\[load_gguf\] block tensor w last dim 48 is not "
                                           r"divisible by weights_per_block 32 for codec q4_0$"):
        _load(tmp_path, gguf(tensors=[tensor_info("w", [48], 2, 0)], data=b"\0" * 64))
    with pytest.raises(RuntimeError, match=r"^\[load_gguf\] block tensor w has no dimensions$"):
        _load(tmp_path, gguf(tensors=[tensor_info("w", [], 12, 0)], data=b"\0" * 144))


def test_open_errors(tmp_path):
    missing = str(tmp_path / "missing.gguf")
    with pytest.raises(ValueError, match=r"^\[load_gguf\] failed to open " + missing + "$"):
        zorvane.load_gguf(missing)
    other = tmp_path / "x.bin"
    other.write_bytes(b"not a gguf file at all, really")
    with pytest.raises(RuntimeError, match=r"^\[load_gguf\] gguf_open_ro failed for " + str(other) + "$"):
        zorvane.load_gguf(str(other))


@pytest.mark.parametrize("zero_copy", [True, False])
def test_malformed_files_raise(tmp_path, zero_copy):
    path = tmp_path / "bad.gguf"
    before = zorvane.zero_copy_view_count()
    for name, data in malformed():
        path.write_bytes(data)
        with pytest.raises(RuntimeError, match=r"^\[load_gguf\] ") as e:
            zorvane.load_gguf(str(path), zero_copy)
        assert e.type is RuntimeError, name
    gc.collect()
    assert zorvane.zero_copy_view_count() == before
    assert _maps(path) == []
