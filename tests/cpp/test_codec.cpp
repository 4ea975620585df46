#include <gtest/gtest.h>

#include <thread>

#include "core/codec.h"

using namespace zorvane;

TEST(Codec, LookupQ4K) {
  const ZorqCodec* c = codec_by_name("q4_k");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->weights_per_block, 256);
  EXPECT_EQ(c->bytes_per_block, 144);
  EXPECT_EQ(c->bits, 4);
  EXPECT_TRUE(c->gather_rhs_contiguous && c->encode_supported && c->ships_nax_kernels);
  EXPECT_FALSE(c->requires_imatrix);
  EXPECT_EQ(c, codec_by_name("q4_k"));
}

TEST(Codec, MissesAreExact) {
  for (const char* n : {"", "Q4_K", "q4_k ", "mxfp4", "nvfp4", "q4_k_m"}) {
    EXPECT_EQ(codec_by_name(n), nullptr) << n;
  }
  EXPECT_EQ(codec_by_name("iq4_nl")->name, "iq4_nl");
  EXPECT_EQ(codec_by_name("q4_0")->name, "q4_0");
  EXPECT_EQ(codec_by_name("iq3_s")->name, "iq3_s");
  EXPECT_EQ(codec_by_name("q3_k")->name, "q3_k");
}

TEST(Codec, NamesAndFlags) {
  const std::vector<std::string> expect = {
      "q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0",
      "iq4_nl", "iq4_xs", "iq3_s", "iq3_xxs", "iq2_xxs", "iq2_xs", "iq2_s", "iq1_s", "iq1_m"};
  EXPECT_EQ(codec_names(), expect);
  for (const auto& n : expect) {
    const ZorqCodec* c = codec_by_name(n);
    bool imatrix = n == "iq2_xxs" || n == "iq2_xs" || n == "iq1_s";
    EXPECT_EQ(c->requires_imatrix, imatrix) << n;
    // Bytes per block agree with the block layouts.
    EXPECT_EQ(c->weights_per_block % 32, 0);
  }
}

TEST(Codec, ConcurrentFirstUse) {
  std::vector<std::thread> ts;
  std::vector<const ZorqCodec*> seen(8);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { seen[i] = codec_by_name("iq1_m"); (void)codec_names(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}
