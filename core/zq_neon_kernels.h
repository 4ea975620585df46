// Bodies of the integer dot kernels and activation quantizers.
//
// Each 16 weight codes are built in one byte vector and multiplied with 16
// activation codes by one signed dot-product instruction. All integer sums are
// exact, so their order is free; the float steps per block follow one fixed
// order, which makes every build and every instruction-set form (real NEON or
// the portable stand-in) give the same bits.
//
// Not a self-contained header: a file includes it once per form, inside that
// form's namespace, after core/zq_neon.h, core/zq_neon_forms.h,
// core/iq_tables.h, core/zq_types.h, <cmath>, <cstring> and the form's NEON
// vocabulary (core/zq_neon_compat.h). It defines the form's kernels and its
// table kForm. The x86 forms from AVX2 up define ZQ_NEON_X86_WIDE and
// ZQ_FORM_NS (their namespace) and take most kernels from core/zq_x86_kernels.h.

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

// Largest magnitude of n floats, or NaN when one of them is NaN: the bit
// patterns of magnitudes order as integers the way the values do, with every
// NaN above infinity. n is a multiple of 16; four running maxima of four lanes
// each keep the comparisons independent. The maximum is exact, so the order is
// free.
inline float abs_max(const float* x, int n) {
  int32x4_t m[4];
  for (int j = 0; j < 4; ++j) m[j] = vdupq_n_s32(0);
  for (int k = 0; k < n; k += 16) {
    for (int j = 0; j < 4; ++j) m[j] = vmaxq_s32(m[j], vreinterpretq_s32_f32(vabsq_f32(vld1q_f32(x + k + 4 * j))));
  }
  const int32_t bits = vmaxvq_s32(vmaxq_s32(vmaxq_s32(m[0], m[1]), vmaxq_s32(m[2], m[3])));
  float amax;
  std::memcpy(&amax, &bits, sizeof(amax));
  return amax;
}

// The scale of a block holding a NaN or an infinity (whose codes are 0): every
// product with it is NaN rather than a plausible number.
constexpr float kNonFiniteScale = __builtin_nanf("");

// q80 codes of one 32-float block; returns d.
inline float quantize_block32(const float* x, int8_t* qs) {
  const float amax = abs_max(x, 32);
  if (!std::isfinite(amax)) {
    std::memset(qs, 0, 32);
    return kNonFiniteScale;
  }
  const float d = amax / 127.0f;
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

// 16 bytes from two 64-bit halves (byte j of lo is byte j of the vector), such
// as two 8-coordinate grid entries or sign/delta patterns. Built in registers:
// a 16-byte load of two separate 8-byte stores would stall.
inline uint8x16_t bytes2(uint64_t lo, uint64_t hi) {
  return vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(lo), vcreate_u64(hi)));
}

// 0x10 in byte j of 16 where bit (first + j) of qh is set.
inline uint8x16_t fifth_bits(uint32_t qh, int first) {
  const uint64_t lo = uint64_t((qh >> first) & 0xFF) * 0x0101010101010101ull;
  const uint64_t hi = uint64_t((qh >> (first + 8)) & 0xFF) * 0x0101010101010101ull;
  const uint8x16_t bit = bytes2(0x8040201008040201ull, 0x8040201008040201ull);
  return vandq_u8(vtstq_u8(bytes2(lo, hi), bit), vdupq_n_u8(0x10));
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
    const uint8_t* x0 = w + size_t(b) * kBytes;
    const uint8_t* x1 = x0 + kBytes;
    codes(x0, w0, w1);
    acc0 = vfmaq_f32(acc0, lane_sums32(w0, w1, a[b].qs), vdupq_n_f32(a[b].d * zq_rd_f16(x0)));
    codes(x1, w0, w1);
    acc1 = vfmaq_f32(acc1, lane_sums32(w0, w1, a[b + 1].qs), vdupq_n_f32(a[b + 1].d * zq_rd_f16(x1)));
  }
  if (b < nb) {
    const uint8_t* x0 = w + size_t(b) * kBytes;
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
    const uint8_t* x = w + size_t(b) * kBytes;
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

// Eight 6-bit scales and minimums of q4_k / q5_k, byte i of sc and mn for
// sub-block i. Scales and minimums 0-3 are the low six bits of bytes 0-3 and
// 4-7; scales and minimums 4-7 have the nibbles of bytes 8-11 as low bits and
// the top two bits of bytes 0-3 (scales) and 4-7 (minimums) above them.
// Unpacked a word at a time into registers: small arrays on the stack would
// be stored bytewise and read back as vectors, which stalls.
inline void unpack_scales_k4(const uint8_t* s, uint64_t& sc, uint64_t& mn) {
  const uint32_t lo = zq_rd32(s), mid = zq_rd32(s + 4), hi = zq_rd32(s + 8);
  sc = (lo & 0x3F3F3F3Fu) | uint64_t((hi & 0x0F0F0F0Fu) | ((lo >> 2) & 0x30303030u)) << 32;
  mn = (mid & 0x3F3F3F3Fu) | uint64_t(((hi >> 4) & 0x0F0F0F0Fu) | ((mid >> 2) & 0x30303030u)) << 32;
}

inline int32_t byte_at(uint64_t v, int i) { return int32_t((v >> (8 * i)) & 0xFF); }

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
inline int32_t min_sum_k4(uint64_t mn, const int16_t* bsums) {
  int32_t m = 0;
  for (int i = 0; i < 8; ++i) m += byte_at(mn, i) * (bsums[2 * i] + bsums[2 * i + 1]);
  return m;
}

// ---------------------------------------------------------------------------
// IQ helpers

// 16 bytes from four 4-coordinate grid entries.
inline uint8x16_t bytes4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return bytes2(a | uint64_t(b) << 32, c | uint64_t(d) << 32);
}

