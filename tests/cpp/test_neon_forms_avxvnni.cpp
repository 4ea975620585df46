// The hand-worked edge cases of the NEON vocabulary, run on its AVX-VNNI forms;
// built like test_neon_forms_avx2.cpp.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cfenv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/zq_neon.h"
#include "tests/common/neon_ref.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,avxvnni"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,avxvnni")
#endif

#define ZQ_NEON_X86_AVX2 1
#define ZQ_NEON_X86_AVXVNNI 1
#include "core/zq_neon_compat.h"

namespace avxvnni_vocabulary {
#include "tests/common/neon_cases.h"
}  // namespace avxvnni_vocabulary

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

int neon_avxvnni_vocabulary_mismatches(const std::function<void(const std::string&)>& report) {
  return avxvnni_vocabulary::neon_cases::check_intrinsics(report);
}

#endif  // __x86_64__
