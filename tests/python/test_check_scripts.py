"""The test command's checks that need tools of their own (a clang, an aarch64 cross compiler,
qemu) stop it with one line naming a missing tool, before compiling anything, rather than
passing with the check skipped."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETUP = "(scripts/setup.sh --tests installs it)"

# (script, switches set, tools left on PATH beside dirname, the one line on stderr)
CASES = [
    ("check_encode_targets.sh", {"ZQ_CLANG_CXX": "zq-no-clang"}, None,
     "check_encode_targets: zq-no-clang not found (named by ZQ_CLANG_CXX)"),
    ("check_encode_targets.sh", {"ZQ_CLANG_CXX": "/bin/true", "ZQ_AARCH64_CXX": "zq-no-gxx"}, None,
     "check_encode_targets: zq-no-gxx not found (named by ZQ_AARCH64_CXX)"),
    ("check_encode_targets.sh", {}, ["aarch64-linux-gnu-g++", "qemu-aarch64"],
     f"check_encode_targets: clang++-14 not found {SETUP}"),
    ("check_encode_targets.sh", {"ZQ_CLANG_CXX": "/bin/true", "ZQ_AARCH64_CXX": "/bin/true"}, [],
     f"check_encode_targets: qemu-aarch64 not found {SETUP}"),
    ("test_aarch64.sh", {"ZQ_AARCH64_CXX": "zq-no-gxx"}, None,
     "test_aarch64: zq-no-gxx not found (named by ZQ_AARCH64_CXX)"),
    ("test_aarch64.sh", {"ZQ_AARCH64_CXX": "/bin/true"}, [],
     f"test_aarch64: qemu-aarch64 not found {SETUP}"),
    ("fuzz_gguf.sh", {"ZQ_FUZZ_CXX": "zq-no-clang"}, None,
     "fuzz_gguf: zq-no-clang not found (named by ZQ_FUZZ_CXX)"),
]


def _path_with(tmp_path, tools):
    """A PATH holding dirname and those of `tools` this machine has, nothing else."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ["dirname", *tools]:
        if found := shutil.which(tool):
            (bin_dir / tool).symlink_to(found)
    return str(bin_dir)


@pytest.mark.parametrize("script,switches,tools,line", CASES,
                         ids=[f"{c[0]}-{c[3].split(': ')[1].split()[0]}" for c in CASES])
def test_a_missing_tool_fails_the_check_with_one_line(tmp_path, script, switches, tools, line):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ZQ_CLANG_CXX", "ZQ_AARCH64_CXX", "ZQ_FUZZ_CXX")}
    env.update(switches, ZQ_BUILD_DIR=str(tmp_path / "build"))
    if tools is not None:
        env["PATH"] = _path_with(tmp_path, tools)
    run = subprocess.run(["/bin/bash", str(ROOT / "scripts" / script)], env=env,
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (1, "", line + "\n")
    assert not (tmp_path / "build").exists()  # stopped before building anything
