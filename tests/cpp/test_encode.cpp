// CPU block encoders: searches, worked blocks, framing, input types, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "core/codec.h"
#include "encode/encoders.h"
#include "encode/kq_search.h"

using namespace zorvane;

namespace {

const char* kTen[] = {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"};

std::vector<uint8_t> encode(const std::string& codec, const std::vector<float>& x,
                            const float* imatrix = nullptr, size_t imatrix_len = 0) {
  const ZorqCodec* c = codec_by_name(codec);
  std::vector<uint8_t> out(x.size() / c->weights_per_block * c->bytes_per_block, 0xA5);
  zorq_quantize_dispatch(x.data(), out.data(), x.size(), codec, imatrix, imatrix_len);
  return out;
}

// Values exact in float16 and bfloat16 alike: small integers over a power of two.
std::vector<float> exact_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-255, 255);
  std::vector<float> x(n);
  for (auto& v : x) v = float(d(rng)) / 64.f;
  return x;
}

std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, 1.f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

}  // namespace

TEST(EncodeRounding, NearestEvenAndAwayBothSaturate) {
  struct Case {
    float v;
    int32_t even, away;
  } cases[] = {{2.5f, 2, 3},         {3.5f, 4, 4},           {-2.5f, -2, -3},
               {-0.5f, 0, -1},       {NAN, 0, 0},            {1e10f, INT32_MAX, INT32_MAX},
               {-INFINITY, INT32_MIN, INT32_MIN}, {2147483520.f, 2147483520, 2147483520}};
  for (const auto& c : cases) {
    EXPECT_EQ(zq_nearest(c.v), c.even) << c.v;
    EXPECT_EQ(zq_round_away(c.v), c.away) << c.v;
  }
}

// ---- searches ------------------------------------------------------------

TEST(EncodeSearch, Qkx3DegenerateGroups) {
  std::vector<float> w(16, 1.f);
  struct Case {
    float value, scale, offset;
  } cases[] = {{0.f, 0.f, 0.f}, {-1.5f, 0.f, 1.5f}, {2.f, 1.f / 1.5f, 0.f}};
  for (const auto& c : cases) {
    std::vector<float> x(16, c.value);
    float off = -7;
    EXPECT_EQ(zq_make_qkx3_quants<16>(x.data(), w.data(), 3, off), c.scale) << c.value;
    EXPECT_EQ(off, c.offset) << c.value;
  }
}

// Nearly equal positive values: many candidates give all sixteen one code,
// which determines a scale alone. One of them, its determinant left positive
// by rounding, once fitted these values a scale of 131072 and an offset of
// 262144, which at larger values overflowed the minimum's float16 field.
TEST(EncodeSearch, Qkx3EqualCodesFitNoOffset) {
  const std::vector<float> x = {130968, 129859, 127517, 128748, 128538, 128195, 127864, 128224,
                                129609, 127584, 130803, 131185, 129183, 130299, 129383, 128936};
  std::vector<float> w(16);
  for (int i = 0; i < 16; ++i) w[i] = 280000.f + x[i];
  float off = -1;
  const float scale = zq_make_qkx3_quants<16>(x.data(), w.data(), 3, off);
  EXPECT_EQ(off, 0.f);
  EXPECT_GE(3.f * scale, *std::min_element(x.begin(), x.end()));
  EXPECT_LE(3.f * scale, *std::max_element(x.begin(), x.end()));
}

// Values (and weights) times a power of two scale every product and sum of
// the searches exactly, so the codes stay and the scale follows, also where
// the comparisons' products pass float32's range (from 2^20 here).
TEST(EncodeSearch, PowerOfTwoScalingKeepsTheCodes) {
  const std::vector<float> g = gaussian(16, 11), h = gaussian(16, 18);
  std::vector<float> v0(16), w0(16);  // like the sub-block scales of q2_k, and their weights
  for (int i = 0; i < 16; ++i) {
    v0[i] = std::fabs(h[i]) + 0.25f;
    w0[i] = 32.f * (1.f + v0[i]);
  }
  uint8_t p0[16], q0[16];
  const float sp0 = zq_make_qp_quants<16>(v0.data(), w0.data(), 15, p0, 1e-30f);
  const float sq0 = zq_make_qx_quants_16(g.data(), nullptr, 32, q0);
  for (int k : {6, 20, 24, 27}) {
    const float f = std::ldexp(1.f, k);
    std::vector<float> v(16), w(16), x(16);
    for (int i = 0; i < 16; ++i) {
      v[i] = v0[i] * f;
      w[i] = w0[i] * f;
      x[i] = g[i] * f;
    }
    uint8_t p[16], q[16];
    EXPECT_EQ(zq_make_qp_quants<16>(v.data(), w.data(), 15, p, 1e-30f), sp0 * f) << k;
    EXPECT_EQ(zq_make_qx_quants_16(x.data(), nullptr, 32, q), sq0 * f) << k;
    EXPECT_EQ(std::vector<uint8_t>(p, p + 16), std::vector<uint8_t>(p0, p0 + 16)) << k;
    EXPECT_EQ(std::vector<uint8_t>(q, q + 16), std::vector<uint8_t>(q0, q0 + 16)) << k;
  }
}

