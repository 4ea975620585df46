/*
 * Checks the float32 to binary16 and bfloat16 conversions in core/zq_types.h against fixed tables,
 * against the compiler's _Float16 conversion and against a nearest-even reference computed in
 * double. The random and strided sweeps compare every sampled bit pattern, and extra loops target
 * exact ties where rounding direction matters. Widening is checked as an exact inverse over all
 * 65536 binary16 patterns, and store/load round-trips cover the storage types and little-endian
 * byte readers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/zq_types.h"

using namespace zorvane;

namespace {

// Reinterprets a raw bit pattern as a float, so tests can build NaNs with chosen payloads.
float f(uint32_t bits) { return zq_bits_f32(bits); }

// Value of a bfloat16 pattern in double, with the infinity pattern standing for
// 2^128: the rounding boundary above the largest finite value.
double bf16_value(uint16_t p) {
  if ((p & 0x7f80) == 0x7f80) return std::copysign(std::ldexp(1.0, 128), (p & 0x8000) ? -1.0 : 1.0);
  return double(zq_bf16_to_f32(p));
}

// Nearest bfloat16 by comparing distances in double; ties to the even pattern.
uint16_t bf16_nearest(float x) {
  if (std::isnan(x)) return 0x7fc0;
  if (std::isinf(x)) return x > 0 ? 0x7f80 : 0xff80;
  // The sign bit stays in both patterns, so for negative x lo and hi are still the smaller and
  // larger magnitude; distances are taken with fabs. When lo is the largest finite pattern, hi is
  // the infinity pattern, valued at 2^128.
  const uint16_t lo = uint16_t(zq_f32_bits(x) >> 16);  // truncation toward zero
  const uint16_t hi = uint16_t(lo + 1);                // next magnitude up
  const double dlo = std::fabs(double(x) - bf16_value(lo));
  const double dhi = std::fabs(bf16_value(hi) - double(x));
  if (dlo != dhi) return dlo < dhi ? lo : hi;
  // Exact tie: the pattern with a clear low bit wins, e.g. 1 + 2^-8 lies between 0x3f80 and 0x3f81
  // and gives 0x3f80.
  return (lo & 1) ? hi : lo;
}

}  // namespace

TEST(ZqTypes, Float16RoundingTable) {
  const float tiny = std::ldexp(1.0f, -24);  // smallest binary16 subnormal
  struct Case { float in; uint16_t out; } cases[] = {
      {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3c00}, {-2.0f, 0xc000},
      {65504.0f, 0x7bff},
      {std::nextafter(65520.0f, 0.0f), 0x7bff},  // just below the midpoint to 2^16
      {65520.0f, 0x7c00}, {-65520.0f, 0xfc00}, {1e10f, 0x7c00},
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {-std::numeric_limits<float>::infinity(), 0xfc00},
      {std::numeric_limits<float>::max(), 0x7c00},
      {tiny / 2, 0x0000}, {-tiny / 2, 0x8000},      // tie to even zero
      {std::nextafter(tiny / 2, 1.0f), 0x0001},
      {tiny * 0.75f, 0x0001},                       // 3 x 2^-26
      {tiny * 1.5f, 0x0002}, {tiny * 2.5f, 0x0002},  // subnormal ties to even
      {tiny, 0x0001}, {tiny / 4, 0x0000},
      {std::ldexp(1.0f, -14) - tiny / 2, 0x0400},   // subnormal tie carries into the normals
      {std::ldexp(1.0f, -14), 0x0400},
      {1.0f + std::ldexp(1.0f, -11), 0x3c00},       // tie, even below
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},   // tie, even above
      {std::nextafter(1.0f + std::ldexp(1.0f, -11), 2.0f), 0x3c01},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zq_f32_to_f16(c.in), c.out) << std::hexfloat << c.in;
  }
  // Any NaN in must come out as a binary16 NaN (all-ones exponent, nonzero mantissa); the payload
  // is not pinned.
  for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u}) {
    const uint16_t h = zq_f32_to_f16(f(nan));
    EXPECT_EQ(h & 0x7c00, 0x7c00);
    EXPECT_NE(h & 0x03ff, 0) << std::hex << nan;
  }
}

TEST(ZqTypes, Float16MatchesCompilerConversion) {
  std::mt19937 rng(7);
  auto check = [](uint32_t bits) {
    const float x = f(bits);
    if (std::isnan(x)) return;
    // NaNs are skipped above because the compiler's NaN payload need not match.
    const _Float16 h = static_cast<_Float16>(x);
    uint16_t ref;
    std::memcpy(&ref, &h, 2);
    ASSERT_EQ(zq_f32_to_f16(x), ref) << std::hex << bits;
  };
  for (uint64_t bits = 0; bits <= 0xffffffffull; bits += 4099) check(uint32_t(bits));
  for (int i = 0; i < 200000; ++i) check(rng());
  // Every midpoint between neighbouring binary16 values (exact in float), and its neighbours.
  for (uint16_t h = 0; h < 0x7c00; ++h) {
    const float mid = (zq_f16_to_f32(h) + zq_f16_to_f32(uint16_t(h + 1))) / 2;
    // The midpoint and both float neighbours test each side of every rounding boundary, and
    // negation covers the sign.
    for (float x : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f)}) {
      check(zq_f32_bits(x));
      check(zq_f32_bits(-x));
    }
  }
}

TEST(ZqTypes, Float16WidenIsExactInverse) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float x = zq_f16_to_f32(uint16_t(h));
    _Float16 ref;
    const uint16_t hb = uint16_t(h);
    std::memcpy(&ref, &hb, 2);
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(float(ref)));
      continue;
    }
    ASSERT_EQ(zq_f32_bits(x), zq_f32_bits(float(ref))) << std::hex << h;
    // Every non-NaN pattern, subnormals and -0 included, must narrow back to itself.
    ASSERT_EQ(zq_f32_to_f16(x), h) << std::hex << h;
  }
}

TEST(ZqTypes, BFloat16RoundingTable) {
  struct Case { float in; uint16_t out; } cases[] = {
      {1.0f + std::ldexp(1.0f, -8), 0x3f80},      // tie, even below
      {1.0f + 3 * std::ldexp(1.0f, -8), 0x3f82},  // tie, even above: 1 + 2^-6
      {std::numeric_limits<float>::max(), 0x7f80},
      {-std::numeric_limits<float>::max(), 0xff80},
      {std::numeric_limits<float>::infinity(), 0x7f80},
      {-0.0f, 0x8000}, {std::ldexp(1.0f, -149), 0x0000},
  };
  for (const auto& c : cases) EXPECT_EQ(zq_f32_to_bf16(c.in), c.out) << std::hexfloat << c.in;
  for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xffffffffu, 0x7fbfffffu}) {
    // Every NaN, whatever its sign or payload, collapses to the single pattern 0x7fc0.
    EXPECT_EQ(zq_f32_to_bf16(f(nan)), 0x7fc0) << std::hex << nan;
  }
}

TEST(ZqTypes, BFloat16IsNearestEven) {
  std::mt19937 rng(11);
  auto check = [](uint32_t bits) {
    ASSERT_EQ(zq_f32_to_bf16(f(bits)), bf16_nearest(f(bits))) << std::hex << bits;
  };
  for (uint64_t bits = 0; bits <= 0xffffffffull; bits += 4099) check(uint32_t(bits));
  for (int i = 0; i < 200000; ++i) check(rng());
  // Exact ties around every exponent.
  for (uint32_t e = 0; e < 255; ++e)
    for (uint32_t m : {0x8000u, 0x18000u, 0x7f8000u, 0x7fffffu})
      for (uint32_t s : {0u, 0x80000000u}) check(s | (e << 23) | m);
}

TEST(ZqTypes, StoreAndLoad) {
  const float x = 1.0f + 3 * std::ldexp(1.0f, -11);
  float16_t h;
  bfloat16_t b;
  float g;
  zq_store(&h, x);
  zq_store(&b, std::nanf(""));
  zq_store(&g, x);
  // x is a tie between 1 + 2^-10 (odd mantissa) and 1 + 2^-9 (even), so it rounds up to 1 + 2^-9.
  EXPECT_EQ(zq_load(&h), 1.0f + std::ldexp(1.0f, -9));
  uint16_t bb;
  std::memcpy(&bb, &b, 2);
  EXPECT_EQ(bb, 0x7fc0);
  EXPECT_EQ(zq_load(&g), x);
  // Bytes are read little-endian: 0x34 then 0x12 give 0x1234.
  EXPECT_EQ(zq_rd16((const uint8_t*)"\x34\x12"), 0x1234);
  EXPECT_EQ(zq_rd32((const uint8_t*)"\x78\x56\x34\x12"), 0x12345678u);
}
