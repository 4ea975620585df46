// Scalar reference of the activation quantizers and the integer dot kernels.
//
// Written weight by weight from the block layouts: every weight's integer code
// is taken where the decoder takes it, the integer sums are plain loops, and
// the float steps per block are spelled out one by one. It shares no code with
// the vector kernels and reads activation blocks by byte offset, so a layout
// slip on either side shows up as a mismatch.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/iq_tables.h"

namespace neon_ref {

// Reads a 16-bit little-endian value byte by byte, so the result does not depend on host byte
// order or on alignment. rd32 builds on it with the low half first: bytes 01 02 03 04 give
// 0x04030201.
inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) { return uint32_t(rd16(p)) | (uint32_t(rd16(p + 2)) << 16); }

// binary16 -> float, by its definition.
inline float half_to_float(uint16_t h) {
  // Splits the half into sign, a 5-bit exponent and a 10-bit mantissa. A normal value is (1 +
  // mant/1024) * 2^(exp-15), which equals (1024 + mant) * 2^(exp-25). Example: 0x3C00 has exp 15
  // and mant 0, so 1024 * 2^-10 = 1.0. A subnormal is mant * 2^-24, so 0x0001 gives 2^-24.
  const int sign = h >> 15, exp = (h >> 10) & 31, mant = h & 1023;
  float v;
  if (exp == 31) v = mant ? NAN : INFINITY;
  else if (exp == 0) v = std::ldexp(float(mant), -24);
  else v = std::ldexp(float(1024 + mant), exp - 25);
  return sign ? -v : v;
}
// Reads a half stored little-endian at p.
inline float f16(const uint8_t* p) { return half_to_float(rd16(p)); }

// Reads a float at any alignment through memcpy, in host byte order. wrf writes one the same way,
// so a block written by the quantizers reads back unchanged.
inline float rdf(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
inline void wrf(uint8_t* p, float f) { std::memcpy(p, &f, 4); }

// ---------------------------------------------------------------------------
// Activation quantizers

// Nearest integer, ties to even, as the arm64 conversion gives it whatever
// the rounding mode: round() takes halves away from zero in every mode, and
// an exact half that lands on an odd integer steps back to the even one. (In
// the default mode this is the float sum with 1.5 * 2^23.) Then clamped to
// -127..127 and only then narrowed; NaN gives 0.
inline int8_t code_of(float v) {
  // A NaN gives code 0 here. The quantizers still catch non-finite blocks earlier, so this path is
  // reached only by a NaN produced by the scaling itself.
  if (std::isnan(v)) return 0;
  // Any value of magnitude 2^22 or more, infinities included, would be clamped to 127 anyway.
  // Returning the saturated sign at once also keeps the later int32 conversion in range.
  if (!(std::fabs(v) < 4194304.0f)) return v > 0 ? 127 : -127;
  float r = std::round(v);
  // Only an exact half that round() pushed to an odd integer steps back toward zero. Example: 2.5
  // rounds to 3, which is odd, so it becomes 2. For -2.5, round gives -3 and fmod gives -1, so it
  // becomes -2. For 3.5, round gives 4, which is even, so it stays 4.
  if (std::fabs(v - std::trunc(v)) == 0.5f && std::fmod(r, 2.0f) != 0.0f) r -= std::copysign(1.0f, v);
  int32_t i = int32_t(r);
  // The clamp is symmetric, so -128 is never produced and every code can be negated without
  // overflow.
  if (i > 127) i = 127;
  if (i < -127) i = -127;
  return int8_t(i);
}

// A block holding a NaN or an infinity is all zeros but for d = NaN (and, in
// q81, s = NaN), so every product with it is NaN.
inline bool all_finite(const float* x, int n) {
  // Returns false on the first NaN or infinity of either sign.
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return false;
  }
  return true;
}

