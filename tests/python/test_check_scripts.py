"""The test command's checks that need tools of their own (a clang, an aarch64 cross compiler,
qemu) stop it with one line naming a missing tool, before compiling anything, rather than
passing with the check skipped."""
import concurrent.futures
import contextlib
import os
import pathlib
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SETUP = "(scripts/setup.sh --tests installs it)"


@pytest.fixture(autouse=True)
def stop_signals_as_from_a_terminal():
    """The commands these tests start get SIGINT and SIGQUIT at their defaults, as from a
    terminal, even where this run was started with them ignored (in the background by a
    non-interactive shell): a shell cannot trap a signal that was ignored when it started."""
    ignored = [s for s in (signal.SIGINT, signal.SIGQUIT) if signal.getsignal(s) == signal.SIG_IGN]
    for s in ignored:
        signal.signal(s, signal.default_int_handler if s == signal.SIGINT else signal.SIG_DFL)
    yield
    for s in ignored:
        signal.signal(s, signal.SIG_IGN)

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
    # Started as from a terminal: no signal ignored (bash's `&` ignores SIGINT and SIGQUIT, the
    # runner's interpreter SIGPIPE and SIGXFSZ) or blocked, so `yes` ends by SIGPIPE.
    ("stage signals 600 grep -E '^Sig(Blk|Ign)' /proc/self/status; "
     "stage pipe 600 bash -c 'yes | head -c1 >/dev/null; echo ${PIPESTATUS[0]}'",
     [r"test\.sh: signals\.\.\.", "SigBlk:\t0{16}", "SigIgn:\t0{16}",
      r"test\.sh: signals passed \(\d+ s\)", r"test\.sh: pipe\.\.\.", "141",
      r"test\.sh: pipe passed \(\d+ s\)", r"test\.sh: every stage passed \(\d+ s in all\)"], 0),
    # Stopped in the middle of a line of its output: the runner's line begins a line of its own.
    ("stage cut 2 bash -c 'printf ......; sleep 600'",
     [r"test\.sh: cut\.\.\.", r"\.{6}", r"test\.sh: cut FAILED \(timed out after 2 s\)",
      r"test\.sh: FAILED stages: cut \(\d+ s in all\)"], 1),
]


@pytest.mark.parametrize("stages,lines,code", STAGES,
                         ids=["pass", "hang-and-failure", "left-running", "inner-124", "signal",
                              "default-signals", "mid-line"])
def test_stages_end_by_their_deadline_and_report_by_name(stages, lines, code):
    run = subprocess.run(["bash", "-c", f"set -eu; source scripts/stages.sh; {stages}; "
                          "report_stages $SECONDS"], cwd=ROOT, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=120)
    assert run.returncode == code, run.stdout
    # A pipe cannot tell whether the command ended its last line: the runner's lines follow a
    # line break of their own.
    got = [ln for ln in run.stdout.splitlines() if ln]
    assert len(got) == len(lines) and all(re.fullmatch(w, g) for w, g in zip(lines, got)), got


def test_a_regular_file_shows_where_the_output_stopped(tmp_path):
    """Written to a file, which tells, the runner's lines add a line break only where the
    command's output did not end a line."""
    log = tmp_path / "log"
    with open(log, "wb") as out:
        run = subprocess.run(["bash", "-c", "source scripts/stages.sh; stage a 600 true; "
                              "stage b 600 printf abc; stage c 600 echo def"],
                             cwd=ROOT, stdout=out, stderr=subprocess.STDOUT, timeout=120)
    assert run.returncode == 0
    assert re.fullmatch(r"test\.sh: a\.\.\.\ntest\.sh: a passed \(\d+ s\)\n"
                        r"test\.sh: b\.\.\.\nabc\ntest\.sh: b passed \(\d+ s\)\n"
                        r"test\.sh: c\.\.\.\ndef\ntest\.sh: c passed \(\d+ s\)\n",
                        log.read_text()), log.read_text()


