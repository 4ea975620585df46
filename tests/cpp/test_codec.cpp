/*
 * Checks the codec catalogue. `codec_by_name` returns a pointer to a catalogue entry only for an
 * exact name and nullptr for anything else. A second lookup of the same name returns the same
 * pointer, even when eight threads make their first lookups at once. `codec_names` lists every
 * entry in catalogue order, and each entry's block geometry and flags are compared against a fixed
 * table.
 */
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
  // A repeat lookup yields the identical pointer, so callers may compare or keep entries by
  // address.
  EXPECT_EQ(c, codec_by_name("q4_k"));
}

TEST(Codec, MissesAreExact) {
  // Matching is exact: a different case, a trailing space, a longer suffix or the empty string all
  // miss.
  for (const char* n : {"", "Q4_K", "q4_k ", "mxfp4", "nvfp4", "q4_k_m"}) {
    EXPECT_EQ(codec_by_name(n), nullptr) << n;
  }
  // Lookups that succeed are dereferenced directly, so a miss here would crash rather than fail.
  EXPECT_EQ(codec_by_name("iq4_nl")->name, "iq4_nl");
  EXPECT_EQ(codec_by_name("q4_0")->name, "q4_0");
  EXPECT_EQ(codec_by_name("iq3_s")->name, "iq3_s");
  EXPECT_EQ(codec_by_name("q3_k")->name, "q3_k");
}

TEST(Codec, NamesAndFlags) {
  // Block sizes of the GGUF layouts and the nominal bit widths, in catalogue order.
  struct Row {
    const char* name;
    int wpb, bpb, bits;
  };
  const Row rows[] = {
      {"q2_k", 256, 84, 2},    {"q3_k", 256, 110, 3},    {"q4_k", 256, 144, 4},
      {"q5_k", 256, 176, 5},   {"q6_k", 256, 210, 6},    {"q4_0", 32, 18, 4},
      {"q4_1", 32, 20, 4},     {"q5_0", 32, 22, 5},      {"q5_1", 32, 24, 5},
      {"q8_0", 32, 34, 8},     {"iq4_nl", 32, 18, 4},    {"iq4_xs", 256, 136, 4},
      {"iq3_s", 256, 110, 3},  {"iq3_xxs", 256, 98, 3},  {"iq2_xxs", 256, 66, 2},
      {"iq2_xs", 256, 74, 2},  {"iq2_s", 256, 82, 2},    {"iq1_s", 256, 50, 1},
      {"iq1_m", 256, 56, 1},
  };
  std::vector<std::string> expect;
  for (const Row& r : rows) expect.push_back(r.name);
  // This also pins the order and count of the catalogue: nineteen names.
  EXPECT_EQ(codec_names(), expect);
  for (const Row& r : rows) {
    const ZorqCodec* c = codec_by_name(r.name);
    ASSERT_NE(c, nullptr) << r.name;
    EXPECT_EQ(c->name, r.name);
    EXPECT_EQ(c->weights_per_block, r.wpb) << r.name;
    EXPECT_EQ(c->bytes_per_block, r.bpb) << r.name;
    EXPECT_EQ(c->bits, r.bits) << r.name;
    EXPECT_TRUE(c->gather_rhs_contiguous && c->encode_supported && c->ships_nax_kernels) << r.name;
    const std::string n = r.name;
    // Exactly these three codecs are flagged as needing an importance matrix; every other entry
    // must report false.
    EXPECT_EQ(c->requires_imatrix, n == "iq2_xxs" || n == "iq2_xs" || n == "iq1_s") << n;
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
