// Integer dot kernels and activation quantizers.
//
// Each 16 weight codes are built in one byte vector and multiplied with 16
// activation codes by one signed dot-product instruction. All integer sums are
// exact, so their order is free; the float steps per block follow one fixed
// order, which makes every build (real NEON or the portable stand-in) give the
// same bits.
#include "core/zq_neon.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/zq_neon_compat.h"
#include "core/zq_types.h"

#if !defined(__aarch64__) || defined(__ARM_FEATURE_DOTPROD)
#define ZQ_NEON_KERNELS 1
#else
#define ZQ_NEON_KERNELS 0
#endif

namespace zorvane {

#if ZQ_NEON_KERNELS

namespace {

// ---------------------------------------------------------------------------
// Activation quantizers

// Codes of 16 floats: round v = scale * x to nearest even, clamp to -127..127,
// then narrow. Clamping before the narrow keeps an out-of-range product from
// wrapping to the opposite sign; a NaN product gives 0.
inline int8x16_t quantize16(const float* x, float32x4_t scale) {
  const int32x4_t hi = vdupq_n_s32(127), lo = vdupq_n_s32(-127);
  int32x4_t q[4];
  for (int j = 0; j < 4; ++j) {
    const int32x4_t r = vcvtnq_s32_f32(vmulq_f32(vld1q_f32(x + 4 * j), scale));
    q[j] = vmaxq_s32(vminq_s32(r, hi), lo);
  }
  const int16x8_t q01 = vcombine_s16(vmovn_s32(q[0]), vmovn_s32(q[1]));
  const int16x8_t q23 = vcombine_s16(vmovn_s32(q[2]), vmovn_s32(q[3]));
  return vcombine_s8(vmovn_s16(q01), vmovn_s16(q23));
}

// Largest magnitude of n floats; NaNs never win.
inline float abs_max(const float* x, int n) {
  float amax = 0.0f;
  for (int k = 0; k < n; ++k) {
    const float a = std::fabs(x[k]);
    if (a > amax) amax = a;
  }
  return amax;
}

// q80 codes of one 32-float block; returns d.
inline float quantize_block32(const float* x, int8_t* qs) {
  const float d = abs_max(x, 32) / 127.0f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  vst1q_s8(qs, quantize16(x, vdupq_n_f32(id)));
  vst1q_s8(qs + 16, quantize16(x + 16, vdupq_n_f32(id)));
  return d;
}

// ---------------------------------------------------------------------------
// Shared pieces of the dot kernels

inline int8x16_t as_s8(uint8x16_t v) { return vreinterpretq_s8_u8(v); }

// Sum over 16 weight codes times 16 activation codes.
inline int32_t dot16(int8x16_t w, const int8_t* a) {
  return vaddvq_s32(vdotq_s32(vdupq_n_s32(0), w, vld1q_s8(a)));
}

// Sum over 32 weight codes (two vectors) times 32 activation codes.
inline int32_t dot32(int8x16_t w0, int8x16_t w1, const int8_t* a) {
  return vaddvq_s32(vdotq_s32(vdotq_s32(vdupq_n_s32(0), w0, vld1q_s8(a)), w1, vld1q_s8(a + 16)));
}

// Lanes j = 0..3 of a 32-weight block: codes 4j..4j+3 and 16+4j..16+4j+3.
inline float32x4_t lane_sums32(int8x16_t w0, int8x16_t w1, const int8_t* a) {
  return vcvtq_f32_s32(vdotq_s32(vdotq_s32(vdupq_n_s32(0), w0, vld1q_s8(a)), w1, vld1q_s8(a + 16)));
}

// The low and high nibbles of 16 packed bytes.
inline void nibbles(const uint8_t* q, uint8x16_t& lo, uint8x16_t& hi) {
  const uint8x16_t v = vld1q_u8(q);
  lo = vandq_u8(v, vdupq_n_u8(0x0F));
  hi = vshrq_n_u8(v, 4);
}

// 0x10 in byte j of 16 where bit (first + j) of qh is set.
inline uint8x16_t fifth_bits(uint32_t qh, int first) {
  const uint64_t lo = uint64_t((qh >> first) & 0xFF) * 0x0101010101010101ull;
  const uint64_t hi = uint64_t((qh >> (first + 8)) & 0xFF) * 0x0101010101010101ull;
  const uint64_t spread[2] = {lo, hi};
  const uint64_t bit[2] = {0x8040201008040201ull, 0x8040201008040201ull};
  return vandq_u8(vtstq_u8(vreinterpretq_u8_u64(vld1q_u64(spread)), vreinterpretq_u8_u64(vld1q_u64(bit))),
                  vdupq_n_u8(0x10));
}

// Horizontal float sum of two accumulators in the fixed order of the legacy kernels.
inline float reduce_pair(float32x4_t a, float32x4_t b) {
  return ((vgetq_lane_f32(b, 0) + vgetq_lane_f32(a, 0)) + (vgetq_lane_f32(b, 1) + vgetq_lane_f32(a, 1))) +
         ((vgetq_lane_f32(b, 2) + vgetq_lane_f32(a, 2)) + (vgetq_lane_f32(b, 3) + vgetq_lane_f32(a, 3)));
}

inline float reduce_one(float32x4_t a) {
  return (vgetq_lane_f32(a, 0) + vgetq_lane_f32(a, 1)) + (vgetq_lane_f32(a, 2) + vgetq_lane_f32(a, 3));
}

// ---------------------------------------------------------------------------
// 32-weight blocks. Codes(block, w0, w1) builds the codes of weights 0..15 and 16..31.

// Even blocks accumulate in one set of lanes, odd blocks in the other.
template <typename Act, int kBytes, typename Codes>
float dot_two_acc(const uint8_t* w, const Act* a, int nb, Codes codes) {
  float32x4_t acc0 = vdupq_n_f32(0.0f), acc1 = vdupq_n_f32(0.0f);
  int b = 0;
  int8x16_t w0, w1;
  for (; b + 1 < nb; b += 2) {
    const uint8_t* x0 = w + b * kBytes;
    const uint8_t* x1 = x0 + kBytes;
    codes(x0, w0, w1);
    acc0 = vfmaq_f32(acc0, lane_sums32(w0, w1, a[b].qs), vdupq_n_f32(a[b].d * zq_rd_f16(x0)));
    codes(x1, w0, w1);
    acc1 = vfmaq_f32(acc1, lane_sums32(w0, w1, a[b + 1].qs), vdupq_n_f32(a[b + 1].d * zq_rd_f16(x1)));
  }
  if (b < nb) {
    const uint8_t* x0 = w + b * kBytes;
    codes(x0, w0, w1);
    acc0 = vfmaq_f32(acc0, lane_sums32(w0, w1, a[b].qs), vdupq_n_f32(a[b].d * zq_rd_f16(x0)));
  }
  return reduce_pair(acc0, acc1);
}

template <typename Act, int kBytes, typename Codes>
float dot_one_acc(const uint8_t* w, const Act* a, int nb, Codes codes) {
  float32x4_t acc = vdupq_n_f32(0.0f);
  int8x16_t w0, w1;
  for (int b = 0; b < nb; ++b) {
    const uint8_t* x = w + b * kBytes;
    codes(x, w0, w1);
    acc = vfmaq_f32(acc, lane_sums32(w0, w1, a[b].qs), vdupq_n_f32(a[b].d * zq_rd_f16(x)));
  }
  return reduce_one(acc);
}

const ZqActBlockQ80* q80(const void* a) { return static_cast<const ZqActBlockQ80*>(a); }
const ZqActBlockQ81* q81(const void* a) { return static_cast<const ZqActBlockQ81*>(a); }
const ZqActBlockQ8K* q8k(const void* a) { return static_cast<const ZqActBlockQ8K*>(a); }

// ---------------------------------------------------------------------------
// K-quant scale unpacking

// Eight 6-bit scales and minimums of q4_k / q5_k.
inline void unpack_scales_k4(const uint8_t* s, int* sc, int* mn) {
  for (int i = 0; i < 4; ++i) {
    sc[i] = s[i] & 63;
    mn[i] = s[i + 4] & 63;
  }
  for (int i = 4; i < 8; ++i) {
    sc[i] = (s[i + 4] & 0x0F) | ((s[i - 4] >> 6) << 4);
    mn[i] = (s[i + 4] >> 4) | ((s[i] >> 6) << 4);
  }
}

// Sixteen signed scales of q3_k.
inline void unpack_scales_q3k(const uint8_t* s, int* out) {
  for (int j = 0; j < 4; ++j) {
    out[j] = ((s[j] & 0x0F) | ((s[8 + j] & 3) << 4)) - 32;
    out[4 + j] = ((s[4 + j] & 0x0F) | (((s[8 + j] >> 2) & 3) << 4)) - 32;
    out[8 + j] = ((s[j] >> 4) | (((s[8 + j] >> 4) & 3) << 4)) - 32;
    out[12 + j] = ((s[4 + j] >> 4) | (((s[8 + j] >> 6) & 3) << 4)) - 32;
  }
}

// Sum over sub-blocks i of 32 activations of mn[i] times their activation sum.
inline int32_t min_sum_k4(const int* mn, const int16_t* bsums) {
  int32_t m = 0;
  for (int i = 0; i < 8; ++i) m += mn[i] * (bsums[2 * i] + bsums[2 * i + 1]);
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Activation quantizers

void quantize_act_row_q8k(const float* x, void* dst, int k) {
  auto* out = static_cast<ZqActBlockQ8K*>(dst);
  for (int b = 0; b < k / 256; ++b, x += 256) {
    ZqActBlockQ8K& blk = out[b];
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < 256; ++j) {
      const float a = std::fabs(x[j]);
      if (a > amax) {
        amax = a;
        max = x[j];
      }
    }
    if (amax == 0.0f) {
      std::memset(&blk, 0, sizeof(blk));
      continue;
    }
    const float iscale = -127.0f / max;
    const float32x4_t vs = vdupq_n_f32(iscale);
    for (int j = 0; j < 16; ++j) {
      const int8x16_t q = quantize16(x + 16 * j, vs);
      vst1q_s8(blk.qs + 16 * j, q);
      blk.bsums[j] = vaddlvq_s8(q);
    }
    blk.d = 1.0f / iscale;
  }
}

void quantize_act_row_q80(const float* x, void* dst, int k) {
  auto* out = static_cast<ZqActBlockQ80*>(dst);
  for (int b = 0; b < k / 32; ++b, x += 32) out[b].d = quantize_block32(x, out[b].qs);
}

void quantize_act_row_q81(const float* x, void* dst, int k) {
  auto* out = static_cast<ZqActBlockQ81*>(dst);
  for (int b = 0; b < k / 32; ++b, x += 32) {
    ZqActBlockQ81& blk = out[b];
    blk.d = quantize_block32(x, blk.qs);
    const int sum = vaddlvq_s8(vld1q_s8(blk.qs)) + vaddlvq_s8(vld1q_s8(blk.qs + 16));
    blk.s = blk.d * float(sum);
  }
}

// ---------------------------------------------------------------------------
// Legacy codecs (32-weight blocks)

float vec_dot_q8_0(const uint8_t* w, const void* a, int nb) {
  return dot_two_acc<ZqActBlockQ80, 34>(w, q80(a), nb, [](const uint8_t* x, int8x16_t& w0, int8x16_t& w1) {
    w0 = as_s8(vld1q_u8(x + 2));
    w1 = as_s8(vld1q_u8(x + 18));
  });
}

float vec_dot_q4_0(const uint8_t* w, const void* a, int nb) {
  return dot_two_acc<ZqActBlockQ80, 18>(w, q80(a), nb, [](const uint8_t* x, int8x16_t& w0, int8x16_t& w1) {
    uint8x16_t lo, hi;
    nibbles(x + 2, lo, hi);
    w0 = vsubq_s8(as_s8(lo), vdupq_n_s8(8));
    w1 = vsubq_s8(as_s8(hi), vdupq_n_s8(8));
  });
}

float vec_dot_q5_0(const uint8_t* w, const void* a, int nb) {
  return dot_one_acc<ZqActBlockQ80, 22>(w, q80(a), nb, [](const uint8_t* x, int8x16_t& w0, int8x16_t& w1) {
    const uint32_t qh = zq_rd32(x + 2);
    uint8x16_t lo, hi;
    nibbles(x + 6, lo, hi);
    w0 = vsubq_s8(as_s8(vorrq_u8(lo, fifth_bits(qh, 0))), vdupq_n_s8(16));
    w1 = vsubq_s8(as_s8(vorrq_u8(hi, fifth_bits(qh, 16))), vdupq_n_s8(16));
  });
}

// The minimum term of q4_1: blocks in pairs, a last odd block on its own.
float vec_dot_q4_1(const uint8_t* w, const void* a, int nb) {
  const ZqActBlockQ81* act = q81(a);
  const float v = dot_two_acc<ZqActBlockQ81, 20>(w, act, nb, [](const uint8_t* x, int8x16_t& w0, int8x16_t& w1) {
    uint8x16_t lo, hi;
    nibbles(x + 4, lo, hi);
    w0 = as_s8(lo);
    w1 = as_s8(hi);
  });
  float t = 0.0f;
  int b = 0;
  for (; b + 1 < nb; b += 2) {
    const float m0 = zq_rd_f16(w + b * 20 + 2), m1 = zq_rd_f16(w + (b + 1) * 20 + 2);
    t = t + std::fma(m0, act[b].s, m1 * act[b + 1].s);
  }
  if (b < nb) t = std::fma(zq_rd_f16(w + b * 20 + 2), act[b].s, t);
  return t + v;
}

float vec_dot_q5_1(const uint8_t* w, const void* a, int nb) {
  const ZqActBlockQ81* act = q81(a);
  const float v = dot_one_acc<ZqActBlockQ81, 24>(w, act, nb, [](const uint8_t* x, int8x16_t& w0, int8x16_t& w1) {
    const uint32_t qh = zq_rd32(x + 4);
    uint8x16_t lo, hi;
    nibbles(x + 8, lo, hi);
    w0 = as_s8(vorrq_u8(lo, fifth_bits(qh, 0)));
    w1 = as_s8(vorrq_u8(hi, fifth_bits(qh, 16)));
  });
  float t = 0.0f;
  for (int b = 0; b < nb; ++b) t = std::fma(zq_rd_f16(w + b * 24 + 2), act[b].s, t);
  return t + v;
}

// ---------------------------------------------------------------------------
// K-quant codecs (256-weight blocks, q8k activations)

float vec_dot_q2_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 84) {
    const uint8_t* scales = w;
    const int8_t* q8 = a[b].qs;
    int32_t s = 0;
    for (int h = 0; h < 2; ++h) {
      for (int half = 0; half < 2; ++half) {
        // Byte l of this 16-byte run holds weight 32t + l of sub-block 8h + 2t + half at shift 2t.
        const uint8x16_t q = vld1q_u8(w + 16 + 32 * h + 16 * half);
        const uint8x16_t three = vdupq_n_u8(3);
        const uint8x16_t c[4] = {vandq_u8(q, three), vandq_u8(vshrq_n_u8(q, 2), three),
                                 vandq_u8(vshrq_n_u8(q, 4), three), vshrq_n_u8(q, 6)};
        for (int t = 0; t < 4; ++t) {
          const int i = 8 * h + 2 * t + half;
          s += (scales[i] & 15) * dot16(as_s8(c[t]), q8 + 16 * i);
        }
      }
    }
    int32_t m = 0;
    for (int i = 0; i < 16; ++i) m += (scales[i] >> 4) * a[b].bsums[i];
    const float d = zq_rd_f16(w + 80), dmin = zq_rd_f16(w + 82);
    r = std::fma(a[b].d * d, float(s), std::fma(-(a[b].d * dmin), float(m), r));
  }
  return r;
}