def _running_with(mark):
    """The running processes whose command line holds `mark`: {pid: command line}."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes()
            state = pathlib.Path(f"/proc/{entry}/stat").read_bytes().rsplit(b")", 1)[1].split()[0]
        except (OSError, IndexError):
            continue
        if mark.encode() in cmdline and state not in (b"Z", b"X"):
            found[int(entry)] = cmdline.replace(b"\0", b" ").decode(errors="replace")
    return found


def _end_all(mark, shell):
    """Leaves nothing of a run behind, whatever the test found."""
    try:
        os.killpg(shell.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for pid in _running_with(mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    shell.wait(timeout=60)


@pytest.fixture
def slow_python(tmp_path):
    """An interpreter for the runner that takes 0.5 s more to start: a signal sent in the first
    0.5 s after a stage's first line then comes while its runner starts."""
    wrapper = tmp_path / "slow_python"
    wrapper.write_text(f"#!/bin/bash\nsleep 0.5\nexec {shlex.quote(sys.executable)} \"$@\"\n")
    wrapper.chmod(0o755)
    return str(wrapper)


def _read_until(proc, want, secs=120):
    """The non-empty lines `proc` prints up to and including one that matches the pattern
    `want`; fails the test if none comes within `secs` seconds."""
    seen, line, until = [], b"", time.monotonic() + secs
    fd = proc.stdout.fileno()
    while not seen or not re.fullmatch(want, seen[-1]):
        # A byte at a time: what follows the line stays in the pipe for communicate().
        assert select.select([fd], [], [], max(0, until - time.monotonic()))[0], seen
        byte = os.read(fd, 1)
        assert byte, seen  # the end of its output
        if byte != b"\n":
            line += byte
        elif line:
            seen.append(line.decode(errors="replace"))
            line = b""
    return seen


def _wait_running(mark, secs=60):
    """Waits until a process named `mark` runs (not one that merely names it among its
    arguments, as the runner does)."""
    assert _wait_state(mark, "RST", secs) in ("R", "S", "T"), f"{mark} never started"


def _start_shell(script, **kw):
    return subprocess.Popen(["bash", "-c", script], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True, **kw)


# Ctrl-C (SIGINT to the terminal's group), Ctrl-\ (SIGQUIT), SIGTERM and SIGHUP (a closed
# terminal), to the whole group or to the test command's shell alone, at moments from the
# stage's first line on: the runner may still be starting (where bash leaves SIGINT and SIGQUIT
# ignored), or running the command. The command then ends within seconds, with 128 + the
# signal's number, and nothing is left running.
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: s.name)
@pytest.mark.parametrize("whom", ["group", "shell"])
def test_a_stop_signal_at_any_moment_ends_the_stage_and_the_command(slow_python, sig, whom):
    for runner_python, delays in [(None, [0, 0.02, 0.06, 0.2]), (slow_python, [0, 0.2])]:
        for delay in delays:
            mark = f"zq-stage-mark-{os.getpid()}-{sig}-{whom}-{delay}-{runner_python is None}"
            shell = _start_shell(("" if runner_python is None else f"stage_python={runner_python}; ") +
                                 "set -eu; source scripts/stages.sh; stage a 600 true; "
                                 f"stage b 600 bash -c 'exec -a {mark} sleep 600'; stage c 600 true")
            try:
                _read_until(shell, r"test\.sh: b\.\.\.")
                time.sleep(delay)
                (os.killpg if whom == "group" else os.kill)(shell.pid, sig)
                out, _ = shell.communicate(timeout=120)
                left = _running_with(mark)
            finally:
                _end_all(mark, shell)
            case = f"{sig.name} to the {whom} {delay} s after the stage began" + \
                ("" if runner_python is None else ", its runner starting")
            assert (shell.returncode, [ln for ln in out.splitlines() if ln], left) == \
                (128 + sig, [f"test.sh: b stopped by {sig.name}"], {}), case
            assert re.search(r"(^|\n)test\.sh: b stopped", out), case


def test_a_stop_as_a_runner_is_forked_leaves_only_the_stop_line():
    """A stop signal to the group as the shell forks a stage's runner reaches the shell's copy
    that is to become the runner, which runs the handlers too. A command run there had bash say
    "wait_for: No record of process N" of the previous stage's runner, before the stop line: in
    about 1 run of 100 with 8 at a time. Here 400 runs, 8 at a time, each stopped as stage b's
    first line comes, end with the stop line alone."""
    stops = [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP]

    def one(i):
        sig = stops[i % 4]
        mark = f"zq-stage-forked-{os.getpid()}-{i}-"
        shell = _start_shell("set -eu; source scripts/stages.sh; stage a 600 true; "
                             f"stage b 600 bash -c 'exec -a {mark} sleep 600'")
        try:
            _read_until(shell, r"test\.sh: b\.\.\.")
            os.killpg(shell.pid, sig)
            out, _ = shell.communicate(timeout=120)
            left = _running_with(mark)
        finally:
            _end_all(mark, shell)
        return sig, shell.returncode, [ln for ln in out.splitlines() if ln], left

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for sig, code, lines, left in pool.map(one, range(400)):
            assert (code, lines, left) == (128 + sig, [f"test.sh: b stopped by {sig.name}"], {})


