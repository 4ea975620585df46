# Sourced by the test command: its stages, each run under a deadline, and its last line.

# The names of the stages that failed.
failed=()
# The stage running now, if any.
stage_name=
stage_runner="$(dirname "${BASH_SOURCE[0]}")/stage_run.py"

# stop_stages SIGNAL: the test command's handler of SIGINT, SIGTERM and SIGHUP, at any moment of
# a stage or between stages. Passes the signal on to the running stage's runner (its only job),
# which passes it to the stage's group and ends what is left of it, waits for the runner to end,
# and ends the command with 128 + the signal's number. SIGINT goes as SIGUSR1: bash starts a
# job with SIGINT ignored, so a runner still starting would lose it, where SIGUSR1 ends it
# before it has started anything.
stop_stages() {
  local sig="$1" runner err
  trap '' INT TERM HUP  # a second signal must not cut the waiting short
  # bash's own line for a job ended by a signal (a runner that was still starting), which it may
  # print as late as its exit, says nothing more than the line below.
  exec {err}>&2 2>/dev/null
  runner=$(jobs -p)     # found here: the signal may come between the job's start and `$!`
  if [[ -n "$runner" ]]; then
    kill -"$([[ $sig == INT ]] && echo USR1 || echo "$sig")" $runner || true
    wait $runner || true
  fi
  echo "test.sh: ${stage_name:+$stage_name }stopped by SIG$sig" >&"$err" || true
  exit $((128 + $(kill -l "$sig")))
}

# stage NAME SECONDS COMMAND...: runs the command, records NAME if it fails, is still running
# after SECONDS or leaves a process running. stage_run.py runs it in a process group of its own
# and prints the stage's last line: when the command ends it ends (and names) every process the
# command started that still runs, and at the deadline it stops all of them (SIGTERM, then
# SIGKILL 30 s later). Ctrl-C reaches only the terminal's group, so it is passed on by hand
# (stop_stages), and the command ends there; so are SIGTERM and SIGHUP (a closed terminal), which
# may reach the shell alone.
stage() {
  local limit="$2" rc=0
  # The interpreter itself, found once: a python3 on PATH may be a wrapper (pyenv's shims) that
  # costs more than the runner. (Found before the handlers are set: bash may run a handler while
  # it parses a command substitution, and then fails to parse the handler.)
  : "${stage_python:=$(python3 -c 'import sys; print(sys.executable)')}"
  stage_name="$1"
  shift 2
  trap 'stop_stages INT' INT
  trap 'stop_stages TERM' TERM
  trap 'stop_stages HUP' HUP
  echo "test.sh: ${stage_name}..."
  local shell=$BASHPID  # taken here: in the job's own assignment it would be the job's pid
  ZQ_STAGE_PARENT=$shell "$stage_python" "$stage_runner" "$stage_name" "$limit" "$@" &
  wait $! || rc=$?
  ((rc == 0)) || failed+=("$stage_name")
  stage_name=
}

# report_stages START: the command's last line, naming the stages that failed (then returns 1) or
# saying that every stage passed; START is the SECONDS the command began at.
report_stages() {
  if ((${#failed[@]})); then
    echo "test.sh: FAILED stages: ${failed[*]} ($((SECONDS - $1)) s in all)" >&2
    return 1
  fi
  echo "test.sh: every stage passed ($((SECONDS - $1)) s in all)"
}
