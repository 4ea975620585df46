// The NEON vocabulary of the dot kernels.
//
// On arm64 this is the platform's <arm_neon.h>. Elsewhere it is a small
// portable stand-in with the same names and the same lane semantics, so the
// kernel source builds and is tested on any host: narrows wrap, out-of-range
// table indices give 0, each 32-bit lane of a signed dot product accumulates
// the products of its own four byte pairs, float-to-int conversion rounds to
// nearest even and saturates (NaN gives 0), vfmaq is fused. Only the
// intrinsics the kernels use are provided. The "_n" shift counts must be
// constants, as on arm64.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#else

#include <cmath>
#include <cstdint>
#include <cstring>

#define ZQ_NEON_VEC(name, elem, lanes) \
  struct name {                        \
    elem v[lanes];                     \
  }

ZQ_NEON_VEC(int8x8_t, int8_t, 8);
ZQ_NEON_VEC(uint8x8_t, uint8_t, 8);
ZQ_NEON_VEC(int16x4_t, int16_t, 4);
ZQ_NEON_VEC(int8x16_t, int8_t, 16);
ZQ_NEON_VEC(uint8x16_t, uint8_t, 16);
ZQ_NEON_VEC(int16x8_t, int16_t, 8);
ZQ_NEON_VEC(int32x4_t, int32_t, 4);
ZQ_NEON_VEC(uint32x4_t, uint32_t, 4);
ZQ_NEON_VEC(uint64x2_t, uint64_t, 2);
ZQ_NEON_VEC(float32x4_t, float, 4);

#undef ZQ_NEON_VEC

namespace zq_neon_detail {

// Lane-wise map over one or two vectors of the same type.
template <typename V, typename F>
inline V map1(V a, F f) {
  V r;
  for (unsigned i = 0; i < sizeof(a.v) / sizeof(a.v[0]); ++i) r.v[i] = f(a.v[i]);
  return r;
}
template <typename V, typename F>
inline V map2(V a, V b, F f) {
  V r;
  for (unsigned i = 0; i < sizeof(a.v) / sizeof(a.v[0]); ++i) r.v[i] = f(a.v[i], b.v[i]);
  return r;
}
// Bit-for-bit reinterpretation between vector types of equal size.
template <typename To, typename From>
inline To bits(From a) {
  static_assert(sizeof(To) == sizeof(From));
  To r;
  std::memcpy(&r, &a, sizeof(r));
  return r;
}
template <typename V, typename E>
inline V load(const E* p) {
  V r;
  std::memcpy(r.v, p, sizeof(r.v));
  return r;
}
template <typename V, typename E>
inline V dup(E x) {
  V r;
  for (auto& e : r.v) e = x;
  return r;
}

}  // namespace zq_neon_detail

// Loads and stores (any alignment).
inline uint8x16_t vld1q_u8(const uint8_t* p) { return zq_neon_detail::load<uint8x16_t>(p); }
inline int8x16_t vld1q_s8(const int8_t* p) { return zq_neon_detail::load<int8x16_t>(p); }
inline int16x8_t vld1q_s16(const int16_t* p) { return zq_neon_detail::load<int16x8_t>(p); }
inline uint32x4_t vld1q_u32(const uint32_t* p) { return zq_neon_detail::load<uint32x4_t>(p); }
inline uint64x2_t vld1q_u64(const uint64_t* p) { return zq_neon_detail::load<uint64x2_t>(p); }
inline float32x4_t vld1q_f32(const float* p) { return zq_neon_detail::load<float32x4_t>(p); }
inline void vst1q_s8(int8_t* p, int8x16_t a) { std::memcpy(p, a.v, sizeof(a.v)); }