# The signal by which the shell passes on each stop signal to the stage's runner.
STAND_IN = {signal.SIGINT: "USR1", signal.SIGQUIT: "USR2", signal.SIGTERM: "ALRM",
            signal.SIGHUP: "VTALRM"}


@pytest.mark.parametrize("sig", list(STAND_IN), ids=lambda s: s.name)
@pytest.mark.parametrize("whom", ["group", "shell"])
def test_a_stop_the_starting_runner_lost_still_stops_the_stage(tmp_path, sig, whom):
    """A runner may lose the stop signal and the one that stands for it in its first moments,
    while it is still a copy of the shell (bash catches them there and drops them). Here its
    interpreter does so on purpose, and starts only once the shell has told it: the stage still
    stops before its command starts, instead of running it to the deadline."""
    got, ready, go = tmp_path / "got", tmp_path / "ready", tmp_path / "go"
    wrapper = tmp_path / "swallowing_python"
    wrapper.write_text(
        "#!/bin/bash\n"
        f"for s in TERM HUP USR1 USR2 ALRM VTALRM; do trap \"echo $s >>{got}\" $s; done\n"
        f"touch {ready}\n{{ until [[ -e {go} ]]; do sleep 0.05; done; }} 2>/dev/null\n"
        f"exec {shlex.quote(sys.executable)} \"$@\"\n")
    wrapper.chmod(0o755)
    mark = f"zq-stage-lost-{os.getpid()}-{sig}-{whom}"
    shell = _start_shell(f"stage_python={wrapper}; source scripts/stages.sh; "
                         f"stage b 60 bash -c 'exec -a {mark} sleep 600'")
    try:
        _read_until(shell, r"test\.sh: b\.\.\.")
        until = time.monotonic() + 60
        while not ready.exists() and time.monotonic() < until:
            time.sleep(0.05)
        (os.killpg if whom == "group" else os.kill)(shell.pid, sig)
        until = time.monotonic() + 60
        while STAND_IN[sig] not in (got.read_text().split() if got.exists() else []) and \
                time.monotonic() < until:
            time.sleep(0.05)
        go.touch()
        out, _ = shell.communicate(timeout=120)
        left = _running_with(mark)
    finally:
        _end_all(mark, shell)
    assert STAND_IN[sig] in got.read_text().split()
    assert (shell.returncode, [ln for ln in out.splitlines() if ln], left) == \
        (128 + sig, [f"test.sh: b stopped by {sig.name}"], {}), out


@pytest.mark.parametrize("sig,whom", [(signal.SIGINT, "group"), (signal.SIGTERM, "shell")])
def test_a_stop_reaches_a_stage_that_is_stopped(tmp_path, sig, whom):
    """A stage whose command is stopped (SIGSTOP, or SIGTTIN/SIGTTOU away from the terminal)
    acts on a stop signal at once: it gets SIGCONT with it. Its handler runs only then; a command
    that never got SIGCONT would be killed 35 s later without it."""
    ran = tmp_path / "handled"
    mark = f"zq-stage-stopped-{os.getpid()}-{sig}"
    command = tmp_path / "stops_itself"
    command.write_text(f'trap "touch {ran}; exit 3" INT TERM\nkill -STOP $$\nsleep 600\n')
    shell = _start_shell(f"source scripts/stages.sh; stage s 600 bash -c 'exec -a {mark} bash {command}'")
    try:
        _read_until(shell, r"test\.sh: s\.\.\.")
        _wait_running(mark)
        until = time.monotonic() + 60
        while _state(mark) != "T" and time.monotonic() < until:
            time.sleep(0.05)
        assert _state(mark) == "T"
        (os.killpg if whom == "group" else os.kill)(shell.pid, sig)
        out, _ = shell.communicate(timeout=120)
        left = _running_with(mark)
    finally:
        _end_all(mark, shell)
    assert (shell.returncode, ran.exists(), left) == (128 + sig, True, {}), out


def _state(mark):
    """The state letter (R, S, T, ...) of the running process named `mark` (its command line
    begins with it), or None."""
    for pid in (p for p, cmd in _running_with(mark).items() if cmd.startswith(mark)):
        try:
            return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            pass
    return None


