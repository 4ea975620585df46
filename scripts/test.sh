#!/usr/bin/env bash
# Set up, build, and run every test: the C++ suite (ctest), the arm64 kernel check under
# qemu, the Python suite (pytest) and a bounded GGUF fuzzing run under AddressSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
scripts/build.sh
build="${ZQ_BUILD_DIR:-build/dev}"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
scripts/test_aarch64.sh
ZQ_BUILD_DIR="$build" scripts/check_encode_targets.sh
ZQ_BUILD_DIR="$build" python3 -m pytest -q tests/python
ZQ_BUILD_DIR="$build" scripts/fuzz_gguf.sh