float vec_dot_q3_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 110) {
    int sc[16];
    unpack_scales_q3k(w + 96, sc);
    const uint8x16_t hmask[2] = {vld1q_u8(w), vld1q_u8(w + 16)};
    const int8_t* q8 = a[b].qs;
    int32_t s = 0;
    for (int h = 0; h < 2; ++h) {
      for (int half = 0; half < 2; ++half) {
        const uint8x16_t q = vld1q_u8(w + 32 + 32 * h + 16 * half);
        const uint8x16_t three = vdupq_n_u8(3), four = vdupq_n_u8(4);
        const uint8x16_t c[4] = {vandq_u8(q, three), vandq_u8(vshrq_n_u8(q, 2), three),
                                 vandq_u8(vshrq_n_u8(q, 4), three), vshrq_n_u8(q, 6)};
        for (int t = 0; t < 4; ++t) {
          // A clear high bit subtracts 4 from the 2-bit code.
          const uint8x16_t set = vtstq_u8(hmask[half], vdupq_n_u8(uint8_t(1u << (4 * h + t))));
          const int8x16_t code = vsubq_s8(as_s8(c[t]), as_s8(vbicq_u8(four, set)));
          const int i = 8 * h + 2 * t + half;
          s += sc[i] * dot16(code, q8 + 16 * i);
        }
      }
    }
    r = std::fma(a[b].d * zq_rd_f16(w + 108), float(s), r);
  }
  return r;
}

