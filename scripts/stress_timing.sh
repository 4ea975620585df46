#!/usr/bin/env bash
# Runs the tests that wait on threads, events, signals and children many times each under
# hostile scheduling, and prints how often each failed: niced to 19 and pinned (taskset) to
# one or two CPUs beside twice as many busy loops pinned to the same CPUs, each process
# started after dropping the page cache where the machine allows it. A test whose outcome
# hangs on the machine's speed fails here. Stress is not a unit test: scripts/test.sh does
# not run this; run it before landing a change to the events, the worker pool or the fork
# handling. Needs a build (scripts/build.sh).
#
# Usage: scripts/stress_timing.sh [-n RUNS] [-r REPEATS] [-c CPUS] [-b NICE] [-g GROUPS] [-h]
#   -n RUNS     runs of each test (default 60)
#   -r REPEATS  runs per process (default 10): every test process starts RUNS / REPEATS times
#   -c CPUS     the CPUs to pin to, as taskset -c takes them (default 0,1)
#   -b NICE     the busy loops' niceness (default 0: the tests get a small share of the CPUs;
#               19 shares them evenly, and the runs take far less time)
#   -g GROUPS   which tests, comma-separated, of cpp (the C++ suite), tsan (the events built
#               with ThreadSanitizer) and python (default all three)
#   -h          prints this and ends
set -euo pipefail
cd "$(dirname "$0")/.."
# The usage text: the comment block above from its "Usage:" line on.
usage() { sed -n '/^# Usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"; }
refuse() {
  echo "stress_timing: $1" >&2
  usage >&2
  exit 2
}
runs=60 repeats=10 cpus=0,1 busy_nice=0 groups=cpp,tsan,python
while getopts "hn:r:c:b:g:" opt; do
  case "$opt" in
    h) usage; exit 0 ;;
    n) runs="$OPTARG" ;;
    r) repeats="$OPTARG" ;;
    c) cpus="$OPTARG" ;;
    b) busy_nice="$OPTARG" ;;
    g) groups="$OPTARG" ;;
    *) usage >&2; exit 2 ;;
  esac
