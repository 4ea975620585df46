// The NEON vocabulary of the dot kernels.
//
// On arm64 this is the platform's <arm_neon.h>. Elsewhere it is a portable
// stand-in with the same names and the same lane semantics, so the kernel
// source builds and is tested on any host: narrows wrap, out-of-range table
// indices give 0, each 32-bit lane of a signed dot product accumulates the
// products of its own four byte pairs, float-to-int conversion rounds to
// nearest even whatever the rounding mode and saturates (NaN gives 0), vfmaq
// is fused. Only the intrinsics the kernels use are provided. The "_n" shift
// counts must be constants, as on arm64.
//
// The vectors are GCC/Clang vector extensions. On x86-64 the operations are
// written with SSE2, the baseline of every x86-64 processor; a file that
// defines ZQ_NEON_X86_AVX2 before including this header gets forms that also
// use SSSE3, SSE4.1, AVX2 and FMA, and must compile its kernels for that
// target (see core/zq_neon_avx2.cpp). Defining ZQ_NEON_X86_AVXVNNI or
// ZQ_NEON_X86_AVX512VNNI as well takes the dot product from the VEX or the
// EVEX form of the unsigned-by-signed byte dot-product instruction (targets
// "avxvnni", or "avx512vnni,avx512vl"). Without SSE2 the lanes are looped over.
// Every function has internal linkage, so the forms of different files never
// merge at link time.
#pragma once

#if defined(__aarch64__)

#include <arm_neon.h>

#else

#include <cmath>
#include <cstdint>
#include <cstring>

// ZQ_NEON_GENERIC forces the looped forms, to check them on an x86 host.
#if defined(__SSE2__) && !defined(ZQ_NEON_GENERIC)
#include <immintrin.h>
#define ZQ_NEON_X86 1
#endif
#if defined(ZQ_NEON_X86) && (defined(ZQ_NEON_X86_AVX2) || (defined(__AVX2__) && defined(__FMA__)))
#define ZQ_NEON_X86_V3 1
#endif

typedef int8_t int8x8_t __attribute__((vector_size(8)));
typedef int16_t int16x4_t __attribute__((vector_size(8)));
typedef uint64_t uint64x1_t __attribute__((vector_size(8)));
typedef int8_t int8x16_t __attribute__((vector_size(16)));
typedef uint8_t uint8x16_t __attribute__((vector_size(16)));
typedef int16_t int16x8_t __attribute__((vector_size(16)));
typedef int32_t int32x4_t __attribute__((vector_size(16)));
typedef uint32_t uint32x4_t __attribute__((vector_size(16)));
typedef uint64_t uint64x2_t __attribute__((vector_size(16)));
typedef float float32x4_t __attribute__((vector_size(16)));

#define ZQ_NEON_FN static inline __attribute__((always_inline))

namespace zq_neon_detail {

template <typename V, typename E>
ZQ_NEON_FN V load(const E* p) {
  V r;
  std::memcpy(&r, p, sizeof(r));
  return r;
}

#if defined(ZQ_NEON_X86)
template <typename V>
ZQ_NEON_FN __m128i xi(V a) {
  return reinterpret_cast<__m128i>(a);
}
template <typename V>
ZQ_NEON_FN V vi(__m128i a) {
  return reinterpret_cast<V>(a);
}
#endif

}  // namespace zq_neon_detail

// Loads and stores (any alignment).
ZQ_NEON_FN uint8x16_t vld1q_u8(const uint8_t* p) { return zq_neon_detail::load<uint8x16_t>(p); }
ZQ_NEON_FN int8x16_t vld1q_s8(const int8_t* p) { return zq_neon_detail::load<int8x16_t>(p); }
ZQ_NEON_FN float32x4_t vld1q_f32(const float* p) { return zq_neon_detail::load<float32x4_t>(p); }
ZQ_NEON_FN void vst1q_s8(int8_t* p, int8x16_t a) { std::memcpy(p, &a, sizeof(a)); }

// Broadcasts (an initialiser list, so that -0.0f stays -0.0f).
ZQ_NEON_FN uint8x16_t vdupq_n_u8(uint8_t x) { return uint8x16_t{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x}; }
ZQ_NEON_FN int8x16_t vdupq_n_s8(int8_t x) { return int8x16_t{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x}; }
ZQ_NEON_FN int32x4_t vdupq_n_s32(int32_t x) { return int32x4_t{x, x, x, x}; }
ZQ_NEON_FN float32x4_t vdupq_n_f32(float x) { return float32x4_t{x, x, x, x}; }

