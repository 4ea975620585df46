#!/usr/bin/env bash
# Configure and build the library, the extension module, the kernel library and
# the C++ tests into ${ZQ_BUILD_DIR:-build/dev}.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZQ_BUILD_DIR:-build/dev}"
cmake -S . -B "$build" -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j "$(nproc)"
