"""The demo runs end to end: quantize, write GGUF, load zero-copy, multiply; and inspects a file."""

import io
import os
import pathlib
import subprocess
import sys
import zipfile

import numpy as np
import pytest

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


def small_gguf(path):
    """Two 32 x 512 block-quantized matrices and a 3 x 32 float32 matrix."""
    import gguf

    w, imp = demo.weight_matrix(32, 512)
    writer = gguf.GGUFWriter(path, "zorvane-demo")
    for codec, (wire, _) in demo.encode_all(w, imp).items():
        if codec in ("q6_k", "q5_0"):
            writer.add_tensor(f"demo.{codec}.weight", wire,
                              raw_dtype=gguf.GGMLQuantizationType[codec.upper()])
    writer.add_tensor("norm", np.ones((3, 32), np.float32))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def test_inspect_demo(tmp_path, capsys):
    small_gguf(tmp_path / "small.gguf")
    assert demo.main([str(tmp_path / "small.gguf")]) == 0
    out = capsys.readouterr().out
    listed = {line.split()[0]: line.split(None, 2)[1:] for line in out.splitlines()
              if line.startswith("  ")}
    # Shapes in the arrays' order, outermost first, as the product line has them.
    assert listed["demo.q6_k.weight"] == ["q6_k", "(32, 512)"]
    assert listed["demo.q5_0.weight"] == ["q5_0", "(32, 512)"]
    assert listed["norm"] == ["float32", "(3, 32)"]
    assert "product with demo.q6_k.weight (q6_k, 32 x 512): output (1, 32)" in out


@pytest.mark.parametrize("args,code,out,err", [
    (["--help"], 0, "python -m zorvane.demo FILE.gguf", ""),
    (["a.gguf", "b.gguf", "-h"], 0, "python -m zorvane.demo FILE.gguf", ""),
    (["missing.gguf"], 1, "zorvane codecs:",
     "zorvane.demo: [zorvane.load_gguf] failed to open missing.gguf: No such file or directory\n"),
    (["a.gguf", "b.gguf"], 2, "",
     "zorvane.demo: expected at most one GGUF file, got a.gguf b.gguf (see --help)\n"),
])
def test_demo_command_line(tmp_path, args, code, out, err):
    """Usage on --help; an error is one line naming what went wrong, no traceback."""
    run = subprocess.run([sys.executable, "-m", "zorvane.demo", *args], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (code, err)
    assert out in run.stdout


def test_demo_script_reads_a_relative_path(tmp_path):
    """scripts/demo.sh run beside the file, with set-up and install stubbed: the package comes
    from the build tree."""
    shims = tmp_path / "bin"
    shims.mkdir()
    (shims / "dpkg").write_text("#!/bin/sh\nexit 0\n")  # every apt package present
    (shims / "python3").write_text(
        f'#!/bin/sh\n[ "$1 $2" = "-m pip" ] && exit 0\nexec {sys.executable} "$@"\n')
    for shim in shims.iterdir():
        shim.chmod(0o755)
    small_gguf(tmp_path / "small.gguf")
    env = {**os.environ, "PATH": f"{shims}{os.pathsep}{os.environ['PATH']}"}
    run = subprocess.run([str(ROOT / "scripts" / "demo.sh"), "small.gguf"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "product with demo.q6_k.weight" in run.stdout


def run_without_setup(tmp_path, *args):
    """scripts/demo.sh with every set-up, install and Python command replaced by one that
    records its call and fails: (the run, whether any of them ran)."""
    shims = tmp_path / "bin"
    shims.mkdir()
    for tool in ("dpkg", "apt-get", "sudo", "python3", "pip", "cmake"):
        (shims / tool).write_text(f"#!/bin/sh\necho {tool} >> {tmp_path / 'ran'}\nexit 99\n")
        (shims / tool).chmod(0o755)
    env = {**os.environ, "PATH": f"{shims}{os.pathsep}{os.environ['PATH']}"}
    run = subprocess.run([str(ROOT / "scripts" / "demo.sh"), *args], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=60)
    return run, (tmp_path / "ran").exists()


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["a.gguf", "--help"], ["a.gguf", "-h"],
                                  ["a.gguf", "b.gguf", "--help"], ["--bogus", "-h"]])
def test_demo_script_help_sets_up_nothing(tmp_path, args):
    """The script's own usage, at once, wherever the option stands: no set-up, install or
    Python before it, and nothing else on the line refused."""
    run, ran = run_without_setup(tmp_path, *args)
    assert (run.returncode, run.stderr, ran) == (0, "", False)
    assert run.stdout.startswith("usage: scripts/demo.sh [FILE.gguf]\n")
    assert "scripts/demo.sh FILE.gguf" in run.stdout and "python -m" not in run.stdout


# (arguments, the refusal after "<entry point>: ") for both entry points: every argument starting
# with "-" is an option, "-" alone and "--" too, and an unknown option is named before the count
# of files is looked at.
REFUSALS = [
    (["--bogus"], "unknown option --bogus"),
    (["-x"], "unknown option -x"),
    (["-"], "unknown option -"),
    (["--"], "unknown option --"),
    (["a.gguf", "-v"], "unknown option -v"),
    (["-v", "a.gguf", "b.gguf"], "unknown option -v"),
    (["a.gguf", "--bogus", "-q"], "unknown option --bogus"),
    (["a.gguf", "b.gguf"], "expected at most one GGUF file, got a.gguf b.gguf"),
    (["./-x", "b.gguf"], "expected at most one GGUF file, got ./-x b.gguf"),
]


@pytest.mark.parametrize("args,refusal", REFUSALS)
def test_demo_script_refuses_arguments_before_setting_up(tmp_path, args, refusal):
    run, ran = run_without_setup(tmp_path, *args)
    assert (run.returncode, run.stdout, run.stderr, ran) == (
        2, "", f"scripts/demo.sh: {refusal} (see --help)\n", False)


@pytest.mark.parametrize("args,refusal", REFUSALS)
def test_demo_module_refuses_what_the_script_refuses(tmp_path, args, refusal):
    """The same one line under the module's name, before MLX computes anything."""
    run = subprocess.run([sys.executable, "-m", "zorvane.demo", *args], cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (
        2, "", f"zorvane.demo: {refusal} (see --help)\n")


def test_demo_reads_a_file_named_like_an_option_given_as_a_path(tmp_path, capsys, monkeypatch):
    small_gguf(tmp_path / "-x")
    monkeypatch.chdir(tmp_path)
    assert demo.main(["./-x"]) == 0
    assert "product with demo.q6_k.weight" in capsys.readouterr().out


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The package's wheel, built from this tree as `pip install .` builds it."""
    out = tmp_path_factory.mktemp("wheel")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count()))
    # The wheel builds in the tree's own build directory, so a rebuild is incremental.
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--disable-pip-version-check",
                    "--no-build-isolation", "--no-deps", str(ROOT), "-w", str(out)],
                   check=True, env=env, timeout=1800)
    (path,) = out.glob("zorvane-*.whl")
    return path