def test_a_kill_of_the_whole_group_ends_the_stage():
    """The stage runs in the test command's process group, as any foreground job does: a SIGKILL
    to the group (a supervisor's, `timeout -s KILL`) ends its command and what it started."""
    mark = f"zq-stage-group-kill-{os.getpid()}"
    shell = _start_shell("source scripts/stages.sh; "
                         f"stage b 600 bash -c '(exec -a {mark} sleep 600) & wait'")
    try:
        _read_until(shell, r"test\.sh: b\.\.\.")
        _wait_running(mark)
        os.killpg(shell.pid, signal.SIGKILL)
        shell.communicate(timeout=120)
        until = time.monotonic() + 60
        while _running_with(mark) and time.monotonic() < until:
            time.sleep(0.05)
        left = _running_with(mark)
    finally:
        _end_all(mark, shell)
    assert left == {}


def test_a_signal_between_stages_names_none_and_keeps_the_failed_ones():
    """Between stages no stage is named, and the stages that failed are still listed."""
    shell = _start_shell("set -eu; source scripts/stages.sh; stage a 600 false; sleep 600; "
                         "stage b 600 true; report_stages")
    try:
        _read_until(shell, r"test\.sh: a FAILED .*")
        os.killpg(shell.pid, signal.SIGINT)  # the shell waits for the sleep between the stages
        out, _ = shell.communicate(timeout=120)
    finally:
        _end_all("zq-no-such-mark", shell)
    assert shell.returncode == 130
    # A pipe cannot tell where the output stopped: the stop line follows a line break of its own.
    assert re.fullmatch(r"\ntest\.sh: stopped by SIGINT\n"
                        r"test\.sh: FAILED stages: a \(\d+ s in all\)\n", out), out


