# Sourced by the test command's checks: the programs they run under qemu run under a deadline.

# deadline CHECK SECONDS COMMAND...: runs COMMAND; one still running after SECONDS is sent
# SIGTERM, then SIGKILL 10 s later, and the check fails with a line naming it. COMMAND stays in
# the caller's process group (timeout --foreground), so Ctrl-C still reaches it; it must be a
# program that starts no children of its own (the qemu runs), as only COMMAND is stopped.
deadline() {
  local check="$1" secs="$2" rc=0 t0=$SECONDS
  shift 2
  timeout --foreground -k 10 "$secs" "$@" || rc=$?
  # 124: stopped by SIGTERM, 137: SIGKILL was needed; but only once the deadline is past, as
  # the program may end with either status itself.
  if (((rc == 124 || rc == 137) && SECONDS - t0 >= secs)); then
    echo "$check: \"$*\" timed out after $secs s" >&2
  fi
  return "$rc"
}
