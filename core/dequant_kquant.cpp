// Decoders of the 256-weight K-quant codecs q2_k, q3_k, q4_k, q5_k and q6_k.
//
// Sub-block scales are formed in float first (d × scale), then applied to the
// integer code; q2_k, q4_k and q5_k subtract their minimum in one fused step.
#include <cmath>

#include "core/dequant.h"

namespace zorvane {

namespace {

// Weights per super-block; decoders write n / kSuper whole blocks, leaving any shorter tail of n
// unwritten.
constexpr size_t kSuper = 256;

// Eight 6-bit scales and eight 6-bit minimums of a q4_k / q5_k super-block.
struct ScaleMin {
  uint8_t sc[8];
  uint8_t mn[8];
};

// Entries 0..3 are the low six bits of s[0..3] (scales) and s[4..7] (minimums); entries 4..7 join
// a nibble of s[8..11], low for scales and high for minimums, with the top two bits of s[0..3] or
// s[4..7] as bits 4..5. Example: s[0] = 0xC5 and s[8] = 0x3A give sc[0] = 5 and sc[4] = 0x0A |
// 0x30 = 58.
inline ScaleMin unpack_scale_min(const uint8_t* s) {
  ScaleMin r;
  for (int i = 0; i < 4; ++i) {
    r.sc[i] = s[i] & 63;
    r.mn[i] = s[i + 4] & 63;
  }
  for (int i = 4; i < 8; ++i) {
    r.sc[i] = uint8_t((s[i + 4] & 0x0F) | ((s[i - 4] >> 6) << 4));
    r.mn[i] = uint8_t((s[i + 4] >> 4) | ((s[i] >> 6) << 4));
  }
  return r;
}

// Sixteen signed 6-bit q3_k scales (-32..31).
inline void unpack_q3_scales(const uint8_t* s, int out[16]) {
  // A nibble of s[0..7] gives bits 0..3 and a 2-bit pair of s[8 + j] gives bits 4..5, then 32 is
  // subtracted: s[0] = 0x07 and s[8] = 0x02 give out[0] = 39 - 32 = 7.
  for (int j = 0; j < 4; ++j) {
    out[j] = ((s[j] & 0x0F) | ((s[8 + j] & 3) << 4)) - 32;
    out[4 + j] = ((s[4 + j] & 0x0F) | (((s[8 + j] >> 2) & 3) << 4)) - 32;
    out[8 + j] = ((s[j] >> 4) | (((s[8 + j] >> 4) & 3) << 4)) - 32;
    out[12 + j] = ((s[4 + j] >> 4) | (((s[8 + j] >> 6) & 3) << 4)) - 32;
  }
}

}  // namespace

template <typename T>
ZQ_DECODER_FORMS void dequantize_q2_k(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kSuper;
  // 84 bytes: 16 scale bytes, 64 code bytes, then float16 d at 80 and dmin at 82.
  for (size_t b = 0; b < nb; ++b, src += 84, dst += kSuper) {
    const uint8_t* scales = src;
    const uint8_t* qs = src + 16;
    const float d = zq_rd_f16(src + 80);
    const float dmin = zq_rd_f16(src + 82);
    for (int h = 0; h < 2; ++h) {
      // Each code byte packs four 2-bit codes, one per shift t; weight 128h + 32t + 16k + l reads
      // bits 2t..2t+1 of byte 32h + 16k + l.
      for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < 2; ++k) {  // the two 16-weight sub-blocks of one shift
          const uint8_t c = scales[8 * h + 2 * t + k];
          // The low nibble is the scale and the high nibble the minimum: c = 0x35 with d = 0.5 and
          // dmin = 0.25 decodes code 2 to 2.5 * 2 - 0.75 = 4.25.
          const float dl = d * float(c & 0x0F);
          const float ml = dmin * float(c >> 4);
          const uint8_t* q = qs + 32 * h + 16 * k;
          T* y = dst + 128 * h + 32 * t + 16 * k;
          for (int l = 0; l < 16; ++l) zq_store(y + l, std::fma(dl, float((q[l] >> (2 * t)) & 3), -ml));
        }
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q3_k(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kSuper;
  // 110 bytes: 32 mask bytes, 64 code bytes at 32, 12 scale bytes at 96 and float16 d at 108.
  for (size_t b = 0; b < nb; ++b, src += 110, dst += kSuper) {
    const uint8_t* hmask = src;
    const uint8_t* qs = src + 32;
    int s[16];
    unpack_q3_scales(src + 96, s);
    const float d = zq_rd_f16(src + 108);
    for (int h = 0; h < 2; ++h) {
      for (int t = 0; t < 4; ++t) {
        // Both halves share the 32 mask bytes; bit 4h + t covers the weights of shift t in half h.
        const int bit = 4 * h + t;
        for (int k = 0; k < 2; ++k) {
          const float dl = d * float(s[8 * h + 2 * t + k]);
          const uint8_t* q = qs + 32 * h + 16 * k;
          const uint8_t* hm = hmask + 16 * k;
          T* y = dst + 128 * h + 32 * t + 16 * k;
          for (int l = 0; l < 16; ++l) {
            // A clear mask bit lowers the code by 4, giving -4..3: low bits 1 decode to -3, or to
            // 1 with the bit set.
            const int code = ((q[l] >> (2 * t)) & 3) - (((hm[l] >> bit) & 1) ? 0 : 4);
            zq_store(y + l, dl * float(code));
          }
        }
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q4_k(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kSuper;
  // 144 bytes: float16 d and dmin, 12 scale bytes at 4, 128 code bytes at 16.
  for (size_t b = 0; b < nb; ++b, src += 144, dst += kSuper) {
    const float d = zq_rd_f16(src);
    const float dmin = zq_rd_f16(src + 2);
    const ScaleMin sm = unpack_scale_min(src + 4);
    const uint8_t* qs = src + 16;
    // Each pass turns 32 bytes into 64 weights: low nibbles under sub-block 2p, high nibbles under
    // sub-block 2p + 1.
    for (int p = 0; p < 4; ++p) {
      const float d1 = d * float(sm.sc[2 * p]), m1 = dmin * float(sm.mn[2 * p]);
      const float d2 = d * float(sm.sc[2 * p + 1]), m2 = dmin * float(sm.mn[2 * p + 1]);
      const uint8_t* q = qs + 32 * p;
      T* y = dst + 64 * p;
      for (int l = 0; l < 32; ++l) {
        zq_store(y + l, std::fma(d1, float(q[l] & 0x0F), -m1));
        zq_store(y + 32 + l, std::fma(d2, float(q[l] >> 4), -m2));
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q5_k(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kSuper;
  // 176 bytes: laid out as q4_k up to byte 16, then 32 fifth-bit bytes and the 128 nibble bytes at
  // 48.
  for (size_t b = 0; b < nb; ++b, src += 176, dst += kSuper) {
    const float d = zq_rd_f16(src);
    const float dmin = zq_rd_f16(src + 2);
    const ScaleMin sm = unpack_scale_min(src + 4);
    const uint8_t* qh = src + 16;
    const uint8_t* qs = src + 48;
#pragma GCC unroll 4
    for (int p = 0; p < 4; ++p) {
      const float d1 = d * float(sm.sc[2 * p]), m1 = dmin * float(sm.mn[2 * p]);
      const float d2 = d * float(sm.sc[2 * p + 1]), m2 = dmin * float(sm.mn[2 * p + 1]);
      const uint8_t* q = qs + 32 * p;
      T* y = dst + 64 * p;
      for (int l = 0; l < 32; ++l) {
        // Bit 2p of qh[l] tops the low nibble and bit 2p + 1 the high one, giving codes 0..31:
        // nibble 5 with its bit set is 21.
        const int lo = (q[l] & 0x0F) + 16 * ((qh[l] >> (2 * p)) & 1);
        const int hi = (q[l] >> 4) + 16 * ((qh[l] >> (2 * p + 1)) & 1);
        zq_store(y + l, std::fma(d1, float(lo), -m1));
        zq_store(y + 32 + l, std::fma(d2, float(hi), -m2));
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q6_k(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kSuper;
  // 210 bytes: 128 low-nibble bytes, 64 high-pair bytes at 128, 16 int8 scales at 192 and float16
  // d at 208.
  for (size_t b = 0; b < nb; ++b, src += 210, dst += kSuper) {
    const float d = zq_rd_f16(src + 208);
    for (int h = 0; h < 2; ++h) {
      const uint8_t* L = src + 64 * h;
      const uint8_t* H = src + 128 + 32 * h;
      const int8_t* S = reinterpret_cast<const int8_t*>(src + 192 + 8 * h);
      T* Y = dst + 128 * h;
      for (int i = 0; i < 2; ++i) {  // l / 16: the sub-block within each quarter
        const float s1 = d * float(S[i]), s2 = d * float(S[i + 2]);
        const float s3 = d * float(S[i + 4]), s4 = d * float(S[i + 6]);
        for (int l = 16 * i; l < 16 * i + 16; ++l) {
          // The low nibbles of L[l] and L[l + 32] give quarters 0 and 1, their high nibbles
          // quarters 2 and 3, each topped by a 2-bit pair of H[l]; subtracting 32 spans -32..31.
          const int q1 = ((L[l] & 0x0F) | (((H[l] >> 0) & 3) << 4)) - 32;
          const int q2 = ((L[l + 32] & 0x0F) | (((H[l] >> 2) & 3) << 4)) - 32;
          const int q3 = ((L[l] >> 4) | (((H[l] >> 4) & 3) << 4)) - 32;
          const int q4 = ((L[l + 32] >> 4) | (((H[l] >> 6) & 3) << 4)) - 32;
          zq_store(Y + l, s1 * float(q1));
          zq_store(Y + l + 32, s2 * float(q2));
          zq_store(Y + l + 64, s3 * float(q3));
          zq_store(Y + l + 96, s4 * float(q4));
        }
      }
    }
  }
}

#define ZQ_INSTANTIATE(codec)                                                        \
  template void dequantize_##codec<float>(const uint8_t*, float*, size_t);           \
  template void dequantize_##codec<float16_t>(const uint8_t*, float16_t*, size_t);   \
  template void dequantize_##codec<bfloat16_t>(const uint8_t*, bfloat16_t*, size_t);

ZQ_INSTANTIATE(q2_k)
ZQ_INSTANTIATE(q3_k)
ZQ_INSTANTIATE(q4_k)
ZQ_INSTANTIATE(q5_k)
ZQ_INSTANTIATE(q6_k)

#undef ZQ_INSTANTIATE

}  // namespace zorvane