// Reinterpretations.
ZQ_NEON_FN int8x16_t vreinterpretq_s8_u8(uint8x16_t a) { return reinterpret_cast<int8x16_t>(a); }
ZQ_NEON_FN uint8x16_t vreinterpretq_u8_s8(int8x16_t a) { return reinterpret_cast<uint8x16_t>(a); }
ZQ_NEON_FN uint8x16_t vreinterpretq_u8_u64(uint64x2_t a) { return reinterpret_cast<uint8x16_t>(a); }
ZQ_NEON_FN int32x4_t vreinterpretq_s32_f32(float32x4_t a) { return reinterpret_cast<int32x4_t>(a); }

// Byte logic.
ZQ_NEON_FN uint8x16_t vandq_u8(uint8x16_t a, uint8x16_t b) { return a & b; }
ZQ_NEON_FN uint8x16_t vorrq_u8(uint8x16_t a, uint8x16_t b) { return a | b; }
ZQ_NEON_FN uint8x16_t veorq_u8(uint8x16_t a, uint8x16_t b) { return a ^ b; }
// a & ~b
ZQ_NEON_FN uint8x16_t vbicq_u8(uint8x16_t a, uint8x16_t b) { return a & ~b; }
// All ones where a & b is nonzero, else zero.
ZQ_NEON_FN uint8x16_t vtstq_u8(uint8x16_t a, uint8x16_t b) {
  return reinterpret_cast<uint8x16_t>((a & b) != 0);
}

// Logical shifts of bytes (bits shifted out are lost). x86 has no byte
// shifts: shift 16-bit lanes and clear the bits that crossed a byte border.
ZQ_NEON_FN uint8x16_t vshrq_n_u8(uint8x16_t a, int n) {
#if defined(ZQ_NEON_X86)
  using namespace zq_neon_detail;
  return vi<uint8x16_t>(_mm_and_si128(_mm_srli_epi16(xi(a), n), _mm_set1_epi8(char(0xFF >> n))));
#else
  return a >> n;
#endif
}
ZQ_NEON_FN uint8x16_t vshlq_n_u8(uint8x16_t a, int n) {
#if defined(ZQ_NEON_X86)
  using namespace zq_neon_detail;
  return vi<uint8x16_t>(_mm_and_si128(_mm_slli_epi16(xi(a), n), _mm_set1_epi8(char(0xFF << n))));
#else
  return a << n;
#endif
}

// Signed byte arithmetic, wrapping modulo 256 (done on unsigned lanes, where
// wrapping is defined).
ZQ_NEON_FN int8x16_t vaddq_s8(int8x16_t a, int8x16_t b) {
  return reinterpret_cast<int8x16_t>(reinterpret_cast<uint8x16_t>(a) + reinterpret_cast<uint8x16_t>(b));
}
ZQ_NEON_FN int8x16_t vsubq_s8(int8x16_t a, int8x16_t b) {
  return reinterpret_cast<int8x16_t>(reinterpret_cast<uint8x16_t>(a) - reinterpret_cast<uint8x16_t>(b));
}
ZQ_NEON_FN int8x16_t vmulq_s8(int8x16_t a, int8x16_t b) {
#if defined(ZQ_NEON_X86)
  // The low byte of a 16-bit product is the product of the low bytes, modulo
  // 256: even bytes directly, odd bytes after moving them down.
  using namespace zq_neon_detail;
  const __m128i even = _mm_mullo_epi16(xi(a), xi(b));
  const __m128i odd = _mm_mullo_epi16(_mm_srli_epi16(xi(a), 8), _mm_srli_epi16(xi(b), 8));
  return vi<int8x16_t>(_mm_or_si128(_mm_and_si128(even, _mm_set1_epi16(0xFF)), _mm_slli_epi16(odd, 8)));
#else
  return reinterpret_cast<int8x16_t>(reinterpret_cast<uint8x16_t>(a) * reinterpret_cast<uint8x16_t>(b));
#endif
}

