#!/usr/bin/env bash
# The CPU encoders write the same bytes with other compilers and targets: the
# fixed input of tools/enc_bytes_driver.cpp encoded by a clang -O2 -march=native
# build and by an aarch64 build (run under qemu) must equal the -O0 build's file
# that ctest's encode_bytes_O0_vs_native leaves in the build directory.
# ZQ_CLANG_CXX names the clang, ZQ_AARCH64_CXX the aarch64 cross compiler; a missing
# one, or a missing qemu-aarch64, fails the check.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require_tool.sh
source scripts/deadline.sh
clang="${ZQ_CLANG_CXX:-clang++-14}"
arm="${ZQ_AARCH64_CXX:-aarch64-linux-gnu-g++}"
require_tool check_encode_targets "$clang" ZQ_CLANG_CXX
require_tool check_encode_targets "$arm" ZQ_AARCH64_CXX
require_tool check_encode_targets qemu-aarch64

build="${ZQ_BUILD_DIR:-build/dev}"
ref="$build/o0.bin"
[ -f "$ref" ] || "$build/zq_enc_bytes_O0" "$ref"
mlx_inc="$(python3 -m mlx --cmake-dir)/include"
srcs=(tools/enc_bytes_driver.cpp encode/enc_*.cpp core/codec.cpp)
[ -f core/iq_tables.cpp ] && srcs+=(core/iq_tables.cpp)
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
flags=(-std=c++20 -ffp-contract=off -I. -I"$mlx_inc")

"$clang" "${flags[@]}" -O2 -march=native "${srcs[@]}" -o "$tmp/clang"
"$tmp/clang" "$tmp/clang.bin"
cmp "$ref" "$tmp/clang.bin"
echo "encode bytes: $clang -O2 -march=native == gcc -O0"

"$arm" "${flags[@]}" -O2 -static "${srcs[@]}" -o "$tmp/arm"
# 29 s under qemu with the machine loaded (8-vCPU 2.0 GHz Xeon).
deadline check_encode_targets 180 qemu-aarch64 "$tmp/arm" "$tmp/arm.bin"
cmp "$ref" "$tmp/arm.bin"
echo "encode bytes: aarch64 -O2 == x86-64 -O0"
