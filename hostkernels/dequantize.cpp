// Dequantize kernels: one thread per output element. Thread i decodes weight
// i % weights_per_block of the block at byte (i / weights_per_block) *
// bytes_per_block, computing in float in the decoders' order of operations
// and rounding once on store.
//
// Kernel "zorq_<codec>_dequantize_<type>_gs_<wpb>_b_<bits>": buffers 0 w
// (uint8), 1 scales (unused placeholder), 2 out, 3 n (int32, output elements).
#include <cmath>

#include "core/codec.h"
#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

inline float f16(const uint8_t* p) { return zq_rd_f16(p); }

struct Q8_0 {
  static float at(const uint8_t* b, int k) { return f16(b) * float(int8_t(b[2 + k])); }
};

// Code of weight k in a 16-byte nibble array: low nibbles are weights 0..15,
// high nibbles 16..31.
inline int nibble32(const uint8_t* qs, int k) {
  return k < 16 ? (qs[k] & 0x0F) : (qs[k - 16] >> 4);
}

struct Q4_0 {
  static float at(const uint8_t* b, int k) { return f16(b) * float(nibble32(b + 2, k) - 8); }
};

struct Q4_1 {
  static float at(const uint8_t* b, int k) {
    return std::fma(f16(b), float(nibble32(b + 4, k)), f16(b + 2));
  }
};

struct Q5_0 {
  static float at(const uint8_t* b, int k) {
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
    const int code = (b[16 + 32 * h + k % 32] >> (2 * t)) & 3;
    return std::fma(dl, float(code), -ml);
  }
};

struct Q3_K {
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
    const int code = ((b[32 + 32 * h + lane] >> (2 * t)) & 3) - (high ? 0 : 4);
    return dl * float(code);
  }
};

// Scale and minimum of 32-weight sub-block i of q4_k / q5_k.
inline void k4_scale_min(const uint8_t* s, int i, int& sc, int& mn) {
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
    const uint8_t lo = ql[l + 32 * (quarter % 2)];
    const int low = quarter < 2 ? (lo & 0x0F) : (lo >> 4);
    const int code = low | (((hb >> (2 * quarter)) & 3) << 4);
    const float dl = f16(b + 208) * float(sc[l / 16 + 2 * quarter]);
    return dl * float(code - 32);
  }
};

template <typename Codec, typename T>
void dequantize_kernel(const Launch& L, const Group& g, int wpb, int bpb) {
  const int32_t n = L.scalar<int32_t>(3);
  if (n <= 0) return;
  const size_t blocks = (size_t(n) + wpb - 1) / wpb;
  const uint8_t* w = L.in<uint8_t>(0, blocks * bpb);
  T* out = L.out<T>(2, size_t(n));
  g.for_each_thread([&](Size3 pos, Size3) {
    if (pos.x >= size_t(n)) return;
    const uint8_t* block = w + (pos.x / wpb) * bpb;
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
}

}  // namespace

ZQ_HOST_KERNELS(register_dequantize);

}  // namespace zorvane::hostkernels