// Magnitudes of two 8-weight groups, negated where bit j of their sign byte is set.
inline int8x16_t apply_sign_bits(uint8x16_t mag, uint8_t s0, uint8_t s1) {
  const uint8x16_t spread = bytes2(s0 * 0x0101010101010101ull, s1 * 0x0101010101010101ull);
  const uint8x16_t neg = vtstq_u8(spread, bytes2(0x8040201008040201ull, 0x8040201008040201ull));
  // (m ^ -1) - (-1) = -m; m ^ 0 - 0 = m.
  return vsubq_s8(as_s8(veorq_u8(mag, neg)), as_s8(neg));
}

// Magnitudes of two groups times the +-1 bytes of their 7-bit sign indexes.
inline int8x16_t apply_sign_index(uint8x16_t mag, uint32_t i0, uint32_t i1) {
  return vmulq_s8(as_s8(mag), as_s8(bytes2(keven_signs_q2xs[i0], keven_signs_q2xs[i1])));
}

// iq3_xxs / iq2_xxs: sub-block sums weighted by their 4-bit scale + 0.5, even
// and odd sub-blocks in separate float sums.
struct EvenOdd {
  float e = 0.0f, o = 0.0f;
  void add(int i, int32_t d, uint32_t u) {
    float& acc = (i & 1) ? o : e;
    acc = std::fma(float(d), float(u >> 28) + 0.5f, acc);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Activation quantizers

void quantize_act_row_q8k(const float* x, void* dst, int k) {
  auto* out = static_cast<ZqActBlockQ8K*>(dst);
  for (int b = 0; b < k / 256; ++b, x += 256) {
    ZqActBlockQ8K& blk = out[b];
    // The reference value is the first of the largest magnitude.
    const float amax = abs_max(x, 256);
    if (amax == 0.0f || !std::isfinite(amax)) {
      std::memset(&blk, 0, sizeof(blk));
      if (amax != 0.0f) blk.d = kNonFiniteScale;
      continue;
    }
    int first = 0;
    while (std::fabs(x[first]) != amax) ++first;
    const float max = x[first];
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

// The minimum term of q4_1 for NR activation rows: blocks in pairs, a last odd
// block on its own. Half widens an fp16 field.
template <int NR, float (*Half)(const uint8_t*) = zq_rd_f16>
inline void min_terms_q4_1(const uint8_t* w, const ZqActBlockQ81* const* act, int nb, float* t) {
  for (int k = 0; k < NR; ++k) t[k] = 0.0f;
  int b = 0;
  for (; b + 1 < nb; b += 2) {
    const float m0 = Half(w + size_t(b) * 20 + 2), m1 = Half(w + size_t(b + 1) * 20 + 2);
    for (int k = 0; k < NR; ++k) t[k] = t[k] + std::fma(m0, act[k][b].s, m1 * act[k][b + 1].s);
  }
  if (b < nb) {
    const float m = Half(w + size_t(b) * 20 + 2);
    for (int k = 0; k < NR; ++k) t[k] = std::fma(m, act[k][b].s, t[k]);
  }
}

// The minimum term of q5_1: block after block.
template <int NR, float (*Half)(const uint8_t*) = zq_rd_f16>
inline void min_terms_q5_1(const uint8_t* w, const ZqActBlockQ81* const* act, int nb, float* t) {
  for (int k = 0; k < NR; ++k) t[k] = 0.0f;
  for (int b = 0; b < nb; ++b) {
    const float m = Half(w + size_t(b) * 24 + 2);
    for (int k = 0; k < NR; ++k) t[k] = std::fma(m, act[k][b].s, t[k]);
  }
}

float vec_dot_q4_1(const uint8_t* w, const void* a, int nb) {
  const ZqActBlockQ81* act = q81(a);
  const float v = dot_two_acc<ZqActBlockQ81, 20>(w, act, nb, [](const uint8_t* x, int8x16_t& w0, int8x16_t& w1) {
    uint8x16_t lo, hi;
    nibbles(x + 4, lo, hi);
    w0 = as_s8(lo);
    w1 = as_s8(hi);
  });
  float t;
  min_terms_q4_1<1>(w, &act, nb, &t);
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
  float t;
  min_terms_q5_1<1>(w, &act, nb, &t);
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
    uint64_t sc, mn;
    unpack_scales_k4(w + 4, sc, mn);
    const int8_t* q8 = a[b].qs;
    int32_t s = 0;
    for (int p = 0; p < 4; ++p) {
      uint8x16_t lo0, hi0, lo1, hi1;
      nibbles(w + 16 + 32 * p, lo0, hi0);
      nibbles(w + 32 + 32 * p, lo1, hi1);
      s += byte_at(sc, 2 * p) * dot32(as_s8(lo0), as_s8(lo1), q8 + 64 * p);
      s += byte_at(sc, 2 * p + 1) * dot32(as_s8(hi0), as_s8(hi1), q8 + 64 * p + 32);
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
    uint64_t sc, mn;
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
      s += byte_at(sc, 2 * p) * dot32(as_s8(lo0), as_s8(lo1), q8 + 64 * p);
      s += byte_at(sc, 2 * p + 1) * dot32(as_s8(hi0), as_s8(hi1), q8 + 64 * p + 32);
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

// ---------------------------------------------------------------------------
// IQ codecs

float vec_dot_iq4_nl(const uint8_t* w, const void* a, int nb) {
  return dot_two_acc<ZqActBlockQ80, 18>(w, q80(a), nb, [](const uint8_t* x, int8x16_t& w0, int8x16_t& w1) {
    const int8x16_t values = vld1q_s8(kvalues_iq4nl);
    uint8x16_t lo, hi;
    nibbles(x + 2, lo, hi);
    w0 = vqtbl1q_s8(values, lo);
    w1 = vqtbl1q_s8(values, hi);
  });
}

float vec_dot_iq4_xs(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  const int8x16_t values = vld1q_s8(kvalues_iq4nl);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 136) {
    const uint16_t sh = zq_rd16(w + 2);
    const uint8_t* sl = w + 4;
    int32_t s = 0;
    for (int i = 0; i < 8; ++i) {
      const int ls = ((sl[i / 2] >> (4 * (i % 2))) & 0x0F) | (((sh >> (2 * i)) & 3) << 4);
      uint8x16_t lo, hi;
      nibbles(w + 8 + 16 * i, lo, hi);
      s += (ls - 32) * dot32(vqtbl1q_s8(values, lo), vqtbl1q_s8(values, hi), a[b].qs + 32 * i);
    }
    r = std::fma(a[b].d * zq_rd_f16(w), float(s), r);
  }
  return r;
}

float vec_dot_iq3_xxs(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 98) {
    EvenOdd acc;
    for (int i = 0; i < 8; ++i) {
      const uint8_t* q = w + 2 + 8 * i;
      const uint32_t u = zq_rd32(w + 66 + 4 * i);
      int8x16_t c[2];
      for (int half = 0; half < 2; ++half) {
        const int l = 2 * half;
        const uint8x16_t mag = bytes4(iq3xxs_grid[q[2 * l]], iq3xxs_grid[q[2 * l + 1]],
                                      iq3xxs_grid[q[2 * l + 2]], iq3xxs_grid[q[2 * l + 3]]);
        c[half] = apply_sign_index(mag, (u >> (7 * l)) & 127, (u >> (7 * l + 7)) & 127);
      }
      acc.add(i, dot32(c[0], c[1], a[b].qs + 32 * i), u);
    }
    r = std::fma(a[b].d * zq_rd_f16(w), acc.o + acc.e, r);
  }
  return r * 0.5f;
}

float vec_dot_iq2_xxs(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 66) {
    EvenOdd acc;
    for (int i = 0; i < 8; ++i) {
      const uint8_t* q = w + 2 + 8 * i;
      const uint32_t u = zq_rd32(q + 4);
      const int8x16_t c0 = apply_sign_index(bytes2(iq2xxs_grid[q[0]], iq2xxs_grid[q[1]]), u & 127, (u >> 7) & 127);
      const int8x16_t c1 =
          apply_sign_index(bytes2(iq2xxs_grid[q[2]], iq2xxs_grid[q[3]]), (u >> 14) & 127, (u >> 21) & 127);
      acc.add(i, dot32(c0, c1, a[b].qs + 32 * i), u);
    }
    r = std::fma(a[b].d * zq_rd_f16(w), acc.o + acc.e, r);
  }
  return r * 0.25f;
}

float vec_dot_iq2_xs(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 74) {
    float t = 0.0f;
    for (int i = 0; i < 8; ++i) {
      uint16_t v[4];
      for (int l = 0; l < 4; ++l) v[l] = zq_rd16(w + 2 + 8 * i + 2 * l);
      const int8x16_t c0 = apply_sign_index(bytes2(iq2xs_grid[v[0] & 511], iq2xs_grid[v[1] & 511]), v[0] >> 9, v[1] >> 9);
      const int8x16_t c1 = apply_sign_index(bytes2(iq2xs_grid[v[2] & 511], iq2xs_grid[v[3] & 511]), v[2] >> 9, v[3] >> 9);
      const uint8_t sc = w[66 + i];
      t = std::fma(float(dot16(c0, a[b].qs + 32 * i)), float(sc & 15) + 0.5f, t);
      t = std::fma(float(dot16(c1, a[b].qs + 32 * i + 16)), float(sc >> 4) + 0.5f, t);
    }
    r = std::fma(a[b].d * zq_rd_f16(w), t, r);
  }
  return r * 0.25f;
}

float vec_dot_iq2_s(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 82) {
    const uint8_t* qs = w + 2;
    const uint8_t* signs = w + 34;
    const uint8_t* qh = w + 66;
    int32_t s = 0;
    for (int i = 0; i < 8; ++i) {
      // Grid entries are looked up straight into registers (no small arrays).
      auto g = [&](int l) { return iq2s_grid[qs[4 * i + l] | (((qh[i] >> (2 * l)) & 3) << 8)]; };
      const int8x16_t c0 = apply_sign_bits(bytes2(g(0), g(1)), signs[4 * i], signs[4 * i + 1]);
      const int8x16_t c1 = apply_sign_bits(bytes2(g(2), g(3)), signs[4 * i + 2], signs[4 * i + 3]);
      const uint8_t sc = w[74 + i];
      s += (2 * (sc & 15) + 1) * dot16(c0, a[b].qs + 32 * i) + (2 * (sc >> 4) + 1) * dot16(c1, a[b].qs + 32 * i + 16);
    }
    r = std::fma(a[b].d * zq_rd_f16(w), float(s), r);
  }
  return r * 0.125f;
}

float vec_dot_iq3_s(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 110) {
    const uint8_t* qs = w + 2;
    const uint8_t* signs = w + 74;
    int32_t s = 0;
    for (int i = 0; i < 8; ++i) {
      const uint8_t* q = qs + 8 * i;
      const int h = w[66 + i];
      auto g = [&](int m) { return iq3s_grid[q[m] | (((h >> m) & 1) << 8)]; };
      auto codes = [&](int half) {
        const int m = 4 * half;
        return apply_sign_bits(bytes4(g(m), g(m + 1), g(m + 2), g(m + 3)), signs[4 * i + 2 * half],
                               signs[4 * i + 2 * half + 1]);
      };
      const int sc = (w[106 + i / 2] >> (4 * (i % 2))) & 15;
      s += (2 * sc + 1) * dot32(codes(0), codes(1), a[b].qs + 32 * i);
    }
    r = std::fma(a[b].d * zq_rd_f16(w), float(s), r);
  }
  return r;
}

