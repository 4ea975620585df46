#!/usr/bin/env bash
# Set up, build, and run every test: the C++ suite (ctest), the arm64 kernel checks under
# qemu, the encoders' byte checks, the Python suite (pytest) and a bounded GGUF fuzzing run
# under AddressSanitizer. The set-up and the build run first, as stages without a deadline; one
# that fails ends the command, since nothing can run without them. After them every stage runs,
# under a deadline that only a hang misses, even when an earlier one failed or ran out of time,
# and the command ends by naming the stages that failed (exit 1) or saying that all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
# From here on SIGINT, SIGQUIT, SIGTERM and SIGHUP stop the command with one line, the set-up and
# the build included (stages.sh).
source scripts/stages.sh
# The deadlines. Each stage's time was measured on an 8-vCPU 2.0 GHz Xeon (AVX-512), from a
# fresh checkout, with the machine loaded by three other builds and test runs (load average
# 13-27); a deadline is about 4x that: twice for a machine half as fast, twice again to spare.
# pytest's is 3.2x, which keeps the sum at 80 minutes on 8 CPUs, so that a run whose every stage hangs
# still ends, with its summary, inside CI's 90; quiet, pytest took 9.1 minutes (6x).
# Each C++ test without a TIMEOUT of its own (ctest's --timeout): the slowest, gtest's
# Dequant.HalfStoreFormsMatchPortableRounding, took 48 s alone and 68 to more than 120 s among
# the others; sgemm_form_symbols 0.4-0.7 s.
ctest_test_limit="${ZQ_CTEST_TIMEOUT:-600}"
# ctest runs as many tests at once as there are CPUs: 67 s here, and 143 s with that test
# stopped at 120 s (8 CPUs); with fewer CPUs it takes about 8/nproc times as long, and its
# deadline grows alike (2880 s on 2 CPUs).
cpus=$(nproc)
ctest_limit="${ZQ_CTEST_DEADLINE:-$((720 * (cpus < 8 ? 8 : cpus) / cpus))}"
aarch64_limit="${ZQ_AARCH64_DEADLINE:-180}"                # the aarch64 checks: 33-41 s
encode_targets_limit="${ZQ_ENCODE_TARGETS_DEADLINE:-300}"  # the encoders' byte checks: 56-75 s
# Each Python test, fixtures included: the slowest, test_protected_python's demo set-up in a
# copy of the repository, took 226-321 s (test_demo's wheel and virtualenv 296 s); one that runs
# longer prints every thread's stack and ends the run (pytest's faulthandler).
pytest_test_limit="${ZQ_PYTEST_TIMEOUT:-1320}"
pytest_limit="${ZQ_PYTEST_DEADLINE:-3240}"    # pytest: 962-1001 s
fuzz_seconds="${ZQ_FUZZ_SECONDS:-60}"
# Each is a whole number of seconds from 1 to 9999999, checked before it reaches arithmetic (which
# would evaluate any expression a variable holds) and before anything is set up or built.
for var in ZQ_CTEST_DEADLINE ZQ_AARCH64_DEADLINE ZQ_ENCODE_TARGETS_DEADLINE ZQ_CTEST_TIMEOUT \
           ZQ_PYTEST_TIMEOUT ZQ_PYTEST_DEADLINE ZQ_FUZZ_SECONDS; do
  [[ -z "${!var:-}" || "${!var}" =~ ^[1-9][0-9]{0,6}$ ]] ||
    { echo "test.sh: $var must be a whole number of seconds from 1 to 9999999, not '${!var}'" >&2
      exit 1; }
done
fuzz_limit=$((fuzz_seconds + 300))  # the fuzzing run: 56-68 s and its time of fuzzing

# The set-up and the build run as stages without a deadline; nothing can run without them, so
# one that fails ends the command.
stage set-up none scripts/setup.sh --tests
((${#failed[@]} == 0)) || report_stages || exit 1
# Where python3 refuses installs, everything below runs the repository's .venv.
source scripts/python_env.sh
use_repo_venv
stage build none scripts/build.sh
((${#failed[@]} == 0)) || report_stages || exit 1
build="${ZQ_BUILD_DIR:-build/dev}"

export ZQ_BUILD_DIR="$build"
stage ctest "$ctest_limit" ctest --test-dir "$build" --output-on-failure -j "$cpus" \
  --timeout "$ctest_test_limit" --no-tests=error
stage aarch64 "$aarch64_limit" scripts/test_aarch64.sh
stage encode-targets "$encode_targets_limit" scripts/check_encode_targets.sh
stage pytest "$pytest_limit" python3 -m pytest -q tests/python \
  -o faulthandler_timeout="$pytest_test_limit" -o faulthandler_exit_on_timeout=true
stage fuzz "$fuzz_limit" scripts/fuzz_gguf.sh

report_stages
