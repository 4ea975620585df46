#!/usr/bin/env bash
# Cross-compile the dot kernels for arm64 with the dot-product extension (real
# NEON intrinsics), and the GEMM engine's NEON form, and run their standalone
# checks under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require_tool.sh
source scripts/deadline.sh
cxx="${ZQ_AARCH64_CXX:-aarch64-linux-gnu-g++}"
require_tool test_aarch64 "$cxx" ZQ_AARCH64_CXX
require_tool test_aarch64 qemu-aarch64

build="${ZQ_BUILD_DIR:-build/dev}"
out="$build/aarch64"
mkdir -p "$out"
mlx_include="$(python3 -m mlx --cmake-dir)/include"
# Each check runs in 0.6-5.3 s under qemu with the machine loaded (8-vCPU 2.0 GHz Xeon).
limit=60

"$cxx" -std=c++20 -O2 -march=armv8.2-a+dotprod -ffp-contract=off -fno-fast-math -Wall -Wextra \
  -Wno-unused-parameter -I. -I"$mlx_include" \
  core/zq_neon.cpp core/iq_tables.cpp tests/aarch64/neon_main.cpp -o "$out/neon_check"
deadline test_aarch64 "$limit" qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/neon_check"

"$cxx" -std=c++20 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -I. \
  tests/aarch64/block_dot_main.cpp -o "$out/block_dot_check"
deadline test_aarch64 "$limit" qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/block_dot_check"

"$cxx" -std=c++20 -O2 -ffp-contract=off -fno-fast-math -Wall -Wextra -I. -I/usr/include/eigen3 \
  core/zq_sgemm.cpp core/zq_sgemm_base.cpp tests/aarch64/sgemm_main.cpp -pthread \
  -o "$out/sgemm_check"
deadline test_aarch64 "$limit" qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/sgemm_check"
