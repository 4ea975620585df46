#!/usr/bin/env python3
"""Runs one stage of the test command and prints its last line (scripts/stages.sh).

    stage_run.py NAME SECONDS COMMAND...

COMMAND runs in a process group of its own. When it ends, for any reason, every process it
started that is still running is ended (SIGTERM, then SIGKILL after a grace) and named, and
the stage fails: a process a test leaves behind is that test's fault. This process adopts
every orphan below it (Linux's child subreaper), so a process that left the group
(setsid) or lost its parent is found too. A stage still running after SECONDS is stopped
the same way and reported as timed out; that is said only when this timer fired, never for
a status of the command's own. SIGINT or SIGTERM is passed on to the group and ends the
stage the same way, with status 130 or 143.

Exit status: 0 when the command passed and left nothing running, else 1 (130 or 143 when
stopped by a signal).
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# A stage stopped at its deadline or by a signal has this long to end by itself (ctest and
# pytest end their own children); what is left then, or after a command ended by itself, has
# a short grace after SIGTERM.
STOP_GRACE_S = 30
LEFT_GRACE_S = 5
POLL_S = 0.05


class Stop(Exception):
    def __init__(self, signum):
        self.signum = signum


stopping = None


def _stop(signum, _frame):
    # Once only: Ctrl-C at a terminal reaches this process both directly and through
    # stages.sh, and a second Stop must not cut the stopping short.
    global stopping
    if stopping is None:
        stopping = signum
        raise Stop(signum)


def adopt_orphans():
    """Makes orphans below this process its children (Linux): True if it could."""
    if not sys.platform.startswith("linux"):
        return False
    libc = ctypes.CDLL(None, use_errno=True)  # this program, which holds the C library
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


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
            fields = stat[stat.rindex(b")") + 2:].split()
            state, ppid, pgid = fields[0].decode(), int(fields[1]), int(fields[2])
            cmd = cmdline.replace(b"\0", b" ").decode(errors="replace").strip()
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
    """The running processes of the stage: the descendants of this process, or where orphans
    escape it, the stage's group. (Not the group where they cannot: once empty, its number may
    be a new process's own.)"""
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


def end(group):
    """Ends what is left of the stage (SIGTERM, then SIGKILL after a grace) and reaps it;
    returns what was found running, {pid: command line}."""
    left = running = left_running(group)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not running:
            break
        for pid in running:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        until = time.monotonic() + LEFT_GRACE_S
        while (running := left_running(group)) and time.monotonic() < until:
            reap(None)
            time.sleep(POLL_S)
    reap(None)
    return left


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


def main(argv):
    if len(argv) < 4:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    name, limit, cmd = argv[1], float(argv[2]), argv[3:]
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    global ADOPTING
    ADOPTING = adopt_orphans()
    t0 = time.monotonic()
    # Its own group, so that the whole of it can be stopped, and so that Ctrl-C at the
    # terminal reaches it only through this process.
    pid = os.fork()
    if pid == 0:
        try:
            os.setpgid(0, 0)
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.execvp(cmd[0], cmd)
        except OSError as e:
            print(f"test.sh: {name}: cannot run {cmd[0]}: {e.strerror}", file=sys.stderr)
        os._exit(127)
    try:
        os.setpgid(pid, pid)  # also here, so that no signal finds the group unmade
    except OSError:
        pass  # the child made it already, or has run and ended
    status, why = None, None
    try:
        while status is None:
            status = reap(pid)
            if status is None:
                if time.monotonic() - t0 >= limit:
                    why = "timed out"
                    break
                time.sleep(POLL_S)
    except Stop as stop:
        why = stop.signum
    took = int(time.monotonic() - t0)
    # From here on the stage is being ended either way; a second Ctrl-C changes nothing.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if why is not None:
        try:
            os.killpg(pid, signal.SIGTERM if why == "timed out" else why)
        except ProcessLookupError:
            pass
        wait_for(pid, STOP_GRACE_S)
        end(pid)
        if why == "timed out":
            print(f"test.sh: {name} FAILED (timed out after {argv[2]} s)", flush=True)
            return 1
        return 128 + why

    left = end(pid)
    for p, cmdline in sorted(left.items()):
        print(f"test.sh: {name} left process {p} running, now ended: {cmdline[:300]}",
              flush=True)
    faults = [] if status == 0 else [describe(status)]
    if left:
        faults.append(f"{len(left)} process{'es' if len(left) > 1 else ''} left running")
    if not faults:
        print(f"test.sh: {name} passed ({took} s)", flush=True)
        return 0
    print(f"test.sh: {name} FAILED ({took} s, {'; '.join(faults)})", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
