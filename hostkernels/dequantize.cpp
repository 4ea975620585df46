// Dequantize kernels: one thread per output element. Thread i decodes weight
// i % weights_per_block of the block at byte (i / weights_per_block) *
// bytes_per_block, computing in float in the decoders' order of operations
// and rounding once on store.
//
// Kernel "zorq_<codec>_dequantize_<type>_gs_<wpb>_b_<bits>": buffers 0 w
// (uint8), 1 scales (unused placeholder), 2 out, 3 n (int32, output elements).
#include <cmath>

#include "core/codec.h"
#include "core/iq_tables.h"
#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

// Registers one dequantize kernel per codec and output type. Each codec struct has a static
// at(block, k) that decodes weight k from the raw bytes of one block: it reads f16 scales and
// extracts codes by bit position. dequantize_kernel calls it once per thread. add_codec takes
// block geometry and bits from codec_by_name and registers float, float16_t and bfloat16_t
// variants.
inline float f16(const uint8_t* p) { return zq_rd_f16(p); }

struct Q8_0 {
  // A block is a 2-byte f16 scale followed by signed byte codes, so weight k is the scale times
  // byte 2 + k.
  static float at(const uint8_t* b, int k) { return f16(b) * float(int8_t(b[2 + k])); }
};

// Code of weight k in a 16-byte nibble array: low nibbles are weights 0..15,
// high nibbles 16..31.
inline int nibble32(const uint8_t* qs, int k) {
  // Example: k = 20 reads the high nibble of qs[4].
  return k < 16 ? (qs[k] & 0x0F) : (qs[k - 16] >> 4);
}

struct Q4_0 {
  // Subtracting 8 centres codes 0..15 on -8..7 times the scale.
  static float at(const uint8_t* b, int k) { return f16(b) * float(nibble32(b + 2, k) - 8); }
};

struct Q4_1 {
  static float at(const uint8_t* b, int k) {
    // The scale is at bytes 0-1 and the minimum at bytes 2-3, so weight = scale * code + minimum
    // in one fused multiply-add.
    return std::fma(f16(b), float(nibble32(b + 4, k)), f16(b + 2));
  }
};

struct Q5_0 {
  static float at(const uint8_t* b, int k) {
    // The fifth code bit is bit k of the word at bytes 2-5. For example, k = 3 with that bit set
    // and nibble 5 gives code 21, which decodes to 5 * scale.
    const int code = nibble32(b + 6, k) | (((zq_rd32(b + 2) >> k) & 1) << 4);
    return f16(b) * float(code - 16);
  }
};

struct Q5_1 {
  static float at(const uint8_t* b, int k) {
    const int code = nibble32(b + 8, k) | (((zq_rd32(b + 4) >> k) & 1) << 4);
    return std::fma(f16(b), float(code), f16(b + 2));
  }
};

// K-quant positions: weight k of a 256-weight super-block sits in half
// h = k / 128, shift step t = (k % 128) / 32 and lane k % 32.

struct Q2_K {
  static float at(const uint8_t* b, int k) {
    const int h = k / 128, t = (k % 128) / 32;
    const uint8_t c = b[k / 16];
    const float dl = f16(b + 80) * float(c & 0x0F);
    const float ml = f16(b + 82) * float(c >> 4);
    // Each code byte packs four 2-bit codes, one per shift step. For example, k = 200 is half 1,
    // step 2, lane 8: bits 4-5 of byte 56.
    const int code = (b[16 + 32 * h + k % 32] >> (2 * t)) & 3;
    return std::fma(dl, float(code), -ml);
  }
};

struct Q3_K {
  // Rebuilds the 6-bit scale of 16-weight sub-block i from 12 bytes. A nibble comes from bytes 0-7
  // (low nibbles for i < 8, high for i >= 8), and two high bits come from byte 8 + i % 4 at shift
  // 2 * (i / 4).
  static int scale(const uint8_t* sc, int i) {
    const int j = i % 4;
    switch (i / 4) {
      case 0: return (sc[j] & 0x0F) | ((sc[8 + j] & 3) << 4);
      case 1: return (sc[4 + j] & 0x0F) | (((sc[8 + j] >> 2) & 3) << 4);
      case 2: return (sc[j] >> 4) | (((sc[8 + j] >> 4) & 3) << 4);
      default: return (sc[4 + j] >> 4) | (((sc[8 + j] >> 6) & 3) << 4);
    }
  }
  static float at(const uint8_t* b, int k) {
    const int h = k / 128, t = (k % 128) / 32, lane = k % 32;
    const float dl = f16(b + 108) * float(scale(b + 96, k / 16) - 32);
    const bool high = (b[lane] >> (4 * h + t)) & 1;
    // The first 32 bytes hold one high bit per lane, at bit 4h + t. A clear bit subtracts 4, so
    // codes run from -4 to 3.
    const int code = ((b[32 + 32 * h + lane] >> (2 * t)) & 3) - (high ? 0 : 4);
    return dl * float(code);
  }
};

