// iq3_xxs, iq3_s, iq1_s and iq1_m encoders: frame, input types, zero blocks,
// refusals, non-finite inputs, and the iq1 sort and lattice search.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/codec.h"
#include "core/iq_tables.h"
#include "encode/enc_iq_grid.h"
#include "encode/encoders.h"
#include "encode/iq1_search.h"

using namespace zorvane;

namespace {

const char* kCodecs[] = {"iq3_xxs", "iq3_s", "iq1_s", "iq1_m"};

std::vector<float> gaussian(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, 1.f);
  std::vector<float> x(n);
  for (auto& v : x) v = d(rng);
  return x;
}

// Positive importance values, exact in every type.
std::vector<float> importance(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> w(n);
  for (auto& v : w) v = float(1 + rng() % 64) / 16.f;
  return w;
}

size_t block_bytes(const char* codec) { return codec_by_name(codec)->bytes_per_block; }

}  // namespace

TEST(EncodeIq31, WholeBlocksOnlyAndImportanceRepeatsPerRow) {
  auto x = gaussian(1024, 1);
  auto im = importance(1024, 2);
  for (const char* codec : kCodecs) {
    const size_t S = block_bytes(codec);
    // n = 0 and 255 write nothing; 600 writes two blocks and ignores 88 values.
    for (size_t n : {size_t(0), size_t(255), size_t(600)}) {
      std::vector<uint8_t> out(3 * S, 0xA5);
      zorq_iq_quantize_dispatch(x.data(), out.data(), n, codec, im.data(), 512);
      for (size_t i = n / 256 * S; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << codec << n;
    }
    // Rows of 512: block 3 reads importance 256..511, as when encoded alone.
    std::vector<uint8_t> all(4 * S), alone(S);
    zorq_iq_quantize_dispatch(x.data(), all.data(), 1024, codec, im.data(), 512);
    zorq_iq_quantize_dispatch(x.data() + 768, alone.data(), 256, codec, im.data() + 256, 0);
    EXPECT_TRUE(std::equal(alone.begin(), alone.end(), all.begin() + 3 * S)) << codec;
    // The importance steers the search.
    std::vector<uint8_t> other(4 * S);
    zorq_iq_quantize_dispatch(x.data(), other.data(), 1024, codec, im.data() + 512, 512);
    EXPECT_NE(all, other) << codec;
  }
}

TEST(EncodeIq31, InputTypesGiveIdenticalBytes) {
  std::mt19937 rng(3);
  std::vector<float> x(1024);
  for (auto& v : x) v = float(int(rng() % 511) - 255) / 64.f;
  x[40] = -0.f;
  std::fill(x.begin() + 512, x.begin() + 544, 0.f);
  std::vector<float16_t> xh(x.begin(), x.end());
  std::vector<bfloat16_t> xb(x.begin(), x.end());
  auto im = importance(512, 4);
  for (const char* codec : kCodecs) {
    const size_t bytes = 4 * block_bytes(codec);
    for (const float* w : {(const float*)nullptr, (const float*)im.data()}) {
      if (!w && std::string(codec) == "iq1_s") continue;
      std::vector<uint8_t> of(bytes), oh(bytes), ob(bytes);
      zorq_iq_quantize_dispatch(x.data(), of.data(), 1024, codec, w, 512);
      zorq_iq_quantize_dispatch(xh.data(), oh.data(), 1024, codec, w, 512);
      zorq_iq_quantize_dispatch(xb.data(), ob.data(), 1024, codec, w, 512);
      EXPECT_EQ(of, oh) << codec;
      EXPECT_EQ(of, ob) << codec;
    }
  }
}

TEST(EncodeIq31, ZeroBlocksAreZeroBytes) {
  std::vector<float> zeros(256, 0.f), negzeros(256, -0.f);
  auto im = importance(256, 5);
  for (const char* codec : kCodecs) {
    for (const auto* x : {&zeros, &negzeros}) {
      std::vector<uint8_t> out(block_bytes(codec), 0xA5);
      zorq_iq_quantize_dispatch(x->data(), out.data(), 256, codec, im.data(), 256);
      EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << codec;
    }
  }
}

TEST(EncodeIq31, Iq1sRefusesMissingImportance) {
  // Through the dispatch and called directly: refused before anything is written.
  auto x = gaussian(256, 6);
  for (int direct : {0, 1}) {
    std::vector<uint8_t> out(50, 0xA5);
    try {
      if (direct) {
        quantize_iq1_s(x.data(), out.data(), 256, nullptr, 0);
      } else {
        zorq_iq_quantize_dispatch(x.data(), out.data(), 256, "iq1_s", nullptr, 0);
      }
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "[zorvane] quantize: codec 'iq1_s' requires an importance matrix (imatrix); "
                   "ggml rejects encoding it without one.");
    }
    EXPECT_EQ(out, std::vector<uint8_t>(50, 0xA5));
  }
}

