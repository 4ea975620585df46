"""Seed inputs for the GGUF fuzzer: small sound files of every tensor kind the
loader handles, written by gguf's GGUFWriter.  python3 make_seeds.py OUTDIR"""

import pathlib
import sys

import numpy as np
from gguf import GGMLQuantizationType as T
from gguf import GGUFValueType as V
from gguf import GGUFWriter
from gguf.constants import GGML_QUANT_SIZES

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
from gguf_fixtures import small_file  # noqa: E402


def write(path, tensors, alignment=None):
    w = GGUFWriter(path, arch="seed")
    if alignment:
        w.add_uint32("general.alignment", alignment)
    w.add_key_value("names", ["a", "bc"], V.ARRAY, sub_type=V.STRING)
    w.add_key_value("flags", [True, False], V.ARRAY, sub_type=V.BOOL)
    w.add_key_value("scale", 0.5, V.FLOAT64)
    for name, data, raw in tensors:
        w.add_tensor(name, data, raw_dtype=raw)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    (out / "small").write_bytes(small_file())
    for i, ttype in enumerate([T.Q4_0, T.Q8_0, T.Q4_1, T.Q2_K, T.Q4_K, T.Q6_K, T.IQ4_NL, T.MXFP4]):
        per_block, nbytes = GGML_QUANT_SIZES[ttype]
        blocks = 1 if per_block == 256 else 2
        data = rng.integers(0, 256, (2, blocks * nbytes), dtype=np.uint8)
        write(out / f"block_{ttype.name.lower()}", [(f"blk.{i}.weight", data, ttype)])
    plain = [("f32", rng.standard_normal((2, 3)).astype(np.float32), None),
             ("f16", rng.standard_normal(5).astype(np.float16), None),
             ("bf16", rng.integers(0, 1 << 16, 4, dtype=np.uint16), T.BF16),
             ("i8", rng.integers(-9, 9, 3, dtype=np.int8), None),
             ("i16", rng.integers(-9, 9, 3, dtype=np.int16), None),
             ("i32", rng.integers(-9, 9, 3, dtype=np.int32), None)]
    write(out / "plain", plain, alignment=64)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
