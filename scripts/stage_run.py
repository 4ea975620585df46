#!/usr/bin/env python3
"""Runs one stage of the test command and prints its last line (scripts/stages.sh).

    stage_run.py NAME SECONDS COMMAND...

SECONDS is the stage's deadline, or "none". COMMAND runs in this process's process group, which
is the test command's job: Ctrl-C, Ctrl-\\ and Ctrl-Z from the terminal, and a signal to the whole
group, reach it as they would reach it run directly from the terminal, and it may use the
terminal. It starts with every signal at its default disposition and none blocked.

When COMMAND ends, for any reason, every process it started that is still running is ended
(SIGTERM and SIGCONT, then SIGKILL after a grace, again until none is left, those started
meanwhile included) and named, and the stage fails: a process a test leaves behind is that test's
fault. This process adopts every orphan below it (Linux's child subreaper), so a process that left
the group (setsid) or lost its parent is found too. A stage still running after SECONDS (time
spent stopped counts) is stopped the same way and reported as timed out; that is said only when
this timer fired, never for a status of the command's own.

SIGINT, SIGQUIT, SIGTERM or SIGHUP stops the stage, with status 130, 131, 143 or 129. One that
reaches this process itself came to the whole group (the terminal, a kill of the job), so the
stage's processes have it already. One that reached the test command's shell alone is passed on
to this process as SIGUSR1, SIGUSR2, SIGALRM or SIGVTALRM, in that order (the shell's `&` starts
this process with SIGINT and SIGQUIT ignored, and these end it at once while it still starts,
before it has started anything), and this process passes it on to every process of the stage in
its group. Either way those processes also get SIGCONT, so that a stopped one acts on it; then
the stage is ended as at its deadline. On Linux the end of the parent (ZQ_STAGE_PARENT, when
set, names it) counts as a SIGTERM to the shell alone.

Every line of this process begins a line: where the command's output may have stopped in the
middle of one, the first is preceded by a line break.

Exit status: 0 when the command passed and left nothing running, else 1 (128 + the signal's
number when stopped by one); it is also written to the file ZQ_STAGE_STATUS names, when set.
A stop signal's name (INT, QUIT, TERM or HUP) in the file ZQ_STAGE_STOP names, found before the
command starts, counts as that signal passed on: the shell records it there before telling this
process, which may lose the signal while it is still a copy of the shell.
"""
import signal

# The signals that stop the stage: those that reach the whole group, and those by which the shell
# passes on one that reached it alone.
TO_GROUP = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)
PASSED_ON = {signal.SIGUSR1: signal.SIGINT, signal.SIGUSR2: signal.SIGQUIT,
             signal.SIGALRM: signal.SIGTERM, signal.SIGVTALRM: signal.SIGHUP}
STOPS = set(TO_GROUP) | set(PASSED_ON)

# The signal that stops the stage, once one came, and whether it must be passed on to the stage.
stopping = None
pass_on = False


def _stop(signum, _frame):
    # The first signal decides which one ends the stage. One that came to the group also came to
    # the stage, so a Ctrl-C never reaches the command twice: the group's SIGINT is taken before
    # the shell's SIGUSR1, which the shell sends only after the group's signal reached it.
    global stopping, pass_on
    if stopping is None:
        stopping = PASSED_ON.get(signum, signum)
        pass_on = signum in PASSED_ON
    elif signum in TO_GROUP:
        pass_on = False


def take_stop_signals():
    for sig in STOPS:
        signal.signal(sig, _stop)


# Taken before anything else: a signal that comes while the interpreter starts is ignored
# (SIGINT, SIGQUIT) or ends this process before it has started anything (the others), never
# later.
if __name__ == "__main__":
    take_stop_signals()

import ctypes  # noqa: E402
import os  # noqa: E402
import stat  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# A stage stopped at its deadline or by a signal has this long to end by itself (ctest and
# pytest end their own children); what is left then, or after a command ended by itself, has
# a short grace after SIGTERM, and SIGKILL then has this long to end it and whatever it starts
# meanwhile.
STOP_GRACE_S = 30
LEFT_GRACE_S = 5
KILL_WAIT_S = 10
POLL_S = 0.05

# Whether this process's next line must begin with a line break.
_mid_line = True


def _output_ends_a_line():
    """Whether standard output is known to stand at the start of a line: only a regular file
    tells (its last byte); a terminal or a pipe does not."""
    try:
        if not stat.S_ISREG(os.fstat(1).st_mode):
            return False
        with open("/proc/self/fd/1", "rb") as f:
            size = f.seek(0, os.SEEK_END)
            if size == 0:
                return True
            f.seek(size - 1)
            return f.read(1) == b"\n"
    except OSError:
        return False


