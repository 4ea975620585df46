"""The set-up on a python3 that refuses pip installs, as Debian's and Ubuntu's own do (the
EXTERNALLY-MANAGED marker of PEP 668): the scripts install into a virtual environment in the
repository, .venv, and leave that Python as it was."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from test_demo import small_gguf

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _mirror(src, dst, skip):
    dst.mkdir(parents=True, exist_ok=True)
    for entry in src.iterdir():
        if entry.name not in skip:
            (dst / entry.name).symlink_to(entry)


@pytest.fixture(scope="module")
def protected_python(tmp_path_factory):
    """A Python installation of its own (not a virtual environment: pip ignores the marker in
    one) over this interpreter's files, with pip but no other package, and the marker in its
    standard library's folder. Returns its bin folder."""
    prefix = tmp_path_factory.mktemp("protected") / "python"
    base = pathlib.Path(sys.base_prefix)
    stdlib = pathlib.Path(sysconfig.get_path("stdlib"))
    lib, version = stdlib.relative_to(base).parts
    _mirror(base, prefix, {"bin", lib})
    _mirror(base / lib, prefix / lib, {version})
    _mirror(stdlib, prefix / lib / version, {"site-packages", "EXTERNALLY-MANAGED"})
    site = prefix / lib / version / "site-packages"
    site.mkdir()
    (site / "pip").symlink_to(pathlib.Path(importlib.util.find_spec("pip").origin).parent)
    (prefix / lib / version / "EXTERNALLY-MANAGED").write_text(
        "[externally-managed]\nError=this Python is managed by the test\n")
    # The interpreter is copied, not linked: Python finds its prefix from where its binary is.
    exe = pathlib.Path(os.path.realpath(sys._base_executable))
    (prefix / "bin").mkdir()
    shutil.copy2(exe, prefix / "bin" / exe.name)
    (prefix / "bin" / "python3").symlink_to(exe.name)
    return prefix / "bin"


def _env(first_on_path):
    """The environment of a new user's shell: no package path from the test run, no venv."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env["PATH"] = f"{first_on_path}{os.pathsep}{env['PATH']}"
    env["PYTHONNOUSERSITE"] = "1"
    return env


def _pip_refuses(python):
    run = subprocess.run([str(python), "-m", "pip", "install", "--dry-run", "--no-index", "zorvane"],
                         capture_output=True, text=True, timeout=120)
    return "externally-managed-environment" in run.stderr


def _scripts_refuse(bin_dir):
    run = subprocess.run(["bash", "-c", "source scripts/python_env.sh; python_refuses_installs"],
                         cwd=ROOT, env=_env(bin_dir), timeout=120)
    assert run.returncode in (0, 1)
    return run.returncode == 0


def test_the_scripts_judge_a_python_as_pip_does(protected_python, tmp_path):
    venv = tmp_path / "venv"  # made from the protected Python: pip installs into it
    subprocess.run([str(protected_python / "python3"), "-m", "venv", "--without-pip",
                    "--system-site-packages", str(venv)], check=True, timeout=120)
    this = pathlib.Path(sys.executable).parent
    verdicts = {name: (_pip_refuses(d / "python3"), _scripts_refuse(d))
                for name, d in [("protected", protected_python), ("its venv", venv / "bin"),
                                ("this one", this)]}
    assert verdicts["protected"] == (True, True)
    assert verdicts["its venv"] == (False, False)
    assert verdicts["this one"][0] == verdicts["this one"][1]


def test_demo_installs_into_the_repository_venv(protected_python, tmp_path):
    """scripts/demo.sh in a copy of the repository, with the protected python3 first on PATH:
    the package is then where the README says, .venv/bin/python imports it."""
    repo = tmp_path / "repo"
    files = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           cwd=ROOT, capture_output=True, check=True, timeout=120).stdout.split(b"\0")
    for name in filter(None, (os.fsdecode(f) for f in files)):
        if (ROOT / name).is_file():
            (repo / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, repo / name)
    small_gguf(tmp_path / "small.gguf")
    env = _env(protected_python)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count()))
    run = subprocess.run([str(repo / "scripts" / "demo.sh"), "small.gguf"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=1800)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "product with demo.q6_k.weight" in run.stdout
    where = subprocess.run([str(repo / ".venv" / "bin" / "python"), "-c",
                            "import zorvane; print(zorvane.__file__)"], cwd=tmp_path, env=env,
                           capture_output=True, text=True, check=True, timeout=120).stdout
    assert where.startswith(str(repo / ".venv"))
    untouched = subprocess.run([str(protected_python / "python3"), "-c", "import zorvane"],
                               cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert "No module named 'zorvane'" in untouched.stderr
