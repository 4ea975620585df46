"""The benchmark scripts and the developer tools answer --help without a build tree or an
installed package, and refuse what they do not know before doing anything."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


SCRIPTS = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "bench").glob("*.py")) + [
    "tools/measure_encode_limits.py", "scripts/gtest_orders.py"]


@pytest.mark.parametrize("script", SCRIPTS)
def test_help_needs_no_build(tmp_path, script):
    # A zorvane package that cannot be imported stands first on the path, and the build
    # directory does not exist: --help must load neither.
    (tmp_path / "zorvane").mkdir()
    (tmp_path / "zorvane" / "__init__.py").write_text("raise ImportError('not built')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path), "ZQ_BUILD_DIR": str(tmp_path / "none")}
    run = subprocess.run([sys.executable, str(ROOT / script), "--help"], env=env,
                         cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.startswith(f"usage: {pathlib.Path(script).name}")


STRESS = ["bash", "scripts/stress_timing.sh"]
LIMITS = [sys.executable, "tools/measure_encode_limits.py"]
ORDERS = [sys.executable, "scripts/gtest_orders.py"]


@pytest.mark.parametrize("command,code,first_line", [
    (STRESS + ["-h"], 0, "Usage: scripts/stress_timing.sh [-n RUNS] [-r REPEATS] [-c CPUS] "
                         "[-b NICE] [-g GROUPS] [-h]"),
    (STRESS + ["-g", "bogus", "-n", "1", "-c", "0"], 2,
     "stress_timing: unknown group 'bogus' (the groups are cpp, tsan and python)"),
    (STRESS + ["-g", "cpp,tsan,bogus"], 2,
     "stress_timing: unknown group 'bogus' (the groups are cpp, tsan and python)"),
    (STRESS + ["-n", "0"], 2, "stress_timing: -n and -r take a count of 1 or more, not '0'"),
    (STRESS + ["cpp"], 2, "stress_timing: unexpected argument: cpp"),
    (LIMITS + ["q4_k"], 2, "usage: measure_encode_limits.py [-h] --start START [--seeds SEEDS]"),
    (LIMITS + ["q4_k", "--start", "1e5", "--kinds", "bogus"], 2,
     "usage: measure_encode_limits.py [-h] --start START [--seeds SEEDS]"),
    (ORDERS + ["--seeds", "1,0"], 2,
     "gtest_orders: argument --seeds: takes whole numbers of 1 or more, not '1,0'"),
    (ORDERS + ["--jobs", "2,3"], 2,
     "gtest_orders: argument --jobs: takes a whole number of 1 or more, not '2,3'"),
    (ORDERS + ["--timeout", "0"], 2,
     "gtest_orders: argument --timeout: takes a whole number of 1 or more, not '0'"),
    (ORDERS + ["--modes", "alone,bogus"], 2,
     "gtest_orders: unknown mode 'bogus' (the modes are alone, shuffled and repeated)"),
    (ORDERS + ["zorvane_tests"], 2, "gtest_orders: unrecognized arguments: zorvane_tests"),
], ids=["stress-help", "stress-group", "stress-group-among", "stress-count", "stress-argument",
        "limits-start", "limits-kind", "orders-seeds", "orders-jobs", "orders-timeout",
        "orders-mode", "orders-argument"])
def test_developer_tools_refuse_what_they_do_not_know(tmp_path, command, code, first_line):
    # The build directory does not exist: nothing is run or loaded before the arguments hold.
    env = {**os.environ, "ZQ_BUILD_DIR": str(tmp_path / "none")}
    run = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    out = run.stdout if code == 0 else run.stderr
    assert (run.returncode, out.splitlines()[:1]) == (code, [first_line]), run.stderr
    assert "no test failed" not in run.stdout
