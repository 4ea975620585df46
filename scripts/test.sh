#!/usr/bin/env bash
# Set up, build, and run every test: the C++ suite (ctest), the arm64 kernel checks under
# qemu, the encoders' byte checks, the Python suite (pytest) and a bounded GGUF fuzzing run
# under AddressSanitizer. A failed set-up or build stops here, since nothing can run without
# them; after that every stage runs even when an earlier one failed, and the command ends by
# naming the stages that failed (exit 1) or saying that all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
scripts/setup.sh --tests
# Where python3 refuses installs, everything below runs the repository's .venv.
source scripts/python_env.sh
use_repo_venv
scripts/build.sh
build="${ZQ_BUILD_DIR:-build/dev}"
echo "test.sh: set-up and build took $((SECONDS - start)) s"

failed=()
# stage NAME COMMAND...: runs the command, records NAME if it fails.
stage() {
  local name="$1" t0=$SECONDS
  shift
  echo "test.sh: ${name}..."
  if "$@"; then
    echo "test.sh: ${name} passed ($((SECONDS - t0)) s)"
  else
    echo "test.sh: ${name} FAILED ($((SECONDS - t0)) s)"
    failed+=("$name")
  fi
}
ctest_all() { (cd "$build" && ctest --output-on-failure -j "$(nproc)"); }

export ZQ_BUILD_DIR="$build"
stage ctest ctest_all
stage aarch64 scripts/test_aarch64.sh
stage encode-targets scripts/check_encode_targets.sh
stage pytest python3 -m pytest -q tests/python
stage fuzz scripts/fuzz_gguf.sh

if ((${#failed[@]})); then
  echo "test.sh: FAILED stages: ${failed[*]} ($((SECONDS - start)) s in all)" >&2
  exit 1
fi
echo "test.sh: every stage passed ($((SECONDS - start)) s in all)"
