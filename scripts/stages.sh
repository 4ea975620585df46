# Sourced by the test command: its stages, each run under a deadline, what a stop signal does,
# and its last line. Source it first: from then on SIGINT, SIGQUIT, SIGTERM and SIGHUP stop the
# command through on_stop.

# The names of the stages that failed.
failed=()
# The stage running now, if any.
stage_name=
# The signal that stops the command, once one came, and when the command began.
stop_signal=
stages_start=$SECONDS
stage_runner="$(dirname "${BASH_SOURCE[0]}")/stage_run.py"

# on_stop SIGNAL: the handler of SIGINT, SIGQUIT, SIGTERM and SIGHUP. The first decides; every
# one is counted (stage waits again after each). Inside a stage the runner is told (tell_runner):
# it passes the signal on to the stage where the stage did not get it too (a signal to this shell
# alone) and stops the stage, and the command ends as soon as the stage has, once its result is
# recorded. Outside a stage the command ends at once (bash runs the handler once the command in
# the foreground has ended, so nothing that command answered is read).
stop_count=0
in_stage=
# The running stage's runner, once known.
runner_pid=
on_stop() {
  ((++stop_count))
  [[ -z $stop_signal ]] || return 0
  stop_signal=$1
  [[ -n $in_stage ]] || stop_now
  # Recorded before the runner is told: a runner that lost the signal reads it as it starts.
  echo "$stop_signal" >"$stage_stop" 2>/dev/null || true
  [[ -z $runner_pid ]] || tell_runner "$runner_pid"
}

# tell_runner JOB: passes the stop signal on to a runner by the signal that stands for it
# (SIGUSR1 for SIGINT, SIGUSR2 for SIGQUIT, SIGALRM for SIGTERM, SIGVTALRM for SIGHUP), which also
# ends a runner still starting: the shell's `&` starts it with SIGINT and SIGQUIT ignored. The one
# place it is lost is the runner's first moments, while it is still a copy of this shell (bash
# catches these signals and drops them there); the runner then finds the stop in $stage_stop
# before it starts anything.
tell_runner() {
  local to
  case $stop_signal in INT) to=USR1 ;; QUIT) to=USR2 ;; TERM) to=ALRM ;; *) to=VTALRM ;; esac
  kill -s "$to" "$1" 2>/dev/null || true
}

