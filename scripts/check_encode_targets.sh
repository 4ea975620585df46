#!/usr/bin/env bash
# The CPU encoders write the same bytes with other compilers and targets: the
# fixed input of tools/enc_bytes_driver.cpp encoded by a clang -O2 -march=native
# build and by an aarch64 build (run under qemu) must equal the -O0 build's file
# that ctest's encode_bytes_O0_vs_native leaves in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${ZQ_BUILD_DIR:-build/dev}"
ref="$build/o0.bin"
[ -f "$ref" ] || "$build/zq_enc_bytes_O0" "$ref"
mlx_inc="$(python3 -m mlx --cmake-dir)/include"
srcs=(tools/enc_bytes_driver.cpp encode/enc_*.cpp core/codec.cpp)
[ -f core/iq_tables.cpp ] && srcs+=(core/iq_tables.cpp)
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
flags=(-std=c++20 -ffp-contract=off -I. -I"$mlx_inc")

if command -v clang++-14 >/dev/null; then
  clang++-14 "${flags[@]}" -O2 -march=native "${srcs[@]}" -o "$tmp/clang"
  "$tmp/clang" "$tmp/clang.bin"
  cmp "$ref" "$tmp/clang.bin"
  echo "encode bytes: clang -O2 -march=native == gcc -O0"
fi
if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then
  aarch64-linux-gnu-g++ "${flags[@]}" -O2 -static "${srcs[@]}" -o "$tmp/arm"
  qemu-aarch64 "$tmp/arm" "$tmp/arm.bin"
  cmp "$ref" "$tmp/arm.bin"
  echo "encode bytes: aarch64 -O2 == x86-64 -O0"
fi