def test_demo_runs_in_a_fresh_virtualenv(tmp_path, wheel):
    """With nothing but the package, built from this tree, and what it declares it needs."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONNOUSERSITE"] = "1"
    quiet = ["-q", "--disable-pip-version-check"]
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", *quiet, str(wheel)], check=True, env=env,
                   timeout=1800)
    out = subprocess.run([python, "-m", "zorvane.demo"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    assert "zero-copy views" in out.stdout and "iq1_m" in out.stdout
    where = subprocess.run([python, "-c", "import zorvane; print(zorvane.__file__)"], cwd=tmp_path,
                           env=env, capture_output=True, text=True, check=True, timeout=120).stdout
    assert where.startswith(str(venv))


def compile_options(binary):
    """The distinct option lists that the objects of an ELF binary were compiled with."""
    from elftools.elf.elffile import ELFFile

    section = ELFFile(io.BytesIO(binary)).get_section_by_name(".GCC.command.line")
    assert section is not None, "no .GCC.command.line section: compile options not recorded"
    return sorted({s.decode() for s in section.data().split(b"\0") if s})


def test_installed_package_is_compiled_as_the_tested_build(wheel):
    """Every binary of the package that pip installs was compiled with the options of the build
    the tests ran with, and nothing else: the tests and benchmarks measure what users run."""
    import zorvane

    tested = pathlib.Path(zorvane.__file__).parent
    with zipfile.ZipFile(wheel) as z:
        installed = {pathlib.PurePath(n).name: z.read(n) for n in z.namelist()
                     if n.startswith("zorvane/") and n.endswith((".so", ".metallib"))}
    assert sorted(installed) == sorted(p.name for p in tested.iterdir()
                                       if p.name.endswith((".so", ".metallib")))
    for name, binary in installed.items():
        assert compile_options(binary) == compile_options((tested / name).read_bytes()), name


def test_the_suite_imports_the_build_tree():
    """The tests run the package staged in the build directory they are given, even where
    pip has installed one."""
    import zorvane

    build = pathlib.Path(os.environ.get("ZQ_BUILD_DIR", ROOT / "build" / "dev"))
    build = build if build.is_absolute() else ROOT / build
    assert pathlib.Path(zorvane.__file__).resolve().parent == (build / "zorvane").resolve()