// The symmetric search compares its lanes by plain float products only while
// none can overflow, and otherwise through zq_greater. Lane sums from far
// below to far beyond 2^63 (best crossing it part-way through the lanes, the
// products passing float32's range), with zero, negative, infinite and NaN
// sums among them: the lane kept and its scale are those of comparing every
// lane through zq_greater.
TEST(EncodeSearch, BestLaneAsEveryComparisonGuarded) {
  constexpr int CL = 20, C = 19;
  auto guarded = [](const float* sumlx, const float* suml2, float& scale, float& first) {
    int chosen = 0;
    scale = suml2[0] > 0 ? sumlx[0] / suml2[0] : 0.f;
    float best = first = sumlx[0] * scale;
    for (int c = 1; c < C; ++c) {
      if (suml2[c] > 0 && zq_greater(sumlx[c] * sumlx[c], best * suml2[c], [&] {
            const ZqWide a = zq_wide(sumlx[c]);
            return a * a > zq_wide(best) * zq_wide(suml2[c]);
          })) {
        chosen = c;
        scale = sumlx[c] / suml2[c];
        best = sumlx[c] * scale;
      }
    }
    return chosen;
  };
  std::mt19937 rng(5);
  std::normal_distribution<float> jitter(0.f, 0.02f);
  std::uniform_int_distribution<int> exponent(0, 80), pick(0, 99);
  const float specials[] = {0.f, -0.f, -1.f, INFINITY, -INFINITY, NAN, 1e-45f};
  int crossed = 0;
  for (int t = 0; t < 20000; ++t) {
    // best ~ 2^(2a - b): half the trials put it within a factor of 2 of 2^63.
    const int a = exponent(rng), b = t % 2 ? 2 * a - 63 + pick(rng) % 3 - 1 : exponent(rng) - 20;
    float sumlx[CL], suml2[CL];
    for (int c = 0; c < CL; ++c) {
      sumlx[c] = std::ldexp(1.f + jitter(rng), a) * (pick(rng) < 10 ? -1.f : 1.f);
      suml2[c] = std::ldexp(1.f + jitter(rng), b);
      if (pick(rng) < 2) sumlx[c] = specials[pick(rng) % 7];
      if (pick(rng) < 2) suml2[c] = specials[pick(rng) % 7];
    }
    float want = 0, got = 0, first = 0;
    const int lane = guarded(sumlx, suml2, want, first);
    ASSERT_EQ(zq_best_lane<CL>(sumlx, suml2, C, got), lane) << t;
    ASSERT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want)) << t;
    bool small = true;
    for (int c = 0; c < CL; ++c) small &= std::fabs(sumlx[c]) < 0x1p63f && suml2[c] < 0x1p63f;
    const float kept = sumlx[lane] * want;
    crossed += small && std::fabs(first) < 0x1p63f && std::fabs(kept) >= 0x1p63f;
  }
  EXPECT_GT(crossed, 20);  // trials where the plain comparison hands over part-way
}