def begin_line():
    """Ends the line the command's output may have left open, once."""
    global _mid_line
    if _mid_line:
        _mid_line = False
        if not _output_ends_a_line():
            say("")


def say(line):
    """Prints one line; a closed terminal or pipe (the reader gone) must not stop the ending."""
    begin_line()
    try:
        print(line, flush=True)
    except OSError:
        pass


def prctl(option, value):
    if not sys.platform.startswith("linux"):
        return False
    libc = ctypes.CDLL(None, use_errno=True)  # this program, which holds the C library
    return libc.prctl(option, value, 0, 0, 0) == 0


def stop_with_parent():
    """A SIGTERM passed on when the parent ends (Linux), so that a shell killed outright does
    not leave the stage running; a parent gone already counts the same. The parent is the one
    the shell named (it may end while this interpreter starts), else the one found now."""
    named = os.environ.pop("ZQ_STAGE_PARENT", "")
    parent = int(named) if named.isdigit() else os.getppid()
    if prctl(PR_SET_PDEATHSIG, signal.SIGALRM) and os.getppid() != parent:
        _stop(signal.SIGALRM, None)


# Whether every process the stage starts stays below this one (where not, a process that leaves
# its parent is not found).
ADOPTING = False


def processes():
    """{pid: (ppid, pgid, running, command line)} of every process this machine shows."""
    found = {}
    if os.path.isdir("/proc/self"):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    stat_line = f.read()
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue  # gone meanwhile
            # The name between the parentheses may hold anything; the fields after it do not.
            close = stat_line.rindex(b")")
            fields = stat_line[close + 2:].split()
            state, ppid, pgid = fields[0].decode(), int(fields[1]), int(fields[2])
            cmd = cmdline.replace(b"\0", b" ").decode(errors="replace").strip()
            if not cmd:  # one in the middle of exec shows none: named by its name, as ps does
                cmd = "[" + stat_line[stat_line.index(b"(") + 1:close].decode(errors="replace") + "]"
            found[int(entry)] = (ppid, pgid, state not in "ZXx", cmd)
        return found
    import subprocess
    out = subprocess.run(["ps", "-A", "-o", "pid=,ppid=,pgid=,stat=,command="],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        pid, ppid, pgid, st, *cmd = line.split(None, 4)
        found[int(pid)] = (int(ppid), int(pgid), not st.startswith("Z"), " ".join(cmd))
    return found


def stage_processes(in_group=False):
    """The running processes of the stage, {pid: command line}: every descendant of this
    process (or only those in this process's group)."""
    table = processes()
    me = os.getpid()
    below = {me}
    grew = True
    while grew:
        grew = False
        for pid, (ppid, _, _, _) in table.items():
            if ppid in below and pid not in below:
                below.add(pid)
                grew = True
    group = os.getpgrp()
    return {pid: cmd for pid, (_, pgid, running, cmd) in table.items()
            if running and pid != me and pid in below and (not in_group or pgid == group)}


def reap(child):
    """Reaps every ended child of this process; returns the command's wait status once it is
    among them, else None."""
    status = None
    while True:
        try:
            pid, st = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return status
        if pid == 0:
            return status
        if pid == child:
            status = st


def send(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except (ProcessLookupError, PermissionError):
            pass  # gone, or not ours to end: it is reported if it stays


def stop(sig, to_all):
    """Sends SIG to the stage's processes in this group when `to_all` (the group did not get
    it), and SIGCONT to every process of the stage, which a stopped one needs to act on it."""
    if to_all:
        send(stage_processes(in_group=True), sig)
    send(stage_processes(), signal.SIGCONT)


def end():
    """Ends what is left of the stage and reaps it: SIGTERM, then SIGKILL after a grace, then
    SIGKILL again to whatever still runs or has started meanwhile, until nothing is left or
    KILL_WAIT_S has passed. Returns ({pid: command line} of every process found running,
    {pid: command line} of those still running at the end)."""
    running = stage_processes()
    found = dict(running)
    send(running, signal.SIGTERM)
    send(running, signal.SIGCONT)
    until = time.monotonic() + LEFT_GRACE_S
    while running and time.monotonic() < until:
        time.sleep(POLL_S)
        reap(None)
        running = stage_processes()
        found.update(running)
    until = time.monotonic() + KILL_WAIT_S
    while running:
        send(running, signal.SIGKILL)
        time.sleep(POLL_S)
        reap(None)
        running = stage_processes()
        found.update(running)
        if time.monotonic() >= until:
            break
    reap(None)
    return found, running


def stop_recorded(path):
    """The stop the shell recorded (ZQ_STAGE_STOP) before telling this process, taken as if its
    signal had come: a signal sent while this process was still a copy of the shell is lost."""
    try:
        with open(path) as f:
            sig = getattr(signal, "SIG" + f.read().strip(), None)
    except (OSError, ValueError):
        return
    stand_in = {v: k for k, v in PASSED_ON.items()}.get(sig)
    if stand_in is not None:
        _stop(stand_in, None)


def start(name, cmd, stop_path):
    """Starts the command in this process's group, every signal at its default disposition
    (this interpreter ignores SIGPIPE and SIGXFSZ, bash's `&` SIGINT and SIGQUIT) and none
    blocked; returns its pid, or None when a stop signal came first. (Not posix_spawn: glibc's
    leaves its own two internal signals ignored in the program it starts.)"""
    # Blocked across the fork, so that no handler of this interpreter runs in the child, and a
    # stop signal either comes before it (and nothing starts) or reaches the command too.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    pid = None
    try:
        if stop_path:
            stop_recorded(stop_path)
        if stopping is None and not signal.sigpending() & STOPS:
            pid = os.fork()
    except OSError:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        raise
    if pid == 0:
        try:
            for sig in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
                signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, ())
            os.execvp(cmd[0], cmd)
        except OSError as e:
            os.write(2, f"test.sh: {name}: cannot run {cmd[0]}: {e.strerror}\n".encode())
        os._exit(127)
    signal.pthread_sigmask(signal.SIG_SETMASK, held)
    return pid


def wait_for(child, secs):
    """The command's wait status once it ends within `secs` seconds, else None."""
    until = time.monotonic() + secs
    while (status := reap(child)) is None and time.monotonic() < until:
        time.sleep(POLL_S)
    return status


def describe(status):
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exit status {os.waitstatus_to_exitcode(status)}"


def plural(n):
    return f"{n} process{'es' if n != 1 else ''}"


def report_left(name, found, stuck):
    """Names every process ended and every one that could not be; returns the faults."""
    for p, cmdline in sorted(found.items()):
        if p not in stuck:
            say(f"test.sh: {name} left process {p} running, now ended: {cmdline[:300]}")
    for p, cmdline in sorted(stuck.items()):
        say(f"test.sh: {name} left process {p} running, which could not be ended: "
            f"{cmdline[:300]}")
    faults = []
    if found:
        faults.append(f"{plural(len(found))} left running")
    if stuck:
        faults.append(f"{plural(len(stuck))} could not be ended")
    return faults


def main(argv):
    if len(argv) < 4:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    name, cmd = argv[1], argv[3:]
    limit = float("inf") if argv[2] == "none" else float(argv[2])
    stop_with_parent()
    global ADOPTING
    ADOPTING = prctl(PR_SET_CHILD_SUBREAPER, 1)
    t0 = time.monotonic()
    pid = start(name, cmd, os.environ.pop("ZQ_STAGE_STOP", ""))
    status, why = None, None
    while True:
        # A signal to the group may end the command as it reaches this process: the signal
        # decides, as it does while the command still runs.
        if stopping is not None:
            why = stopping
            break
        if status is not None:
            break
        if time.monotonic() - t0 >= limit:
            why = "timed out"
            break
        time.sleep(POLL_S)
        status = reap(pid)
    took = int(time.monotonic() - t0)
    # From here on the stage is being ended either way; no later signal changes how.
    for sig in STOPS:
        signal.signal(sig, signal.SIG_IGN)
    if why is not None:
        if pid is not None and status is None:
            if why == "timed out":
                stop(signal.SIGTERM, True)
            else:
                stop(why, pass_on)
            wait_for(pid, STOP_GRACE_S)
        elif pid is not None:
            stop(why, pass_on)
        _, stuck = end()
        report_left(name, {}, stuck)
        if why == "timed out":
            say(f"test.sh: {name} FAILED (timed out after {argv[2]} s)")
            return 1
        begin_line()  # for the shell's line, which names the signal
        return 128 + why

    found, stuck = end()
    faults = [] if status == 0 else [describe(status)]
    faults += report_left(name, found, stuck)
    if not faults:
        say(f"test.sh: {name} passed ({took} s)")
        return 0
    say(f"test.sh: {name} FAILED ({took} s, {'; '.join(faults)})")
    return 1


def write_status(path, code):
    """Writes the exit status where the shell asked for it (ZQ_STAGE_STATUS), which tells it
    even where the shell's `wait` loses it."""
    try:
        with open(path, "w") as f:
            f.write(f"{code}\n")
    except OSError:
        pass  # the shell then reads the status `wait` gives


if __name__ == "__main__":
    status_path = os.environ.pop("ZQ_STAGE_STATUS", "")  # not the command's to see
    code = main(sys.argv)
    if status_path:
        write_status(status_path, code)
    sys.exit(code)
