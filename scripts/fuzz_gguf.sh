#!/usr/bin/env bash
# Build the GGUF fuzzer (libFuzzer + AddressSanitizer, clang 14), replay the table of
# malformed files under it (each must be refused with a "[zorvane.load_gguf] " error), then
# fuzz reader, printer, converters and loader for ZQ_FUZZ_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require_tool.sh
cxx="${ZQ_FUZZ_CXX:-clang++-14}"
require_tool fuzz_gguf "$cxx" ZQ_FUZZ_CXX
build="${ZQ_BUILD_DIR:-build/dev}"
out="$build/fuzz"
secs="${ZQ_FUZZ_SECONDS:-60}"
mkdir -p "$out"

mlx="$(python3 -m mlx --cmake-dir)"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math -I. -I"$mlx/include" \
  tests/fuzz/fuzz_gguf.cpp io/gguflib.cpp io/zorq_gguf.cpp gpu/zq_nocopy.cpp core/codec.cpp \
  core/zq_parallel.cpp core/zq_fork.cpp core/dequant_legacy.cpp core/dequant_kquant.cpp \
  -L"$mlx/lib" -lmlx -Wl,-rpath,"$mlx/lib" -Wl,-rpath-link,"$mlx/../mlx_cpu.libs" \
  -o "$out/fuzz_gguf"

export ASAN_OPTIONS="abort_on_error=1"
rm -rf "$out/malformed" "$out/seeds"
python3 tests/python/gguf_fixtures.py "$out/malformed"
python3 tests/fuzz/make_seeds.py "$out/seeds"
ZQ_FUZZ_EXPECT_ERROR=1 "$out/fuzz_gguf" "$out/malformed"/* > "$out/replay.log" 2>&1 \
  || { tail -40 "$out/replay.log"; exit 1; }
echo "fuzz_gguf: $(ls "$out/malformed" | wc -l) malformed files refused under ASan"

mkdir -p "$out/corpus"
"$out/fuzz_gguf" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$out/seeds" > "$out/fuzz.log" 2>&1 \
  || { tail -60 "$out/fuzz.log"; exit 1; }
grep -E "^stat::number_of_executed_units" "$out/fuzz.log" | sed 's/^/fuzz_gguf: /'
