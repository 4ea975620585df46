// Legacy 32-weight encoders (q8_0, q4_0, q4_1, q5_0, q5_1) and the CPU
// encoder entry that routes every codec name.
#include <cmath>

#include "encode/enc_common.h"
#include "encode/encoders.h"

namespace zorvane {

namespace {

constexpr int QK = 32;

// Code = clamp(round_away(v) + bias, 0, hi), without overflow for any v.
inline uint8_t legacy_code(float v, int32_t bias, int32_t hi) {
  // The clamp runs on the centred value, so the code lands in 0..hi. For q4_0 (bias 8, hi 15) the
  // clamp is [-8, 7], and adding 8 gives 0..15.
  return uint8_t(zq_round_away_clamped(v, -bias, hi - bias) + bias);
}

// An all-zero block has d = 0. A zero inverse then makes every scaled value 0, so q8_0 writes 0
// codes, the _0 codecs write their bias and the _1 codecs write 0.
inline float inverse(float d) { return d != 0 ? 1.f / d : 0.f; }

float abs_max(const float* x) {
  float amax = 0;
  for (int j = 0; j < QK; ++j) {
    const float a = std::fabs(x[j]);
    if (a > amax) amax = a;
  }
  return amax;
}

void min_max(const float* x, float& mn, float& mx) {
  // The minimum and maximum start from x[0] rather than 0, so a block with only positive values
  // keeps a positive minimum.
  mn = mx = x[0];
  for (int j = 1; j < QK; ++j) {
    if (x[j] < mn) mn = x[j];
    if (x[j] > mx) mx = x[j];
  }
}

// 4-bit codes: byte j holds code j (low nibble) and code j + 16 (high).
void pack_nibbles(const uint8_t* q, uint8_t* qs) {
  // For example, q[3] = 5 and q[19] = 9 pack into qs[3] = 0x95.
  for (int j = 0; j < 16; ++j) qs[j] = uint8_t((q[j] & 15) | ((q[j + 16] & 15) << 4));
}

uint32_t fifth_bits(const uint8_t* q) {
  uint32_t qh = 0;
  // Bit 4 of code j becomes bit j of qh, so the low nibbles hold only bits 0..3.
  for (int j = 0; j < QK; ++j) qh |= uint32_t((q[j] >> 4) & 1) << j;
  return qh;
}

void block_q8_0(const float* x, uint8_t* out) {
  // Block layout is a float16 d followed by 32 int8 codes, 34 bytes. With amax 254, d = 2, and
  // -254 encodes as -127.
  const float d = abs_max(x) / 127.f;
  const float id = inverse(d);
  zq_put_f16(out, d);
  for (int j = 0; j < QK; ++j) {
    out[2 + j] = uint8_t(int8_t(zq_round_away_clamped(x[j] * id, -127, 127)));
  }
}

// Symmetric 4/5-bit: d = amax / (2^(bits-1) - 1), codes offset by 2^(bits-1).
template <int bits>
void block_qx_0(const float* x, uint8_t* out) {
  constexpr int32_t bias = 1 << (bits - 1);
  // The divisor is 7 for q4_0 and 15 for q5_0. The largest magnitude maps to ±7 or ±15 before the
  // bias is added.
  const float d = abs_max(x) / float(bias - 1);
  const float id = inverse(d);
  zq_put_f16(out, d);
  uint8_t q[QK];
  for (int j = 0; j < QK; ++j) q[j] = legacy_code(x[j] * id, bias, 2 * bias - 1);
  // q5_0 writes d, then 4 bytes of fifth bits, then 16 nibble bytes, 22 bytes in all. q4_0 drops
  // the fifth bits, giving 18 bytes.
  if constexpr (bits == 5) {
    zq_wr32(out + 2, fifth_bits(q));
    pack_nibbles(q, out + 6);
  } else {
    pack_nibbles(q, out + 2);
  }
}

// Asymmetric 4/5-bit: d = (max - min) / (2^bits - 1), m = min.
template <int bits>
void block_qx_1(const float* x, uint8_t* out) {
  constexpr int32_t top = (1 << bits) - 1;
  float mn, mx;
  min_max(x, mn, mx);
  // When every value is equal, d = 0 and all codes are 0, so the block decodes to mn alone.
  const float d = (mx - mn) / float(top);
  const float id = inverse(d);
  zq_put_f16(out, d);
  zq_put_f16(out + 2, mn);
  uint8_t q[QK];
  for (int j = 0; j < QK; ++j) q[j] = legacy_code((x[j] - mn) * id, 0, top);
  // The minimum takes bytes 2..3, so q5_1 is 24 bytes and q4_1 is 20.
  if constexpr (bits == 5) {
    zq_wr32(out + 4, fifth_bits(q));
    pack_nibbles(q, out + 8);
  } else {
    pack_nibbles(q, out + 4);
  }
}

template <typename T>
void encode_blocks(const T* x, uint8_t* out, size_t n, void (*block)(const float*, uint8_t*),
                   size_t block_bytes) {
  float v[QK];
  // Only whole blocks are encoded. With n = 70, two blocks are written and the last 6 values are
  // skipped.
  for (size_t i = 0; i < n / QK; ++i) {
    zq_widen<T, QK>(x + i * QK, v);
    block(v, out + i * block_bytes);
  }
}

struct LegacyCodec {
  const char* name;
  void (*block)(const float*, uint8_t*);
  size_t bytes;
};

// Each byte count must match what its block function writes, since it is the stride between output
// blocks.
constexpr LegacyCodec kLegacy[] = {
    {"q8_0", block_q8_0, 34},        {"q4_0", block_qx_0<4>, 18}, {"q4_1", block_qx_1<4>, 20},
    {"q5_0", block_qx_0<5>, 22},     {"q5_1", block_qx_1<5>, 24},
};

}  // namespace

template <typename T>
void zorq_quantize_dispatch(const T* x, uint8_t* out, size_t n, const std::string& codec,
                            const float* imatrix, size_t imatrix_len) {
  for (const auto& c : kLegacy) {
    if (codec == c.name) {
      // The legacy codecs take no importance, but a malformed vector is refused
      // alike for every codec.
      zq_check_importance_len(codec, QK, imatrix, imatrix_len);
      encode_blocks(x, out, n, c.block, c.bytes);
      return;
    }
  }
  using KEncoder = void (*)(const T*, uint8_t*, size_t, const float*, size_t);
  KEncoder k = nullptr;
  if (codec == "q2_k") k = quantize_q2_k<T>;
  else if (codec == "q3_k") k = quantize_q3_k<T>;
  else if (codec == "q4_k") k = quantize_q45_k<T, 4>;
  else if (codec == "q5_k") k = quantize_q45_k<T, 5>;
  else if (codec == "q6_k") k = quantize_q6_k<T>;
  if (k) {
    // The K-quant encoders work on 256-value superblocks, so the importance length is checked
    // against 256.
    zq_check_importance_len(codec, 256, imatrix, imatrix_len);
    std::vector<float> scratch;
    k(x, out, n, zq_search_importance(imatrix, imatrix_len, n, 256, scratch), imatrix_len);
    return;
  }
  // Names matched by neither table above fall through to the IQ dispatcher, which encodes its own
  // codecs and refuses the rest.
  zorq_iq_quantize_dispatch(x, out, n, codec, imatrix, imatrix_len);
}

#define ZQ_INSTANTIATE(T)                                                                    \
  template void zorq_quantize_dispatch<T>(const T*, uint8_t*, size_t, const std::string&, \
                                          const float*, size_t);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
