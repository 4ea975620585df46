// Instruction-set forms of the integer dot kernels (internal to the library).
//
// The kernel source (core/zq_neon_kernels.h) is compiled once per form, each
// form in its own namespace with its own NEON vocabulary: neon_base everywhere
// (arm64 NEON, or SSE2 on x86-64), and on x86-64 also neon_avx2 (AVX2 + FMA)
// and neon_avxvnni / neon_avx512vnni (AVX2 + FMA with byte dot products).
// The public vec_dot_* and quantize_act_row_* call the fastest form the
// processor runs.
#pragma once

#include <cstdint>

#include "core/zq_neon.h"

// The catalogue in record order: codec, activation quantizer, activation block.
#define ZQ_NEON_CODECS(X)                                                                            \
  X(q2_k, q8k, Q8K) X(q3_k, q8k, Q8K) X(q4_k, q8k, Q8K) X(q5_k, q8k, Q8K) X(q6_k, q8k, Q8K)         \
  X(q4_0, q80, Q80) X(q4_1, q81, Q81) X(q5_0, q80, Q80) X(q5_1, q81, Q81) X(q8_0, q80, Q80)         \
  X(iq4_nl, q80, Q80) X(iq4_xs, q8k, Q8K) X(iq3_s, q8k, Q8K) X(iq3_xxs, q8k, Q8K)                  \
  X(iq2_xxs, q8k, Q8K) X(iq2_xs, q8k, Q8K) X(iq2_s, q8k, Q8K) X(iq1_s, q8k, Q8K) X(iq1_m, q8k, Q8K)

namespace zorvane {
namespace detail {

// Every kernel and quantizer of one form.
struct NeonKernelForm {
#define ZQ_FORM_FIELD(codec, act, Act) float (*codec)(const uint8_t* w, const void* a, int nb);
  ZQ_NEON_CODECS(ZQ_FORM_FIELD)
#undef ZQ_FORM_FIELD
#define ZQ_FORM_ROWS_FIELD(codec, act, Act) NeonDotRows rows_##codec;
  ZQ_NEON_CODECS(ZQ_FORM_ROWS_FIELD)
#undef ZQ_FORM_ROWS_FIELD
#define ZQ_FORM_WEIGHT_ROWS_FIELD(codec, act, Act) NeonDotWeightRows weight_rows_##codec;
  ZQ_NEON_CODECS(ZQ_FORM_WEIGHT_ROWS_FIELD)
#undef ZQ_FORM_WEIGHT_ROWS_FIELD
  void (*q8k)(const float* x, void* dst, int k);
  void (*q80)(const float* x, void* dst, int k);
  void (*q81)(const float* x, void* dst, int k);
};

}  // namespace detail

namespace neon_base {
extern const detail::NeonKernelForm kForm;
}
#if defined(__x86_64__)
namespace neon_avx2 {
extern const detail::NeonKernelForm kForm;
}
namespace neon_avxvnni {
extern const detail::NeonKernelForm kForm;
}
namespace neon_avx512vnni {
extern const detail::NeonKernelForm kForm;
}
#endif

}  // namespace zorvane