# The set-up and the build run as stages too: a stop signal ends them, whatever they run, and
# the command, with one line. A tool of theirs that hangs (first on PATH) holds them there.
@pytest.mark.parametrize("step,tool,sig,whom", [
    ("set-up", "dpkg", signal.SIGINT, "group"),
    ("set-up", "dpkg", signal.SIGTERM, "shell"),
    ("build", "cmake", signal.SIGTERM, "shell"),
    ("build", "cmake", signal.SIGHUP, "group"),
])
def test_a_stop_signal_ends_the_set_up_and_the_build(tmp_path, step, tool, sig, whom):
    mark = f"zq-step-{os.getpid()}-{step}-{sig.name}"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / tool).write_text(f"#!/bin/bash\nexec -a {mark} sleep 600\n")
    (bin_dir / tool).chmod(0o755)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}",
           "ZQ_BUILD_DIR": str(tmp_path / "build")}
    shell = subprocess.Popen(["bash", "scripts/test.sh"], cwd=ROOT, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
    try:
        _read_until(shell, rf"test\.sh: {step}\.\.\.", secs=600)
        _wait_running(mark, secs=600)
        (os.killpg if whom == "group" else os.kill)(shell.pid, sig)
        out, _ = shell.communicate(timeout=120)
        left = _running_with(mark)
    finally:
        _end_all(mark, shell)
    lines = [ln for ln in out.splitlines() if ln.startswith("test.sh: ")]
    assert (shell.returncode, lines, left) == \
        (128 + sig, [f"test.sh: {step} stopped by {sig.name}"], {}), out


class _Terminal:
    """An interactive bash on a pseudo-terminal, with job control, as a user's."""

    def __init__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(ROOT)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"],
                       {**os.environ, "PS1": "zq$ ", "TERM": "dumb"})
        self.out = b""
        self.type("ulimit -c 0")  # no core files from Ctrl-\\

    def type(self, text):
        os.write(self.fd, text.encode() + (b"" if text in ("\x03", "\x1a", "\x1c") else b"\n"))

    def expect(self, pattern, secs=120):
        """Reads until the output so far matches `pattern`; returns the match."""
        until = time.monotonic() + secs
        while not (m := re.search(pattern.encode(), self.out)):
            assert select.select([self.fd], [], [], max(0, until - time.monotonic()))[0], \
                self.out.decode(errors="replace")[-2000:]
            try:
                self.out += os.read(self.fd, 4096)
            except OSError:  # the terminal is gone
                assert False, self.out.decode(errors="replace")[-2000:]
        self.out = self.out[m.end():]
        return m

    def close(self):
        try:
            os.killpg(os.getpgid(self.pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


@contextlib.contextmanager
def _user_terminal(mark):
    """A _Terminal, closed when the test is done, with every process named `mark` ended."""
    term = _Terminal()
    try:
        yield term
    finally:
        term.close()
        for pid in _running_with(mark):
            os.kill(pid, signal.SIGKILL)


def _wait_state(mark, states, secs=60):
    """The state of the process named `mark` once it is one of `states`, or whatever it is
    `secs` seconds on."""
    until = time.monotonic() + secs
    while (_state(mark) or "-") not in states and time.monotonic() < until:
        time.sleep(0.05)
    return _state(mark)


def test_a_stage_is_part_of_the_terminals_job(tmp_path):
    """From a user's shell: Ctrl-Z stops the stage's command with the test command, `fg` lets it
    go on and pass; a command may use the terminal (a process group away from the terminal's
    would be stopped there by SIGTTOU); Ctrl-\\ ends the command as it would run directly, and
    the test command with it."""
    mark = f"zq-stage-terminal-{os.getpid()}"
    go = tmp_path / "go"
    waits = tmp_path / "waits"
    waits.write_text(f"until [ -e {go} ]; do sleep 0.05; done\n")
    (tmp_path / "z.sh").write_text(
        "source scripts/stages.sh\n"
        f"stage z 600 bash -c 'stty -F /dev/tty sane && exec -a {mark} bash {waits}'\n"
        "report_stages\n")
    (tmp_path / "q.sh").write_text(
        "source scripts/stages.sh\n"
        f"stage q 600 bash -c 'exec -a {mark}-q sleep 600'\nreport_stages\n")
    with _user_terminal(mark) as term:
        term.type(f"bash {tmp_path / 'z.sh'}")
        term.expect(r"test\.sh: z\.\.\.")
        assert _wait_state(mark, "RS") in ("R", "S")  # past the terminal's stty
        term.type("\x1a")
        term.expect(r"Stopped")
        assert _wait_state(mark, "T") == "T"
        go.touch()
        term.type("fg; echo \"rc=$?\"")
        term.expect(r"test\.sh: z passed \(\d+ s\)[\r\n]+test\.sh: every stage passed")
        term.expect(r"rc=0\b")

        term.type(f"bash {tmp_path / 'q.sh'}; echo \"rc=$?\"")
        term.expect(r"test\.sh: q\.\.\.")
        _wait_running(f"{mark}-q")
        term.type("\x1c")
        term.expect(r"test\.sh: q stopped by SIGQUIT")
        term.expect(r"rc=131\b")
        left = _running_with(mark)
    assert left == {}


def test_a_stop_line_on_a_terminal_begins_a_line():
    """Ctrl-C between stages: the terminal echoes ^C where the cursor stood, and the stop line
    begins a line of its own after it."""
    mark = f"zq-between-stages-{os.getpid()}"
    with _user_terminal(mark) as term:
        term.type("bash -c 'source scripts/stages.sh; stage a 600 true; "
                  f"bash -c \"exec -a {mark} sleep 600\"; stage b 600 true'; echo \"rc=$?\"")
        term.expect(r"test\.sh: a passed")
        assert _wait_state(mark, "S") == "S"
        term.type("\x03")
        term.expect(r"\^C[\r\n]+test\.sh: stopped by SIGINT[\r\n]")
        term.expect(r"rc=130\b")
        left = _running_with(mark)
    assert left == {}


@pytest.mark.parametrize("answer", ["exit 1", "kill -INT $$", "kill -TERM $$"])
def test_a_python3_that_could_not_answer_is_not_read_as_an_answer(tmp_path, answer):
    """Whether python3 takes installs decides the set-up's course: a python3 interrupted while
    it answers (a traceback, a signal) ends the script that asked, with one line."""
    (tmp_path / "python3").write_text(f"#!/bin/bash\n{answer}\n")
    (tmp_path / "python3").chmod(0o755)
    run = subprocess.run(["bash", "-c", "source scripts/python_env.sh; "
                          "if python_refuses_installs; then echo yes; else echo no; fi"],
                         cwd=ROOT, env={**os.environ, "PATH": f"{tmp_path}:{os.environ['PATH']}"},
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (1, ""), run
    # (bash names a child a signal ended, "Terminated", before it.)
    assert re.fullmatch(r"bash: python3 could not tell whether it takes pip installs "
                        r"\(status \d+\)", run.stderr.splitlines()[-1]), run.stderr


def test_a_stage_whose_shell_is_killed_outright_is_stopped():
    """SIGKILL gives the test command's shell no chance to pass anything on: its runner, told of
    its parent's end by the kernel, stops the stage as on SIGTERM."""
    mark = f"zq-stage-orphaned-{os.getpid()}"
    shell = subprocess.Popen(["bash", "-c", "source scripts/stages.sh; "
                              f"stage b 600 bash -c 'exec -a {mark} sleep 600'"],
                             cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, start_new_session=True)
    try:
        assert shell.stdout.readline() == "test.sh: b...\n"
        _wait_running(mark)
        shell.kill()
        out, _ = shell.communicate(timeout=120)  # its end: the runner's and the command's too
        left = _running_with(mark)
    finally:
        _end_all(mark, shell)
    # Nothing but the line break the runner ends the command's output with, on a pipe.
    assert (out.strip(), left) == ("", {})


def test_processes_started_while_a_stage_is_ended_are_ended_too():
    """A process that ignores SIGTERM and keeps starting children: every one of them, those it
    starts while the runner ends the stage included, is ended and named, and nothing holds the
    pipe the command writes to once it has ended."""
    mark = f"zq-stage-spawner-{os.getpid()}"
    loop = f"trap \"\" TERM; while :; do (exec -a {mark} sleep 100000) & sleep 0.002; done"
    shell = subprocess.Popen(
        ["bash", "-c", "source scripts/stages.sh; "
         f"stage s 600 bash -c '({loop}) & sleep 0.5; exit 0'"],
        cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        start_new_session=True)
    try:
        out, _ = shell.communicate(timeout=120)
        left = _running_with(mark)
    finally:
        _end_all(mark, shell)
    # The runner's lines (the loop's shell may report a child killed between them).
    lines = [ln for ln in out.splitlines() if ln.startswith("test.sh: ")]
    last = re.fullmatch(r"test\.sh: s FAILED \(\d+ s, (\d+) processes left running\)", lines[-1])
    assert last and not left, (lines[-3:], left)
    unnamed = [ln for ln in lines[1:-1]
               if not re.fullmatch(r"test\.sh: s left process \d+ running, now ended: \S.*", ln)]
    assert (unnamed, len(lines) - 2) == ([], int(last[1]))


def test_a_process_that_cannot_be_ended_is_named_as_such(tmp_path):
    """Where SIGKILL does not end a process in time, the runner says so rather than calling it
    ended. (Such a process, held in the kernel, cannot be made here at will: the runner is
    given one whose signals it drops.)"""
    mark = f"zq-stage-stuck-{os.getpid()}"
    drive = f"""
import os, sys
sys.path.insert(0, {str(ROOT / 'scripts')!r})
import stage_run
stage_run.KILL_WAIT_S = 0.5
sent = stage_run.send
stage_run.send = lambda pids, sig: sent([p for p in pids if {mark!r} not in pids[p]], sig)
stage_run.take_stop_signals()
sys.exit(stage_run.main(["stage_run.py", "s", "600", "bash", "-c",
                         "(exec -a {mark} sleep 100000) >/dev/null 2>&1 & exit 0"]))
"""
    shell = subprocess.Popen([sys.executable, "-c", drive], cwd=ROOT, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = shell.communicate(timeout=120)
    finally:
        _end_all(mark, shell)
    assert shell.returncode == 1, out
    assert re.fullmatch(r"\ntest\.sh: s left process \d+ running, which could not be ended: "
                        + re.escape(mark) + r" 100000\n"
                        r"test\.sh: s FAILED \(\d+ s, 1 process left running; "
                        r"1 process could not be ended\)\n", out), out


@pytest.mark.parametrize("var,value", [
    ("ZQ_CTEST_DEADLINE", "0"), ("ZQ_PYTEST_TIMEOUT", "10000000"), ("ZQ_AARCH64_DEADLINE", "1.5"),
    ("ZQ_FUZZ_SECONDS", "a[$(touch {ran})]"),
])
def test_a_limit_out_of_its_range_stops_the_command_before_set_up(tmp_path, var, value):
    ran = tmp_path / "ran"
    value = value.format(ran=ran)
    run = subprocess.run(["bash", str(ROOT / "scripts" / "test.sh")], env={**os.environ, var: value},
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (
        1, "", f"test.sh: {var} must be a whole number of seconds from 1 to 9999999, not '{value}'\n")
    assert not ran.exists()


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
