"""The committed IQ table sources are what the generator makes of the grid data."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _grids_file():
    dirs = [os.environ.get("ZQ_SHARED_DIR"), ROOT.parent / "shared", "/work/shared"]
    for d in dirs:
        if d and (pathlib.Path(d) / "data" / "iq-grids.txt").is_file():
            return pathlib.Path(d) / "data" / "iq-grids.txt"
    return None


def test_generated_tables_are_current(tmp_path):
    grids = _grids_file()
    if grids is None:
        pytest.skip("iq-grids.txt not found (set ZQ_SHARED_DIR)")
    subprocess.run([sys.executable, str(ROOT / "tools" / "gen_iq_tables.py"), str(grids),
                    "--out-dir", str(tmp_path)], check=True)
    for name in ("iq_tables.h", "iq_tables.cpp"):
        assert (tmp_path / name).read_bytes() == (ROOT / "core" / name).read_bytes(), name
