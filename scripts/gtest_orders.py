#!/usr/bin/env python3
"""Runs every gtest of every binary ctest runs, with ctest's environment and working directory,
three ways: each test alone, the whole binary shuffled (one run per seed), and the whole binary
repeated three times in one process. A test that keeps state from an earlier run, needs another
test to run first, or counts what a runtime owns fails here although ctest passes. A run passes
only if it exits 0 and gtest's report shows that it ran the tests it was given, as many times
as asked. Prints each failing run and ends 1 if any failed. Not a unit test: scripts/test.sh
does not run this; run it after adding or changing tests. Needs a build (scripts/build.sh);
ZQ_BUILD_DIR names another build tree, relative to the repository or absolute."""
import argparse
import concurrent.futures
import json
import mmap
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODES = ("alone", "shuffled", "repeated")


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"gtest_orders: {message}\n")


def seeds(text):
    # gtest takes 1 to 99999: 0 seeds from the clock, and larger ones it wraps or refuses
    # (printing its help and running nothing).
    values = text.split(",")
    if not all(v.isdigit() and 1 <= int(v) <= 99999 for v in values):
        raise argparse.ArgumentTypeError(f"takes whole numbers from 1 to 99999, not '{text}'")
    return [int(v) for v in values]


def count(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"takes a whole number of 1 or more, not '{text}'")
    return int(text)


def parse(argv):
    p = Parser(prog="gtest_orders.py", description=__doc__)
    p.add_argument("--seeds", type=seeds, default=[1, 2, 3, 7, 11],
                   help="shuffle seeds, comma-separated (default 1,2,3,7,11)")
    p.add_argument("--modes", default=",".join(MODES),
                   help="which runs, comma-separated, of alone, shuffled and repeated "
                        "(default all)")
    p.add_argument("--only", default="",
                   help="the binaries to run, comma-separated file names (default every one)")
    p.add_argument("--jobs", type=count,
                   default=max(1, (os.cpu_count() or 2) // 2),
                   help="runs at a time (default half the CPUs)")
    p.add_argument("--timeout", type=count, default=900,
                   help="seconds a run may take before it is killed and failed (default 900)")
    args = p.parse_args(argv)
    args.modes = args.modes.split(",")
    for m in args.modes:
        if m not in MODES:
            p.error(f"unknown mode '{m}' (the modes are alone, shuffled and repeated)")
    args.only = [b for b in args.only.split(",") if b]
    return args


def gtest_binaries(build):
    """(binary, arguments other than the filter, environment, directory) of each gtest binary
    ctest runs, once however many tests it names; other commands are left out."""
    listing = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                             capture_output=True, text=True, check=True, timeout=300)
    seen = {}
    for test in json.loads(listing.stdout)["tests"]:
        command = test.get("command") or []
        if not command or not is_gtest(command[0]):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(e.split("=", 1) for e in props.get("ENVIRONMENT", []))
        args = tuple(a for a in command[1:] if not a.startswith("--gtest_filter="))
        key = (command[0], args, tuple(sorted(env.items())), props.get("WORKING_DIRECTORY", ""))
        seen.setdefault(key, (command[0], list(args), env, props.get("WORKING_DIRECTORY") or None))
    return list(seen.values())


def is_gtest(path):
    # Only a gtest binary knows gtest's flags; running any other to ask would run its test.
    try:
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
            return m.find(b"gtest_shuffle") >= 0
    except (OSError, ValueError):
        return False


def test_names(exe, args, env, cwd, timeout):
    out = subprocess.run([exe, *args, "--gtest_list_tests"], env={**os.environ, **env}, cwd=cwd,
                         capture_output=True, text=True, check=True, timeout=timeout).stdout
    names, suite = [], ""
    for line in out.splitlines():
        if not line.startswith(" "):
            suite = line.split()[0]
        elif line.strip():
            names.append(suite + line.split()[0])
    # gtest lists disabled tests but does not run them.
    return [n for n in names if not any(p.startswith("DISABLED_") for p in n.split("."))]


def not_run(report, out, expected, rounds):
    """What a run that exited 0 did not do, from gtest's JSON report and its output: None if it
    ran every test of `expected` and only those, `rounds` times."""
    try:
        suites = json.loads(pathlib.Path(report).read_text())["testsuites"]
        ran = {f"{s['name']}.{t['name']}" for s in suites for t in s["testsuite"]
               if t["status"] == "RUN"}
    except (OSError, ValueError, KeyError, TypeError):
        return "gtest wrote no report of tests run"
    if not ran:
        return "no test ran"
    if ran != expected:
        given = f"ran {len(ran & expected)} of the {len(expected)} tests it was given"
        return given + (f", and {len(ran - expected)} it was not" if ran - expected else "")
    # The report is rewritten after each round; gtest names each round it starts.
    if rounds > 1 and f"Repeating all tests (iteration {rounds})" not in out:
        return f"did not run its tests {rounds} times"
    return None


