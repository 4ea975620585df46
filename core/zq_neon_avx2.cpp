// The AVX2 + FMA form of the integer dot kernels: the kernel source compiled
// for that target, over the NEON vocabulary's AVX2 forms. core/zq_neon.cpp
// uses it when the processor has both. Only the vocabulary and the kernels
// are compiled for the target; the headers included before keep the
// baseline, so no inline function shared with other files is built for AVX2.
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
#pragma clang attribute push(__attribute__((target("avx2,fma,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#endif

#define ZQ_NEON_X86_AVX2 1
#define ZQ_NEON_X86_WIDE 1
#define ZQ_FORM_NS zorvane::neon_avx2
#include "core/zq_neon_compat.h"

namespace zorvane::neon_avx2 {
#include "core/zq_neon_kernels.h"
}  // namespace zorvane::neon_avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__
