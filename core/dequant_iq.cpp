// CPU decoders of the IQ codecs (lattice, sign and code-book formats).
//
// Every value is computed in float and rounded once by zq_store. Fields are read
// byte-wise (blocks are unaligned) and every table index is formed from a fixed
// number of bits, so no byte pattern can index outside a table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/dequant.h"
#include "core/iq_tables.h"
#include "core/zq_types.h"

namespace zorvane {

namespace {

// Weights per block: 32 for iq4_nl, 256 for the rest. Those walk eight sub-blocks of 32, and all
// but iq4_xs split each sub-block into four groups of eight.
constexpr size_t QK_NL = 32;
constexpr size_t QK_K = 256;

// The step each decoder takes through src; each equals the offset just past the last field its
// decoder reads, e.g. iq4_xs reads 8 + 8 * 16 = 136 bytes.
constexpr size_t IQ4_NL_BYTES = 18;
constexpr size_t IQ4_XS_BYTES = 136;
constexpr size_t IQ3_XXS_BYTES = 98;
constexpr size_t IQ3_S_BYTES = 110;
constexpr size_t IQ2_XXS_BYTES = 66;
constexpr size_t IQ2_XS_BYTES = 74;
constexpr size_t IQ2_S_BYTES = 82;
constexpr size_t IQ1_S_BYTES = 50;
constexpr size_t IQ1_M_BYTES = 56;

// Eight lanes of float (GCC / Clang vector extensions: the same IEEE
// operation in every lane, vectorised wherever the target allows).
typedef float F8 __attribute__((vector_size(32)));
// Same 32-byte width as F8, so reinterpret_cast between them relabels each lane's bits without
// converting values.
typedef uint32_t U8 __attribute__((vector_size(32)));
typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef int8_t SBytes8 __attribute__((vector_size(8)));

// Vectors pass by reference here: by value, their size would change the
// calling convention between the baseline and the AVX builds.

// The eight byte coordinates of a grid entry, unsigned or signed, as floats.
inline void coords_u8(uint64_t entry, F8& out) {
  // memcpy puts byte j of the entry as stored in memory into lane j, the low byte first on
  // little-endian hosts.
  Bytes8 b;
  std::memcpy(&b, &entry, 8);
  out = __builtin_convertvector(b, F8);
}
inline void coords_s8(uint64_t entry, F8& out) {
  SBytes8 b;
  std::memcpy(&b, &entry, 8);
  // Signed reading: a byte 0xFF gives -1.0f here but 255.0f in coords_u8.
  out = __builtin_convertvector(b, F8);
}

// v with lane j's sign flipped where bit j of `signs` is set.
inline void flip_signs(F8& v, uint8_t signs) {
  const U8 bit = {1, 2, 4, 8, 16, 32, 64, 128};
  // Adding signs to a zero vector broadcasts it to every lane, and the mask keeps bit j in lane j;
  // signs = 0x05 leaves lanes 0 and 2 nonzero.
  const U8 set = (U8{} + signs) & bit;
  // A vector comparison gives all ones in each true lane; masking to 0x80000000 keeps only the
  // float sign bit.
  const U8 flip = reinterpret_cast<U8>(set != 0) & 0x80000000u;
  // XOR on the sign bit negates exactly, with no rounding, and turns 0.0f into -0.0f.
  v = reinterpret_cast<F8>(reinterpret_cast<U8>(v) ^ flip);
}

template <typename T>
inline void store8(T* y, const F8& v) {
  if constexpr (std::is_same_v<T, float>) {
    // Float output takes the lanes as they are; y needs room for eight floats but no alignment.
    std::memcpy(y, &v, sizeof(v));
  } else {
    // Other types round each lane once through zq_store.
    for (int j = 0; j < 8; ++j) zq_store(y + j, v[j]);
  }
}

// Eight weights of a group: db times the unsigned grid coordinates, signs from `signs`.
template <typename T>
inline void store_group8(T* y, float db, uint64_t grid, uint8_t signs) {
  F8 v;
  coords_u8(grid, v);
  // Scaling before the flip gives the same bits as flipping first, because negation is exact.
  v = db * v;
  flip_signs(v, signs);
  store8(y, v);
}

// Eight weights from two 4-coordinate grid entries; sign bits 0-3 and 4-7.
template <typename T>
inline void store_group4x2(T* y, float db, uint32_t g1, uint32_t g2, uint8_t signs) {
  // g1 fills the low 32 bits, so on little-endian hosts its four coordinates land in lanes 0-3 and
  // g2's in lanes 4-7.
  store_group8(y, db, g1 | uint64_t(g2) << 32, signs);
}

// Eight weights of a ternary group: dl * (coordinate + delta), delta added first.
template <typename T>
inline void store_group_ternary(T* y, float dl, uint64_t grid, float delta) {
  F8 v;
  coords_s8(grid, v);
  // Coordinate 1 with delta -0.125 gives 0.875 * dl.
  v = dl * (v + delta);
  store8(y, v);
}

// iq2_xs / iq2_s: one scale nibble for groups 0-1, the other for groups 2-3.
inline float iq2_group_scale(float d, uint8_t scales, int l) {
  // scales = 0x3A gives s = 10 for l = 1 and s = 3 for l = 3, the latter scaling by (d * 3.5) *
  // 0.25.
  const int s = l < 2 ? (scales & 0x0F) : (scales >> 4);
  return (d * (0.5f + float(s))) * 0.25f;
}

}  // namespace

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq4_nl(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_NL;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* b = src + i * IQ4_NL_BYTES;
    T* y = dst + i * QK_NL;
    const float d = zq_rd_f16(b);
    const uint8_t* qs = b + 2;
    for (int j = 0; j < 16; ++j) {
      // Byte j holds weight j in its low nibble and weight j + 16 in its high one, so neighbouring
      // weights come from different bytes; each table index is 0-15.
      zq_store(y + j, d * float(kvalues_iq4nl[qs[j] & 0x0F]));
      zq_store(y + j + 16, d * float(kvalues_iq4nl[qs[j] >> 4]));
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq4_xs(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ4_XS_BYTES;
    T* y = dst + i * QK_K;
    const float d = zq_rd_f16(blk);
    const uint16_t scales_h = zq_rd16(blk + 2);
    const uint8_t* scales_l = blk + 4;
    for (int b = 0; b < 8; ++b) {
      // The low four bits come from a nibble of scales_l (low nibble for even b), the top two from
      // bits 2b and 2b+1 of scales_h. For b = 3, these are the high nibble of scales_l[1] and bits
      // 6-7, and the 0..63 result is shifted to -32..31.
      const int ls = ((scales_l[b / 2] >> (4 * (b % 2))) & 0x0F) | (((scales_h >> (2 * b)) & 3) << 4);
      const float dl = d * float(ls - 32);
      // Each sub-block's 32 weights sit in 16 bytes starting at byte 8.
      const uint8_t* q = blk + 8 + 16 * b;
      T* yb = y + 32 * b;
      for (int j = 0; j < 16; ++j) {
        zq_store(yb + j, dl * float(kvalues_iq4nl[q[j] & 0x0F]));
        zq_store(yb + 16 + j, dl * float(kvalues_iq4nl[q[j] >> 4]));
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq3_xxs(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ3_XXS_BYTES;
    T* y = dst + i * QK_K;
    const float d = zq_rd_f16(blk);
    const uint8_t* qs = blk + 2;
    // After 64 bytes of grid indices come eight 32-bit words, one per sub-block: bits 0-27 hold
    // four 7-bit sign indices, bits 28-31 the scale.
    const uint8_t* sign_scale = blk + 66;
    for (int b = 0; b < 8; ++b) {
      const uint32_t u = zq_rd32(sign_scale + 4 * b);
      // A top nibble of 3 gives db = (d * 3.5) * 0.5.
      const float db = (d * (0.5f + float(u >> 28))) * 0.5f;
      for (int l = 0; l < 4; ++l) {
        // A table lookup turns group l's 7-bit index into its byte of eight sign bits.
        const uint8_t signs = ksigns_iq2xs[(u >> (7 * l)) & 127];
        // Each group of eight takes two 4-coordinate grid entries indexed by consecutive qs bytes.
        store_group4x2(y + 32 * b + 8 * l, db, iq3xxs_grid[qs[8 * b + 2 * l]],
                       iq3xxs_grid[qs[8 * b + 2 * l + 1]], signs);
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq3_s(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ3_S_BYTES;
    T* y = dst + i * QK_K;
    const float d = zq_rd_f16(blk);
    const uint8_t* qs = blk + 2;
    // After the scale come 64 index bytes, 8 bytes of ninth index bits, 32 sign bytes and 4 scale
    // bytes.
    const uint8_t* qh = blk + 66;
    const uint8_t* signs = blk + 74;
    const uint8_t* scales = blk + 106;
    for (int b = 0; b < 8; ++b) {
      const uint8_t c = scales[b / 2];
      const int s = (b % 2 == 0) ? (c & 0x0F) : (c >> 4);
      // Odd multipliers only: s = 0 gives d, s = 15 gives 31 * d.
      const float db = d * float(1 + 2 * s);
      for (int l = 0; l < 4; ++l) {
        // Bit 2l of qh[b] is the ninth bit of the first index and bit 2l+1 that of the second, so
        // both fall in 0..511.
        const int i1 = qs[8 * b + 2 * l] | (((qh[b] >> (2 * l)) & 1) << 8);
        const int i2 = qs[8 * b + 2 * l + 1] | (((qh[b] >> (2 * l + 1)) & 1) << 8);
        // The signs are a raw byte per group, bit j for lane j, with no table lookup as in
        // iq3_xxs.
        store_group4x2(y + 32 * b + 8 * l, db, iq3s_grid[i1], iq3s_grid[i2], signs[4 * b + l]);
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq2_xxs(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ2_XXS_BYTES;
    T* y = dst + i * QK_K;
    const float d = zq_rd_f16(blk);
    for (int b = 0; b < 8; ++b) {
      // Each sub-block is eight bytes: four grid-index bytes, then a 32-bit word laid out as in
      // iq3_xxs.
      const uint8_t* a = blk + 2 + 8 * b;
      const uint32_t u = zq_rd32(a + 4);
      // Same scale field as iq3_xxs, but with a factor 0.25 instead of 0.5.
      const float db = (d * (0.5f + float(u >> 28))) * 0.25f;
      for (int l = 0; l < 4; ++l) {
        store_group8(y + 32 * b + 8 * l, db, iq2xxs_grid[a[l]], ksigns_iq2xs[(u >> (7 * l)) & 127]);
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq2_xs(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ2_XS_BYTES;
    T* y = dst + i * QK_K;
    const float d = zq_rd_f16(blk);
    const uint8_t* qs = blk + 2;
    const uint8_t* scales = blk + 66;
    for (int b = 0; b < 8; ++b) {
      for (int l = 0; l < 4; ++l) {
        // Per group, a 16-bit word: the low 9 bits index the grid (0..511), the top 7 bits the
        // sign table.
        const uint16_t v = zq_rd16(qs + 2 * (4 * b + l));
        store_group8(y + 32 * b + 8 * l, iq2_group_scale(d, scales[b], l), iq2xs_grid[v & 511],
                     ksigns_iq2xs[v >> 9]);
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq2_s(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ2_S_BYTES;
    T* y = dst + i * QK_K;
    const float d = zq_rd_f16(blk);
    // After the scale come 32 index bytes, 32 raw sign bytes, 8 bytes of high index bits and 8
    // scale bytes.
    const uint8_t* qs = blk + 2;
    const uint8_t* signs = blk + 34;
    const uint8_t* qh = blk + 66;
    const uint8_t* scales = blk + 74;
    for (int b = 0; b < 8; ++b) {
      for (int l = 0; l < 4; ++l) {
        // Two bits of qh[b] per group extend the qs byte to a 10-bit index, 0..1023.
        const int index = qs[4 * b + l] | (((qh[b] >> (2 * l)) & 3) << 8);
        store_group8(y + 32 * b + 8 * l, iq2_group_scale(d, scales[b], l), iq2s_grid[index],
                     signs[4 * b + l]);
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq1_s(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ1_S_BYTES;
    T* y = dst + i * QK_K;
    const float d = zq_rd_f16(blk);
    const uint8_t* qs = blk + 2;
    const uint8_t* qh = blk + 34;
    for (int b = 0; b < 8; ++b) {
      // One word per sub-block: bits 0-11 give each group three extra index bits, bits 12-14 the
      // scale, bit 15 the sign of delta.
      const uint16_t h = zq_rd16(qh + 2 * b);
      // Odd multipliers 1..15: bits 12-14 equal to 5 give 11 * d.
      const float dl = d * float(2 * ((h >> 12) & 7) + 1);
      const float delta = (h & 0x8000) ? -0.125f : 0.125f;
      for (int l = 0; l < 4; ++l) {
        // An 11-bit index, 0..2047.
        const int index = qs[4 * b + l] | (((h >> (3 * l)) & 7) << 8);
        store_group_ternary(y + 32 * b + 8 * l, dl, iq1s_grid[index], delta);
      }
    }
  }
}

template <typename T>
ZQ_DECODER_FORMS void dequantize_iq1_m(const uint8_t* src, T* dst, size_t n) {
  const size_t nb = n / QK_K;
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* blk = src + i * IQ1_M_BYTES;
    T* y = dst + i * QK_K;
    // No leading scale: 32 index bytes, then 16 bytes of high bits at offset 32 and four 16-bit
    // scale words at 48.
    const uint8_t* qs = blk;
    const uint8_t* qh = blk + 32;
    uint16_t sc[4];
    for (int k = 0; k < 4; ++k) sc[k] = zq_rd16(blk + 48 + 2 * k);
    // The super-block scale is spread over the top nibbles of the four scale words.
    const uint16_t d_bits = uint16_t((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) |
                                     ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
    // The top nibble of sc[0] becomes bits 0-3 of the fp16 value, that of sc[1] bits 4-7, sc[2]
    // bits 8-11 and sc[3] bits 12-15.
    const float d = zq_f16_to_f32(d_bits);
    for (int b = 0; b < 8; ++b) {
      const uint16_t s = sc[b / 2];
      // Each word serves two sub-blocks with its low 12 bits, three per half; b = 3 reads sc[1] at
      // r = 6, so dl1 uses bits 6-8 and dl2 bits 9-11.
      const int r = 6 * (b % 2);
      const float dl1 = d * float(2 * ((s >> r) & 7) + 1);
      const float dl2 = d * float(2 * ((s >> (r + 3)) & 7) + 1);
      for (int l = 0; l < 4; ++l) {
        // One qh byte covers two groups, the low nibble for even l and the high for odd: bits 0-2
        // extend the index, and bit 3 picks the sign of delta.
        const uint8_t e = qh[2 * b + l / 2];
        const int shift = 4 * (l % 2);  // first or second group of the byte
        const int index = qs[4 * b + l] | (((e >> shift) & 7) << 8);
        const float delta = ((e >> (shift + 3)) & 1) ? -0.125f : 0.125f;
        store_group_ternary(y + 32 * b + 8 * l, l < 2 ? dl1 : dl2, iq1s_grid[index], delta);
      }
    }
  }
}

// The definitions live in this file, so only these three output types can be linked.
#define ZQ_INSTANTIATE_IQ(codec)                                                        \
  template void dequantize_##codec<float>(const uint8_t*, float*, size_t);              \
  template void dequantize_##codec<float16_t>(const uint8_t*, float16_t*, size_t);      \
  template void dequantize_##codec<bfloat16_t>(const uint8_t*, bfloat16_t*, size_t);

ZQ_INSTANTIATE_IQ(iq4_nl)
ZQ_INSTANTIATE_IQ(iq4_xs)
ZQ_INSTANTIATE_IQ(iq3_s)
ZQ_INSTANTIATE_IQ(iq3_xxs)
ZQ_INSTANTIATE_IQ(iq2_xxs)
ZQ_INSTANTIATE_IQ(iq2_xs)
ZQ_INSTANTIATE_IQ(iq2_s)
ZQ_INSTANTIATE_IQ(iq1_s)
ZQ_INSTANTIATE_IQ(iq1_m)

#undef ZQ_INSTANTIATE_IQ

}  // namespace zorvane