// Broadcasts.
inline uint8x16_t vdupq_n_u8(uint8_t x) { return zq_neon_detail::dup<uint8x16_t>(x); }
inline int8x16_t vdupq_n_s8(int8_t x) { return zq_neon_detail::dup<int8x16_t>(x); }
inline int32x4_t vdupq_n_s32(int32_t x) { return zq_neon_detail::dup<int32x4_t>(x); }
inline float32x4_t vdupq_n_f32(float x) { return zq_neon_detail::dup<float32x4_t>(x); }

// Reinterpretations.
inline int8x16_t vreinterpretq_s8_u8(uint8x16_t a) { return zq_neon_detail::bits<int8x16_t>(a); }
inline uint8x16_t vreinterpretq_u8_s8(int8x16_t a) { return zq_neon_detail::bits<uint8x16_t>(a); }
inline uint8x16_t vreinterpretq_u8_u32(uint32x4_t a) { return zq_neon_detail::bits<uint8x16_t>(a); }
inline uint8x16_t vreinterpretq_u8_u64(uint64x2_t a) { return zq_neon_detail::bits<uint8x16_t>(a); }
inline int8x16_t vreinterpretq_s8_u64(uint64x2_t a) { return zq_neon_detail::bits<int8x16_t>(a); }

// Byte logic and shifts (results wrap to the lane width).
inline uint8x16_t vandq_u8(uint8x16_t a, uint8x16_t b) {
  return zq_neon_detail::map2(a, b, [](uint8_t x, uint8_t y) { return uint8_t(x & y); });
}
inline uint8x16_t vorrq_u8(uint8x16_t a, uint8x16_t b) {
  return zq_neon_detail::map2(a, b, [](uint8_t x, uint8_t y) { return uint8_t(x | y); });
}
inline uint8x16_t veorq_u8(uint8x16_t a, uint8x16_t b) {
  return zq_neon_detail::map2(a, b, [](uint8_t x, uint8_t y) { return uint8_t(x ^ y); });
}
// a & ~b
inline uint8x16_t vbicq_u8(uint8x16_t a, uint8x16_t b) {
  return zq_neon_detail::map2(a, b, [](uint8_t x, uint8_t y) { return uint8_t(x & ~y); });
}
// All ones where a & b is nonzero, else zero.
inline uint8x16_t vtstq_u8(uint8x16_t a, uint8x16_t b) {
  return zq_neon_detail::map2(a, b, [](uint8_t x, uint8_t y) { return uint8_t((x & y) ? 0xFF : 0); });
}
inline uint8x16_t vshrq_n_u8(uint8x16_t a, int n) {
  return zq_neon_detail::map1(a, [n](uint8_t x) { return uint8_t(x >> n); });
}
inline uint8x16_t vshlq_n_u8(uint8x16_t a, int n) {
  return zq_neon_detail::map1(a, [n](uint8_t x) { return uint8_t(x << n); });
}

// Signed byte arithmetic, wrapping modulo 256.
inline int8x16_t vaddq_s8(int8x16_t a, int8x16_t b) {
  return zq_neon_detail::map2(a, b, [](int8_t x, int8_t y) { return int8_t(uint8_t(x + y)); });
}
inline int8x16_t vsubq_s8(int8x16_t a, int8x16_t b) {
  return zq_neon_detail::map2(a, b, [](int8_t x, int8_t y) { return int8_t(uint8_t(x - y)); });
}
inline int8x16_t vmulq_s8(int8x16_t a, int8x16_t b) {
  return zq_neon_detail::map2(a, b, [](int8_t x, int8_t y) { return int8_t(uint8_t(x * y)); });
}

// Table lookup: lane i = t[idx[i]] for idx[i] < 16, else 0.
inline int8x16_t vqtbl1q_s8(int8x16_t t, uint8x16_t idx) {
  return zq_neon_detail::map1(zq_neon_detail::bits<int8x16_t>(idx), [&t](int8_t i) {
    return uint8_t(i) < 16 ? t.v[uint8_t(i)] : int8_t(0);
  });
}

