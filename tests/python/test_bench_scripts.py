"""The benchmark scripts and the developer tools answer --help without a build tree or an
installed package, and refuse what they do not know before doing anything; bench_encode.py
measures a build tree only with the package that tree stages; gtest_orders.py passes a run only
if gtest reports having run its tests."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD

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
# Run as its usage example runs it: by its own #! line.
LIMITS = ["tools/measure_encode_limits.py"]
BENCH = [sys.executable, "bench/bench_encode.py"]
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
    (LIMITS + ["q4_k"], 2,
     "measure_encode_limits.py: error: the following arguments are required: --start"),
    (LIMITS + ["q4_k", "--start", "1e5", "--kinds", "bogus"], 2,
     "measure_encode_limits.py: error: --kinds: unknown importance kind bogus (the kinds: none, "
     "ones, eN, eNx20, five1e6, c75, c1e4, c1e-30, sq1e3, one32, one256)"),
    (ORDERS + ["--seeds", "1,0"], 2,
     "gtest_orders: argument --seeds: takes whole numbers from 1 to 99999, not '1,0'"),
    (ORDERS + ["--seeds", "-1"], 2,
     "gtest_orders: argument --seeds: takes whole numbers from 1 to 99999, not '-1'"),
    (ORDERS + ["--seeds", "7,100000"], 2,
     "gtest_orders: argument --seeds: takes whole numbers from 1 to 99999, not '7,100000'"),
    (ORDERS + ["--modes", "shuffled", "--seeds", "3000000000"], 2,
     "gtest_orders: argument --seeds: takes whole numbers from 1 to 99999, not '3000000000'"),
    (ORDERS + ["--jobs", "2,3"], 2,
     "gtest_orders: argument --jobs: takes a whole number of 1 or more, not '2,3'"),
    (ORDERS + ["--timeout", "0"], 2,
     "gtest_orders: argument --timeout: takes a whole number of 1 or more, not '0'"),
    (ORDERS + ["--modes", "alone,bogus"], 2,
     "gtest_orders: unknown mode 'bogus' (the modes are alone, shuffled and repeated)"),
    (ORDERS + ["zorvane_tests"], 2, "gtest_orders: unrecognized arguments: zorvane_tests"),
], ids=["stress-help", "stress-group", "stress-group-among", "stress-count", "stress-argument",
        "limits-start", "limits-kind", "orders-seeds", "orders-seed-negative",
        "orders-seed-wraps", "orders-seed-overflows", "orders-jobs", "orders-timeout",
        "orders-mode", "orders-argument"])
def test_developer_tools_refuse_what_they_do_not_know(tmp_path, command, code, first_line):
    # The build directory does not exist: nothing is run or loaded before the arguments hold.
    env = {**os.environ, "ZQ_BUILD_DIR": str(tmp_path / "none")}
    run = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    out = run.stdout if code == 0 else run.stderr
    assert (run.returncode, out.splitlines()[:1]) == (code, [first_line]), run.stderr
    assert "no test failed" not in run.stdout


OTHER_KINDS = "ones, eN, eNx20, five1e6, c75, c1e4, c1e-30, sq1e3, one32, one256"


@pytest.mark.parametrize("command,line", [
    (BENCH + ["--codecs", "q4_0,bogus"],
     "--codecs takes codecs among q2_k, q3_k, q4_k, q5_k, q6_k, q4_0, q4_1, q5_0, q5_1, q8_0, "
     "iq4_nl, iq4_xs, iq3_s, iq3_xxs, iq2_xxs, iq2_xs, iq2_s, iq1_s, iq1_m, not 'bogus'"),
    (BENCH + ["--cols", "100"], "--cols takes a positive multiple of 256, the block size of q2_k, "
                                "not 100"),
    (BENCH + ["--codecs", "q8_0", "--cols", "48"],
     "--cols takes a positive multiple of 32, the block size of q8_0, not 48"),
    (BENCH + ["--cpu", "4096"], "--cpu takes a CPU this process may run on ({cpus}), not 4096"),
    (BENCH + ["--repeat", "0"], "--repeat takes a count of 1 or more, not 0"),
    (BENCH + ["--processes", "0"], "--processes takes a count of 1 or more, not 0"),
    (LIMITS + ["iq2_xxs", "--start", "1e5", "--kinds", "none"],
     f"--kinds none: iq2_xxs requires an importance vector (the other kinds: {OTHER_KINDS})"),
    (LIMITS + ["iq1_s", "--start", "1e5", "--kinds", "ones,none"],
     f"--kinds none: iq1_s requires an importance vector (the other kinds: {OTHER_KINDS})"),
    (LIMITS + ["q4_k", "--start", "inf"], "--start takes a finite number above 0, not inf"),
    (LIMITS + ["q4_k", "--start", "nan"], "--start takes a finite number above 0, not nan"),
    (LIMITS + ["q4_k", "--start", "0"], "--start takes a finite number above 0, not 0.0"),
    (LIMITS + ["q4_k", "--start", "1e5", "--step", "-0.01"],
     "--step takes a finite number above 0, not -0.01"),
    (LIMITS + ["q4_k", "--start", "1e5", "--rows", "0"], "--rows takes a count of 1 or more, not 0"),
    (LIMITS + ["q4_k", "--start", "1e5", "--rows", "10", "--processes", "0"],
     "--processes takes a count of 1 or more, not 0"),
    (LIMITS + ["q4_k", "--start", "1e5", "--processes", "2"],
     "--processes applies to the rows of --rows, which is not given"),
    (LIMITS + ["q4_k", "--start", "1e5", "--seed", "3"],
     "--seed applies to the rows of --rows, which is not given"),
    (LIMITS + ["q4_k", "--start", "1e5", "--rows", "10", "--seed", "-1"],
     "--seed takes a whole number of 0 or more, not -1"),
    (LIMITS + ["q4_k", "--start", "1e5", "--rows", "10", "--seeds", "5"],
     "--seeds sets the grid, which --rows replaces by a sample"),
    (LIMITS + ["q4_k", "--start", "1e5", "--step", "0.1", "--rows", "10"],
     "--step sets the grid, which --rows replaces by a sample"),
], ids=["bench-codec", "bench-cols", "bench-cols-legacy", "bench-cpu", "bench-repeat",
        "bench-processes", "limits-needs-importance", "limits-needs-importance-among",
        "limits-start-inf", "limits-start-nan", "limits-start-zero", "limits-step",
        "limits-rows", "limits-processes", "limits-processes-without-rows",
        "limits-seed-without-rows", "limits-seed",
        "limits-rows-and-seeds", "limits-rows-and-step"])
def test_bench_and_limits_tool_refuse_in_one_line(tmp_path, command, line):
    # The package cannot be imported and the build tree does not exist: each argument is refused
    # before either is needed. The run may use one CPU, the one named in the refusal of --cpu.
    (tmp_path / "zorvane").mkdir()
    (tmp_path / "zorvane" / "__init__.py").write_text("raise ImportError('not built')\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path), "ZQ_BUILD_DIR": str(tmp_path / "none")}
    cpu = min(os.sched_getaffinity(0))
    run = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=120,
                         preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    prog = pathlib.Path(next(c for c in command if c.endswith(".py"))).name
    expected = f"{prog}: error: " + line.format(cpus=cpu)
    assert (run.returncode, run.stderr.splitlines(), run.stdout) == (2, [expected], "")


TINY = ["--codecs", "q4_0", "--rows", "8", "--cols", "256", "--repeat", "1"]


@pytest.mark.parametrize("tree,measuring", [("none", False), ("unbuilt", False), ("unbuilt", True)],
                         ids=["missing-tree", "unbuilt-tree", "measuring-process"])
def test_bench_refuses_a_tree_whose_package_it_did_not_import(tmp_path, tree, measuring):
    """A --builds tree without a package leaves the import to whatever else is on the path (the
    installed package, or none): refused in one line, with no table. A measuring process told to
    time a tree but given another tree's package on its path (the build tree's) names both."""
    (tmp_path / "unbuilt").mkdir()
    tree = tmp_path / tree
    if measuring:
        command = BENCH + ["--measure", "--tree", str(tree)] + TINY
    else:
        command = BENCH + ["--builds", str(tree), "--processes", "1"] + TINY
    env = {**os.environ, "PYTHONPATH": str(BUILD)}
    run = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    lines = run.stderr.splitlines()
    assert (run.returncode, len(lines), run.stdout) == (1, 1, ""), run.stderr
    assert lines[0].startswith(f"bench_encode.py: --builds {tree}: "), lines[0]
    if measuring:
        assert lines[0] == (f"bench_encode.py: --builds {tree}: the measuring process imported "
                            f"zorvane from {BUILD / 'zorvane'}, not the package the tree stages "
                            f"({tree / 'zorvane'}): build it with scripts/build.sh")


@pytest.mark.parametrize("tree", ["/", "repository"])
def test_bench_refuses_an_installed_package_below_the_tree(tmp_path, tree):
    """A Python whose site-packages, in a repository's .venv, holds an installed zorvane: the
    package lies below the repository and below /, but neither stages it, so neither is
    measured."""
    venv = tmp_path / "repository" / ".venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages",
                    str(venv)], check=True, timeout=120)
    site = venv / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}" / "site-packages"
    (site / "zorvane").symlink_to(BUILD / "zorvane")
    tree = tree if tree == "/" else str(tmp_path / tree)
    run = subprocess.run([str(venv / "bin" / "python"), *BENCH[1:], "--builds", tree,
                          "--processes", "1"] + TINY, cwd=ROOT, capture_output=True, text=True,
                         timeout=300)
    assert (run.returncode, run.stderr.splitlines(), run.stdout) == (1, [
        f"bench_encode.py: --builds {tree}: the measuring process imported zorvane from "
        f"{site / 'zorvane'}, not the package the tree stages "
        f"({os.path.join(tree, 'zorvane')}): build it with scripts/build.sh"], "")


def test_bench_measures_the_tree_named():
    run = subprocess.run(BENCH + ["--builds", str(BUILD), "--processes", "1"] + TINY, cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert f"  [0] {BUILD}" in run.stdout.splitlines()
    assert [line.split()[0] for line in run.stdout.splitlines()[-1:]] == ["q4_0"]


FAKE_GTEST = """#!{python}
# Stands in for a gtest binary (gtest_orders.py runs a file that names gtest_shuffle): it lists
# Fake.One and Fake.Two and runs, as BEHAVIOUR says, the tests it is given or others.
import json, sys
BEHAVIOUR = "{behaviour}"
flags = dict(a[len("--gtest_"):].partition("=")[::2] for a in sys.argv[1:])
if "list_tests" in flags:
    sys.exit(print("Fake.\\n  One\\n  Two"))
