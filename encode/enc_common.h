// Small helpers shared by the CPU block encoders.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/zq_types.h"

namespace zorvane {

// Float -> int32 with saturation; NaN gives 0. Never an undefined conversion.
inline int32_t zq_sat_i32(float r) {
  if (!(r == r)) return 0;
  if (r >= 2147483648.0f) return INT32_MAX;
  if (r <= -2147483648.0f) return INT32_MIN;
  return int32_t(r);
}

// Nearest integer, ties to even (the default rounding mode), saturating.
// Below 2^22 in magnitude, adding and removing 1.5 * 2^23 rounds to an integer
// in two plain additions (the sum lies where the float spacing is 1);
// larger values, infinities and NaN take the library path.
inline int32_t zq_nearest(float v) {
  if (std::fabs(v) < 0x1p22f) return int32_t((v + 0x1.8p23f) - 0x1.8p23f);
  return zq_sat_i32(std::nearbyint(v));
}

// Nearest integer, ties away from zero (the legacy codecs), saturating.
inline int32_t zq_round_away(float v) { return zq_sat_i32(std::round(v)); }

inline int32_t zq_clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// clamp(zq_round_away(v), lo, hi) for integral lo <= 0 <= hi, branch-free so a
// block's codes vectorize: clamping first gives the same code (NaN goes to 0),
// and the clamped value truncates exactly, its fraction deciding the step away.
inline int32_t zq_round_away_clamped(float v, int32_t lo, int32_t hi) {
  float c = v == v ? v : 0.f;
  c = c > float(lo) ? c : float(lo);
  c = c < float(hi) ? c : float(hi);
  const int32_t t = int32_t(c);
  const float frac = c - float(t);
  return t + int32_t(frac >= 0.5f) - int32_t(frac <= -0.5f);
}

inline void zq_wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

inline void zq_wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Binary16 bits of a scale field. A NaN (only non-finite input makes one)
// stores as 0x7E00: the sign of a NaN that arithmetic produces differs between
// processors, and the bytes must not.
inline uint16_t zq_f16_field(float v) { return v == v ? zq_f32_to_f16(v) : uint16_t(0x7E00); }

// Store a float as a little-endian binary16 field and return the value the
// decoder will see, so requantization uses exactly the stored scale.
inline float zq_put_f16(uint8_t* p, float v) {
  const uint16_t h = zq_f32_to_f16(v);
  zq_wr16(p, h);
  return zq_f16_to_f32(h);
}

// Widen one block of input to float32 (exact for half and bfloat16).
template <typename T, int N>
inline void zq_widen(const T* x, float* dst) {
  for (int i = 0; i < N; ++i) dst[i] = zq_load(x + i);
}

// The importance values of block i of B weights: the vector repeats every
// `len` values (one row), or runs along the whole input when len is 0.
inline const float* zq_importance_slice(const float* imatrix, size_t len, size_t i, size_t B) {
  if (!imatrix) return nullptr;
  return imatrix + (len ? (i * B) % len : i * B);
}

// An importance vector must repeat in whole blocks (or run along the whole
// input, length 0): any other length would let a block's slice run past the
// vector's end. Checked before anything is written.
inline void zq_check_importance_len(const std::string& codec, size_t B, const float* imatrix,
                                    size_t len) {
  if (imatrix && len % B != 0) {
    throw std::runtime_error("[zorvane] quantize: imatrix length " + std::to_string(len) +
                             " is not 0 or a multiple of " + std::to_string(B) +
                             " for codec: " + codec);
  }
}

// The importance values the searches read for n values in blocks of B: the
// vector (of imatrix_len values, or n when that is 0) with each block scaled
// by the power of four that brings its largest magnitude into [1, 4), and a
// block of zeros read as ones. Returns imatrix itself when no block changes,
// else a copy kept in `scratch`. The searches' choices are the same for the
// scaled vector wherever no product leaves float32's normal range (see
// enc_importance.cpp); what changes is only that their sums no longer grow
// with the vector's overall size.
const float* zq_search_importance(const float* imatrix, size_t imatrix_len, size_t n, size_t B,
                                  std::vector<float>& scratch);

}  // namespace zorvane
