// The AVX-512 VNNI form of the integer dot kernels: the AVX2 + FMA form with its
// dot products on the EVEX (128-bit) byte dot-product instruction. Built like
// core/zq_neon_avx2.cpp; core/zq_neon.cpp uses it when the processor has it.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/iq_tables.h"
#include "core/zq_neon.h"
#include "core/zq_neon_forms.h"
#include "core/zq_types.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,avx512vnni,avx512vl,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512vnni,avx512vl,f16c")
#endif

#define ZQ_NEON_X86_AVX2 1
#define ZQ_NEON_X86_WIDE 1
#define ZQ_FORM_NS zorvane::neon_avx512vnni
#define ZQ_NEON_X86_AVX512VNNI 1
#include "core/zq_neon_compat.h"

namespace zorvane::neon_avx512vnni {
#include "core/zq_neon_kernels.h"
}  // namespace zorvane::neon_avx512vnni

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