// Table lookup: lane i = t[idx[i]] for idx[i] < 16, else 0.
ZQ_NEON_FN int8x16_t vqtbl1q_s8(int8x16_t t, uint8x16_t idx) {
#if defined(ZQ_NEON_X86_V3)
  // pshufb gives 0 where bit 7 of the index is set and otherwise uses its low
  // four bits; adding 0x70 with unsigned saturation sets bit 7 exactly for
  // indices of 16 and above and keeps the low four bits of the others.
  using namespace zq_neon_detail;
  return vi<int8x16_t>(_mm_shuffle_epi8(xi(t), _mm_adds_epu8(xi(idx), _mm_set1_epi8(0x70))));
#else
  int8x16_t r;
  for (int i = 0; i < 16; ++i) r[i] = idx[i] < 16 ? t[idx[i]] : int8_t(0);
  return r;
#endif
}

// Signed dot product: lane i += sum of a[4i + j] * b[4i + j], j = 0..3 (wrapping).
ZQ_NEON_FN int32x4_t vdotq_s32(int32x4_t acc, int8x16_t a, int8x16_t b) {
#if defined(ZQ_NEON_X86_V3) && (defined(ZQ_NEON_X86_AVXVNNI) || defined(ZQ_NEON_X86_AVX512VNNI))
  // The instruction multiplies unsigned bytes by signed ones: a + 128 is a
  // with its top bit flipped, and sum (a + 128) * b - sum 128 * b = sum a * b
  // in each lane, exact modulo 2^32 like the lanes themselves.
  using namespace zq_neon_detail;
  const __m128i bias = _mm_set1_epi8(char(0x80));
#if defined(ZQ_NEON_X86_AVXVNNI)
  const __m128i biased = _mm_dpbusd_avx_epi32(xi(acc), _mm_xor_si128(xi(a), bias), xi(b));
  const __m128i excess = _mm_dpbusd_avx_epi32(_mm_setzero_si128(), bias, xi(b));
#else
  const __m128i biased = _mm_dpbusd_epi32(xi(acc), _mm_xor_si128(xi(a), bias), xi(b));
  const __m128i excess = _mm_dpbusd_epi32(_mm_setzero_si128(), bias, xi(b));
#endif
  return vi<int32x4_t>(_mm_sub_epi32(biased, excess));
#elif defined(ZQ_NEON_X86_V3)
  // Widen to 16 bits, multiply and add pairs into 32-bit lanes (bytes 2k, 2k+1
  // to lane k, exact: at most 2 * 128 * 128), add each odd lane into the even
  // lane below it, and gather the even lanes. Shifts and adds rather than
  // horizontal adds keep the shuffle port free.
  using namespace zq_neon_detail;
  const __m256i p = _mm256_madd_epi16(_mm256_cvtepi8_epi16(xi(a)), _mm256_cvtepi8_epi16(xi(b)));
  const __m256i q = _mm256_add_epi32(p, _mm256_srli_epi64(p, 32));
  const __m256i even = _mm256_permutevar8x32_epi32(q, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  return vi<int32x4_t>(_mm_add_epi32(xi(acc), _mm256_castsi256_si128(even)));
#elif defined(ZQ_NEON_X86)
  // Sign-extend the bytes to 16 bits (a byte in the high half of a 16-bit
  // lane, shifted down arithmetically), multiply-add pairs, then add lanes
  // (0, 1), (2, 3) of the low half and of the high half.
  using namespace zq_neon_detail;
  const __m128i alo = _mm_srai_epi16(_mm_unpacklo_epi8(xi(a), xi(a)), 8);
  const __m128i ahi = _mm_srai_epi16(_mm_unpackhi_epi8(xi(a), xi(a)), 8);
  const __m128i blo = _mm_srai_epi16(_mm_unpacklo_epi8(xi(b), xi(b)), 8);
  const __m128i bhi = _mm_srai_epi16(_mm_unpackhi_epi8(xi(b), xi(b)), 8);
  const __m128 lo = _mm_castsi128_ps(_mm_madd_epi16(alo, blo));
  const __m128 hi = _mm_castsi128_ps(_mm_madd_epi16(ahi, bhi));
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
  return vi<int32x4_t>(_mm_add_epi32(xi(acc), _mm_add_epi32(even, odd)));
#else
  for (int i = 0; i < 4; ++i) {
    int32_t s = 0;
    for (int j = 0; j < 4; ++j) s += int32_t(a[4 * i + j]) * int32_t(b[4 * i + j]);
    acc[i] = int32_t(uint32_t(acc[i]) + uint32_t(s));
  }
  return acc;
#endif
}

// Across-vector sums: wrapping for 32-bit lanes; widened to 16 bits for bytes.
ZQ_NEON_FN int32_t vaddvq_s32(int32x4_t a) {
#if defined(ZQ_NEON_X86)
  using namespace zq_neon_detail;
  const __m128i s = _mm_add_epi32(xi(a), _mm_shuffle_epi32(xi(a), _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1))));
