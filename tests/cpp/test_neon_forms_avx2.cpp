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
#include "core/zq_x86_forms.h"
#include "tests/common/neon_ref.h"

// The list of the form under test.
ZQ_X86_TARGET_PUSH(ZQ_X86_AVX2_FMA_F16C)

#define ZQ_NEON_X86_AVX2 1
#include "core/zq_neon_compat.h"

namespace avx2_vocabulary {
#include "tests/common/neon_cases.h"
}  // namespace avx2_vocabulary

ZQ_X86_TARGET_POP

int neon_avx2_vocabulary_mismatches(const std::function<void(const std::string&)>& report) {
  return avx2_vocabulary::neon_cases::check_intrinsics(report);
}

#endif  // __x86_64__
