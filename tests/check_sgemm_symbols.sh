#!/usr/bin/env bash
# Each form of the GEMM engine is compiled for its own instruction set. Every
# symbol its object defines for the linker must lie in that form's namespaces:
# a shared inline function or template instance (say a std:: one) built for
# AVX-512 could otherwise be the copy the linker keeps for the whole library.
# Arguments: the library's object files (one ;-separated list is fine too).
set -euo pipefail
bad=0
checked=0
for obj in $(echo "$*" | tr ';' ' '); do
  case "$obj" in
    *zq_sgemm_avx512.cpp.o) form=avx512 ;;
    *zq_sgemm_avx2.cpp.o) form=avx2 ;;
    *zq_sgemm_base.cpp.o) form=base ;;
    *) continue ;;
  esac
  checked=$((checked + 1))
  # Global and weak definitions only (local ones never reach other objects).
  stray=$(nm -C --defined-only "$obj" | awk '$2 ~ /^[A-Z]$/ { $1 = ""; $2 = ""; print }' |
          grep -v -e "zorvane::sgemm_${form}::" -e "zq_eigen_${form}::" \
                  -e "DW.ref.__gxx_personality_v0" || true)
  if [ -n "$stray" ]; then
    echo "FAIL $obj defines symbols outside its form's namespaces:"
    echo "$stray" | head -20
    bad=1
  else
    echo "ok   $obj"
  fi
done
[ "$checked" -gt 0 ] || { echo "FAIL no engine objects given"; exit 1; }
exit $bad
