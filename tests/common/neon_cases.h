// Randomised comparisons of the dot kernels and activation quantizers against
// the scalar reference, shared by the GoogleTest suite and the standalone
// aarch64 driver. Each check returns its number of mismatches and describes
// each one through `report`.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/zq_neon.h"
#include "core/zq_neon_compat.h"
#include "tests/common/neon_ref.h"

namespace neon_cases {

using Report = std::function<void(const std::string&)>;
// Codec name -> kernel record; checks default to the public records.
using Lookup = std::function<const zorvane::NeonDotKernel*(const std::string&)>;

struct CodecShape {
  const char* name;
  int weights;              // per block
  int bytes;                // per block
  std::vector<int> halves;  // offsets of the block's fp16 scale fields
};

inline const std::vector<CodecShape>& codecs() {
  static const std::vector<CodecShape> all = {
      {"q2_k", 256, 84, {80, 82}},  {"q3_k", 256, 110, {108}},  {"q4_k", 256, 144, {0, 2}},
      {"q5_k", 256, 176, {0, 2}},   {"q6_k", 256, 210, {208}},  {"q4_0", 32, 18, {0}},
      {"q4_1", 32, 20, {0, 2}},     {"q5_0", 32, 22, {0}},      {"q5_1", 32, 24, {0, 2}},
      {"q8_0", 32, 34, {0}},
      {"iq4_nl", 32, 18, {0}},      {"iq4_xs", 256, 136, {0}},  {"iq3_s", 256, 110, {0}},
      {"iq3_xxs", 256, 98, {0}},    {"iq2_xxs", 256, 66, {0}},  {"iq2_xs", 256, 74, {0}},
      {"iq2_s", 256, 82, {0}},      {"iq1_s", 256, 50, {0}},    {"iq1_m", 256, 56, {}},
  };
  return all;
}

// splitmix64: small, fast and identical on every platform.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
  double unit() { return double(next() >> 11) * 0x1p-53; }
  float normal() {
    const double u = unit() + 1e-300, v = unit();
    return float(std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
  }
};

// Weight modes: ordinary scales; any finite fp16 scale (subnormal to 65504);
// all code bytes 0xFF (largest codes) with ordinary scales.
enum class WeightMode { kRandom, kExtremeScales, kMaxCodes };

inline uint16_t random_half(Rng& g, bool extreme) {
  const uint16_t sign = uint16_t(g.below(2) << 15);
  const uint16_t exp = uint16_t(extreme ? g.below(31) : 5 + g.below(12));  // never 31 (inf/NaN)
  return uint16_t(sign | (exp << 10) | g.below(1024));
}

inline std::vector<uint8_t> make_weights(const CodecShape& c, int nb, Rng& g, WeightMode mode) {
  std::vector<uint8_t> w(size_t(c.bytes) * nb);
  for (auto& b : w) b = mode == WeightMode::kMaxCodes ? 0xFF : uint8_t(g.next());
  for (int b = 0; b < nb; ++b) {
    uint8_t* blk = w.data() + size_t(c.bytes) * b;
    for (int off : c.halves) {
      const uint16_t h = random_half(g, mode == WeightMode::kExtremeScales);
      blk[off] = uint8_t(h & 0xFF);
      blk[off + 1] = uint8_t(h >> 8);
    }
    if (std::string(c.name) == "iq1_m") {
      // The scale is spread over the top nibbles of the four uint16 at offset 48.
      const uint16_t h = random_half(g, mode == WeightMode::kExtremeScales);
      for (int i = 0; i < 4; ++i) {
        uint8_t& top = blk[48 + 2 * i + 1];
        top = uint8_t((top & 0x0F) | (((h >> (4 * i)) & 0x0F) << 4));
      }
    }
  }
  return w;
}

// Activation modes; kHuge (values spread up to FLT_MAX, whose products overflow
// the kernels' intermediates) runs in a loop of its own.
enum class ActMode { kNormal, kWideRange, kExtreme, kConstant, kSparse, kHuge };
constexpr ActMode kActModes[] = {ActMode::kNormal, ActMode::kWideRange, ActMode::kExtreme, ActMode::kConstant,
                                 ActMode::kSparse};
constexpr ActMode kEveryActMode[] = {ActMode::kNormal,   ActMode::kWideRange, ActMode::kExtreme,
                                     ActMode::kConstant, ActMode::kSparse,    ActMode::kHuge};

inline std::vector<float> make_acts(int n, Rng& g, ActMode mode) {
  std::vector<float> x(n);
  const float constant = g.normal() * 3.0f;
  for (int i = 0; i < n; ++i) {
    switch (mode) {
      case ActMode::kNormal: x[i] = g.normal(); break;
      case ActMode::kWideRange: x[i] = g.normal() * std::ldexp(1.0f, int(g.below(60)) - 30); break;
      case ActMode::kExtreme: {
        static const float pool[] = {3.0e38f, -3.0e38f, 1.0e-38f, -1.0e-40f, 1.4e-45f, 0.0f, -0.0f,
                                     127.5f,  -0.5f,    2.5f,     -3.5f,     1.0e20f, -7.0e-20f, 65504.0f};
        x[i] = g.below(3) ? pool[g.below(sizeof(pool) / sizeof(pool[0]))] : g.normal();
        break;
      }
      case ActMode::kConstant: x[i] = constant; break;
      case ActMode::kSparse: x[i] = g.below(16) ? 0.0f : g.normal() * 100.0f; break;
      case ActMode::kHuge: x[i] = float((2.0 * g.unit() - 1.0) * 3.4e38); break;
    }
  }
  // Blocks of tiny magnitude only, where the inverse scale overflows.
  if (mode == ActMode::kExtreme && n >= 64) {
    for (int i = 0; i < 32; ++i) x[32 + i] = (i % 3 ? 1.0e-39f : -2.0e-45f) * float(i % 5);
  }
  return x;
}

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof(buf), f, ap);
  va_end(ap);
  return buf;
}