# stop_now [NAME [begun]]: ends the command after a stop signal, with one line naming the stage
# it stopped, if any, then the stages that had failed, and 128 + the signal's number. The line
# begins a line of its own where the output cannot tell whether it stands at the start of one (a
# terminal, which has echoed ^C where the cursor stood, or a pipe), as the runner's lines do;
# "begun": the stage's runner has begun it.
stop_now() {
  if [[ ${2-} != begun ]] && { [[ -t 2 ]] || [[ -p /dev/stderr ]]; }; then
    echo >&2
  fi
  echo "test.sh: ${1:+$1 }stopped by SIG$stop_signal" >&2
  if ((${#failed[@]})); then
    echo "test.sh: FAILED stages: ${failed[*]} ($((SECONDS - stages_start)) s in all)" >&2
  fi
  # bash's own line for a runner it has not yet reported would add nothing.
  exec 2>/dev/null
  exit $((128 + $(kill -l "$stop_signal")))
}

# stage NAME SECONDS COMMAND...: runs the command, records NAME if it fails, is still running
# after SECONDS ("none": no deadline) or leaves a process running. stage_run.py runs it in this
# shell's process group, the terminal's job (Ctrl-C, Ctrl-Z and the terminal itself reach it as
# they reach any command run from the terminal), with this shell's standard input, and prints the
# stage's last line: when the command ends it ends (and names) every process the command started
# that still runs, and at the deadline it stops all of them (SIGTERM; 30 s later SIGTERM again to
# whatever still runs, then SIGKILL 5 s after that).
stage() {
  local limit="$2" rc=0
  [[ -z $stop_signal ]] || stop_now
  in_stage=1
  stage_name="$1"
  shift 2
  echo "test.sh: ${stage_name}..."
  : >"$stage_status"
  local shell=$BASHPID  # taken here: in the job's own assignment it would be the job's pid
  ZQ_STAGE_PARENT=$shell ZQ_STAGE_STATUS=$stage_status ZQ_STAGE_STOP=$stage_stop \
    "$stage_python" "$stage_runner" "$stage_name" "$limit" "$@" <&0 &
  local runner=$! seen
  runner_pid=$runner
  [[ -z $stop_signal ]] || tell_runner "$runner"  # a signal that came as the runner started
  # A handler that runs while `wait` waits cuts it short; the runner is then waited for again
  # while it runs. Its status is the one it wrote: bash may lose the status of a child that ends
  # as a handler cuts `wait` short. Where it wrote none (ended by a signal while it started) it
  # is `wait`'s, if that is one. bash's own line for a runner ended by a signal while it started
  # says nothing that the stop line does not.
  while :; do
    seen=$stop_count
    wait "$runner" 2>/dev/null && rc=0 || rc=$?
    ((stop_count != seen)) && kill -0 "$runner" 2>/dev/null && continue
    break
  done
  local wrote=
  read -r wrote <"$stage_status" || true
  if [[ $wrote =~ ^[0-9]+$ ]]; then
    rc=$wrote
  elif ((rc < 1 || rc > 255)); then
    rc=1
  fi
  # The runner ends with 128 + the signal that stopped the stage, or is ended by the one that
  # stands for it while it starts. That decides: this shell's own handler of a signal that came
  # just before `wait` began may run only once this function has returned.
  local by=
  case $rc in 129 | 154) by=HUP ;; 130 | 138) by=INT ;; 131 | 140) by=QUIT ;; 142 | 143) by=TERM ;; esac
  if [[ -n $by ]]; then
    stop_signal=${stop_signal:-$by}
    # A runner that wrote its status has begun the line; one ended while it started has not.
    stop_now "$stage_name" ${wrote:+begun}
  fi
  ((rc == 0)) || failed+=("$stage_name")
  stage_name=
  runner_pid=
  in_stage=
  [[ -z $stop_signal ]] || stop_now
}

# report_stages [START]: the command's last line, naming the stages that failed (then returns 1)
# or saying that every stage passed; START is the SECONDS the command began at (by default when
# this file was sourced).
report_stages() {
  local t0=${1:-$stages_start}
  if ((${#failed[@]})); then
    echo "test.sh: FAILED stages: ${failed[*]} ($((SECONDS - t0)) s in all)" >&2
    return 1
  fi
  echo "test.sh: every stage passed ($((SECONDS - t0)) s in all)"
}

# Where each stage's runner writes its exit status, and where this shell records the stop signal
# for a runner, both removed with the command.
stage_status=$(mktemp "${TMPDIR:-/tmp}/zq-stage-status.XXXXXX")
stage_stop=$(mktemp "${TMPDIR:-/tmp}/zq-stage-stop.XXXXXX")
trap '[[ $BASHPID != "$$" ]] || rm -f "$stage_status" "$stage_stop"' EXIT
# The handlers, set once everything they call is defined. A copy of this shell that has not yet
# started its program (a runner being started) runs them too: there the signal is this shell's
# to act on, and they run no command at all. A command run there has bash wait for the last
# process this shell started before the copy was made, long since reaped, and say so
# ("wait_for: No record of process N") on the command's output.
trap '[[ $BASHPID != "$$" ]] || on_stop INT' INT
trap '[[ $BASHPID != "$$" ]] || on_stop QUIT' QUIT
trap '[[ $BASHPID != "$$" ]] || on_stop TERM' TERM
trap '[[ $BASHPID != "$$" ]] || on_stop HUP' HUP
# The interpreter itself, found once: a python3 on PATH may be a wrapper (pyenv's shims) that
# costs more than the runner. (A handler that ends the command meanwhile closes the pipe it
# answers on: that is no error of its own.)
: "${stage_python:=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)}"
: "${stage_python:=python3}"