TEST(EncodeSearch, QpQuants) {
  std::vector<float> w(32, 1.f), x(32, 0.f);
  uint8_t codes[32];
  // Below the zero threshold: zero codes and scale.
  x[3] = 5e-31f;
  std::fill(codes, codes + 32, 9);
  EXPECT_EQ(zq_make_qp_quants<16>(x.data(), w.data(), 15, codes, 1e-30f), 0.f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(codes[i], 0);
  x[3] = 5e-16f;
  EXPECT_EQ(zq_make_qp_quants<32>(x.data(), w.data(), 4, codes, 1e-15f), 0.f);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(codes[i], 0);

  x.assign(32, 0.f);
  x[0] = 15;
  EXPECT_EQ(zq_make_qp_quants<16>(x.data(), w.data(), 15, codes, 1e-30f), 1.f);
  EXPECT_EQ(codes[0], 15);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(codes[i], 0);

  // A negative value rounding to -1 is stored as 255 and kept by the refinement.
  x.assign(32, 0.f);
  x[0] = 4;
  x[1] = -0.6f;
  EXPECT_EQ(zq_make_qp_quants<32>(x.data(), w.data(), 4, codes, 1e-15f), (16.f + 0.6f) / 17.f);
  EXPECT_EQ(codes[0], 4);
  EXPECT_EQ(codes[1], 255);
}

TEST(EncodeSearch, QxQuants16) {
  uint8_t codes[16];
  std::vector<float> x(16, 0.f);
  x[5] = 1e-31f;
  EXPECT_EQ(zq_make_qx_quants_16(x.data(), nullptr, 32, codes), 0.f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(codes[i], 32);

  // The first value sets a negative max; a narrower candidate fits both ends.
  x.assign(16, 0.f);
  x[0] = -2;
  x[1] = 2;
  EXPECT_EQ(zq_make_qx_quants_16(x.data(), nullptr, 4, codes), 2.f / 3.f);
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 7);
  for (int i = 2; i < 16; ++i) EXPECT_EQ(codes[i], 4);

  // No weights means weights x^2.
  x = gaussian(16, 3);
  std::vector<float> w2(16);
  for (int i = 0; i < 16; ++i) w2[i] = x[i] * x[i];
  uint8_t c2[16];
  EXPECT_EQ(zq_make_qx_quants_16(x.data(), nullptr, 32, codes),
            zq_make_qx_quants_16(x.data(), w2.data(), 32, c2));
  EXPECT_EQ(std::vector<uint8_t>(codes, codes + 16), std::vector<uint8_t>(c2, c2 + 16));
}

// ---- worked blocks -------------------------------------------------------

TEST(EncodeLegacy, WorkedBlocks) {
  auto block = [](std::initializer_list<float> head) {
    std::vector<float> x(32, 0.f);
    std::copy(head.begin(), head.end(), x.begin());
    return x;
  };
  // q8_0: d = 1, codes round half away from zero.
  auto q8 = encode("q8_0", block({127, 2.5f, -2.5f}));
  EXPECT_EQ(q8[0], 0x00);
  EXPECT_EQ(q8[1], 0x3C);
  EXPECT_EQ(int8_t(q8[2]), 127);
  EXPECT_EQ(int8_t(q8[3]), 3);
  EXPECT_EQ(int8_t(q8[4]), -3);
  for (int j = 5; j < 34; ++j) EXPECT_EQ(q8[j], 0);

  // q4_0: d = amax / 7, the sign of the extreme value does not matter.
  auto q4 = encode("q4_0", block({7, 0.5f, -0.5f}));
  EXPECT_EQ(q4[0], 0x00);
  EXPECT_EQ(q4[1], 0x3C);
  EXPECT_EQ(q4[2], 0x8F);  // code 15, and 8 for value 16
  EXPECT_EQ(q4[3], 0x89);
  EXPECT_EQ(q4[4], 0x87);
  for (int j = 5; j < 18; ++j) EXPECT_EQ(q4[j], 0x88);
  auto q4n = encode("q4_0", block({-7}));
  EXPECT_EQ(q4n[1], 0x3C);
  EXPECT_EQ(q4n[2], 0x81);

  // q4_1 of a constant block: d = 0, m = the value, codes 0.
  auto q41 = encode("q4_1", std::vector<float>(32, 1.5f));
  EXPECT_EQ(std::vector<uint8_t>(q41.begin(), q41.begin() + 4), (std::vector<uint8_t>{0, 0, 0x00, 0x3E}));
  for (int j = 4; j < 20; ++j) EXPECT_EQ(q41[j], 0);
}

TEST(EncodeAll, ZeroBlocks) {
  auto expect = [](const std::string& codec, std::vector<uint8_t> want) {
    const ZorqCodec* c = codec_by_name(codec);
    auto got = encode(codec, std::vector<float>(c->weights_per_block, 0.f));
    EXPECT_EQ(got, want) << codec;
  };
  auto filled = [](size_t n, std::initializer_list<std::tuple<int, int, uint8_t>> runs) {
    std::vector<uint8_t> v(n, 0);
    for (auto [at, count, value] : runs) std::fill(v.begin() + at, v.begin() + at + count, value);
    return v;
  };
  expect("q8_0", filled(34, {}));
  expect("q4_0", filled(18, {{2, 16, 0x88}}));
  expect("q5_0", filled(22, {{2, 4, 0xFF}}));
  expect("q4_1", filled(20, {}));
  expect("q5_1", filled(24, {}));
  expect("q2_k", filled(84, {}));
  expect("q3_k", filled(110, {{0, 32, 0xFF}}));
  expect("q4_k", filled(144, {}));
  expect("q5_k", filled(176, {}));
  expect("q6_k", filled(210, {}));
}

// ---- frame, types and importance -----------------------------------------

TEST(EncodeAll, WholeBlocksOnlyAndNothingBeyond) {
  for (const char* codec : kTen) {
    const ZorqCodec* c = codec_by_name(codec);
    const size_t B = c->weights_per_block, S = c->bytes_per_block;
    for (size_t n : {size_t(0), B - 1, 2 * B + B / 2}) {
      auto x = gaussian(n, 7);
      std::vector<uint8_t> out(3 * S, 0xA5);
      zorq_quantize_dispatch(x.data(), out.data(), n, codec, nullptr, 0);
      const size_t written = n / B * S;
      for (size_t i = written; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << codec << " n=" << n;
      if (written) {
        // Each block depends only on its own values.
        std::vector<uint8_t> second(S);
        zorq_quantize_dispatch(x.data() + B, second.data(), B, codec, nullptr, 0);
        EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + S)) << codec;
      }
    }
  }
}

