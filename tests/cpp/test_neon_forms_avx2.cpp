// The hand-worked edge cases of the NEON vocabulary, run on its AVX2 forms.
// Like core/zq_neon_avx2.cpp, only the vocabulary and the checks are compiled
// for the target: everything they include is included first, for the
// baseline, and the checks sit in a namespace of their own, so no function
// built for the target is shared with another file. No GoogleTest here; the
// caller (test_neon_forms.cpp) runs the checks only where the processor has
// the target's extensions. test_neon_forms_*vnni.cpp do the same for the
// forms with byte dot products.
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
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#define ZQ_NEON_X86_AVX2 1
#include "core/zq_neon_compat.h"

namespace avx2_vocabulary {
#include "tests/common/neon_cases.h"
}  // namespace avx2_vocabulary

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

int neon_avx2_vocabulary_mismatches(const std::function<void(const std::string&)>& report) {
  return avx2_vocabulary::neon_cases::check_intrinsics(report);
}

#endif  // __x86_64__