running, stopping = set(), threading.Event()
lock = threading.Lock()


def kill_group(p):
    """Kills what is left of the run's process group; whether anything was."""
    try:
        os.killpg(p.pid, signal.SIGKILL)
        return True
    except ProcessLookupError:
        return False


def run(label, argv, env, cwd, expected, rounds, timeout):
    """(label, what went wrong or None, output)."""
    if stopping.is_set():
        return label, "not run", ""
    with tempfile.TemporaryDirectory(prefix="gtest_orders.") as d:
        report = os.path.join(d, "report.json")
        label, wrong, out = run_reported(label, argv + [f"--gtest_output=json:{report}"], env,
                                         cwd, timeout)
        if wrong is None:
            wrong = not_run(report, out, set(expected), rounds)
    return label, wrong, out


def run_reported(label, argv, env, cwd, timeout):
    p = subprocess.Popen(argv, env={**os.environ, **env}, cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True)
    with lock:
        running.add(p)
        if stopping.is_set():  # started as the others were being ended
            kill_group(p)
    try:
        out, _ = p.communicate(timeout=timeout)
        wrong = None if p.returncode == 0 else f"exit status {p.returncode}"
    except subprocess.TimeoutExpired:
        kill_group(p)
        out, _ = p.communicate()
        wrong = f"still running after {timeout} s"
    finally:
        with lock:
            running.discard(p)
    if kill_group(p):  # a process the run started and left behind
        wrong = wrong or "left processes running"
    return label, wrong, out.decode(errors="replace")


class Stopped(Exception):
    pass


def stop(signum, _frame):
    raise Stopped(signum)


def main(argv):
    args = parse(argv)
    # Relative to the repository, as the other scripts read it; empty reads as unset.
    build = ROOT / (os.environ.get("ZQ_BUILD_DIR") or "build/dev")
    if not (build / "CTestTestfile.cmake").exists():
        sys.exit(f"gtest_orders: {build} holds no ctest tests: run scripts/build.sh")
    binaries = gtest_binaries(build)
    names = {pathlib.Path(b[0]).name for b in binaries}
    for b in args.only:
        if b not in names:
            print(f"gtest_orders: ctest runs no gtest binary '{b}' "
                  f"(it runs {', '.join(sorted(names))})", file=sys.stderr)
            return 2
    runs = []
    for exe, extra, env, cwd in binaries:
        name = pathlib.Path(exe).name
        if args.only and name not in args.only:
            continue
        base = [exe, *extra]
        tests = test_names(exe, extra, env, cwd, args.timeout)
        if "alone" in args.modes:
            for t in tests:
                runs.append((f"{name} alone {t}", base + [f"--gtest_filter={t}"], env, cwd,
                             [t], 1))
        if "shuffled" in args.modes:
            for s in args.seeds:
                runs.append((f"{name} shuffled seed {s}",
                             base + ["--gtest_shuffle", f"--gtest_random_seed={s}"], env, cwd,
                             tests, 1))
        if "repeated" in args.modes:
            runs.append((f"{name} repeated 3 times", base + ["--gtest_repeat=3"], env, cwd,
                         tests, 3))
    chosen = sorted(args.only or names)
    print(f"gtest_orders: {len(runs)} runs of {', '.join(chosen)}, {args.jobs} at a time",
          flush=True)
    kept = pathlib.Path(tempfile.mkdtemp(prefix="gtest_orders."))
    failed = 0
    pool = concurrent.futures.ThreadPoolExecutor(args.jobs)
    try:
        # The runs are in sessions of their own, out of reach of the terminal's signals:
        # these end them, also where the tool started with a signal ignored.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, stop)
        futures = [pool.submit(run, *r, args.timeout) for r in runs]
        for f in concurrent.futures.as_completed(futures):
            label, wrong, out = f.result()
            if wrong is None:
                continue
            failed += 1
            log = kept / (label.replace(" ", "_").replace("/", "_") + ".log")
            log.write_text(out)
            tests = sorted({line.split("]", 1)[1].split("(")[0].strip()
                            for line in out.splitlines()
                            if line.startswith("[  FAILED  ] ") and "(" in line})
            print(f"FAILED {label}: {wrong}" + (f"; {', '.join(tests)}" if tests else ""),
                  flush=True)
    except Stopped as e:
        stopping.set()
        with lock:
            for p in running:
                kill_group(p)
        pool.shutdown(wait=True, cancel_futures=True)
        shutil.rmtree(kept)
        return 128 + e.args[0]
    pool.shutdown()
    if failed:
        print(f"gtest_orders: {failed} of {len(runs)} runs failed; their output is in {kept}")
        return 1
    shutil.rmtree(kept)
    print(f"gtest_orders: all {len(runs)} runs passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