float vec_dot_q4_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 144) {
    int sc[8], mn[8];
    unpack_scales_k4(w + 4, sc, mn);
    const int8_t* q8 = a[b].qs;
    int32_t s = 0;
    for (int p = 0; p < 4; ++p) {
      uint8x16_t lo0, hi0, lo1, hi1;
      nibbles(w + 16 + 32 * p, lo0, hi0);
      nibbles(w + 32 + 32 * p, lo1, hi1);
      s += sc[2 * p] * dot32(as_s8(lo0), as_s8(lo1), q8 + 64 * p);
      s += sc[2 * p + 1] * dot32(as_s8(hi0), as_s8(hi1), q8 + 64 * p + 32);
    }
    const int32_t m = min_sum_k4(mn, a[b].bsums);
    const float d = zq_rd_f16(w), dmin = zq_rd_f16(w + 2);
    r = std::fma(a[b].d * d, float(s), std::fma(-(dmin * a[b].d), float(m), r));
  }
  return r;
}

float vec_dot_q5_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 176) {
    int sc[8], mn[8];
    unpack_scales_k4(w + 4, sc, mn);
    const int8_t* q8 = a[b].qs;
    // Bits 2p and 2p + 1 of qh byte l are the fifth bits of pair p; shifted down as p advances.
    uint8x16_t qh0 = vld1q_u8(w + 16), qh1 = vld1q_u8(w + 32);
    const uint8x16_t one = vdupq_n_u8(1), two = vdupq_n_u8(2);
    int32_t s = 0;
    for (int p = 0; p < 4; ++p) {
      uint8x16_t lo0, hi0, lo1, hi1;
      nibbles(w + 48 + 32 * p, lo0, hi0);
      nibbles(w + 64 + 32 * p, lo1, hi1);
      lo0 = vorrq_u8(lo0, vshlq_n_u8(vandq_u8(qh0, one), 4));
      lo1 = vorrq_u8(lo1, vshlq_n_u8(vandq_u8(qh1, one), 4));
      hi0 = vorrq_u8(hi0, vshlq_n_u8(vandq_u8(qh0, two), 3));
      hi1 = vorrq_u8(hi1, vshlq_n_u8(vandq_u8(qh1, two), 3));
      s += sc[2 * p] * dot32(as_s8(lo0), as_s8(lo1), q8 + 64 * p);
      s += sc[2 * p + 1] * dot32(as_s8(hi0), as_s8(hi1), q8 + 64 * p + 32);
      qh0 = vshrq_n_u8(qh0, 2);
      qh1 = vshrq_n_u8(qh1, 2);
    }
    const int32_t m = min_sum_k4(mn, a[b].bsums);
    const float d = zq_rd_f16(w), dmin = zq_rd_f16(w + 2);
    r = r + std::fma(a[b].d * d, float(s), -(float(m) * (a[b].d * dmin)));
  }
  return r;
}