// q8k: d at 0, 256 codes at 4, sixteen int16 sums at 260; 292 bytes.
inline void quantize_q8k(const float* x, uint8_t* dst, int k) {
  // Only whole 256-value blocks are written. A tail of k % 256 values is ignored, and k < 256
  // writes nothing.
  for (int b = 0; b < k / 256; ++b) {
    const float* xb = x + 256 * b;
    uint8_t* blk = dst + 292 * b;
    // amax is the largest magnitude and max is the signed value that reaches it. The strict >
    // keeps the first one, so when +v and -v tie, the earlier element decides the sign of the
    // scale.
    float amax = 0, max = 0;
    for (int i = 0; i < 256; ++i) {
      if (std::fabs(xb[i]) > amax) {
        amax = std::fabs(xb[i]);
        max = xb[i];
      }
    }
    // Zeroing first means the non-finite and all-zero paths leave all codes and sums at zero. Only
    // d differs between the two paths: NaN in one, 0 in the other.
    std::memset(blk, 0, 292);
    if (!all_finite(xb, 256)) {
      wrf(blk, NAN);
      continue;
    }
    if (amax == 0) continue;
    // The scale is negative over the signed max, so the max element maps to exactly -127 and d =
    // 1/iscale carries the opposite sign. Example: max 2.54 gives iscale -50. An element 1.27
    // gives -63.5, which rounds to -64. Then d * code = -0.02 * -64 = 1.28.
    const float iscale = -127.0f / max;
    for (int i = 0; i < 256; ++i) {
      const float v = iscale * xb[i];
      blk[4 + i] = uint8_t(code_of(v));
    }
    // Sixteen int16 sums, one per 16 codes, each within -2032..2032, stored little-endian. The
    // kernels multiply these sums by mins or offsets instead of summing the codes again.
    for (int j = 0; j < 16; ++j) {
      int sum = 0;
      for (int i = 0; i < 16; ++i) sum += int8_t(blk[4 + 16 * j + i]);
      blk[260 + 2 * j] = uint8_t(sum & 0xFF);
      blk[261 + 2 * j] = uint8_t((sum >> 8) & 0xFF);
    }
    // d is written last because the memset cleared it.
    wrf(blk, 1.0f / iscale);
  }
}

// q80 (with_sum false): d at 0, 32 codes at 4; 36 bytes.
// q81 (with_sum true): d at 0, d * (sum of codes) at 4, 32 codes at 8; 40 bytes.
inline void quantize_q8_32(const float* x, uint8_t* dst, int k, bool with_sum) {
  // With the block sum, the codes move 4 bytes further to make room for s at offset 4.
  const int bytes = with_sum ? 40 : 36, qoff = with_sum ? 8 : 4;
  // Only whole 32-value blocks are written; a tail of k % 32 values is ignored.
  for (int b = 0; b < k / 32; ++b) {
    const float* xb = x + 32 * b;
    uint8_t* blk = dst + bytes * b;
    // A block with a NaN or infinity gets zero codes and NaN in d and s, as the comment above
    // all_finite states.
    if (!all_finite(xb, 32)) {
      std::memset(blk, 0, size_t(bytes));
      wrf(blk, NAN);
      if (with_sum) wrf(blk + 4, NAN);
      continue;
    }
    float amax = 0;
    for (int i = 0; i < 32; ++i) {
      if (std::fabs(xb[i]) > amax) amax = std::fabs(xb[i]);
    }
    // Unlike q8k, d here is never negative. The largest magnitude maps to ±127, and code_of clamps
    // any rounding overshoot. Example: amax 2.54 gives d 0.02 and id 50.
    const float d = amax / 127.0f;
    // An all-zero block gets id 0, so every code is 0, d is 0 and s is 0.
    const float id = d != 0 ? 1.0f / d : 0.0f;
    int sum = 0;
    for (int i = 0; i < 32; ++i) {
      const float v = id * xb[i];
      const int8_t c = code_of(v);
      blk[qoff + i] = uint8_t(c);
      sum += c;
    }
    wrf(blk, d);
    // s is computed in float from the integer sum, which lies in -4064..4064. dot_legacy uses s
    // for the min term.
    if (with_sum) wrf(blk + 4, d * float(sum));
  }
}

// ---------------------------------------------------------------------------
// Weight codes: c[k] is the integer the decoder multiplies by its float scale.

