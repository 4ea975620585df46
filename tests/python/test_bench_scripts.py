"""The benchmark scripts answer --help without a build tree or an installed package."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("script", sorted(p.name for p in (ROOT / "bench").glob("*.py")))
def test_help_needs_no_build(tmp_path, script):
    # A zorvane package that cannot be imported stands first on the path, and the build
    # directory does not exist: --help must load neither.
    (tmp_path / "zorvane").mkdir()
    (tmp_path / "zorvane" / "__init__.py").write_text("raise ImportError('not built')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path), "ZQ_BUILD_DIR": str(tmp_path / "none")}
    run = subprocess.run([sys.executable, str(ROOT / "bench" / script), "--help"], env=env,
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith(f"usage: {script}")
