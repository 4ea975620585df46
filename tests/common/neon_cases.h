// Randomised comparisons of the dot kernels and activation quantizers against
// the scalar reference, shared by the GoogleTest suite and the standalone
// aarch64 driver. Each check returns its number of mismatches and describes
// each one through `report`.
#pragma once

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/zq_neon.h"
#include "tests/common/neon_ref.h"

namespace neon_cases {

using Report = std::function<void(const std::string&)>;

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

// Activation modes.
enum class ActMode { kNormal, kWideRange, kExtreme, kConstant, kSparse };
constexpr ActMode kActModes[] = {ActMode::kNormal, ActMode::kWideRange, ActMode::kExtreme, ActMode::kConstant,
                                 ActMode::kSparse};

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

// The quantizer of each activation format against the reference, byte for byte.
inline int check_quantizers(const Report& report) {
  struct Fmt {
    const char* name;
    void (*fn)(const float*, void*, int);
    const char* codec;  // a codec using the format
  };
  const Fmt fmts[] = {{"q8k", zorvane::quantize_act_row_q8k, "q4_k"},
                      {"q80", zorvane::quantize_act_row_q80, "q4_0"},
                      {"q81", zorvane::quantize_act_row_q81, "q4_1"}};
  int bad = 0;
  Rng g(0x5eed0001);
  for (const Fmt& f : fmts) {
    const int wpb = neon_ref::act_bytes(f.codec) == 292 ? 256 : 32;
    const size_t ab = size_t(neon_ref::act_bytes(f.codec));
    for (ActMode mode : kActModes) {
      for (int rep = 0; rep < 4; ++rep) {
        // Rows of 4 blocks plus a partial tail that must be ignored.
        const int k = 4 * wpb + (rep == 3 ? wpb / 2 : 0);
        std::vector<float> x = make_acts(k, g, mode);
        std::vector<uint8_t> got(4 * ab + 16, 0xA5), want(4 * ab + 16, 0xA5);
        f.fn(x.data(), got.data(), k);
        neon_ref::quantize(f.codec, x.data(), want.data(), k);
        if (got != want) {
          size_t at = 0;
          while (got[at] == want[at]) ++at;
          report(fmt("%s mode %d rep %d: first differing byte %zu (block %zu): %d vs reference %d", f.name,
                     int(mode), rep, at, at / ab, got[at], want[at]));
          ++bad;
        }
      }
    }
  }
  return bad;
}

// One codec's kernel against the reference over block counts, weight and activation modes.
inline int check_codec(const CodecShape& c, const Report& report) {
  const zorvane::NeonDotKernel* k = zorvane::zq_neon_kernel(c.name);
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
  for (int nb : {0, 1, 2, 3, 5, 8}) {
    for (WeightMode wm : {WeightMode::kRandom, WeightMode::kExtremeScales, WeightMode::kMaxCodes}) {
      for (ActMode am : kActModes) {
        std::vector<uint8_t> w = make_weights(c, nb, g, wm);
        std::vector<float> x = make_acts(nb * c.weights, g, am);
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
      }
    }
  }
  return bad;
}

}  // namespace neon_cases