// Signed dot product: lane i += sum of a[4i + j] * b[4i + j], j = 0..3 (wrapping).
inline int32x4_t vdotq_s32(int32x4_t acc, int8x16_t a, int8x16_t b) {
  for (int i = 0; i < 4; ++i) {
    int32_t s = 0;
    for (int j = 0; j < 4; ++j) s += int32_t(a.v[4 * i + j]) * int32_t(b.v[4 * i + j]);
    acc.v[i] = int32_t(uint32_t(acc.v[i]) + uint32_t(s));
  }
  return acc;
}

// Across-vector sums: wrapping for 32-bit lanes; widened to 16 bits for bytes.
inline int32_t vaddvq_s32(int32x4_t a) {
  uint32_t s = 0;
  for (int32_t x : a.v) s += uint32_t(x);
  return int32_t(s);
}
inline int16_t vaddlvq_s8(int8x16_t a) {
  int s = 0;
  for (int8_t x : a.v) s += x;
  return int16_t(s);
}

inline int32x4_t vminq_s32(int32x4_t a, int32x4_t b) {
  return zq_neon_detail::map2(a, b, [](int32_t x, int32_t y) { return x < y ? x : y; });
}
inline int32x4_t vmaxq_s32(int32x4_t a, int32x4_t b) {
  return zq_neon_detail::map2(a, b, [](int32_t x, int32_t y) { return x > y ? x : y; });
}

// Narrowing keeps the low half of each lane (wraps); combine puts a in the low lanes.
inline int16x4_t vmovn_s32(int32x4_t a) {
  int16x4_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = int16_t(uint16_t(uint32_t(a.v[i])));
  return r;
}
inline int8x8_t vmovn_s16(int16x8_t a) {
  int8x8_t r;
  for (int i = 0; i < 8; ++i) r.v[i] = int8_t(uint8_t(uint16_t(a.v[i])));
  return r;
}
inline int16x8_t vcombine_s16(int16x4_t lo, int16x4_t hi) {
  int16x8_t r;
  std::memcpy(r.v, lo.v, sizeof(lo.v));
  std::memcpy(r.v + 4, hi.v, sizeof(hi.v));
  return r;
}
inline int8x16_t vcombine_s8(int8x8_t lo, int8x8_t hi) {
  int8x16_t r;
  std::memcpy(r.v, lo.v, sizeof(lo.v));
  std::memcpy(r.v + 8, hi.v, sizeof(hi.v));
  return r;
}

// Float lanes: IEEE single precision, each operation rounded once.
inline float32x4_t vaddq_f32(float32x4_t a, float32x4_t b) {
  return zq_neon_detail::map2(a, b, [](float x, float y) { return x + y; });
}
inline float32x4_t vmulq_f32(float32x4_t a, float32x4_t b) {
  return zq_neon_detail::map2(a, b, [](float x, float y) { return x * y; });
}
// a + b * c with a single rounding.
inline float32x4_t vfmaq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
  float32x4_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = std::fma(b.v[i], c.v[i], a.v[i]);
  return r;
}
inline float32x4_t vcvtq_f32_s32(int32x4_t a) {
  float32x4_t r;
  for (int i = 0; i < 4; ++i) r.v[i] = float(a.v[i]);
  return r;
}
// Round to nearest, ties to even; saturate to the int32 range; NaN gives 0.
inline int32x4_t vcvtnq_s32_f32(float32x4_t a) {
  int32x4_t r;
  for (int i = 0; i < 4; ++i) {
    const float x = a.v[i];
    if (std::isnan(x)) r.v[i] = 0;
    else if (x >= 2147483648.0f) r.v[i] = INT32_MAX;
    else if (x < -2147483648.0f) r.v[i] = INT32_MIN;
    else r.v[i] = int32_t(std::nearbyint(x));
  }
  return r;
}
#define vgetq_lane_f32(a, lane) ((a).v[(lane)])

#endif