inline uint32_t bits_of(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Equal bit for bit, except that any two NaNs match.
inline bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b); }

// Runs check(mode name) under each of the four IEEE rounding modes and
// restores the caller's mode; returns the summed mismatches.
template <typename Check>
inline int in_every_rounding_mode(Check check) {
  static const struct {
    int mode;
    const char* name;
  } modes[] = {{FE_TONEAREST, "to nearest"}, {FE_UPWARD, "upward"}, {FE_DOWNWARD, "downward"},
               {FE_TOWARDZERO, "toward zero"}};
  const int saved = std::fegetround();
  int bad = 0;
  for (const auto& m : modes) {
    std::fesetround(m.mode);
    bad += check(m.name);
  }
  std::fesetround(saved);
  return bad;
}

// The quantizer of each activation format against the reference, byte for
// byte, under every rounding mode (the codes round to nearest even in all of
// them, as on arm64): the public quantizers, or those of the records `lookup`
// gives. Rows with a NaN or an infinity in one block included.
inline int check_quantizers(const Report& report, const Lookup& lookup = nullptr) {
  struct Fmt {
    const char* name;
    void (*fn)(const float*, void*, int);
    const char* codec;  // a codec using the format
  };
  const Fmt fmts[] = {{"q8k", zorvane::quantize_act_row_q8k, "q4_k"},
                      {"q80", zorvane::quantize_act_row_q80, "q4_0"},
                      {"q81", zorvane::quantize_act_row_q81, "q4_1"}};
  return in_every_rounding_mode([&](const char* rounding) {
    int bad = 0;
    Rng g(0x5eed0001);
    for (const Fmt& f : fmts) {
      const int wpb = neon_ref::act_bytes(f.codec) == 292 ? 256 : 32;
      const size_t ab = size_t(neon_ref::act_bytes(f.codec));
      auto compare = [&](const std::vector<float>& x, int k, const std::string& what) {
        std::vector<uint8_t> got(4 * ab + 16, 0xA5), want(4 * ab + 16, 0xA5);
        (lookup ? lookup(f.codec)->quantize_act_row : f.fn)(x.data(), got.data(), k);
        neon_ref::quantize(f.codec, x.data(), want.data(), k);
        if (got != want) {
          size_t at = 0;
          while (got[at] == want[at]) ++at;
          report(fmt("%s %s, rounding %s: first differing byte %zu (block %zu): %d vs reference %d", f.name,
                     what.c_str(), rounding, at, at / ab, got[at], want[at]));
          ++bad;
        }
      };
      for (ActMode mode : kActModes) {
        for (int rep = 0; rep < 4; ++rep) {
          // Rows of 4 blocks plus a partial tail that must be ignored.
          const int k = 4 * wpb + (rep == 3 ? wpb / 2 : 0);
          compare(make_acts(k, g, mode), k, fmt("mode %d rep %d", int(mode), rep));
        }
      }
      for (float bad_value : {NAN, INFINITY, -INFINITY}) {
        std::vector<float> x = make_acts(4 * wpb, g, ActMode::kNormal);
        x[size_t(wpb) + g.below(uint32_t(wpb))] = bad_value;
        compare(x, 4 * wpb, fmt("block 1 holding %g", double(bad_value)));
      }
    }
    return bad;
  });
}

