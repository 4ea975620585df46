// IQ encoders through their dispatch: routing and refusals, the block frame
// and importance slices, worked blocks, input types and non-finite input.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/codec.h"
#include "encode/encoders.h"

using namespace zorvane;

namespace {

// The IQ codecs encoded here, with whether they need importance values.
struct IqCodec {
  const char* name;
  bool needs_importance;
};
const IqCodec kIq[] = {
    {"iq4_nl", false}, {"iq4_xs", false}, {"iq2_xxs", true}, {"iq2_xs", true}, {"iq2_s", false}};

const ZorqCodec& codec(const std::string& name) { return *codec_by_name(name); }

template <typename T = float>
std::vector<uint8_t> iq_encode(const std::string& name, const std::vector<T>& x,
                               const float* imatrix = nullptr, size_t imatrix_len = 0,
                               size_t out_bytes = 0) {
  const ZorqCodec& c = codec(name);
  if (!out_bytes) out_bytes = x.size() / c.weights_per_block * c.bytes_per_block;
  std::vector<uint8_t> out(out_bytes, 0xA5);
  zorq_iq_quantize_dispatch(x.data(), out.data(), x.size(), name, imatrix, imatrix_len);
  return out;
}

std::vector<float> gaussian(size_t n, uint32_t seed, float sd = 1.f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, sd);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

std::vector<float> importance(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0.05f, 3.f);
  std::vector<float> w(n);
  for (auto& v : w) v = d(rng);
  return w;
}

// Small integers over a power of two: exact in float16 and bfloat16 alike.
std::vector<float> exact_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-255, 255);
  std::vector<float> x(n);
  for (auto& v : x) v = float(d(rng)) / 64.f;
  return x;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
}

void expect_refused(const std::string& name, size_t n, const float* imatrix,
                    const std::string& message) {
  std::vector<float> x(n ? n : 1, 1.f);
  std::vector<uint8_t> out(1024, 0xA5);
  try {
    zorq_iq_quantize_dispatch(x.data(), out.data(), n, name, imatrix, 256);
    ADD_FAILURE() << "'" << name << "' was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), message);
  }
  EXPECT_EQ(out, std::vector<uint8_t>(1024, 0xA5)) << name;
}

}  // namespace

TEST(IqDispatch, NamesAreExact) {
  for (const char* name : {"IQ4_NL", "iq4_nl ", "iq5_x", "q4_k", ""}) {
    for (size_t n : {size_t(0), size_t(512)}) {
      expect_refused(name, n, nullptr,
                     std::string("[zorvane] quantize: IQ encode not implemented for codec: ") + name);
    }
  }
}

TEST(IqDispatch, CodecsThatNeedImportanceRefuseWithoutIt) {
  for (const IqCodec& c : kIq) {
    if (!c.needs_importance) continue;
    for (size_t n : {size_t(0), size_t(512)}) {
      expect_refused(c.name, n, nullptr,
                     std::string("[zorvane] quantize: codec '") + c.name +
                         "' requires an importance matrix (imatrix); ggml rejects encoding it "
                         "without one.");
    }
  }
}

TEST(IqDispatch, FrameWritesWholeBlocksOnly) {
  struct Case {
    const char* name;
    size_t n, blocks;
  } cases[] = {{"iq4_nl", 100, 3}, {"iq4_nl", 40, 1},  {"iq4_nl", 31, 0},
               {"iq4_xs", 255, 0}, {"iq4_xs", 600, 2},  {"iq4_xs", 0, 0},
               {"iq2_xxs", 300, 1}, {"iq2_xs", 255, 0}, {"iq2_xs", 600, 2}, {"iq2_s", 512, 2}};
  const auto x = gaussian(600, 1);
  const auto im = importance(600, 2);
  for (const auto& c : cases) {
    const ZorqCodec& k = codec(c.name);
    const size_t B = k.weights_per_block, bytes = k.bytes_per_block;
    const std::vector<float> xs(x.begin(), x.begin() + c.n);
    const auto out = iq_encode(c.name, xs, im.data(), 0, 3 * bytes);
    for (size_t i = 0; i < c.blocks; ++i) {
      // Block i is the encoding of its own values and importance slice.
      const std::vector<float> one(x.begin() + i * B, x.begin() + (i + 1) * B);
      EXPECT_EQ(slice(out, i * bytes, bytes), iq_encode(c.name, one, im.data() + i * B, 0))
          << c.name << " n=" << c.n << " block " << i;
    }
    EXPECT_EQ(slice(out, c.blocks * bytes, (3 - c.blocks) * bytes),
              std::vector<uint8_t>((3 - c.blocks) * bytes, 0xA5))
        << c.name << " n=" << c.n;
  }
}

