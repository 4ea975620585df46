import pathlib
import shutil
import subprocess
import sys

import pytest
import zorvane
from zorvane import _ext


def test_metallib_dir_is_the_package():
    pkg = pathlib.Path(_ext.__file__).parent
    assert pathlib.Path(zorvane.metallib_dir()).samefile(pkg)
    assert (pkg / "zorvane.metallib").exists()
    assert zorvane.metallib_loads() is True


def test_metallib_loads_once_installed(tmp_path):
    # A copy of the package without its kernel library: the load fails with
    # the device's error, then succeeds in the same process once installed.
    src = pathlib.Path(_ext.__file__).parent
    pkg = tmp_path / "zorvane"
    shutil.copytree(src, pkg, ignore=shutil.ignore_patterns("zorvane.metallib", "__pycache__"))
    code = f"""
import shutil, sys
sys.path.insert(0, {str(tmp_path)!r})
import zorvane
assert zorvane.__file__.startswith({str(tmp_path)!r})
try:
    zorvane.metallib_loads()
    raise SystemExit("loaded without the file")
except RuntimeError as e:
    assert "zorvane.metallib" in str(e), e
shutil.copy({str(src / "zorvane.metallib")!r}, {str(pkg)!r})
assert zorvane.metallib_loads() is True
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)  # 0.4 s loaded
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_nax_queries_on_a_gpu_without_nax():
    assert zorvane.nax_available() is False
    assert zorvane.nax_gather_enabled("q4_k") is False
    assert zorvane.nax_gather_enabled(zorq_type="not_a_codec") is False
    with pytest.raises(TypeError):
        zorvane.nax_gather_enabled(b"q4_k")
    assert "ZQ_DISABLE_NAX" in zorvane.nax_gather_enabled.__doc__