inline void codes_legacy(const std::string& codec, const uint8_t* x, int* c) {
  // q8_0 stores a 2-byte scale, read by dot_legacy, and then 32 int8 codes. The codes are taken as
  // they are.
  if (codec == "q8_0") {
    for (int j = 0; j < 32; ++j) c[j] = int8_t(x[2 + j]);
    return;
  }
  // The low nibble of qs[j] is weight j and the high nibble is weight j+16. For the 5-bit codecs,
  // bit j of qh adds the fifth bit of weight j and bit j+16 adds it for weight j+16. Codecs
  // without a min are centred by 8 or 16. Codecs with a min keep unsigned codes and add the min
  // separately. Example: q4_0 byte 0x3A gives c[0] = 10-8 = 2 and c[16] = 3-8 = -5.
  const bool five = codec == "q5_0" || codec == "q5_1";
  const bool has_min = codec == "q4_1" || codec == "q5_1";
  const uint8_t* qs = x + (codec == "q4_0" ? 2 : codec == "q4_1" ? 4 : codec == "q5_0" ? 6 : 8);
  const uint32_t qh = five ? rd32(x + (codec == "q5_0" ? 2 : 4)) : 0;
  const int offset = has_min ? 0 : (five ? 16 : 8);
  for (int j = 0; j < 16; ++j) {
    int lo = qs[j] & 15, hi = qs[j] >> 4;
    if (five) {
      lo |= ((qh >> j) & 1) << 4;
      hi |= ((qh >> (j + 16)) & 1) << 4;
    }
    c[j] = lo - offset;
    c[j + 16] = hi - offset;
  }
}

// The 16 scale bytes come first, then qs. Each 128-weight half reads 32 bytes: 2-bit field t of
// byte l becomes weight 128h+32t+l, and byte 16+l becomes weight 128h+32t+16+l. Codes are unsigned
// 0..3, and dot_kquant handles the offset with the min nibble.
inline void codes_q2_k(const uint8_t* x, int* c) {
  const uint8_t* qs = x + 16;
  for (int h = 0; h < 2; ++h)
    for (int t = 0; t < 4; ++t)
      for (int l = 0; l < 16; ++l) {
        c[128 * h + 32 * t + l] = (qs[32 * h + l] >> (2 * t)) & 3;
        c[128 * h + 32 * t + 16 + l] = (qs[32 * h + 16 + l] >> (2 * t)) & 3;
      }
}

// A 32-byte mask sits at offset 0, ahead of qs. Bit 4h+t of hm[l] (or hm[16+l]) is the high bit of
// the weight. When it is clear, 4 is subtracted, so codes span -4..3. Example: a 2-bit field of 1
// with a clear bit gives -3.
inline void codes_q3_k(const uint8_t* x, int* c) {
  const uint8_t* hm = x;
  const uint8_t* qs = x + 32;
  for (int h = 0; h < 2; ++h)
    for (int t = 0; t < 4; ++t) {
      const int bit = 4 * h + t;
      for (int l = 0; l < 16; ++l) {
        c[128 * h + 32 * t + l] = ((qs[32 * h + l] >> (2 * t)) & 3) - (((hm[l] >> bit) & 1) ? 0 : 4);
        c[128 * h + 32 * t + 16 + l] =
            ((qs[32 * h + 16 + l] >> (2 * t)) & 3) - (((hm[16 + l] >> bit) & 1) ? 0 : 4);
      }
    }
}

// q4_k (qh null) and q5_k.
inline void codes_q45_k(const uint8_t* qs, const uint8_t* qh, int* c) {
  // Byte 32p+l gives weight 64p+l from its low nibble and weight 64p+32+l from its high nibble. In
  // q5_k, bits 2p and 2p+1 of qh[l] add 16 to those two weights. Codes are 0..15 for q4_k and
  // 0..31 for q5_k.
  for (int p = 0; p < 4; ++p)
    for (int l = 0; l < 32; ++l) {
      c[64 * p + l] = (qs[32 * p + l] & 15) + (qh ? 16 * ((qh[l] >> (2 * p)) & 1) : 0);
      c[64 * p + 32 + l] = (qs[32 * p + l] >> 4) + (qh ? 16 * ((qh[l] >> (2 * p + 1)) & 1) : 0);
    }
}

// Each 128-weight half has 64 low-nibble bytes at 64h and 32 high-bit bytes at 128+32h. The four
// 2-bit pairs of H[l] complete weights l, l+32, l+64 and l+96. Subtracting 32 centres the 6-bit
// codes on -32..31.
inline void codes_q6_k(const uint8_t* x, int* c) {
  for (int h = 0; h < 2; ++h) {
    const uint8_t* L = x + 64 * h;
    const uint8_t* H = x + 128 + 32 * h;
    int* Y = c + 128 * h;
    for (int l = 0; l < 32; ++l) {
      Y[l] = ((L[l] & 15) | (((H[l] >> 0) & 3) << 4)) - 32;
      Y[l + 32] = ((L[l + 32] & 15) | (((H[l] >> 2) & 3) << 4)) - 32;
      Y[l + 64] = ((L[l] >> 4) | (((H[l] >> 4) & 3) << 4)) - 32;
      Y[l + 96] = ((L[l + 32] >> 4) | (((H[l] >> 6) & 3) << 4)) - 32;
    }
  }
}