float vec_dot_q6_k(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 210) {
    const int8_t* scales = reinterpret_cast<const int8_t*>(w + 192);
    const uint8x16_t m4 = vdupq_n_u8(0x0F), m3 = vdupq_n_u8(3);
    const int8x16_t off = vdupq_n_s8(32);
    int32_t s = 0;
    for (int h = 0; h < 2; ++h) {
      const uint8_t* ql = w + 64 * h;
      const uint8_t* qh = w + 128 + 32 * h;
      for (int c = 0; c < 2; ++c) {
        // 16 bytes at l = 16c feed sub-blocks 8h + c + {0, 2, 4, 6}.
        const uint8x16_t l0 = vld1q_u8(ql + 16 * c), l1 = vld1q_u8(ql + 32 + 16 * c);
        const uint8x16_t hb = vld1q_u8(qh + 16 * c);
        const uint8x16_t code[4] = {
            vorrq_u8(vandq_u8(l0, m4), vshlq_n_u8(vandq_u8(hb, m3), 4)),
            vorrq_u8(vandq_u8(l1, m4), vshlq_n_u8(vandq_u8(vshrq_n_u8(hb, 2), m3), 4)),
            vorrq_u8(vshrq_n_u8(l0, 4), vshlq_n_u8(vandq_u8(vshrq_n_u8(hb, 4), m3), 4)),
            vorrq_u8(vshrq_n_u8(l1, 4), vshlq_n_u8(vshrq_n_u8(hb, 6), 4))};
        for (int j = 0; j < 4; ++j) {
          const int i = 8 * h + 2 * j + c;
          s += scales[i] * dot16(vsubq_s8(as_s8(code[j]), off), a[b].qs + 16 * i);
        }
      }
    }
    r = std::fma(a[b].d * zq_rd_f16(w + 208), float(s), r);
  }
  return r;
}