// One codec's kernel against the reference over block counts, weight and
// activation modes: the public record, or the one `lookup` gives.
inline int check_codec(const CodecShape& c, const Report& report, const Lookup& lookup = nullptr) {
  const zorvane::NeonDotKernel* k = lookup ? lookup(c.name) : zorvane::zq_neon_kernel(c.name);
  if (!k) {
    report(fmt("%s: no kernel", c.name));
    return 1;
  }
  int bad = 0;
  Rng g(0xC0DEC000 + uint64_t(c.bytes) * 131 + uint64_t(c.weights));
  const size_t ab = size_t(neon_ref::act_bytes(c.name));
  if (k->act_block_bytes != ab) {
    report(fmt("%s: act_block_bytes %zu, expected %zu", c.name, k->act_block_bytes, ab));
    ++bad;
  }
  auto compare = [&](int nb, WeightMode wm, ActMode am, Rng& rng) {
    std::vector<uint8_t> w = make_weights(c, nb, rng, wm);
    std::vector<float> x = make_acts(nb * c.weights, rng, am);
    std::vector<uint8_t> act(ab * nb + 1);
    neon_ref::quantize(c.name, x.data(), act.data(), nb * c.weights);
    // Odd weight address: blocks carry no alignment.
    std::vector<uint8_t> shifted(w.size() + 1);
    std::memcpy(shifted.data() + 1, w.data(), w.size());
    const float got = k->vec_dot(shifted.data() + 1, act.data(), nb);
    const float want = neon_ref::vec_dot(c.name, w.data(), act.data(), nb);
    if (!same(got, want)) {
      report(fmt("%s nb %d weights %d acts %d: %.9g (0x%08x) vs reference %.9g (0x%08x)", c.name, nb, int(wm),
                 int(am), got, bits_of(got), want, bits_of(want)));
      ++bad;
    }
  };
  for (int nb : {0, 1, 2, 3, 5, 8}) {
    for (WeightMode wm : {WeightMode::kRandom, WeightMode::kExtremeScales, WeightMode::kMaxCodes}) {
      for (ActMode am : kActModes) compare(nb, wm, am, g);
    }
  }
  // Overflowing intermediates: the row path relies on every form turning an
  // overflow into the reference's infinity or NaN, never a finite value.
  Rng huge(0x46ee0000 + uint64_t(c.bytes));
  for (int nb : {1, 2, 3, 8}) {
    for (WeightMode wm : {WeightMode::kRandom, WeightMode::kExtremeScales, WeightMode::kMaxCodes}) {
      for (int rep = 0; rep < 4; ++rep) compare(nb, wm, ActMode::kHuge, huge);
    }
  }
  return bad;
}

// Vector <-> lane array, by bytes (valid for the platform types and the portable ones).
template <typename V, typename T>
inline V vec_from(const T* lanes) {
  V v;
  std::memcpy(&v, lanes, sizeof(v));
  return v;
}
template <typename T, typename V>
inline void vec_to(T* lanes, const V& v) {
  std::memcpy(lanes, &v, sizeof(v));
}