// Sum of c[k] * a[k] over k in [first, first + n).
inline int32_t dsum(const int* c, const int8_t* a, int first, int n) {
  // The sum is exact integer arithmetic. The caller keeps first and n inside the code and
  // activation arrays.
  int32_t s = 0;
  for (int k = first; k < first + n; ++k) s += c[k] * a[k];
  return s;
}

// ---------------------------------------------------------------------------
// Legacy and iq4_nl kernels: four float lanes

inline int legacy_bytes(const std::string& codec) {
  // Any name not matched gets 24, the q5_1 size.
  if (codec == "q8_0") return 34;
  if (codec == "q4_0" || codec == "iq4_nl") return 18;
  if (codec == "q4_1") return 20;
  if (codec == "q5_0") return 22;
  return 24;  // q5_1
}

// Each block is worked as four float lanes. Lane j takes the integer dot of weights 4j..4j+3 and
// 16+4j..16+4j+3, times F, added by fma. The order of additions sets the float rounding, so
// regrouping these steps changes the low bits of the result.
inline float dot_legacy(const std::string& codec, const uint8_t* w, const uint8_t* act, int nb) {
  const bool with_min = codec == "q4_1" || codec == "q5_1";
  const bool one_acc = codec == "q5_0" || codec == "q5_1";
  const int wb = legacy_bytes(codec), ab = with_min ? 40 : 36, qoff = with_min ? 8 : 4;
  float A[4] = {0, 0, 0, 0}, B[4] = {0, 0, 0, 0};
  for (int b = 0; b < nb; ++b) {
    const uint8_t* x = w + wb * b;
    const uint8_t* y = act + ab * b;
    int c[32];
    // iq4_nl has the q4_0 layout, a half scale and 16 nibble bytes at offset 2, but its nibbles
    // index a value table instead of being offset.
    if (codec == "iq4_nl") {
      for (int j = 0; j < 16; ++j) {
        c[j] = zorvane::kvalues_iq4nl[x[2 + j] & 15];
        c[j + 16] = zorvane::kvalues_iq4nl[x[2 + j] >> 4];
      }
    } else {
      codes_legacy(codec, x, c);
    }
    const int8_t* a = reinterpret_cast<const int8_t*>(y + qoff);
    // F is the activation scale times the weight's half scale at offset 0.
    const float F = rdf(y) * f16(x);
    // Odd blocks of a pair go to B; an unpaired last block goes to A.
    float* acc = (!one_acc && (b & 1)) ? B : A;
    for (int j = 0; j < 4; ++j) {
      const int32_t P = dsum(c, a, 4 * j, 4) + dsum(c, a, 16 + 4 * j, 4);
      acc[j] = std::fma(float(P), F, acc[j]);
    }
  }
  float V;
  // q5 codecs use one lane set. The others add B and A lane by lane, then in pairs.
  if (one_acc) V = (A[0] + A[1]) + (A[2] + A[3]);
  else V = ((B[0] + A[0]) + (B[1] + A[1])) + ((B[2] + A[2]) + (B[3] + A[3]));
  if (!with_min) return V;
  float T = 0;
  // m is the weight block's half min at offset 2, and s is the activation's d * (sum of codes) at
  // offset 4. Their products give the min term, added once after the lanes.
  auto m = [&](int b) { return f16(w + wb * b + 2); };
  auto s = [&](int b) { return rdf(act + ab * b + 4); };
  if (codec == "q4_1") {
    int b = 0;
    // q4_1 pairs blocks: the product of the second block is rounded and then fused with the first.
    // An odd last block is fused alone. Example: nb 3 gives fma(m0, s0, m1*s1) and then fma(m2,
    // s2, T).
    for (; b + 1 < nb; b += 2) T = T + std::fma(m(b), s(b), m(b + 1) * s(b + 1));
    if (b < nb) T = std::fma(m(b), s(b), T);
  } else {
    for (int b = 0; b < nb; ++b) T = std::fma(m(b), s(b), T);
  }
  return T + V;
}

// ---------------------------------------------------------------------------
// K-quant kernels

inline int k_bytes(const std::string& codec) {
  // Any name not matched gets 210, the q6_k size.
  if (codec == "q2_k") return 84;
  if (codec == "q3_k") return 110;
  if (codec == "q4_k") return 144;
  if (codec == "q5_k") return 176;
  return 210;  // q6_k
}

