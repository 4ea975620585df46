// Decoders of the 32-weight legacy codecs q8_0, q4_0, q4_1, q5_0 and q5_1.
//
// Codes are offset as integers and converted to float exactly; the scaled
// value is rounded once into T. q4_1 and q5_1 add their minimum fused.
#include <cmath>

#include "core/dequant.h"

namespace zorvane {

namespace {

// Weights per block; a tail of n shorter than 32 is left unwritten.
constexpr size_t kBlock = 32;

// Fifth code bit of weight j from the 32-bit high-bit word.
inline int high_bit(uint32_t qh, int j) { return int((qh >> j) & 1u) << 4; }

}  // namespace

template <typename T>
ZQ_DECODER_FORMS void dequantize_q8_0(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kBlock;
  // 34 bytes: float16 d, then 32 codes read as int8, so bytes from 0x80 up are negative.
  for (size_t b = 0; b < nb; ++b, src += 34, dst += kBlock) {
    const float d = zq_rd_f16(src);
    const uint8_t* qs = src + 2;
    for (int j = 0; j < 32; ++j) zq_store(dst + j, d * float(int8_t(qs[j])));
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q4_0(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kBlock;
  // 18 bytes: d, then 16 bytes whose low nibble is weight j and high nibble weight j + 16. With d
  // = 0.5, byte 0x3C gives 0.5 * (12 - 8) = 2 and 0.5 * (3 - 8) = -2.5.
  for (size_t b = 0; b < nb; ++b, src += 18, dst += kBlock) {
    const float d = zq_rd_f16(src);
    const uint8_t* qs = src + 2;
    for (int j = 0; j < 16; ++j) {
      zq_store(dst + j, d * float((qs[j] & 0x0F) - 8));
      zq_store(dst + j + 16, d * float((qs[j] >> 4) - 8));
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q4_1(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kBlock;
  // 20 bytes: d, minimum m, 16 code bytes; unsigned codes 0..15 with m added, rounded once by fma.
  for (size_t b = 0; b < nb; ++b, src += 20, dst += kBlock) {
    const float d = zq_rd_f16(src);
    const float m = zq_rd_f16(src + 2);
    const uint8_t* qs = src + 4;
    for (int j = 0; j < 16; ++j) {
      zq_store(dst + j, std::fma(d, float(qs[j] & 0x0F), m));
      zq_store(dst + j + 16, std::fma(d, float(qs[j] >> 4), m));
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q5_0(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kBlock;
  // 22 bytes: d, a 32-bit word whose bit j tops weight j, then 16 nibble bytes.
  for (size_t b = 0; b < nb; ++b, src += 22, dst += kBlock) {
    const float d = zq_rd_f16(src);
    const uint32_t qh = zq_rd32(src + 2);
    const uint8_t* qs = src + 6;
    for (int j = 0; j < 16; ++j) {
      // Subtracting 16 spans -16..15: nibble 3 with its bit set gives 19 - 16 = 3.
      zq_store(dst + j, d * float(((qs[j] & 0x0F) | high_bit(qh, j)) - 16));
      zq_store(dst + j + 16, d * float(((qs[j] >> 4) | high_bit(qh, j + 16)) - 16));
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_q5_1(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / kBlock;
  // 24 bytes: d, m, the high-bit word, then 16 nibble bytes; unsigned codes 0..31 plus m.
  for (size_t b = 0; b < nb; ++b, src += 24, dst += kBlock) {
    const float d = zq_rd_f16(src);
    const float m = zq_rd_f16(src + 2);
    const uint32_t qh = zq_rd32(src + 4);
    const uint8_t* qs = src + 8;
    for (int j = 0; j < 16; ++j) {
      zq_store(dst + j, std::fma(d, float((qs[j] & 0x0F) | high_bit(qh, j)), m));
      zq_store(dst + j + 16, std::fma(d, float((qs[j] >> 4) | high_bit(qh, j + 16)), m));
    }
  }
}

#define ZQ_INSTANTIATE(codec)                                                        \
  template void dequantize_##codec<float>(const uint8_t*, float*, size_t);           \
  template void dequantize_##codec<float16_t>(const uint8_t*, float16_t*, size_t);   \
  template void dequantize_##codec<bfloat16_t>(const uint8_t*, bfloat16_t*, size_t);

ZQ_INSTANTIATE(q8_0)
ZQ_INSTANTIATE(q4_0)
ZQ_INSTANTIATE(q4_1)
ZQ_INSTANTIATE(q5_0)
ZQ_INSTANTIATE(q5_1)

#undef ZQ_INSTANTIATE

}  // namespace zorvane