TEST(EncodeIq31, NonFiniteValuesStayInTheirBlock) {
  auto x = gaussian(512, 7);
  x[3] = NAN;
  x[40] = INFINITY;
  x[41] = -INFINITY;
  x[200] = NAN;
  auto im = importance(256, 8);
  for (const char* codec : kCodecs) {
    const size_t S = block_bytes(codec);
    std::vector<uint8_t> out(2 * S), clean(S);
    zorq_iq_quantize_dispatch(x.data(), out.data(), 512, codec, im.data(), 256);
    zorq_iq_quantize_dispatch(x.data() + 256, clean.data(), 256, codec, im.data(), 256);
    EXPECT_TRUE(std::equal(clean.begin(), clean.end(), out.begin() + S)) << codec;
  }
}

TEST(EncodeIq31, SortOrderIsTotal) {
  // Ascending values, NaNs last, equal values (+0 and -0 too) by position:
  // the same order whatever qsort does with ties.
  const float v[] = {2.f, NAN, -1.f, 0.f, 2.f, -0.f, NAN, -3.f, 2.f};
  const int want[] = {7, 2, 3, 5, 0, 4, 8, 1, 6};
  Iq1Pair pairs[9];
  for (int i = 0; i < 9; ++i) pairs[i] = {v[i], i};
  std::qsort(pairs, 9, sizeof(Iq1Pair), iq1_sort_helper);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(pairs[i].pos, want[i]) << i;
}

TEST(EncodeIq31, Iq1SearchFallsBackToTheWholeLattice) {
  const auto& g = iq2_index(2);
  const float plus[3] = {-0.875f, 0.125f, 1.125f};
  const float w[8] = {1, 2, 1, 3, 1, 1, 2, 1};
  for (int k : {0, 5, 1234, 2047}) {
    // Values exactly on point k of the decoder's table at scale 0.5.
    float x[8];
    for (int j = 0; j < 8; ++j) x[j] = (float(int8_t(iq1s_grid[k] >> (8 * j))) + 0.125f) * 0.5f;
    int8_t L[8];
    const uint16_t empty[] = {0};
    EXPECT_EQ(iq1_find_best_neighbour2(empty, g.grid.data(), x, w, 0.5f, plus, L, 2048), k);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(L[j], int8_t(iq1s_grid[k] >> (8 * j)) + 1);
    // A list without k still wins over the whole lattice; its first of equal scores.
    const uint16_t list[] = {3, uint16_t(k ^ 1), uint16_t(k ^ 2), uint16_t(k ^ 1)};
    const int got = iq1_find_best_neighbour2(list, g.grid.data(), x, w, 0.5f, plus, L, 2048);
    EXPECT_TRUE(got == (k ^ 1) || got == (k ^ 2)) << got;
    // Nothing scores: the first listed point, and point 0 for an empty list.
    float nan8[8];
    std::fill(nan8, nan8 + 8, NAN);
    EXPECT_EQ(iq1_find_best_neighbour2(list, g.grid.data(), nan8, w, 0.5f, plus, L, 2048), k ^ 1);
    EXPECT_EQ(iq1_find_best_neighbour2(empty, g.grid.data(), nan8, w, 0.5f, plus, L, 2048), 0);
  }
}
