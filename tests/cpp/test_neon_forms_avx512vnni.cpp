// The hand-worked edge cases of the NEON vocabulary, run on its AVX-512 VNNI forms;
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
#include "core/zq_x86_forms.h"
#include "tests/common/neon_ref.h"

// The list of the form under test.
ZQ_X86_TARGET_PUSH(ZQ_X86_AVX512VNNI)

#define ZQ_NEON_X86_AVX2 1
#define ZQ_NEON_X86_AVX512VNNI 1
#include "core/zq_neon_compat.h"

namespace avx512vnni_vocabulary {
#include "tests/common/neon_cases.h"
}  // namespace avx512vnni_vocabulary

ZQ_X86_TARGET_POP

int neon_avx512vnni_vocabulary_mismatches(const std::function<void(const std::string&)>& report) {
  return avx512vnni_vocabulary::neon_cases::check_intrinsics(report);
}

#endif  // __x86_64__