// Scale and minimum of 32-weight sub-block i of q4_k / q5_k.
inline void k4_scale_min(const uint8_t* s, int i, int& sc, int& mn) {
  // Sub-blocks 0-3 take 6-bit values straight from bytes 0-7. Sub-blocks 4-7 join a nibble of
  // bytes 8-11 with the top two bits of those earlier bytes. For example, i = 5 gives sc = low
  // nibble of s[9] | (s[1] >> 6) << 4.
  if (i < 4) {
    sc = s[i] & 63;
    mn = s[i + 4] & 63;
  } else {
    sc = (s[i + 4] & 0x0F) | ((s[i - 4] >> 6) << 4);
    mn = (s[i + 4] >> 4) | ((s[i] >> 6) << 4);
  }
}

struct Q4_K {
  static float at(const uint8_t* b, int k) {
    const int i = k / 32, p = k / 64;
    int sc, mn;
    k4_scale_min(b + 4, i, sc, mn);
    const float d1 = f16(b) * float(sc);
    const float m1 = f16(b + 2) * float(mn);
    const uint8_t q = b[16 + 32 * p + k % 32];
    // Each 32-byte run holds two sub-blocks: even ones use low nibbles and odd ones high nibbles.
    // For example, k = 100 is sub-block 3 and reads the high nibble of byte 52.
    const int code = (i % 2) ? (q >> 4) : (q & 0x0F);
    return std::fma(d1, float(code), -m1);
  }
};

struct Q5_K {
  static float at(const uint8_t* b, int k) {
    const int i = k / 32, p = k / 64, lane = k % 32;
    int sc, mn;
    k4_scale_min(b + 4, i, sc, mn);
    const float d1 = f16(b) * float(sc);
    const float m1 = f16(b + 2) * float(mn);
    const uint8_t q = b[48 + 32 * p + lane];
    // Bit i of byte 16 + lane adds 16, giving 5-bit codes 0..31.
    const int code = ((i % 2) ? (q >> 4) : (q & 0x0F)) + 16 * ((b[16 + lane] >> i) & 1);
    return std::fma(d1, float(code), -m1);
  }
};

struct Q6_K {
  static float at(const uint8_t* b, int k) {
    const int h = k / 128, quarter = (k % 128) / 32, l = k % 32;
    const uint8_t* ql = b + 64 * h;
    const uint8_t hb = b[128 + 32 * h + l];
    const int8_t* sc = reinterpret_cast<const int8_t*>(b + 192 + 8 * h);
    // Quarters 0 and 2 share a 32-byte row, as do 1 and 3; the lower quarters take its low nibbles
    // and the upper quarters its high nibbles.
    const uint8_t lo = ql[l + 32 * (quarter % 2)];
    const int low = quarter < 2 ? (lo & 0x0F) : (lo >> 4);
    const int code = low | (((hb >> (2 * quarter)) & 3) << 4);
    // Signed 8-bit scales sit at byte 192, one per 16 weights, and the 6-bit code is centred by
    // 32.
    const float dl = f16(b + 208) * float(sc[l / 16 + 2 * quarter]);
    return dl * float(code - 32);
  }
};

// IQ positions: weight k of a 256-weight super-block is coordinate j = k % 8
// of group l = (k % 32) / 8 of sub-block b = k / 32.

inline float signed_by(float v, uint32_t sign_bits, int j) { return (sign_bits >> j) & 1 ? -v : v; }
// Coordinate j is byte j of the entry, read unsigned. IQ3 grids have 32-bit entries, so their
// callers pass j % 4.
inline int coord(uint64_t entry, int j) { return int((entry >> (8 * j)) & 0xFF); }

struct IQ4_NL {
  static float at(const uint8_t* p, int k) {
    // The nibble indexes a non-linear value table rather than being used directly.
    return f16(p) * float(kvalues_iq4nl[nibble32(p + 2, k)]);
  }
};

