"""The test command's checks that need tools of their own (a clang, an aarch64 cross compiler,
qemu) stop it with one line naming a missing tool, before compiling anything, rather than
passing with the check skipped."""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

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


# The test command's stages (scripts/stages.sh): a stage still running at its deadline is stopped
# with every process it started and reported by name, the later stages still run, and the last
# line names the failed stages. A stage whose command ends leaves nothing running: what it left
# (in its group, or out of it by setsid) is ended, named, and fails the stage. A status of 124
# from the command is its own failure, not the stage's deadline. Each stage writes to the pipe the
# test reads, and so does every sleep a stage leaves behind: the run ends only if those sleeps
# were stopped too.
# Waits until the process just started in the background runs its program (not the shell's copy
# of itself that will exec it), so that the runner names it by that program's command line.
EXECED = 'until [ "$(cat /proc/$!/comm 2>/dev/null)" = sleep ]; do sleep 0.01; done;'
STAGES = [
    ("stage a 600 true; stage b 600 true",
     [r"test\.sh: a\.\.\.", r"test\.sh: a passed \(\d+ s\)", r"test\.sh: b\.\.\.",
      r"test\.sh: b passed \(\d+ s\)", r"test\.sh: every stage passed \(\d+ s in all\)"], 0),
    ("stage hangs 1 bash -c 'sleep 600 & wait'; stage fails 600 false; stage passes 600 true",
     [r"test\.sh: hangs\.\.\.", r"test\.sh: hangs FAILED \(timed out after 1 s\)",
      r"test\.sh: fails\.\.\.", r"test\.sh: fails FAILED \(\d+ s, exit status 1\)",
      r"test\.sh: passes\.\.\.", r"test\.sh: passes passed \(\d+ s\)",
      r"test\.sh: FAILED stages: hangs fails \(\d+ s in all\)"], 1),
    (f"stage leaves 60 bash -c 'sleep 601 & {EXECED} setsid sleep 602 & {EXECED} exit 0'; "
     "stage next 600 true",
     [r"test\.sh: leaves\.\.\.",
      r"test\.sh: leaves left process \d+ running, now ended: sleep 60[12]",
      r"test\.sh: leaves left process \d+ running, now ended: sleep 60[12]",
      r"test\.sh: leaves FAILED \(\d+ s, 2 processes left running\)",
      r"test\.sh: next\.\.\.", r"test\.sh: next passed \(\d+ s\)",
      r"test\.sh: FAILED stages: leaves \(\d+ s in all\)"], 1),
    (f"stage inner 60 bash -c 'echo inner deadline; sleep 603 & {EXECED} exit 124'",
     [r"test\.sh: inner\.\.\.", r"inner deadline",
      r"test\.sh: inner left process \d+ running, now ended: sleep 603",
      r"test\.sh: inner FAILED \(\d+ s, exit status 124; 1 process left running\)",
      r"test\.sh: FAILED stages: inner \(\d+ s in all\)"], 1),
    ("stage killed 600 bash -c 'kill -SEGV $$'",
     [r"test\.sh: killed\.\.\.", r"test\.sh: killed FAILED \(\d+ s, killed by SIGSEGV\)",
      r"test\.sh: FAILED stages: killed \(\d+ s in all\)"], 1),
]


@pytest.mark.parametrize("stages,lines,code", STAGES,
                         ids=["pass", "hang-and-failure", "left-running", "inner-124", "signal"])
def test_stages_end_by_their_deadline_and_report_by_name(stages, lines, code):
    run = subprocess.run(["bash", "-c", f"set -eu; source scripts/stages.sh; {stages}; "
                          "report_stages $SECONDS"], cwd=ROOT, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=120)
    assert run.returncode == code, run.stdout
    got = run.stdout.splitlines()
    assert len(got) == len(lines) and all(re.fullmatch(w, g) for w, g in zip(lines, got)), got


def test_ctrl_c_stops_the_stage_and_the_command(tmp_path):
    """Ctrl-C reaches the command's own process group, not the stage's, which runs apart to be
    stopped whole at its deadline; the command passes it on and ends."""
    started = tmp_path / "started"
    p = subprocess.Popen(["bash", "-c", "set -eu; source scripts/stages.sh; "
                          f"stage long 600 bash -c 'sleep 600 & touch {started}; wait'; "
                          "stage never 600 true"], cwd=ROOT, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    try:
        until = time.monotonic() + 60
        while not started.exists() and time.monotonic() < until:
            time.sleep(0.05)
        assert started.exists(), "the stage never started"
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=120)
    finally:
        p.kill()
    assert p.returncode == 130, out
    assert out.splitlines() == ["test.sh: long...", "test.sh: long stopped by SIGINT"]


@pytest.mark.parametrize("command,code,line", [
    ("bash -c 'exit 124'", 124, ""),
    ("bash -c 'exit 137'", 137, ""),
    ("sleep 30", 124, 'chk: "sleep 30" timed out after 1 s\n'),
], ids=["own-124", "own-137", "deadline"])
def test_a_qemu_deadline_is_reported_only_when_it_passed(command, code, line):
    secs = 1 if command.startswith("sleep") else 60
    run = subprocess.run(["bash", "-c", f"source scripts/deadline.sh; deadline chk {secs} {command}"],
                         cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stderr) == (code, line)
