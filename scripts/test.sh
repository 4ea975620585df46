#!/usr/bin/env bash
# Set up, build, and run every test: the C++ suite (ctest), the arm64 kernel checks under
# qemu, the encoders' byte checks, the Python suite (pytest) and a bounded GGUF fuzzing run
# under AddressSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
# Where python3 refuses installs, everything below runs the repository's .venv.
source scripts/python_env.sh
use_repo_venv
scripts/build.sh
build="${ZQ_BUILD_DIR:-build/dev}"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
scripts/test_aarch64.sh
ZQ_BUILD_DIR="$build" scripts/check_encode_targets.sh
ZQ_BUILD_DIR="$build" python3 -m pytest -q tests/python
ZQ_BUILD_DIR="$build" scripts/fuzz_gguf.sh
