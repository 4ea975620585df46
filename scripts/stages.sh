# Sourced by the test command: its stages, each run under a deadline, and its last line.

# The names of the stages that failed.
failed=()

# stop_stage SIGNAL PID NAME: passes SIGNAL to the stage's runner, which passes it to the
# stage's group and ends what is left of it, and waits for the runner to end.
stop_stage() {
  kill -"$1" "$2" 2>/dev/null || true
  wait "$2" || true
  echo "test.sh: $3 stopped by SIG$1" >&2
}

# stage NAME SECONDS COMMAND...: runs the command, records NAME if it fails, is still running
# after SECONDS or leaves a process running. stage_run.py runs it in a process group of its own
# and prints the stage's last line: when the command ends it ends (and names) every process the
# command started that still runs, and at the deadline it stops all of them (SIGTERM, then
# SIGKILL 30 s later). Ctrl-C reaches only the terminal's group, so it is passed on by hand
# (stop_stage), and the command ends there.
stage() {
  local name="$1" limit="$2" rc=0 pid
  shift 2
  echo "test.sh: ${name}..."
  # The interpreter itself, found once: a python3 on PATH may be a wrapper (pyenv's shims) that
  # costs more than the runner.
  : "${stage_python:=$(python3 -c 'import sys; print(sys.executable)')}"
  "$stage_python" "$(dirname "${BASH_SOURCE[0]}")/stage_run.py" "$name" "$limit" "$@" &
  pid=$!
  trap 'stop_stage INT "$pid" "$name"; exit 130' INT
  trap 'stop_stage TERM "$pid" "$name"; exit 143' TERM
  wait "$pid" || rc=$?
  trap - INT TERM
  ((rc == 0)) || failed+=("$name")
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