done
((OPTIND > $#)) || refuse "unexpected argument: ${!OPTIND}"
for n in "$runs" "$repeats"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || refuse "-n and -r take a count of 1 or more, not '$n'"
done
[[ "$busy_nice" =~ ^-?[0-9]+$ ]] || refuse "-b takes a niceness, not '$busy_nice'"
IFS=, read -ra chosen_groups <<<"$groups"
((${#chosen_groups[@]})) || refuse "-g names no group"
for g in "${chosen_groups[@]}"; do
  [[ "$g" == cpp || "$g" == tsan || "$g" == python ]] ||
    refuse "unknown group '$g' (the groups are cpp, tsan and python)"
done
((repeats > runs)) && repeats=$runs
processes=$(((runs + repeats - 1) / repeats))
runs=$((processes * repeats))
source scripts/python_env.sh
use_repo_venv
build="${ZQ_BUILD_DIR:-build/dev}"
export ZQ_BUILD_DIR="$build"
for exe in zorvane_tests zq_events_tsan; do
  [[ -x "$build/$exe" ]] || { echo "stress_timing: $build/$exe is missing: run scripts/build.sh" >&2; exit 1; }
done

# The tests, by gtest filter or pytest node id.
cpp_tests=(SharedEvent.TimeoutsTooLongToReachWaitWithoutLimit SharedEvent.LargestValueReleasesEveryWait
           SharedEvent.DestroyDuringAWaitReleasesTheWaiter SharedEvent.AWaitEndsWhenItsSliceCheckThrows
           EventGpu.DispatchAfterAWaitRunsOnceTheHostSetsTheValue
           EventGpu.SignalTakesEffectAfterTheWorkEncodedBeforeIt)
seam_tests=(Seam.SharedEvents ForkLocks.AChildFindsEveryLockFreeAndEveryEventUsable
            ForkLocks.AChildMakesTheOnceMadeObjectAThreadWasMaking
            Parallel.ForkedChildBuildsAPoolOfItsOwn Parallel.WorkersThatCannotStartAreLeftOut
            Parallel.ExitWhileALoopRunsIsClean)
py_tests=(test_set_read_and_immediate_timeouts
          test_wait_releases_the_interpreter_lock_until_a_feeder_sets_the_value
          test_largest_value_releases_every_wait_and_long_timeouts_do_not_expire
          test_destroying_the_handle_releases_a_waiter_without_limit
          test_a_waiter_off_the_main_thread_never_asks_for_the_interpreter_lock
          test_ctrl_c_interrupts_a_wait_without_limit)

ncpus=$(taskset -c "$cpus" nproc)
loops=()
stop_loops() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
log="$(mktemp -d)"
trap 'stop_loops; rm -rf "$log"' EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < 2 * ncpus; ++i)); do
  taskset -c "$cpus" nice -n "$busy_nice" bash -c 'while :; do :; done' &
  loops+=($!)
done
echo "stress_timing: $runs runs of each test ($processes processes of $repeats), at nice 19 on" \
     "CPU(s) $cpus beside ${#loops[@]} busy loops at nice $busy_nice"

drop_note=""
drop_caches() {
  sync
  if ! (echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null; then
    [[ -n "$drop_note" ]] || echo "stress_timing: this machine refuses to drop the page cache;" \
                                  "every process starts with the cache as it is"
    drop_note=refused
  fi
}
hostile=(taskset -c "$cpus" nice -n 19)

declare -A passed
# tally KIND PATTERN TEST...: adds to each test's passed runs the lines of the last process's
# output that match PATTERN with the test's name in place of NAME; keeps that output when a run
# failed (a line matching $failed_lines).
tally() {
  local kind="$1" pattern="$2" t ok
  shift 2
  for t in "$@"; do
    ok=$(grep -c "${pattern//NAME/$t}" "$log/out" || true)
    passed["$kind $t"]=$((${passed["$kind $t"]:-0} + ok))
  done
  if grep -q "$failed_lines" "$log/out"; then cp "$log/out" "$log/$kind.failed.$p"; fi
}

# gtest NAME...: each process runs every named test `repeats` times; a run counts as passed
# only where gtest reports it passed, so a process that dies loses its remaining runs as failures.
gtest() {
  local exe="$1" env="$2"
  shift 2
  local filter
  filter="$(IFS=:; echo "$*")"
  for ((p = 0; p < processes; ++p)); do
    drop_caches
    env $env "${hostile[@]}" "$build/$exe" --gtest_filter="$filter" --gtest_repeat="$repeats" \
      >"$log/out" 2>&1 || true
    failed_lines="FAILED\|ThreadSanitizer" tally "$exe" "^\[       OK \] NAME (" "$@"
  done
}

# pytest: every process runs each named test `repeats` times (a parameter added by the plugin).
pytest_runs() {
  local ids=()
  local t
  for t in "${py_tests[@]}"; do ids+=("tests/python/test_events.py::$t"); done
  for ((p = 0; p < processes; ++p)); do
    drop_caches
    ZQ_STRESS_REPEATS="$repeats" PYTHONPATH="scripts${PYTHONPATH:+:$PYTHONPATH}" \
      "${hostile[@]}" python3 -m pytest -q -p stress_repeat -rA "${ids[@]}" >"$log/out" 2>&1 || true
    failed_lines="^FAILED\|^ERROR" tally pytest "^PASSED .*::NAME\[" "${py_tests[@]}"
  done
}

chosen() { [[ ",$groups," == *",$1,"* ]]; }
if chosen cpp; then gtest zorvane_tests "" "${cpp_tests[@]}" "${seam_tests[@]}"; fi
if chosen tsan; then
  gtest zq_events_tsan \
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan/mlx.supp" \
    "${cpp_tests[@]}"
fi
if chosen python; then pytest_runs; fi
stop_loops

echo "stress_timing: failures of $runs runs per test (pinned to CPU(s) $cpus):"
for key in "${!passed[@]}"; do
  printf '  %3d  %s\n' "$((runs - ${passed[$key]}))" "$key"
done | sort -k2
total=0
for key in "${!passed[@]}"; do total=$((total + runs - ${passed[$key]})); done
if ((total)); then
  kept="$(mktemp -d /tmp/stress_timing.XXXX)"
  cp "$log"/*.failed.* "$kept"/ 2>/dev/null || true
  echo "stress_timing: $total failed runs; the failing processes' output is in $kept" >&2
  exit 1
fi
echo "stress_timing: no test failed"
