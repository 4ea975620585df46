// The AVX2 + FMA form of the integer dot kernels: the kernel source compiled
// for ZQ_X86_AVX2_FMA_F16C (core/zq_x86_forms.h), over the NEON vocabulary's
// AVX2 forms. core/zq_neon.cpp uses it when the processor has that whole
// list. Only the vocabulary and the kernels are compiled for the target; the
// headers included before keep the baseline, so no inline function shared
// with other files is built for AVX2.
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

ZQ_X86_TARGET_PUSH(ZQ_X86_AVX2_FMA_F16C)

#define ZQ_NEON_X86_AVX2 1
#define ZQ_NEON_X86_WIDE 1
#define ZQ_FORM_NS zorvane::neon_avx2
#include "core/zq_neon_compat.h"

namespace zorvane::neon_avx2 {
#include "core/zq_neon_kernels.h"
}  // namespace zorvane::neon_avx2

ZQ_X86_TARGET_POP

#endif  // __x86_64__
