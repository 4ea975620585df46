// Element types of the CPU kernels and the single rounding step from float.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <mlx/types/half_types.h>

namespace zorvane {

using float16_t = mlx::core::float16_t;
using bfloat16_t = mlx::core::bfloat16_t;

static_assert(sizeof(float16_t) == 2 && sizeof(bfloat16_t) == 2);

inline uint32_t zq_f32_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float zq_bits_f32(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// IEEE binary16 -> float, exact for every pattern (subnormals, inf, NaN).
inline float zq_f16_to_f32(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  if (exp == 0x1f) return zq_bits_f32(sign | 0x7f800000u | (mant << 13));
  if (exp != 0) return zq_bits_f32(sign | ((exp + 112) << 23) | (mant << 13));
  if (mant == 0) return zq_bits_f32(sign);
  // Subnormal: value = mant * 2^-24, exact in float.
  float v = float(mant) * 0x1p-24f;
  return sign ? -v : v;
}

// float -> IEEE binary16, round to nearest even; overflow to inf, NaN stays NaN.
// Integer arithmetic and selects only, no branches: the decoders store whole
// blocks through this, and in that form the compiler vectorises their loops.
inline uint16_t zq_f32_to_f16(float f) {
  const uint32_t u = zq_f32_bits(f);
  const uint32_t sign = (u >> 16) & 0x8000;
  const uint32_t abs = u & 0x7fffffffu;
  // Normal binary16 range (>= 2^-14): rebias the exponent, round the 13 low
  // mantissa bits to nearest even; a carry may run into the exponent and inf.
  const uint32_t normal = (abs - 0x38000000u + 0x0fffu + ((abs >> 13) & 1)) >> 13;
  // Below 2^-14: the subnormal count of 2^-24 units, rounded to nearest even.
  // Shifts past 24 leave 0 (the value is below 2^-25).
  const uint32_t m = (abs & 0x7fffffu) | 0x800000u;
  const uint32_t e = abs >> 23;
  const uint32_t shift = std::min(std::max(126u - std::min(e, 126u), 14u), 31u);
  const uint32_t sub = (m + (1u << (shift - 1)) - 1 + ((m >> shift) & 1)) >> shift;
  uint32_t r = abs >= 0x38800000u ? normal : sub;
  r = abs >= 0x47800000u ? 0x7c00u : r;                           // >= 65536: inf
  r = abs > 0x7f800000u ? (0x7e00u | ((abs >> 13) & 0x3ff)) : r;  // NaN keeps its payload bits
  return uint16_t(sign | r);
}

// float -> bfloat16: any NaN stores 0x7FC0, else round to nearest even.
inline uint16_t zq_f32_to_bf16(float f) {
  const uint32_t u = zq_f32_bits(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fc0;
  return uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

inline float zq_bf16_to_f32(uint16_t b) { return zq_bits_f32(uint32_t(b) << 16); }

// Store one float result into an element of type T, rounding once.
template <typename T>
inline void zq_store(T* dst, float v) {
  if constexpr (std::is_same_v<T, float>) {
    *dst = v;
  } else if constexpr (std::is_same_v<T, float16_t>) {
    uint16_t b = zq_f32_to_f16(v);
    std::memcpy(dst, &b, 2);
  } else {
    static_assert(std::is_same_v<T, bfloat16_t>);
    uint16_t b = zq_f32_to_bf16(v);
    std::memcpy(dst, &b, 2);
  }
}

// Widen one element of type T to float exactly.
template <typename T>
inline float zq_load(const T* src) {
  if constexpr (std::is_same_v<T, float>) {
    return *src;
  } else {
    uint16_t b;
    std::memcpy(&b, src, 2);
    if constexpr (std::is_same_v<T, float16_t>) return zq_f16_to_f32(b);
    else return zq_bf16_to_f32(b);
  }
}

// Little-endian, unaligned field reads of the wire formats.
inline uint16_t zq_rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t zq_rd32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline float zq_rd_f16(const uint8_t* p) { return zq_f16_to_f32(zq_rd16(p)); }

}  // namespace zorvane