TEST(IqDispatch, ImportanceSliceRepeatsPerRow) {
  // Rows of 64 (iq4_nl) or 512 (256-weight codecs): block i reads the slice at
  // (i*B) mod K, so rows with the same values encode alike whatever the row.
  for (const IqCodec& c : kIq) {
    const size_t B = codec(c.name).weights_per_block, bytes = codec(c.name).bytes_per_block;
    const size_t K = 2 * B, rows = 3;
    auto x = gaussian(K * rows, 3);
    const auto im = importance(K, 4);
    std::vector<float> im_long;  // the same importance spelt out for every value
    for (size_t r = 0; r < rows; ++r) im_long.insert(im_long.end(), im.begin(), im.end());
    const auto got = iq_encode(c.name, x, im.data(), K);
    EXPECT_EQ(got, iq_encode(c.name, x, im_long.data(), 0)) << c.name;
    for (size_t i = 0; i < 2 * rows; ++i) {
      const std::vector<float> one(x.begin() + i * B, x.begin() + (i + 1) * B);
      EXPECT_EQ(slice(got, i * bytes, bytes), iq_encode(c.name, one, im.data() + (i % 2) * B, B))
          << c.name << " block " << i;
    }
    // The importance steers the encoding at all.
    const std::vector<float> flat(K, 1.f);
    EXPECT_NE(got, iq_encode(c.name, x, flat.data(), K)) << c.name;
  }
}

TEST(IqDispatch, InputTypesGiveIdenticalBytes) {
  const auto x = exact_values(1024, 5);
  const auto im = importance(512, 6);
  std::vector<float16_t> xh(x.size());
  std::vector<bfloat16_t> xb(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    zq_store(&xh[i], x[i]);
    zq_store(&xb[i], x[i]);
    ASSERT_EQ(zq_load(&xh[i]), x[i]);
    ASSERT_EQ(zq_load(&xb[i]), x[i]);
  }
  for (const IqCodec& c : kIq) {
    for (const float* w : {(const float*)nullptr, im.data()}) {
      if (!w && c.needs_importance) continue;
      const auto want = iq_encode(c.name, x, w, 512);
      EXPECT_EQ(iq_encode(c.name, xh, w, 512), want) << c.name;
      EXPECT_EQ(iq_encode(c.name, xb, w, 512), want) << c.name;
    }
  }
}

TEST(IqDispatch, NonFiniteValuesStayInTheirBlock) {
  // NaN and infinities must not crash or reach the blocks around them.
  for (const IqCodec& c : kIq) {
    const size_t B = codec(c.name).weights_per_block, bytes = codec(c.name).bytes_per_block;
    const auto x = gaussian(3 * B, 7);
    const auto im = importance(B, 8);
    const auto clean = iq_encode(c.name, x, im.data(), B);
    for (float bad : {NAN, INFINITY, -INFINITY}) {
      auto y = x;
      y[B + 5] = bad;
      const auto got = iq_encode(c.name, y, im.data(), B);
      EXPECT_EQ(slice(got, 0, bytes), slice(clean, 0, bytes)) << c.name << " " << bad;
      EXPECT_EQ(slice(got, 2 * bytes, bytes), slice(clean, 2 * bytes, bytes)) << c.name << " " << bad;
    }
  }
}

// ---- iq4_nl and iq4_xs -----------------------------------------------------

TEST(Iq4, NearestCodeValue) {
  struct Case {
    float a;
    int index;
  } cases[] = {{-300.f, 0}, {-127.f, 0}, {-115.5f, 1}, {0.f, 8},  {-4.5f, 8}, {-4.51f, 7},
               {100.f, 14}, {113.f, 15}, {200.f, 15},  {NAN, 15}, {-INFINITY, 0}};
  for (const auto& c : cases) EXPECT_EQ(iq4_nearest(c.a), c.index) << c.a;
}