struct IQ4_XS {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32;
    // The 6-bit scale combines the nibble of byte 4 + b / 2 with bits 2b..2b+1 of the word at byte
    // 2.
    const int ls = ((p[4 + b / 2] >> (4 * (b % 2))) & 0x0F) | (((zq_rd16(p + 2) >> (2 * b)) & 3) << 4);
    const float dl = f16(p) * float(ls - 32);
    return dl * float(kvalues_iq4nl[nibble32(p + 8 + 16 * b, k % 32)]);
  }
};

struct IQ3_XXS {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32, l = (k % 32) / 8, j = k % 8;
    const uint32_t u = zq_rd32(p + 66 + 4 * b);
    const float db = (f16(p) * (0.5f + float(u >> 28))) * 0.5f;
    const uint8_t signs = ksigns_iq2xs[(u >> (7 * l)) & 127];
    // Two grid bytes per group of eight, each naming four coordinates, so j / 4 picks the byte and
    // j % 4 the coordinate.
    const uint32_t g = iq3xxs_grid[p[2 + 8 * b + 2 * l + j / 4]];
    return signed_by(db * float(coord(g, j % 4)), signs, j);
  }
};

struct IQ3_S {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32, l = (k % 32) / 8, j = k % 8;
    const uint8_t c = p[106 + b / 2];
    const float db = f16(p) * float(1 + 2 * ((b % 2) ? (c >> 4) : (c & 0x0F)));
    const int m = 2 * l + j / 4;  // which of the sub-block's eight index bytes
    // The ninth index bit is bit m of byte 66 + b; sign bytes are explicit at byte 74 + 4b + l.
    const int index = p[2 + 8 * b + m] | (((p[66 + b] >> m) & 1) << 8);
    return signed_by(db * float(coord(iq3s_grid[index], j % 4)), p[74 + 4 * b + l], j);
  }
};

struct IQ2_XXS {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32, l = (k % 32) / 8, j = k % 8;
    const uint8_t* q = p + 2 + 8 * b;
    // Bytes 0-3 of the sub-block are group grid indices. Bytes 4-7 form the word holding the scale
    // nibble and four 7-bit sign-table indices.
    const uint32_t u = zq_rd32(q + 4);
    const float db = (f16(p) * (0.5f + float(u >> 28))) * 0.25f;
    const uint8_t signs = ksigns_iq2xs[(u >> (7 * l)) & 127];
    return signed_by(db * float(coord(iq2xxs_grid[q[l]], j)), signs, j);
  }
};

// Group scale of iq2_xs / iq2_s: nibble of byte `c` for groups 0-1 or 2-3.
inline float iq2_group_scale(float d, uint8_t c, int l) {
  return (d * (0.5f + float(l < 2 ? (c & 0x0F) : (c >> 4)))) * 0.25f;
}

struct IQ2_XS {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32, l = (k % 32) / 8, j = k % 8;
    // Low 9 bits are the grid index; the top 7 bits select a sign pattern.
    const uint16_t v = zq_rd16(p + 2 + 2 * (4 * b + l));
    const float dl = iq2_group_scale(f16(p), p[66 + b], l);
    return signed_by(dl * float(coord(iq2xs_grid[v & 511], j)), ksigns_iq2xs[v >> 9], j);
  }
};

struct IQ2_S {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32, l = (k % 32) / 8, j = k % 8;
    // Two extra index bits per group come from byte 66 + b at bit 2l; group scales are at byte 74.
    const int index = p[2 + 4 * b + l] | (((p[66 + b] >> (2 * l)) & 3) << 8);
    const float dl = iq2_group_scale(f16(p), p[74 + b], l);
    return signed_by(dl * float(coord(iq2s_grid[index], j)), p[34 + 4 * b + l], j);
  }
};

// Unlike coord, the grid byte is read as signed.
inline float iq1_coord(uint64_t entry, int j) { return float(int8_t((entry >> (8 * j)) & 0xFF)); }

struct IQ1_S {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32, l = (k % 32) / 8, j = k % 8;
    // Per sub-block word: bits 3l..3l+2 extend the group index, bits 12-14 give the odd scale, and
    // bit 15 flips the ±0.125 delta added before scaling.
    const uint16_t h = zq_rd16(p + 34 + 2 * b);
    const float dl = f16(p) * float(2 * ((h >> 12) & 7) + 1);
    const float delta = (h & 0x8000) ? -0.125f : 0.125f;
    const uint64_t g = iq1s_grid[p[2 + 4 * b + l] | (((h >> (3 * l)) & 7) << 8)];
    return dl * (iq1_coord(g, j) + delta);
  }
};

