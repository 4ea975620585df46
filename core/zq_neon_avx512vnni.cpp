// The AVX-512 VNNI form of the integer dot kernels: the AVX2 + FMA form with its
// dot products on the EVEX (128-bit) byte dot-product instruction. Built like
// core/zq_neon_avx2.cpp, for ZQ_X86_AVX512VNNI; core/zq_neon.cpp uses it when the
// processor has that whole list.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/iq_tables.h"
#include "core/zq_neon.h"
#include "core/zq_neon_forms.h"
#include "core/zq_types.h"
#include "core/zq_x86_forms.h"

ZQ_X86_TARGET_PUSH(ZQ_X86_AVX512VNNI)

#define ZQ_NEON_X86_AVX2 1
#define ZQ_NEON_X86_WIDE 1
#define ZQ_FORM_NS zorvane::neon_avx512vnni
#define ZQ_NEON_X86_AVX512VNNI 1
#include "core/zq_neon_compat.h"

namespace zorvane::neon_avx512vnni {
#include "core/zq_neon_kernels.h"
}  // namespace zorvane::neon_avx512vnni

ZQ_X86_TARGET_POP

#endif  // __x86_64__