#else
  const uint32x4_t u = reinterpret_cast<uint32x4_t>(a);
  return int32_t((u[0] + u[1]) + (u[2] + u[3]));
#endif
}
ZQ_NEON_FN int16_t vaddlvq_s8(int8x16_t a) {
#if defined(ZQ_NEON_X86)
  // Sums of absolute differences from 0 add the bytes, as unsigned: bias the
  // signed bytes by 128 and take the bias back off.
  using namespace zq_neon_detail;
  const __m128i s = _mm_sad_epu8(_mm_xor_si128(xi(a), _mm_set1_epi8(char(0x80))), _mm_setzero_si128());
  return int16_t(_mm_cvtsi128_si32(_mm_add_epi32(s, _mm_unpackhi_epi64(s, s))) - 16 * 128);
#else
  int s = 0;
  for (int i = 0; i < 16; ++i) s += a[i];
  return int16_t(s);
#endif
}

ZQ_NEON_FN int32x4_t vminq_s32(int32x4_t a, int32x4_t b) {
#if defined(ZQ_NEON_X86_V3)
  using namespace zq_neon_detail;
  return vi<int32x4_t>(_mm_min_epi32(xi(a), xi(b)));
#else
  const int32x4_t lt = a < b;
  return (a & lt) | (b & ~lt);
#endif
}
ZQ_NEON_FN int32x4_t vmaxq_s32(int32x4_t a, int32x4_t b) {
#if defined(ZQ_NEON_X86_V3)
  using namespace zq_neon_detail;
  return vi<int32x4_t>(_mm_max_epi32(xi(a), xi(b)));
#else
  const int32x4_t gt = a > b;
  return (a & gt) | (b & ~gt);
#endif
}

// Largest lane.
ZQ_NEON_FN int32_t vmaxvq_s32(int32x4_t a) {
  const int32x4_t m = vmaxq_s32(a, int32x4_t{a[2], a[3], a[0], a[1]});
  return m[0] > m[1] ? m[0] : m[1];
}

// Narrowing keeps the low half of each lane (wraps); combine puts lo in the low lanes.
ZQ_NEON_FN int16x4_t vmovn_s32(int32x4_t a) { return __builtin_convertvector(a, int16x4_t); }
ZQ_NEON_FN int8x8_t vmovn_s16(int16x8_t a) { return __builtin_convertvector(a, int8x8_t); }
#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define ZQ_NEON_SHUFFLE 1
#endif
#endif
// Kept in registers where the compiler can shuffle; memory otherwise.
ZQ_NEON_FN int16x8_t vcombine_s16(int16x4_t lo, int16x4_t hi) {
#if defined(ZQ_NEON_SHUFFLE)
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
#else
  int16x8_t r;
  std::memcpy(&r, &lo, 8);
  std::memcpy(reinterpret_cast<char*>(&r) + 8, &hi, 8);
  return r;
#endif
}
ZQ_NEON_FN int8x16_t vcombine_s8(int8x8_t lo, int8x8_t hi) {
#if defined(ZQ_NEON_SHUFFLE)
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#else
  int8x16_t r;
  std::memcpy(&r, &lo, 8);
  std::memcpy(reinterpret_cast<char*>(&r) + 8, &hi, 8);
  return r;
#endif
}
ZQ_NEON_FN uint64x1_t vcreate_u64(uint64_t x) { return uint64x1_t{x}; }
ZQ_NEON_FN uint64x2_t vcombine_u64(uint64x1_t lo, uint64x1_t hi) { return uint64x2_t{lo[0], hi[0]}; }

