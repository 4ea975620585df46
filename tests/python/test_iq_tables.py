"""The committed IQ table sources are what the generator makes of the grid data."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_generated_tables_are_current(tmp_path):
    """The generator, run on the repository's grid data by default, writes the committed files."""
    subprocess.run([sys.executable, str(ROOT / "tools" / "gen_iq_tables.py"),
                    "--out-dir", str(tmp_path)], check=True, timeout=120)  # 0.4 s loaded
    for name in ("iq_tables.h", "iq_tables.cpp"):
        assert (tmp_path / name).read_bytes() == (ROOT / "core" / name).read_bytes(), name


def _kgrid(name):
    src = (ROOT / "core" / "iq_tables.cpp").read_text()
    body = src.split(f"const uint16_t {name}[", 1)[1].split("{", 1)[1].split("}", 1)[0]
    return [int(v) for v in body.replace("\n", " ").split(",") if v.strip()]


@pytest.mark.parametrize("name,quant,bits", [
    ("kgrid_2bit_256", "IQ2_XXS", 2), ("kgrid_2bit_512", "IQ2_XS", 2),
    ("kgrid_2bit_1024", "IQ2_S", 2), ("kgrid_1bit_2048", "IQ1_S", 2),
    ("kgrid_256", "IQ3_XXS", 3), ("kgrid_512", "IQ3_S", 3)])
def test_compressed_grids_match_gguf(name, quant, bits):
    # gguf's grids give each point as values of its grid map; code c of a
    # compressed entry is the c-th value of that map.
    import numpy as np
    import gguf.quants as q
    cls = getattr(q, quant)
    cls.init_grid()
    want = np.asarray(cls.grid).reshape(cls.grid_shape)
    table = np.array(_kgrid(name), dtype=np.int64)
    n, coords = cls.grid_shape
    assert table.shape == (n,)
    codes = (table[:, None] >> (bits * np.arange(coords))) & ((1 << bits) - 1)
    got = np.asarray(cls.grid_map, dtype=np.float32)[codes]
    np.testing.assert_array_equal(got, want)
