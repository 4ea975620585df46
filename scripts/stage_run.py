#!/usr/bin/env python3
"""Runs one stage of the test command and prints its last line (scripts/stages.sh).

    stage_run.py NAME SECONDS COMMAND...

COMMAND starts in a process group of its own, with every signal at its default disposition and
none blocked, as it would from a terminal. When it ends, for any reason, every process it
started that is still running is ended (SIGTERM, then SIGKILL after a grace, again until none is
left, those started meanwhile included) and named, and the stage fails: a process a test leaves
behind is that test's fault. This process adopts every orphan below it (Linux's child
subreaper), so a process that left the group (setsid) or lost its parent is found too. A stage
still running after SECONDS is stopped the same way and reported as timed out; that is said only
when this timer fired, never for a status of the command's own. SIGINT, SIGTERM or SIGHUP is
passed on to the group and ends the stage the same way, with status 130, 143 or 129; SIGUSR1
stands for SIGINT (the shell that starts this in the background cannot pass SIGINT on to it:
bash starts it with SIGINT ignored). On Linux the end of the parent (ZQ_STAGE_PARENT, when set,
names it) stops the stage as SIGTERM does.

Exit status: 0 when the command passed and left nothing running, else 1 (128 + the signal's
number when stopped by one).
"""
import signal

# The signal that stops the stage, once one came.
stopping = None


def _stop(signum, _frame):
    # The first signal decides; a Ctrl-C reaches this process both from the terminal and
    # through stages.sh, and a second one must not change how the stage is ended.
    global stopping
    if stopping is None:
        stopping = signal.SIGINT if signum == signal.SIGUSR1 else signum


def take_stop_signals():
    signal.signal(signal.SIGUSR1, _stop)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        # One ignored from the start (nohup, a background job) stays ignored, as for any program.
        if signal.getsignal(sig) != signal.SIG_IGN:
            signal.signal(sig, _stop)


# Taken before anything else: a signal that comes while the interpreter starts is ignored
# (SIGINT) or ends this process before it has started anything (the default action of the
# others), never later.
if __name__ == "__main__":
    take_stop_signals()

import ctypes  # noqa: E402
import os  # noqa: E402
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
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1)


def say(line):
    """Prints one line; a closed terminal or pipe (the reader gone) must not stop the ending."""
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
    """SIGTERM when the parent ends (Linux), so that a shell killed outright does not leave the
    stage running; a parent gone already counts the same. The parent is the one the shell named
    (it may end while this interpreter starts), else the one found now."""
    named = os.environ.pop("ZQ_STAGE_PARENT", "")
    parent = int(named) if named.isdigit() else os.getppid()
    if prctl(PR_SET_PDEATHSIG, signal.SIGTERM) and os.getppid() != parent:
        _stop(signal.SIGTERM, None)


# Whether every process the stage starts stays below this one; where not, the stage's
# process group is followed instead (and a process that left it is not found).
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
                    stat = f.read()
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue  # gone meanwhile
            # The name between the parentheses may hold anything; the fields after it do not.
            close = stat.rindex(b")")
            fields = stat[close + 2:].split()
            state, ppid, pgid = fields[0].decode(), int(fields[1]), int(fields[2])
            cmd = cmdline.replace(b"\0", b" ").decode(errors="replace").strip()
            if not cmd:  # one in the middle of exec shows none: named by its name, as ps does
                cmd = "[" + stat[stat.index(b"(") + 1:close].decode(errors="replace") + "]"
            found[int(entry)] = (ppid, pgid, state not in "ZXx", cmd)
        return found
    import subprocess
    out = subprocess.run(["ps", "-A", "-o", "pid=,ppid=,pgid=,stat=,command="],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        pid, ppid, pgid, stat, *cmd = line.split(None, 4)
        found[int(pid)] = (int(ppid), int(pgid), not stat.startswith("Z"), " ".join(cmd))
    return found


def left_running(group):
    """The running processes of the stage, {pid: command line}: the descendants of this
    process, or where orphans escape it, the stage's group. (Not the group where they cannot:
    once empty, its number may be a new process's own.)"""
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
    return {pid: table[pid][3] for pid, (_, pgid, running, _) in table.items()
            if running and pid != me and (pid in below if ADOPTING else pgid == group)}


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


def end(group):
    """Ends what is left of the stage and reaps it: SIGTERM, then SIGKILL after a grace, then
    SIGKILL again to whatever still runs or has started meanwhile, until nothing is left or
    KILL_WAIT_S has passed. Returns ({pid: command line} of every process found running,
    {pid: command line} of those still running at the end)."""
    running = left_running(group)
    found = dict(running)
    send(running, signal.SIGTERM)
    until = time.monotonic() + LEFT_GRACE_S
    while running and time.monotonic() < until:
        time.sleep(POLL_S)
        reap(None)
        running = left_running(group)
        found.update(running)
    until = time.monotonic() + KILL_WAIT_S
    while running:
        send(running, signal.SIGKILL)
        time.sleep(POLL_S)
        reap(None)
        running = left_running(group)
        found.update(running)
        if time.monotonic() >= until:
            break
    reap(None)
    return found, running


def start(name, cmd):
    """Starts the command in a process group of its own, every signal at its default
    disposition (this interpreter ignores SIGPIPE and SIGXFSZ, bash's `&` SIGINT and SIGQUIT)
    and none blocked; returns its pid. (Not posix_spawn: glibc's leaves its own two internal
    signals ignored in the program it starts.)"""
    # Blocked across the fork, so that no handler of this interpreter runs in the child.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())
    try:
        pid = os.fork()
    except OSError:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        raise
    if pid == 0:
        try:
            os.setpgid(0, 0)
            for sig in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
                signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_SETMASK, ())
            os.execvp(cmd[0], cmd)
        except OSError as e:
            os.write(2, f"test.sh: {name}: cannot run {cmd[0]}: {e.strerror}\n".encode())
        os._exit(127)
    try:
        os.setpgid(pid, pid)  # also here, so that no signal finds the group unmade
    except OSError:
        pass  # the child made it already, or has run and ended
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
    name, limit, cmd = argv[1], float(argv[2]), argv[3:]
    stop_with_parent()
    global ADOPTING
    ADOPTING = prctl(PR_SET_CHILD_SUBREAPER, 1)
    t0 = time.monotonic()
    pid = None if stopping else start(name, cmd)
    status, why = None, None
    while status is None:
        if stopping:
            why = stopping
            break
        if time.monotonic() - t0 >= limit:
            why = "timed out"
            break
        time.sleep(POLL_S)
        status = reap(pid)
    took = int(time.monotonic() - t0)
    # From here on the stage is being ended either way; no later signal changes how.
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    if why is not None:
        if pid is not None:
            try:
                os.killpg(pid, signal.SIGTERM if why == "timed out" else why)
            except ProcessLookupError:
                pass
            wait_for(pid, STOP_GRACE_S)
        _, stuck = end(pid)
        report_left(name, {}, stuck)
        if why == "timed out":
            say(f"test.sh: {name} FAILED (timed out after {argv[2]} s)")
            return 1
        return 128 + why

    found, stuck = end(pid)
    faults = [] if status == 0 else [describe(status)]
    faults += report_left(name, found, stuck)
    if not faults:
        say(f"test.sh: {name} passed ({took} s)")
        return 0
    say(f"test.sh: {name} FAILED ({took} s, {'; '.join(faults)})")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