if BEHAVIOUR == "help":  # as gtest does with a flag it cannot read
    sys.exit(print("This program contains tests written using Google Test."))
tests = [t for t in ("One", "Two") if flags.get("filter", "*") in ("*", "Fake." + t)]
tests = {{"none": [], "first": ["One"]}}.get(BEHAVIOUR, tests)
rounds = 1 if BEHAVIOUR == "once" else int(flags.get("repeat", 1))
for r in range(rounds):
    if rounds > 1:
        print(f"Repeating all tests (iteration {{r + 1}}) . . .")
    suites = [{{"name": "Fake", "testsuite": [{{"name": t, "status": "RUN"}} for t in tests]}}]
    if "output" in flags:
        with open(flags["output"][len("json:"):], "w") as f:
            json.dump({{"tests": len(tests), "testsuites": suites if tests else []}}, f)
    print(f"[  PASSED  ] {{len(tests)}} tests.")
"""


def fake_build(folder, behaviour="honest"):
    """A build tree whose ctest runs one fake gtest binary."""
    folder.mkdir(parents=True)
    fake = folder / "fake_tests"
    fake.write_text(FAKE_GTEST.format(python=sys.executable, behaviour=behaviour))
    fake.chmod(0o755)
    (folder / "CTestTestfile.cmake").write_text(f'add_test([=[fake]=] "{fake}")\n')
    return folder


NO_REPORT = "gtest wrote no report of tests run"


@pytest.mark.parametrize("behaviour,failed", [
    ("help", {"alone Fake.One": NO_REPORT, "alone Fake.Two": NO_REPORT,
              "shuffled seed 1": NO_REPORT, "repeated 3 times": NO_REPORT}),
    ("none", {"alone Fake.One": "no test ran", "alone Fake.Two": "no test ran",
              "shuffled seed 1": "no test ran", "repeated 3 times": "no test ran"}),
    ("first", {"alone Fake.Two": "ran 0 of the 1 tests it was given, and 1 it was not",
               "shuffled seed 1": "ran 1 of the 2 tests it was given",
               "repeated 3 times": "ran 1 of the 2 tests it was given"}),
    ("once", {"repeated 3 times": "did not run its tests 3 times"}),
])
def test_orders_fails_a_run_that_did_not_run_its_tests(tmp_path, behaviour, failed):
    # Each run exits 0; only what gtest reports having run tells a pass.
    env = {**os.environ, "ZQ_BUILD_DIR": str(fake_build(tmp_path / "build", behaviour)),
           "TMPDIR": str(tmp_path)}
    run = subprocess.run(ORDERS + ["--seeds", "1", "--jobs", "2"], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stderr) == (1, ""), run.stdout
    assert sorted(line for line in run.stdout.splitlines() if line.startswith("FAILED")) == \
        sorted(f"FAILED fake_tests {label}: {wrong}" for label, wrong in failed.items())


def test_orders_tells_real_tests_run_from_none(tmp_path):
    # The real binary: a filter that selects tests passes, one that selects none fails.
    def orders(gtest_filter):
        return subprocess.run(ORDERS + ["--only", "zorvane_tests", "--seeds", "1", "--jobs", "2"],
                              cwd=ROOT, env={**os.environ, "GTEST_FILTER": gtest_filter,
                                             "TMPDIR": str(tmp_path)},
                              capture_output=True, text=True, timeout=600)

    ran = orders("ZqTypes.*")
    assert ran.returncode == 0, ran.stdout
    assert re.fullmatch(r"gtest_orders: all \d+ runs passed", ran.stdout.splitlines()[-1])
    none = orders("NoSuchSuite.*")
    assert none.returncode == 1
    assert sorted(line for line in none.stdout.splitlines() if line.startswith("FAILED")) == [
        "FAILED zorvane_tests repeated 3 times: no test ran",
        "FAILED zorvane_tests shuffled seed 1: no test ran"]


@pytest.mark.parametrize("value,folder", [("mine", "mine"), ("", "build/dev")],
                         ids=["relative", "empty"])
def test_orders_reads_the_build_dir_from_the_repository(tmp_path, value, folder):
    # A copy of the tool in a tree of its own, run from another folder: a relative
    # ZQ_BUILD_DIR names a folder of the tree, an empty one build/dev.
    (tmp_path / "tree" / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "gtest_orders.py", tmp_path / "tree" / "scripts")
    fake_build(tmp_path / "tree" / folder)
    (tmp_path / "elsewhere").mkdir()
    run = subprocess.run([sys.executable, str(tmp_path / "tree" / "scripts" / "gtest_orders.py"),
                          "--seeds", "1", "--jobs", "2"], cwd=tmp_path / "elsewhere",
                         env={**os.environ, "ZQ_BUILD_DIR": value, "TMPDIR": str(tmp_path)},
                         capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stderr, run.stdout.splitlines()[-1:]) == (
        0, "", ["gtest_orders: all 4 runs passed"])


def test_limits_tool_reads_an_empty_build_dir_as_unset(tmp_path):
    # A copy of the tool in a tree whose build/dev is the build tree: an empty ZQ_BUILD_DIR must
    # lead it there, not to the tree's top (where no test shim is).
    (tmp_path / "tools").mkdir()
    (tmp_path / "build").mkdir()
    (tmp_path / "build" / "dev").symlink_to(BUILD)
    shutil.copy2(ROOT / "tools" / "measure_encode_limits.py", tmp_path / "tools")
    run = subprocess.run(LIMITS + ["iq4_nl", "--start", "1e3", "--kinds", "ones", "--seeds", "1",
                                   "--lo", "1", "--hi", "1"],
                         cwd=tmp_path, env={**os.environ, "ZQ_BUILD_DIR": ""},
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"codec": "iq4_nl", "importance": "ones",
                                      "first_failure": None}


def test_limits_tool_samples_the_same_rows_in_any_number_of_processes():
    # Past q4_k's limit (minimums of 1e7 and more) some rows fail: each kind's line counts
    # every row sampled, in two chunks, and the failing ones by their way of failing; the
    # chunks' rows do not depend on the process that encodes them, and another seed draws
    # other rows.
    command = LIMITS + ["q4_k", "--start", "1e7", "--lo", "0.9", "--hi", "1", "--kinds",
                        "none,ones", "--rows", "8300", "--processes"]
    runs = [subprocess.run(command + [p], cwd=ROOT, capture_output=True, text=True, timeout=600)
            for p in ("1", "2")]
    assert [r.returncode for r in runs] == [0, 0], runs[1].stderr
    assert runs[0].stdout == runs[1].stdout
    other = subprocess.run(command + ["2", "--seed", "1"], cwd=ROOT, capture_output=True,
                           text=True, timeout=600)
    assert other.returncode == 0 and other.stdout != runs[0].stdout, other.stderr
    lines = [json.loads(line) for line in runs[1].stdout.splitlines()]
    assert [l["importance"] for l in lines] == ["none", "ones"]
    for l in lines:
        assert l["rows"] == 8300 and 0 < l["failing"] < l["rows"], l
        assert l["rate"] == l["failing"] / l["rows"] and sum(l["ways"].values()) == l["failing"], l
        assert 0.9e7 <= l["smallest_failure"]["at"] <= 1e7, l