// Edge semantics of the NEON vocabulary, with hand-worked expectations: run
// against the platform intrinsics on arm64 and the portable layer elsewhere.
inline int check_intrinsics(const Report& report) {
  int bad = 0;
  auto expect = [&](const char* what, long long got, long long want) {
    if (got != want) {
      report(fmt("%s: %lld, expected %lld", what, got, want));
      ++bad;
    }
  };
  int8_t b8[16];
  int32_t b32[4];

  // Table lookup: indices of 16 and above give 0.
  int8_t table[16];
  for (int i = 0; i < 16; ++i) table[i] = int8_t(3 * i - 20);
  const uint8_t idx[16] = {0, 15, 16, 255, 128, 7, 31, 1, 2, 3, 4, 5, 6, 8, 9, 17};
  vst1q_s8(b8, vqtbl1q_s8(vld1q_s8(table), vld1q_u8(idx)));
  const int8_t lookup[16] = {-20, 25, 0, 0, 0, 1, 0, -17, -14, -11, -8, -5, -2, 4, 7, 0};
  for (int i = 0; i < 16; ++i) expect("vqtbl1q_s8", b8[i], lookup[i]);

  // Dot product: lane i adds the products of bytes 4i..4i+3 only, -128 * -128 included.
  int8_t p[16], q[16];
  for (int i = 0; i < 16; ++i) {
    p[i] = int8_t(i < 4 ? -128 : i - 8);
    q[i] = int8_t(i < 4 ? -128 : 3);
  }
  const int32_t init[4] = {1, -2, 3, -4};
  vec_to(b32, vdotq_s32(vec_from<int32x4_t>(init), vld1q_s8(p), vld1q_s8(q)));
  for (int l = 0; l < 4; ++l) {
    const int32_t want = init[l] + (l == 0 ? 4 * 16384 : 3 * (4 * (4 * l - 8) + 6));
    expect("vdotq_s32 lane", b32[l], want);
  }
  expect("vaddvq_s32", vaddvq_s32(vdotq_s32(vec_from<int32x4_t>(init), vld1q_s8(p), vld1q_s8(q))),
         65536 - 2 + 3 * (4 * (-4 + 0 + 4) + 18));

  // Byte arithmetic wraps; shifts are logical on unsigned bytes.
  vst1q_s8(b8, vmulq_s8(vdupq_n_s8(100), vdupq_n_s8(3)));
  expect("vmulq_s8 wraps", b8[0], 44);
  vst1q_s8(b8, vsubq_s8(vdupq_n_s8(-128), vdupq_n_s8(1)));
  expect("vsubq_s8 wraps", b8[0], 127);
  vst1q_s8(b8, vaddq_s8(vdupq_n_s8(127), vdupq_n_s8(1)));
  expect("vaddq_s8 wraps", b8[0], -128);
  vst1q_s8(b8, vreinterpretq_s8_u8(vshrq_n_u8(vdupq_n_u8(0x80), 7)));
  expect("vshrq_n_u8", b8[0], 1);
  vst1q_s8(b8, vreinterpretq_s8_u8(vshlq_n_u8(vdupq_n_u8(0x81), 4)));
  expect("vshlq_n_u8", uint8_t(b8[0]), 0x10);
  vst1q_s8(b8, vreinterpretq_s8_u8(vtstq_u8(vdupq_n_u8(0x12), vld1q_u8(idx))));
  for (int i = 0; i < 16; ++i) expect("vtstq_u8", uint8_t(b8[i]), (0x12 & idx[i]) ? 0xFF : 0);
  vst1q_s8(b8, vreinterpretq_s8_u8(vbicq_u8(vdupq_n_u8(0x0F), vdupq_n_u8(0x05))));
  expect("vbicq_u8", b8[0], 0x0A);
  expect("vaddlvq_s8", vaddlvq_s8(vdupq_n_s8(-128)), -2048);

  // Narrows keep the low bits; combine puts its first argument in the low lanes.
  const int32_t wide[4] = {0x12345, -129, 128, 300};
  const int16x8_t n16 = vcombine_s16(vmovn_s32(vec_from<int32x4_t>(wide)), vmovn_s32(vdupq_n_s32(-70000)));
  int16_t b16[8];
  vec_to(b16, n16);
  const int16_t narrow16[8] = {0x2345, -129, 128, 300, -4464, -4464, -4464, -4464};
  for (int i = 0; i < 8; ++i) expect("vmovn_s32", b16[i], narrow16[i]);
  vst1q_s8(b8, vcombine_s8(vmovn_s16(n16), vmovn_s16(vec_from<int16x8_t>(narrow16 + 0))));
  const int8_t narrow8[8] = {0x45, 127, -128, 44, int8_t(0x90), int8_t(0x90), int8_t(0x90), int8_t(0x90)};
  for (int i = 0; i < 16; ++i) expect("vmovn_s16", b8[i], narrow8[i % 8]);

  // Float to int: nearest with ties to even whatever the rounding mode, saturating, NaN to 0.
  const float f0[4] = {2.5f, -3.5f, 0.5f, NAN}, f1[4] = {3e9f, -3e9f, -1.5f, INFINITY};
  const float f2[4] = {-0.5f, 0.49999997f, -2.5000002f, 8388607.5f}, f3[4] = {-8388609.0f, 1.25f, -0.75f, -INFINITY};
  const int32_t c0[4] = {2, -4, 0, 0}, c1[4] = {INT32_MAX, INT32_MIN, -2, INT32_MAX};
  const int32_t c2[4] = {0, 0, -3, 8388608}, c3[4] = {-8388609, 1, -1, INT32_MIN};
  in_every_rounding_mode([&](const char* rounding) {
    const float* in[4] = {f0, f1, f2, f3};
    const int32_t* want[4] = {c0, c1, c2, c3};
    for (int v = 0; v < 4; ++v) {
      vec_to(b32, vcvtnq_s32_f32(vld1q_f32(in[v])));
      for (int i = 0; i < 4; ++i) {
        expect(fmt("vcvtnq_s32_f32(%.9g), rounding %s", double(in[v][i]), rounding).c_str(), b32[i], want[v][i]);
      }
    }
    return 0;  // counted by expect
  });
  vec_to(b32, vmaxq_s32(vminq_s32(vcvtnq_s32_f32(vld1q_f32(f1)), vdupq_n_s32(127)), vdupq_n_s32(-127)));
  const int32_t clamped[4] = {127, -127, -2, 127};
  for (int i = 0; i < 4; ++i) expect("vminq/vmaxq_s32", b32[i], clamped[i]);

  // Magnitudes as integers: the largest lane, NaN above infinity.
  const float mags[4] = {1.0f, INFINITY, -3.0f, NAN};
  int32_t nan_bits;
  const float nan_abs = std::fabs(NAN);
  std::memcpy(&nan_bits, &nan_abs, 4);
  expect("vmaxvq_s32 of magnitudes", vmaxvq_s32(vreinterpretq_s32_f32(vabsq_f32(vld1q_f32(mags)))), nan_bits);
  const int32_t lanes[4] = {-5, 7, 3, -100};
  expect("vmaxvq_s32", vmaxvq_s32(vec_from<int32x4_t>(lanes)), 7);

  // Int to float rounds to nearest even; vfmaq rounds once, mul then add twice.
  expect("vcvtq_f32_s32", (long long)vgetq_lane_f32(vcvtq_f32_s32(vdupq_n_s32(16777219)), 0), 16777220);
  const float e = 1.0f / 8192.0f;  // (1 + e)(1 - e) = 1 - 2^-26 rounds to 1 unless fused
  const float32x4_t a = vdupq_n_f32(1.0f + e), b = vdupq_n_f32(1.0f - e), m1 = vdupq_n_f32(-1.0f);
  expect("vfmaq_f32", bits_of(vgetq_lane_f32(vfmaq_f32(m1, a, b), 0)), bits_of(-e * e));
  expect("vmulq_f32 + vaddq_f32", bits_of(vgetq_lane_f32(vaddq_f32(vmulq_f32(a, b), m1), 0)), 0);
  return bad;
}

}  // namespace neon_cases
