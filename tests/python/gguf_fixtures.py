"""Hand-built GGUF bytes, for files that gguf's writer would refuse to produce.

Run as a script to write the malformed fixtures into a directory (the fuzz
script replays them under AddressSanitizer):  python3 gguf_fixtures.py OUTDIR
"""

import pathlib
import struct
import sys

U8, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 = range(13)
SCALAR = {U8: "<B", I8: "<b", U16: "<H", I16: "<h", U32: "<I", I32: "<i", F32: "<f",
          BOOL: "<B", U64: "<Q", I64: "<q", F64: "<d"}


def gstr(s):
    b = s if isinstance(s, bytes) else s.encode()
    return struct.pack("<Q", len(b)) + b


def value(vtype, v):
    if vtype == STR:
        return gstr(v)
    if vtype == ARR:
        etype, items = v
        return struct.pack("<IQ", etype, len(items)) + b"".join(value(etype, x) for x in items)
    return struct.pack(SCALAR[vtype], v)


def kv(name, vtype, v):
    return gstr(name) + struct.pack("<I", vtype) + value(vtype, v)


def tensor_info(name, dims, ttype, offset):
    return (gstr(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
            + struct.pack("<IQ", ttype, offset))


def gguf(kvs=(), tensors=(), data=b"", alignment=32, n_kv=None, n_tensors=None):
    """kvs: encoded key records; tensors: encoded tensor infos; data: the data section."""
    head = struct.pack("<4sIQQ", b"GGUF", 3, len(tensors) if n_tensors is None else n_tensors,
                       len(kvs) if n_kv is None else n_kv)
    body = head + b"".join(kvs) + b"".join(tensors)
    body += b"\0" * (-len(body) % alignment)
    return body + data


def small_file():
    """A sound file with two keys and two tensors, ending in tensor data."""
    return gguf(kvs=[kv("general.name", STR, "tiny"), kv("ids", ARR, (I32, [1, -2, 3]))],
                tensors=[tensor_info("w", [32, 2], 8, 0), tensor_info("b", [3], 0, 96)],
                data=bytes(range(68)) + b"\0" * 28 + struct.pack("<3f", 1.0, 2.0, 3.0))


def malformed():
    """(name, bytes) of files the loader must refuse with a "[zorvane.load_gguf] ..." error."""
    sound = small_file()
    cases = [(f"truncated_{n}", sound[:n]) for n in range(len(sound))]
    huge = 1 << 62
    one = [tensor_info("t", [4], 0, 0)]
    four_floats = b"\0" * 16
    cases += [
        ("kv_count_huge", gguf(kvs=[kv("a", U8, 1)], n_kv=1 << 63)),
        ("tensor_count_huge", gguf(tensors=one, data=four_floats, n_tensors=1 << 63)),
        ("key_name_huge", gguf(kvs=[struct.pack("<Q", (1 << 64) - 1) + b"abc"])),
        ("string_len_huge", gguf(kvs=[gstr("s") + struct.pack("<IQ", STR, huge) + b"xy"])),
        ("array_count_huge", gguf(kvs=[gstr("a") + struct.pack("<IIQ", ARR, U64, huge)])),
        ("string_array_count_huge", gguf(kvs=[gstr("a") + struct.pack("<IIQ", ARR, STR, huge) + gstr("x")])),
        ("string_in_array_too_long", gguf(kvs=[gstr("a") + struct.pack("<IIQ", ARR, STR, 2) + gstr("x")
                                               + struct.pack("<Q", 1000) + b"yz"])),
        ("unknown_value_type", gguf(kvs=[gstr("a") + struct.pack("<IQ", 13, 0)])),
        ("unknown_array_type", gguf(kvs=[gstr("a") + struct.pack("<IIQ", ARR, 99, huge)])),
        ("tensor_name_huge", gguf(tensors=[struct.pack("<Q", huge) + b"t"])),
        ("nine_dims", gguf(tensors=[tensor_info("t", [1] * 9, 0, 0)], data=four_floats)),
        ("ndim_huge", gguf(tensors=[gstr("t") + struct.pack("<I", 0xFFFFFFFF)])),
        ("dims_overflow", gguf(tensors=[tensor_info("t", [1 << 32, 1 << 32, 1 << 32], 0, 0)], data=four_floats)),
        ("bytes_overflow", gguf(tensors=[tensor_info("t", [1 << 62], 0, 0)], data=four_floats)),
        ("alignment_zero", gguf(kvs=[kv("general.alignment", U32, 0)], tensors=one, data=four_floats)),
        ("alignment_not_power_of_two", gguf(kvs=[kv("general.alignment", U32, 3)], tensors=one,
                                            data=four_floats)),
        ("type_42", gguf(tensors=[tensor_info("a", [4], 0, 0), tensor_info("t", [4], 42, 32)],
                         data=four_floats * 3)),
        ("type_huge", gguf(tensors=[tensor_info("t", [4], 0xFFFFFFFF, 0)], data=four_floats)),
        ("data_past_end", gguf(tensors=[tensor_info("t", [5], 0, 0)], data=four_floats)),
        ("offset_past_end", gguf(tensors=[tensor_info("t", [4], 0, 1 << 40)], data=four_floats)),
        ("offset_wraps", gguf(tensors=[tensor_info("t", [4], 0, (1 << 64) - 16)], data=four_floats)),
        ("dim_huge_i8", gguf(tensors=[tensor_info("t", [1 << 31], 24, 0)], data=four_floats)),
        ("dim_huge_q8_0", gguf(tensors=[tensor_info("t", [(1 << 31) - 32], 8, 0)])),
        ("not_gguf", b"GGUX" + sound[4:]),
        ("empty", b""),
    ]
    return cases


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in malformed():
        (out / name).write_bytes(data)