float vec_dot_iq1_s(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 50) {
    const uint8_t* qs = w + 2;
    int32_t g = 0, e = 0;
    for (int i = 0; i < 8; ++i) {
      const uint16_t h = zq_rd16(w + 34 + 2 * i);
      auto grid = [&](int l) { return iq1s_grid[qs[4 * i + l] | (((h >> (3 * l)) & 7) << 8)]; };
      const int ls = 2 * ((h >> 12) & 7) + 1;
      g += ls * dot32(as_s8(bytes2(grid(0), grid(1))), as_s8(bytes2(grid(2), grid(3))), a[b].qs + 32 * i);
      const int32_t sum = a[b].bsums[2 * i] + a[b].bsums[2 * i + 1];
      e += (h & 0x8000) ? -ls * sum : ls * sum;
    }
    r = std::fma(a[b].d * zq_rd_f16(w), std::fma(float(e), 0.125f, float(g)), r);
  }
  return r;
}

float vec_dot_iq1_m(const uint8_t* w, const void* av, int nb) {
  const ZqActBlockQ8K* a = q8k(av);
  // +1 or -1 in each byte of an 8-weight group, by its delta bit.
  auto sigma = [](int bit) { return bit ? 0xFFFFFFFFFFFFFFFFull : 0x0101010101010101ull; };
  float r = 0.0f;
  for (int b = 0; b < nb; ++b, w += 56) {
    const uint8_t* qs = w;
    const uint8_t* qh = w + 32;
    uint16_t sc[4];
    for (int i = 0; i < 4; ++i) sc[i] = zq_rd16(w + 48 + 2 * i);
    const uint16_t dbits = uint16_t((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
    int32_t g = 0, e = 0;
    for (int i = 0; i < 8; ++i) {
      const int shift = 6 * (i % 2);
      const int dl[2] = {2 * ((sc[i / 2] >> shift) & 7) + 1, 2 * ((sc[i / 2] >> (shift + 3)) & 7) + 1};
      for (int half = 0; half < 2; ++half) {
        // qh byte 2i + half covers groups 2half and 2half + 1: index bits 8-10 and delta sign of each.
        const int q = qh[2 * i + half];
        const int8x16_t codes = as_s8(bytes2(iq1s_grid[qs[4 * i + 2 * half] | ((q & 7) << 8)],
                                             iq1s_grid[qs[4 * i + 2 * half + 1] | (((q >> 4) & 7) << 8)]));
        const int8x16_t sig = as_s8(bytes2(sigma(q & 0x08), sigma(q & 0x80)));
        const int8_t* act = a[b].qs + 32 * i + 16 * half;
        g += dl[half] * dot16(codes, act);
        e += dl[half] * dot16(sig, act);
      }
    }
    const float d = zq_f16_to_f32(dbits);
    r = std::fma(a[b].d * d, std::fma(float(e), 0.125f, float(g)), r);
  }
  return r;
}

// ---------------------------------------------------------------------------
// The form's table: the wide x86 bodies where the form has them.

// Several activation rows, one call each.
template <float (*Dot)(const uint8_t*, const void*, int)>
void dot_rows_each(const uint8_t* w, const void* acts, size_t stride, int nrows, int nb, float* out) {
  for (int r = 0; r < nrows; ++r) out[r] = Dot(w, static_cast<const uint8_t*>(acts) + size_t(r) * stride, nb);
}

// Several weight rows, one call each.
template <float (*Dot)(const uint8_t*, const void*, int)>
void dot_weight_rows_each(const uint8_t* w, size_t row_bytes, int nrows, const void* act, int nb, float* out) {
  for (int r = 0; r < nrows; ++r) out[r] = Dot(w + size_t(r) * row_bytes, act, nb);
}

#if defined(ZQ_NEON_X86_WIDE)
#include "core/zq_x86_kernels.h"
#define ZQ_FORM_ENTRY(codec, act, Act) wide::vec_dot_##codec,
#define ZQ_FORM_ROWS_ENTRY(codec, act, Act) wide::dot_rows_##codec,
#define ZQ_FORM_WEIGHT_ROWS_ENTRY(codec, act, Act) wide::dot_weight_rows_##codec,
#else
#define ZQ_FORM_ENTRY(codec, act, Act) vec_dot_##codec,
#define ZQ_FORM_ROWS_ENTRY(codec, act, Act) dot_rows_each<vec_dot_##codec>,
#define ZQ_FORM_WEIGHT_ROWS_ENTRY(codec, act, Act) dot_weight_rows_each<vec_dot_##codec>,
#endif
extern const detail::NeonKernelForm kForm;
const detail::NeonKernelForm kForm{ZQ_NEON_CODECS(ZQ_FORM_ENTRY) ZQ_NEON_CODECS(ZQ_FORM_ROWS_ENTRY)
                                       ZQ_NEON_CODECS(ZQ_FORM_WEIGHT_ROWS_ENTRY) quantize_act_row_q8k,
                                   quantize_act_row_q80, quantize_act_row_q81};
#undef ZQ_FORM_ENTRY
#undef ZQ_FORM_ROWS_ENTRY
#undef ZQ_FORM_WEIGHT_ROWS_ENTRY
