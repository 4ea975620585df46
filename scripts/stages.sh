# Sourced by the test command: its stages, each run under a deadline, and its last line.

# The names of the stages that failed.
failed=()

# stop_stage SIGNAL PID NAME: passes SIGNAL to the stage's timeout (which passes it to its
# group), waits for the stage to end, then ends what is left of the group.
stop_stage() {
  kill -"$1" "$2" 2>/dev/null || true
  wait "$2" || true
  kill -TERM -- "-$2" 2>/dev/null || true
  echo "test.sh: $3 stopped by SIG$1" >&2
}

# stage NAME SECONDS COMMAND...: runs the command, records NAME if it fails or is still running
# after SECONDS. timeout runs it in a process group of its own and stops the whole group at the
# deadline (SIGTERM, then SIGKILL 30 s later), so no test process it started lives on. Ctrl-C
# reaches only the terminal's group, so it is passed on by hand (stop_stage), and the command
# ends there.
stage() {
  local name="$1" limit="$2" t0=$SECONDS rc=0 pid
  shift 2
  echo "test.sh: ${name}..."
  timeout -k 30 "$limit" "$@" &
  pid=$!
  trap 'stop_stage INT "$pid" "$name"; exit 130' INT
  trap 'stop_stage TERM "$pid" "$name"; exit 143' TERM
  wait "$pid" || rc=$?
  trap - INT TERM
  local took=$((SECONDS - t0))
  if ((rc == 0)); then
    echo "test.sh: ${name} passed (${took} s)"
    return
  fi
  failed+=("$name")
  if ((rc == 124 || (rc == 137 && took >= limit))); then
    echo "test.sh: ${name} FAILED (timed out after ${limit} s)"
  else
    echo "test.sh: ${name} FAILED (${took} s)"
  fi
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