struct IQ1_M {
  static float at(const uint8_t* p, int k) {
    const int b = k / 32, l = (k % 32) / 8, j = k % 8;
    uint16_t sc[4];
    for (int i = 0; i < 4; ++i) sc[i] = zq_rd16(p + 48 + 2 * i);
    // The super-scale has no field of its own: its 16 bits are the top nibbles of the four scale
    // words, sc[0] lowest.
    const uint16_t dbits = uint16_t((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) |
                                    ((sc[3] >> 12) << 12));
    const float d = zq_f16_to_f32(dbits);
    // Example: b = 3, l = 2 gives shift 9, reading bits 9-11 of sc[1].
    const int r = 6 * (b % 2) + (l < 2 ? 0 : 3);
    const float dl = d * float(2 * ((sc[b / 2] >> r) & 7) + 1);
    const uint8_t e = p[32 + 2 * b + l / 2];
    const int hi = (l % 2) ? (e >> 4) : e;  // index bits 8-10 and the delta sign
    const float delta = (hi & 8) ? -0.125f : 0.125f;
    const uint64_t g = iq1s_grid[p[4 * b + l] | ((hi & 7) << 8)];
    return dl * (iq1_coord(g, j) + delta);
  }
};

template <typename Codec, typename T>
void dequantize_kernel(const Launch& L, const Group& g, int wpb, int bpb) {
  const int32_t n = L.scalar<int32_t>(3);
  L.array_bytes(1);  // scales: bound, never read
  // Non-positive n returns before the weight and output buffers are requested.
  if (n <= 0) return;
  // Blocks round up, so n = 70 with 32 weights per block reads 3 whole blocks.
  const size_t blocks = (size_t(n) + wpb - 1) / wpb;
  const uint8_t* w = L.in<uint8_t>(0, blocks * bpb);
  T* out = L.out<T>(2, size_t(n));
  g.for_each_thread([&](Size3 pos, Size3) {
    // The grid may cover more threads than n; the extras write nothing.
    if (pos.x >= size_t(n)) return;
    const uint8_t* block = w + (pos.x / wpb) * bpb;
    // Decoded in float and rounded to T once here.
    zq_store(out + pos.x, Codec::at(block, int(pos.x % wpb)));
  });
}

template <typename Codec>
void add_codec(const char* codec) {
  const ZorqCodec* c = codec_by_name(codec);
  const std::string stem = std::string("zorq_") + codec + "_dequantize_";
  const std::string tail = "_gs_" + std::to_string(c->weights_per_block) + "_b_" +
                           std::to_string(c->bits);
  const int wpb = c->weights_per_block, bpb = c->bytes_per_block;
  // The lambdas capture the geometry by value, so they keep it after add_codec returns.
  add_kernel(stem + "float" + tail, [wpb, bpb](const Launch& L, const Group& g) {
    dequantize_kernel<Codec, float>(L, g, wpb, bpb);
  });
  add_kernel(stem + "float16_t" + tail, [wpb, bpb](const Launch& L, const Group& g) {
    dequantize_kernel<Codec, float16_t>(L, g, wpb, bpb);
  });
  add_kernel(stem + "bfloat16_t" + tail, [wpb, bpb](const Launch& L, const Group& g) {
    dequantize_kernel<Codec, bfloat16_t>(L, g, wpb, bpb);
  });
}

void register_dequantize() {
  // The struct supplies the bit layout; the record found by name supplies the block size and the
  // bits used in the kernel name.
  add_codec<Q8_0>("q8_0");
  add_codec<Q4_0>("q4_0");
  add_codec<Q4_1>("q4_1");
  add_codec<Q5_0>("q5_0");
  add_codec<Q5_1>("q5_1");
  add_codec<Q2_K>("q2_k");
  add_codec<Q3_K>("q3_k");
  add_codec<Q4_K>("q4_k");
  add_codec<Q5_K>("q5_k");
  add_codec<Q6_K>("q6_k");
  add_codec<IQ4_NL>("iq4_nl");
  add_codec<IQ4_XS>("iq4_xs");
  add_codec<IQ3_S>("iq3_s");
  add_codec<IQ3_XXS>("iq3_xxs");
  add_codec<IQ2_XXS>("iq2_xxs");
  add_codec<IQ2_XS>("iq2_xs");
  add_codec<IQ2_S>("iq2_s");
  add_codec<IQ1_S>("iq1_s");
  add_codec<IQ1_M>("iq1_m");
}

}  // namespace

ZQ_HOST_KERNELS(register_dequantize);

}  // namespace zorvane::hostkernels