#endif  // ZQ_NEON_KERNELS

// ---------------------------------------------------------------------------
// Kernel records

namespace {

#if ZQ_NEON_KERNELS
constexpr size_t kQ8K = sizeof(ZqActBlockQ8K), kQ80 = sizeof(ZqActBlockQ80), kQ81 = sizeof(ZqActBlockQ81);

const NeonDotKernel kKernelQ2K{vec_dot_q2_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ3K{vec_dot_q3_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ4K{vec_dot_q4_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ5K{vec_dot_q5_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ6K{vec_dot_q6_k, kQ8K, quantize_act_row_q8k};
const NeonDotKernel kKernelQ40{vec_dot_q4_0, kQ80, quantize_act_row_q80};
const NeonDotKernel kKernelQ41{vec_dot_q4_1, kQ81, quantize_act_row_q81};
const NeonDotKernel kKernelQ50{vec_dot_q5_0, kQ80, quantize_act_row_q80};
const NeonDotKernel kKernelQ51{vec_dot_q5_1, kQ81, quantize_act_row_q81};
const NeonDotKernel kKernelQ80{vec_dot_q8_0, kQ80, quantize_act_row_q80};

struct NamedKernel {
  const char* name;
  const NeonDotKernel* kernel;
};

const NamedKernel kKernels[] = {
    {"q2_k", &kKernelQ2K}, {"q3_k", &kKernelQ3K}, {"q4_k", &kKernelQ4K}, {"q5_k", &kKernelQ5K},
    {"q6_k", &kKernelQ6K}, {"q4_0", &kKernelQ40}, {"q4_1", &kKernelQ41}, {"q5_0", &kKernelQ50},
    {"q5_1", &kKernelQ51}, {"q8_0", &kKernelQ80},
};
#endif

}  // namespace

const NeonDotKernel* zq_neon_kernel(const std::string& codec) {
#if ZQ_NEON_KERNELS
  // Read at every call so the switch can be flipped while the process runs.
  const char* env = std::getenv("ZQ_CPU_NEON");
  if (env && std::strcmp(env, "0") == 0) return nullptr;
  for (const NamedKernel& k : kKernels) {
    if (codec == k.name) return k.kernel;
  }
#endif
  return nullptr;
}

bool zq_cpu_neon_available() { return zq_neon_kernel("q4_k") != nullptr; }

}  // namespace zorvane