// Float lanes: IEEE single precision, each operation rounded once.
ZQ_NEON_FN float32x4_t vaddq_f32(float32x4_t a, float32x4_t b) { return a + b; }
ZQ_NEON_FN float32x4_t vmulq_f32(float32x4_t a, float32x4_t b) { return a * b; }
// a + b * c with a single rounding.
ZQ_NEON_FN float32x4_t vfmaq_f32(float32x4_t a, float32x4_t b, float32x4_t c) {
#if defined(ZQ_NEON_X86_V3)
  return reinterpret_cast<float32x4_t>(
      _mm_fmadd_ps(reinterpret_cast<__m128>(b), reinterpret_cast<__m128>(c), reinterpret_cast<__m128>(a)));
#else
  float32x4_t r;
  for (int i = 0; i < 4; ++i) r[i] = std::fma(b[i], c[i], a[i]);
  return r;
#endif
}
// |a|: the sign bit cleared, NaNs included.
ZQ_NEON_FN float32x4_t vabsq_f32(float32x4_t a) {
  return reinterpret_cast<float32x4_t>(reinterpret_cast<uint32x4_t>(a) & 0x7FFFFFFFu);
}
// All ones where a > b (false where either is NaN).
ZQ_NEON_FN uint32x4_t vcgtq_f32(float32x4_t a, float32x4_t b) { return reinterpret_cast<uint32x4_t>(a > b); }
// Bitwise select: bits of a where the mask is set, of b elsewhere.
ZQ_NEON_FN float32x4_t vbslq_f32(uint32x4_t mask, float32x4_t a, float32x4_t b) {
  return reinterpret_cast<float32x4_t>((mask & reinterpret_cast<uint32x4_t>(a)) |
                                       (~mask & reinterpret_cast<uint32x4_t>(b)));
}
ZQ_NEON_FN float32x4_t vcvtq_f32_s32(int32x4_t a) { return __builtin_convertvector(a, float32x4_t); }
// Round to nearest, ties to even, whatever rounding mode the process has set
// (as the arm64 instruction does); saturate to the int32 range; NaN gives 0.
ZQ_NEON_FN int32x4_t vcvtnq_s32_f32(float32x4_t a) {
#if defined(ZQ_NEON_X86)
  using namespace zq_neon_detail;
  const __m128 x = reinterpret_cast<__m128>(a);
#if defined(ZQ_NEON_X86_V3)
  // An explicit rounding immediate overrides the mode; the integral result
  // then converts exactly.
  const __m128i r = _mm_cvtps_epi32(_mm_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#else
  // Truncate (mode-free), then step away from zero where the dropped fraction
  // is above one half, or exactly one half next to an odd integer. Below 2^31
  // in magnitude x - trunc(x) is exact.
  const __m128i t = _mm_cvttps_epi32(x);
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 frac = _mm_and_ps(_mm_sub_ps(x, _mm_cvtepi32_ps(t)), abs_mask);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i one = _mm_set1_epi32(1);
  const __m128i odd = _mm_cmpeq_epi32(_mm_and_si128(t, one), one);
  const __m128i away = _mm_or_si128(_mm_castps_si128(_mm_cmpgt_ps(frac, half)),
                                    _mm_and_si128(_mm_castps_si128(_mm_cmpeq_ps(frac, half)), odd));
  const __m128i in_range = _mm_castps_si128(_mm_cmplt_ps(_mm_and_ps(x, abs_mask), _mm_set1_ps(2147483648.0f)));
  const __m128i step = _mm_or_si128(_mm_srai_epi32(_mm_castps_si128(x), 31), one);  // +1, or -1 below zero
  const __m128i r = _mm_add_epi32(t, _mm_and_si128(_mm_and_si128(away, in_range), step));
#endif
  // Both conversions give 0x80000000 for NaN and out-of-range values: flip it
  // to 0x7FFFFFFF where a >= 2^31, clear it where a is NaN.
  const __m128i big = _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f)));
  return vi<int32x4_t>(_mm_and_si128(_mm_xor_si128(r, big), _mm_castps_si128(_mm_cmpord_ps(x, x))));
#else
  int32x4_t r;
  for (int i = 0; i < 4; ++i) {
    const float x = a[i];
    if (std::isnan(x)) r[i] = 0;
    else if (x >= 2147483648.0f) r[i] = INT32_MAX;
    else if (x < -2147483648.0f) r[i] = INT32_MIN;
    else {
      // Truncation and the exact fraction ignore the rounding mode.
      const float t = std::trunc(x), frac = std::fabs(x - t);
      const int32_t n = int32_t(t);
      r[i] = frac > 0.5f || (frac == 0.5f && (n & 1)) ? n + (x < 0.0f ? -1 : 1) : n;
    }
  }
  return r;
#endif
}
#define vgetq_lane_f32(a, lane) ((a)[(lane)])

#undef ZQ_NEON_FN

#endif