TEST(EncodeAll, InputTypesGiveIdenticalBytes) {
  const size_t n = 1024;
  auto x = exact_values(n, 11);
  std::vector<float16_t> xh(x.begin(), x.end());
  std::vector<bfloat16_t> xb(x.begin(), x.end());
  auto imatrix = exact_values(512, 12);
  for (auto& v : imatrix) v = std::fabs(v) + 0.25f;
  for (const char* codec : kTen) {
    const ZorqCodec* c = codec_by_name(codec);
    const size_t bytes = n / c->weights_per_block * c->bytes_per_block;
    for (const float* im : {(const float*)nullptr, (const float*)imatrix.data()}) {
      std::vector<uint8_t> of(bytes), oh(bytes), ob(bytes);
      zorq_quantize_dispatch(x.data(), of.data(), n, codec, im, 512);
      zorq_quantize_dispatch(xh.data(), oh.data(), n, codec, im, 512);
      zorq_quantize_dispatch(xb.data(), ob.data(), n, codec, im, 512);
      EXPECT_EQ(of, oh) << codec;
      EXPECT_EQ(of, ob) << codec;
    }
  }
}

TEST(EncodeKQuant, ImportanceSliceRepeatsPerRow) {
  // Two rows of 512: superblock 3 reads importance entries 256..511.
  auto x = gaussian(1024, 21);
  auto imatrix = gaussian(512, 22);
  for (auto& v : imatrix) v = v * v + 0.01f;
  for (const char* codec : {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k"}) {
    const size_t S = codec_by_name(codec)->bytes_per_block;
    auto all = encode(codec, x, imatrix.data(), 512);
    std::vector<uint8_t> alone(S);
    zorq_quantize_dispatch(x.data() + 768, alone.data(), 256, codec, imatrix.data() + 256, 0);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), all.begin() + 3 * S)) << codec;
    // The vector steers the search: a different vector changes some block.
    auto flat = encode(codec, x);
    EXPECT_NE(all, flat) << codec;
  }
}

TEST(EncodeAll, RefusalsWriteNothing) {
  auto x = gaussian(512, 5);
  std::vector<float> imatrix(512, 1.f);
  auto refused = [&](const std::string& codec, size_t n, const float* im, size_t len,
                     const std::string& message) {
    std::vector<uint8_t> out(1024, 0xA5);
    try {
      zorq_quantize_dispatch(x.data(), out.data(), n, codec, im, len);
      ADD_FAILURE() << codec << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(out, std::vector<uint8_t>(1024, 0xA5)) << codec;
  };
  for (const char* codec : kTen) {
    const size_t B = codec_by_name(codec)->weights_per_block;
    refused(codec, 512, imatrix.data(), B + 1,
            "[zorvane] quantize: imatrix length " + std::to_string(B + 1) +
                " is not 0 or a multiple of " + std::to_string(B) + " for codec: " + codec);
  }
  for (const char* name : {"Q8_0", "IQ2_XXS", "iq4_nl ", "iq5_x", "q4_k ", ""}) {
    for (size_t n : {size_t(0), size_t(512)}) {
      refused(name, n, nullptr, 0,
              std::string("[zorvane] quantize: IQ encode not implemented for codec: ") + name);
    }
  }
}

TEST(EncodeAll, NonFiniteInputsEncode) {
  // NaN and infinities go through the saturating rounding: no trap, no UB,
  // and finite blocks around them are unaffected.
  auto x = gaussian(1024, 9);
  x[3] = NAN;
  x[300] = INFINITY;
  x[301] = -INFINITY;
  for (const char* codec : kTen) {
    auto out = encode(codec, x);
    auto clean = encode(codec, std::vector<float>(x.begin() + 512, x.end()));
    EXPECT_TRUE(std::equal(clean.begin(), clean.end(), out.begin() + out.size() / 2)) << codec;
  }
}
