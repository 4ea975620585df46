"""The demo runs end to end: quantize, write GGUF, load zero-copy, multiply; and inspects a file."""

import os
import pathlib
import subprocess
import sys

from zorvane import demo

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_synthetic_demo(capsys):
    demo.synthetic(rows=64, cols=512, m=2)
    out = capsys.readouterr().out
    rows = {line.split()[0]: line.split() for line in out.splitlines() if line.startswith("  q")}
    assert rows["q4_k"][1] == "4.500" and rows["q8_0"][1] == "8.500" and rows["q2_k"][1] == "2.625"
    # The decoded weights' error falls as bits rise.
    assert float(rows["q2_k"][2]) > float(rows["q4_k"][2]) > float(rows["q6_k"][2]) > float(rows["q8_0"][2])
    assert "zero-copy views" in out


def test_inspect_demo(tmp_path, capsys):
    w, imp = demo.weight_matrix(32, 512)
    encoded = {c: v for c, v in demo.encode_all(w, imp).items() if c in ("q6_k", "q5_0")}
    path = tmp_path / "small.gguf"
    demo.write_gguf(str(path), encoded, w.shape)
    assert demo.main([str(path)]) == 0
    out = capsys.readouterr().out
    assert "demo.q6_k.weight" in out and "q5_0" in out
    assert "product with demo.q6_k.weight (q6_k, 32 x 512): output (1, 32)" in out


def test_demo_runs_in_a_fresh_virtualenv(tmp_path):
    """With nothing but the package, built from this tree, and what it declares it needs."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count()))
    env["PYTHONNOUSERSITE"] = "1"
    quiet = ["-q", "--disable-pip-version-check"]
    # The wheel builds in the tree's own build directory, so a rebuild is incremental.
    subprocess.run([sys.executable, "-m", "pip", "wheel", *quiet, "--no-build-isolation", "--no-deps",
                    str(ROOT), "-w", str(tmp_path / "wheel")], check=True, env=env, timeout=1800)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", *quiet, *map(str, (tmp_path / "wheel").glob("*.whl"))],
                   check=True, env=env, timeout=1800)
    out = subprocess.run([python, "-m", "zorvane.demo"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    assert "zero-copy views" in out.stdout and "iq1_m" in out.stdout
    where = subprocess.run([python, "-c", "import zorvane; print(zorvane.__file__)"], cwd=tmp_path,
                           env=env, capture_output=True, text=True, check=True).stdout
    assert where.startswith(str(venv))
