// Dot product of one decoded weight block with activations: eight fused
// partial sums over lanes t % 8, then a fixed tree. Every variant forms the
// same fused products in the same order, so all give identical bits.
#pragma once

#include <cmath>

#include "core/zq_x86_forms.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace zorvane::detail {

inline float block_sum_tree(const float* s) {
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

inline float block_dot_portable(const float* y, const float* b, int wpb) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int t = 0; t < wpb; t += 8) {
    for (int j = 0; j < 8; ++j) s[j] = std::fma(y[t + j], b[t + j], s[j]);
  }
  return block_sum_tree(s);
}

#if defined(__x86_64__)
// Called only where zq_x86_has(ZQ_X86_AVX2_FMA).
__attribute__((target(ZQ_X86_AVX2_FMA))) inline float block_dot_avx2(const float* y, const float* b,
                                                                      int wpb) {
  __m256 acc = _mm256_setzero_ps();
  for (int t = 0; t < wpb; t += 8) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(y + t), _mm256_loadu_ps(b + t), acc);
  }
  alignas(32) float s[8];
  _mm256_store_ps(s, acc);
  return block_sum_tree(s);
}
#elif defined(__aarch64__)
inline float block_dot_neon(const float* y, const float* b, int wpb) {
  float32x4_t lo = vdupq_n_f32(0.0f), hi = vdupq_n_f32(0.0f);
  for (int t = 0; t < wpb; t += 8) {
    lo = vfmaq_f32(lo, vld1q_f32(y + t), vld1q_f32(b + t));
    hi = vfmaq_f32(hi, vld1q_f32(y + t + 4), vld1q_f32(b + t + 4));
  }
  float s[8];
  vst1q_f32(s, lo);
  vst1q_f32(s + 4, hi);
  return block_sum_tree(s);
}
#endif

}  // namespace zorvane::detail