TEST(Iq4, SilentBlocks) {
  std::vector<uint8_t> nl(18, 0x88), xs(136, 0x88);
  nl[0] = nl[1] = 0;
  xs[0] = 0x00, xs[1] = 0x80;  // d = -0
  xs[2] = xs[3] = 0xAA;        // every sub-block code 32
  for (int i = 4; i < 8; ++i) xs[i] = 0;
  for (float v : {0.f, -0.f, 9e-16f}) {
    std::vector<float> x(256, v);
    x[7] = -v;
    EXPECT_EQ(iq_encode("iq4_nl", std::vector<float>(x.begin(), x.begin() + 32)), nl) << v;
    EXPECT_EQ(iq_encode("iq4_xs", x), xs) << v;
  }
}

TEST(Iq4, SilentSubBlockInsideASuperblock) {
  auto x = gaussian(256, 9);
  std::fill(x.begin() + 64, x.begin() + 96, 1e-16f);  // sub-block 2
  const auto b = iq_encode("iq4_xs", x);
  const int code = (b[4 + 1] & 15) | (((b[2] >> 4) & 3) << 4);
  EXPECT_EQ(code, 32);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(b[8 + 32 + j], 0x88) << j;
  // The largest sub-block scale is -32 units of d: its code is 0.
  bool has_zero_code = false;
  for (int s = 0; s < 8; ++s) {
    const int c = ((b[4 + s / 2] >> (4 * (s % 2))) & 15) | (((b[2 | (s / 4)] >> (2 * (s % 4))) & 3) << 4);
    has_zero_code |= c == 0;
  }
  EXPECT_TRUE(has_zero_code);
}

// ---- iq2_xxs, iq2_xs and iq2_s ---------------------------------------------

TEST(Iq2, SilentSuperblocksAreZeroBytes) {
  const auto im = importance(256, 10);
  for (const char* name : {"iq2_xxs", "iq2_xs", "iq2_s"}) {
    const size_t bytes = codec(name).bytes_per_block;
    for (float v : {0.f, -0.f, 9e-16f}) {
      std::vector<float> x(256, v);
      x[3] = -v;
      EXPECT_EQ(iq_encode(name, x, im.data(), 256), std::vector<uint8_t>(bytes, 0)) << name << v;
    }
  }
  EXPECT_EQ(iq_encode("iq2_s", std::vector<float>(256, 0.f)), std::vector<uint8_t>(82, 0));
}

TEST(Iq2, SingleValueWithoutImportance) {
  // One value in sub-block 5 (values 80..95), the rest zero: only that
  // sub-block has a scale (nibble 15); the others keep index, sign and high
  // bits 0. The value keeps its sign.
  std::vector<float> x(256, 0.f);
  x[83] = -0.75f;
  const auto b = iq_encode("iq2_s", x);
  for (int g = 0; g < 32; ++g) {
    if (g / 2 == 5) continue;
    EXPECT_EQ(b[2 + g], 0) << g;
    EXPECT_EQ(b[34 + g], 0) << g;
  }
  EXPECT_EQ(b[34 + 10], 1u << 3);  // group 10, value 3: negative
  EXPECT_EQ(b[34 + 11], 0);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ((b[74 + j / 2] >> (4 * (j % 2))) & 15, j == 5 ? 15 : 0) << j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i != 2) {
      EXPECT_EQ(b[66 + i], 0) << i;  // high bits only for groups 8..11
    }
  }
}

TEST(Iq2, ParityKeepsAnEvenNumberOfStoredNegatives) {
  // Group 0 of sub-block 0: one negative value among seven positives; every
  // value has the same weight * x^2, so the first value changes its stored
  // sign: iq2_xxs then stores signs 0 and 3 (pattern 0b1001) and iq2_xs the
  // same seven bits in bits 9..15 of the group's word.
  std::vector<float> x = gaussian(256, 11, 0.3f);
  for (int i = 0; i < 8; ++i) x[i] = i == 3 ? -1.f : 1.f;
  std::vector<float> im(256, 1.f);
  const auto xxs = iq_encode("iq2_xxs", x, im.data(), 256);
  const uint32_t word1 = xxs[6] | (xxs[7] << 8) | (xxs[8] << 16) | (uint32_t(xxs[9]) << 24);
  EXPECT_EQ(word1 & 0x7F, 0b1001u);
  const auto xs = iq_encode("iq2_xs", x, im.data(), 256);
  EXPECT_EQ((xs[2] | (xs[3] << 8)) >> 9, 0b1001);
  // iq2_s stores the eight signs as they are.
  EXPECT_EQ(iq_encode("iq2_s", x, im.data(), 256)[34], 1u << 3);
}