// Unpacks 12 bytes into eight 6-bit scales and eight 6-bit mins. Entries 0..3 are the low 6 bits
// of bytes i and i+4. Entries 4..7 take a nibble of byte i+4 and use the top two bits of bytes i-4
// and i as bits 4..5. Example: i = 5 gives sc = (s[9] & 15) | ((s[1] >> 6) << 4).
inline void scales_k4(const uint8_t* s, int* sc, int* mn) {
  for (int i = 0; i < 8; ++i) {
    if (i < 4) {
      sc[i] = s[i] & 63;
      mn[i] = s[i + 4] & 63;
    } else {
      sc[i] = (s[i + 4] & 0x0F) | ((s[i - 4] >> 6) << 4);
      mn[i] = (s[i + 4] >> 4) | ((s[i] >> 6) << 4);
    }
  }
}

// Every codec here uses q8k activations of 292 bytes. The 16 block sums are copied as int16 in
// host byte order, which matches the little-endian bytes quantize_q8k writes on a little-endian
// host.
inline float dot_kquant(const std::string& codec, const uint8_t* w, const uint8_t* act, int nb) {
  float r = 0;
  const int wb = k_bytes(codec);
  for (int b = 0; b < nb; ++b) {
    const uint8_t* x = w + wb * b;
    const uint8_t* y = act + 292 * b;
    const float da = rdf(y);
    const int8_t* a = reinterpret_cast<const int8_t*>(y + 4);
    int16_t bs[16];
    std::memcpy(bs, y + 260, 32);
    int c[256];
    if (codec == "q2_k") {
      codes_q2_k(x, c);
      int32_t S = 0, M = 0;
      for (int i = 0; i < 16; ++i) {
        // Each scale byte covers 16 weights. Its low nibble scales their dot, and its high nibble
        // times their activation sum forms the min term. d is at 80 and dmin at 82, and the min
        // term is subtracted before the scale term is added.
        S += (x[i] & 15) * dsum(c, a, 16 * i, 16);
        M += (x[i] >> 4) * bs[i];
      }
      r = std::fma(da * f16(x + 80), float(S), std::fma(-(da * f16(x + 82)), float(M), r));
    } else if (codec == "q3_k") {
      codes_q3_k(x, c);
      const uint8_t* p = x + 96;
      int s[16];
      for (int j = 0; j < 4; ++j) {
        // Twelve bytes at 96 give sixteen 6-bit scales. Nibbles of bytes 0..7 are the low bits,
        // and the 2-bit pairs of bytes 8..11 are the high bits. Example: s[9] = (p[1] >> 4) |
        // (((p[9] >> 4) & 3) << 4). Subtracting 32 centres them, and d is at 108.
        s[j] = (p[j] & 0x0F) | ((p[8 + j] & 3) << 4);
        s[4 + j] = (p[4 + j] & 0x0F) | (((p[8 + j] >> 2) & 3) << 4);
        s[8 + j] = (p[j] >> 4) | (((p[8 + j] >> 4) & 3) << 4);
        s[12 + j] = (p[4 + j] >> 4) | (((p[8 + j] >> 6) & 3) << 4);
      }
      int32_t S = 0;
      for (int i = 0; i < 16; ++i) S += (s[i] - 32) * dsum(c, a, 16 * i, 16);
      r = std::fma(da * f16(x + 108), float(S), r);
    } else if (codec == "q4_k" || codec == "q5_k") {
      const bool five = codec == "q5_k";
      // q5_k has 32 bytes of high bits at 16 and its nibbles at 48. q4_k has its nibbles at 16.
      // Both have d at 0, dmin at 2 and packed scales at 4.
      codes_q45_k(x + (five ? 48 : 16), five ? x + 16 : nullptr, c);
      int sc[8], mn[8];
      scales_k4(x + 4, sc, mn);
      int32_t S = 0, M = 0;
      for (int i = 0; i < 8; ++i) {
        S += sc[i] * dsum(c, a, 32 * i, 32);
        // One min covers 32 weights, which are two of the 16-value activation sums.
        M += mn[i] * (bs[2 * i] + bs[2 * i + 1]);
      }
      const float d = f16(x), dmin = f16(x + 2);
      // q5_k and q4_k round the scale and min terms in different orders.
      if (five) r = r + std::fma(da * d, float(S), -(float(M) * (da * dmin)));
      else r = std::fma(da * d, float(S), std::fma(-(dmin * da), float(M), r));
    } else {  // q6_k
      codes_q6_k(x, c);
      int32_t S = 0;
      // q6_k stores 16 signed 8-bit scales at 192, one per 16 weights, and its half d at 208.
      for (int i = 0; i < 16; ++i) S += int8_t(x[192 + i]) * dsum(c, a, 16 * i, 16);
      r = std::fma(da * f16(x + 208), float(S), r);
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// Codec facts of the reference

inline bool is_legacy32(const std::string& codec) {
  // These names use 32-weight blocks and q80 or q81 activations. Every other name is treated as a
  // 256-weight codec.
  return codec == "q8_0" || codec == "q4_0" || codec == "q4_1" || codec == "q5_0" || codec == "q5_1" ||
         codec == "iq4_nl";
}

// Activation block bytes: 40 with a block sum, 36 plain, 292 for 256-weight codecs.
inline int act_bytes(const std::string& codec) {
  // Only the codecs with a min need the q81 block sum.
  if (codec == "q4_1" || codec == "q5_1") return 40;
  return is_legacy32(codec) ? 36 : 292;
}

// Chooses the quantizer from the activation block size, so it writes the same layout that vec_dot
// reads.
inline void quantize(const std::string& codec, const float* x, uint8_t* dst, int k) {
  if (act_bytes(codec) == 292) quantize_q8k(x, dst, k);
  else quantize_q8_32(x, dst, k, act_bytes(codec) == 40);
}

// ---------------------------------------------------------------------------
// 256-weight IQ kernels

// Coordinate j of a grid entry.
inline int coord(uint64_t entry, int j) { return int((entry >> (8 * j)) & 0xFF); }
// Reads the coordinate as a signed byte, for grids with negative entries.
inline int scoord(uint64_t entry, int j) { return int8_t(coord(entry, j)); }
// +v, or -v when bit j of the sign byte is set.
inline int signed_by(int v, int sign_byte, int j) { return ((sign_byte >> j) & 1) ? -v : v; }

// Every codec here uses q8k activations. The weight size is picked by name, and any name not
// matched falls to 56 bytes and the last branch. Some branches carry doubled or half-step scales;
// they are undone by one power-of-two factor after the loop. Such a factor only shifts the
// exponent unless the value overflows or becomes subnormal.
inline float dot_iq(const std::string& codec, const uint8_t* w, const uint8_t* act, int nb) {
  using namespace zorvane;
  const int wb = codec == "iq4_xs" ? 136 : codec == "iq3_s" ? 110 : codec == "iq3_xxs" ? 98
               : codec == "iq2_xxs" ? 66 : codec == "iq2_xs" ? 74 : codec == "iq2_s" ? 82
               : codec == "iq1_s" ? 50 : 56;
  float r = 0;
  for (int b = 0; b < nb; ++b) {
    const uint8_t* x = w + wb * b;
    const uint8_t* y = act + 292 * b;
    const float da = rdf(y);
    const int8_t* a = reinterpret_cast<const int8_t*>(y + 4);
    int16_t bs[16];
    std::memcpy(bs, y + 260, 32);
    int c[256];
    if (codec == "iq4_xs") {
      int32_t S = 0;
      for (int ib = 0; ib < 8; ++ib) {
        // Each 32-weight group has a 6-bit scale. Its low 4 bits come from a nibble of byte 4 +
        // ib/2 and its high 2 bits from the 16-bit word at 2. Example: ib = 3 takes the high
        // nibble of x[5] and bits 6..7 of the word. Subtracting 32 centres it.
        const int ls = ((x[4 + ib / 2] >> (4 * (ib % 2))) & 15) | (((rd16(x + 2) >> (2 * ib)) & 3) << 4);
        for (int j = 0; j < 16; ++j) {
          c[32 * ib + j] = kvalues_iq4nl[x[8 + 16 * ib + j] & 15];
          c[32 * ib + 16 + j] = kvalues_iq4nl[x[8 + 16 * ib + j] >> 4];
        }
        S += (ls - 32) * dsum(c, a, 32 * ib, 32);
      }
      r = std::fma(da * f16(x), float(S), r);
    } else if (codec == "iq3_xxs" || codec == "iq2_xxs") {
      const bool three = codec == "iq3_xxs";
      float e = 0, o = 0;
      for (int ib = 0; ib < 8; ++ib) {
        // u packs four 7-bit sign indices and a 4-bit scale in bits 28..31. iq3_xxs keeps u at
        // 66+4ib, with 8 grid bytes of 4 coordinates each. iq2_xxs keeps 4 grid bytes of 8
        // coordinates at 2+8ib, and u in the next 4 bytes.
        const uint32_t u = three ? rd32(x + 66 + 4 * ib) : rd32(x + 2 + 8 * ib + 4);
        for (int l = 0; l < 4; ++l) {
          const int S = ksigns_iq2xs[(u >> (7 * l)) & 127];
          for (int j = 0; j < 8; ++j) {
            int mag;
            if (three) mag = coord(iq3xxs_grid[x[2 + 8 * ib + 2 * l + j / 4]], j % 4);
            else mag = coord(iq2xxs_grid[x[2 + 8 * ib + l]], j);
            c[32 * ib + 8 * l + j] = signed_by(mag, S, j);
          }
        }
        const int32_t D = dsum(c, a, 32 * ib, 32);
        // The scale is applied as (u >> 28) + 0.5 in float. Even and odd groups collect separately
        // and are added once per block.
        if (ib % 2 == 0) e = std::fma(float(D), float(u >> 28) + 0.5f, e);
        else o = std::fma(float(D), float(u >> 28) + 0.5f, o);
      }
      r = std::fma(da * f16(x), o + e, r);
    } else if (codec == "iq2_xs") {
      float t = 0;
      for (int ib = 0; ib < 8; ++ib) {
        for (int l = 0; l < 4; ++l) {
          // In each 16-bit entry, the low 9 bits index the grid and the top 7 bits pick a sign
          // byte.
          const uint16_t v = rd16(x + 2 + 2 * (4 * ib + l));
          for (int j = 0; j < 8; ++j)
            c[32 * ib + 8 * l + j] = signed_by(coord(iq2xs_grid[v & 511], j), ksigns_iq2xs[v >> 9], j);
        }
        const int sc = x[66 + ib];
        // Scale nibbles at 66 cover 16 weights each and are applied as nibble + 0.5.
        t = std::fma(float(dsum(c, a, 32 * ib, 16)), float(sc & 15) + 0.5f, t);
        t = std::fma(float(dsum(c, a, 32 * ib + 16, 16)), float(sc >> 4) + 0.5f, t);
      }
      r = std::fma(da * f16(x), t, r);
    } else if (codec == "iq2_s") {
      int32_t S = 0;
      for (int ib = 0; ib < 8; ++ib) {
        for (int l = 0; l < 4; ++l) {
          // The 10-bit grid index is the byte at 2+4ib+l with two more bits from x[66+ib]. The
          // sign byte for each 8 weights is at 34+4ib+l.
          const int index = x[2 + 4 * ib + l] | (((x[66 + ib] >> (2 * l)) & 3) << 8);
          for (int j = 0; j < 8; ++j)
            c[32 * ib + 8 * l + j] = signed_by(coord(iq2s_grid[index], j), x[34 + 4 * ib + l], j);
        }
        const int sc = x[74 + ib];
        // 2s + 1 is twice s + 0.5, so the sum stays integer. The 0.125 factor at the end takes
        // this doubling into account.
        S += (2 * (sc & 15) + 1) * dsum(c, a, 32 * ib, 16) + (2 * (sc >> 4) + 1) * dsum(c, a, 32 * ib + 16, 16);
      }
      r = std::fma(da * f16(x), float(S), r);
    } else if (codec == "iq3_s") {
      int32_t S = 0;
      for (int ib = 0; ib < 8; ++ib) {
        const int qh = x[66 + ib];
        for (int l = 0; l < 4; ++l) {
          // The 9-bit indices take their high bit from qh at 66+ib. Sign bits 0..3 of the byte at
          // 74+4ib+l cover the first grid entry and bits 4..7 cover the second.
          const int i1 = x[2 + 8 * ib + 2 * l] | (((qh >> (2 * l)) & 1) << 8);
          const int i2 = x[2 + 8 * ib + 2 * l + 1] | (((qh >> (2 * l + 1)) & 1) << 8);
          const int sb = x[74 + 4 * ib + l];
          for (int j = 0; j < 4; ++j) {
            c[32 * ib + 8 * l + j] = signed_by(coord(iq3s_grid[i1], j), sb, j);
            c[32 * ib + 8 * l + 4 + j] = signed_by(coord(iq3s_grid[i2], j), sb, j + 4);
          }
        }
        // Scale nibbles at 106 serve two 32-weight groups per byte, as 2s + 1.
        const int s = (x[106 + ib / 2] >> (4 * (ib % 2))) & 15;
        S += (2 * s + 1) * dsum(c, a, 32 * ib, 32);
      }
      r = std::fma(da * f16(x), float(S), r);
    } else if (codec == "iq1_s") {
      int32_t G = 0, E = 0;
      for (int ib = 0; ib < 8; ++ib) {
        // The word at 34+2ib holds the 3-bit extensions of four 11-bit grid indices in bits
        // 3l..3l+2, the scale in bits 12..14 and, in bit 15, the sign of the shift term E.
        const uint16_t h = rd16(x + 34 + 2 * ib);
        for (int l = 0; l < 4; ++l) {
          const uint64_t g = iq1s_grid[x[2 + 4 * ib + l] | (((h >> (3 * l)) & 7) << 8)];
          for (int j = 0; j < 8; ++j) c[32 * ib + 8 * l + j] = scoord(g, j);
        }
        const int ls = 2 * ((h >> 12) & 7) + 1;
        G += ls * dsum(c, a, 32 * ib, 32);
        E += ((h >> 15) ? -1 : 1) * ls * (bs[2 * ib] + bs[2 * ib + 1]);
      }
      // E is applied through 0.125 next to the integer grid sum G, and the shift uses the
      // activation sums in place of the codes.
      r = std::fma(da * f16(x), std::fma(float(E), 0.125f, float(G)), r);
    } else {  // iq1_m
      // The half scale is put together from the top nibbles of four words at 48, with word i
      // giving bits 4i..4i+3.
      uint16_t sc[4];
      for (int i = 0; i < 4; ++i) sc[i] = rd16(x + 48 + 2 * i);
      const float d = half_to_float(uint16_t((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) |
                                             ((sc[3] >> 12) << 12)));
      int32_t G = 0, E = 0;
      for (int ib = 0; ib < 8; ++ib) {
        const int s = sc[ib / 2], sh = 6 * (ib % 2);
        // Each word holds four 3-bit scales, two per group, at shift 0 or 6. Each one is applied
        // as 2s + 1 to 16 weights.
        const int dl[2] = {2 * ((s >> sh) & 7) + 1, 2 * ((s >> (sh + 3)) & 7) + 1};
        const int e0 = x[32 + 2 * ib], e1 = x[32 + 2 * ib + 1];
        const int index[4] = {x[4 * ib] | ((e0 & 7) << 8), x[4 * ib + 1] | (((e0 >> 4) & 7) << 8),
                              x[4 * ib + 2] | ((e1 & 7) << 8), x[4 * ib + 3] | (((e1 >> 4) & 7) << 8)};
        // Bits 3 and 7 of each extension byte give the shift sign for 8 weights. Because of that,
        // E needs 8-value activation sums that it builds here, since bs only holds 16-value sums.
        const int sigma[4] = {(e0 & 8) ? -1 : 1, (e0 & 128) ? -1 : 1, (e1 & 8) ? -1 : 1, (e1 & 128) ? -1 : 1};
        for (int l = 0; l < 4; ++l)
          for (int j = 0; j < 8; ++j) c[32 * ib + 8 * l + j] = scoord(iq1s_grid[index[l]], j);
        for (int h = 0; h < 2; ++h) {
          const int first = 32 * ib + 16 * h;
          int A0 = 0, A1 = 0;
          for (int j = 0; j < 8; ++j) {
            A0 += a[first + j];
            A1 += a[first + 8 + j];
          }
          G += dl[h] * dsum(c, a, first, 16);
          E += dl[h] * (sigma[2 * h] * A0 + sigma[2 * h + 1] * A1);
        }
      }
      r = std::fma(da * d, std::fma(float(E), 0.125f, float(G)), r);
    }
  }
  // The factors undo the half-step and doubled scales of these branches. All other codecs return r
  // unchanged.
  if (codec == "iq3_xxs") return r * 0.5f;
  if (codec == "iq2_xxs" || codec == "iq2_xs") return r * 0.25f;
  if (codec == "iq2_s") return r * 0.125f;
  return r;
}

inline float vec_dot(const std::string& codec, const uint8_t* w, const uint8_t* act, int nb) {
  if (is_legacy32(codec)) return dot_legacy(codec, w, act, nb);
  // A name that is neither a legacy codec nor starts with 'q' goes to the IQ kernels.
  if (codec[0] == 'q') return dot_kquant(codec, w, act, nb);
  return dot_iq(codec, w, act, nb);
}

}  // namespace neon_ref
