// Grid indexes of the lattice encoders: the compressed tables against the
// decoders' grids, every index against a brute-force construction, and the
// weighted neighbour search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/iq_tables.h"
#include "encode/enc_iq_grid.h"

using namespace zorvane;

namespace {

// One compressed table, the decoders' grid it stands for, and the byte each
// coordinate code decodes to.
struct Kgrid {
  const char* name;
  const uint16_t* table;
  int points;
  int levels, bits;
  const void* grid;  // uint64_t* or uint32_t*
  std::vector<int> code_byte;
};

const std::vector<Kgrid>& kgrids() {
  static const std::vector<Kgrid> all = {
      {"kgrid_2bit_256", kgrid_2bit_256, 256, 8, 2, iq2xxs_grid, {8, 25, 43}},
      {"kgrid_2bit_512", kgrid_2bit_512, 512, 8, 2, iq2xs_grid, {8, 25, 43}},
      {"kgrid_2bit_1024", kgrid_2bit_1024, 1024, 8, 2, iq2s_grid, {8, 25, 43}},
      {"kgrid_1bit_2048", kgrid_1bit_2048, 2048, 8, 2, iq1s_grid, {-1, 0, 1}},
      {"kgrid_256", kgrid_256, 256, 4, 3, iq3xxs_grid, {4, 12, 20, 28, 36, 44, 52, 62}},
      {"kgrid_512", kgrid_512, 512, 4, 3, iq3s_grid, {1, 3, 5, 7, 9, 11, 13, 15}},
  };
  return all;
}

uint64_t grid_entry(const Kgrid& g, int k) {
  return g.levels == 8 ? static_cast<const uint64_t*>(g.grid)[k]
                       : static_cast<const uint32_t*>(g.grid)[k];
}

// The candidate list of a slot as described: all (distance, index) pairs
// sorted, cut after the nwant-th distinct distance.
std::vector<uint16_t> reference_list(const uint16_t* table, int points, int N, int B, int nwant,
                                     int slot) {
  const int mask = (1 << B) - 1;
  std::vector<std::pair<int, int>> pairs;
  for (int j = 0; j < points; ++j) {
    int d = 0;
    for (int i = 0; i < N; ++i) {
      const int e = 2 * ((table[j] >> (B * i)) & mask) - 2 * ((slot >> (B * i)) & mask);
      d += e * e;
    }
    pairs.push_back({d, j});
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint16_t> list;
  int distinct = 1, current = pairs[0].first;
  for (const auto& [d, j] : pairs) {
    if (d > current) {
      if (distinct == nwant) break;
      ++distinct;
      current = d;
    }
    list.push_back(uint16_t(j));
  }
  return list;
}

template <typename Index>
void expect_index_matches_reference(const Index& index, const uint16_t* table, int points,
                                    int nwant, int slots, int slot_step, const char* name) {
  constexpr int N = Index::kLevels, B = Index::kBits;
  ASSERT_EQ(index.grid.size(), size_t(points)) << name;
  ASSERT_EQ(index.slot_map.size(), size_t(slots)) << name;
  // Every point maps to itself (so no two share a slot), and decodes as odd
  // coordinates 2l + 1.
  for (int k = 0; k < points; ++k) {
    ASSERT_EQ(index.slot_map[table[k] & ((1 << (N * B)) - 1)], k) << name << " point " << k;
    for (int i = 0; i < N; ++i) {
      ASSERT_EQ(int8_t(index.grid[k] >> (8 * i)), 2 * ((table[k] >> (B * i)) & ((1 << B) - 1)) + 1);
    }
  }
  // Lists lie back to back in slot order and fill `neighbours` exactly.
  size_t offset = 0;
  for (int s = 0; s < slots; ++s) {
    const int32_t e = index.slot_map[s];
    if (e >= 0) continue;
    ASSERT_EQ(size_t(-e - 1), offset) << name << " slot " << s;
    const uint16_t count = index.neighbours[offset];
    ASSERT_GT(count, 0) << name << " slot " << s;
    if (s % slot_step == 0 || s == slots - 1) {
      const std::vector<uint16_t> got(index.neighbours.begin() + offset + 1,
                                      index.neighbours.begin() + offset + 1 + count);
      ASSERT_EQ(got, reference_list(table, points, N, B, nwant, s)) << name << " slot " << s;
    }
    offset += 1 + count;
  }
  EXPECT_EQ(offset, index.neighbours.size()) << name;
}

}  // namespace

TEST(IqGrid, CompressedTablesAreTheDecoderGrids) {
  for (const Kgrid& g : kgrids()) {
    for (int k = 0; k < g.points; ++k) {
      uint64_t want = 0;
      for (int i = 0; i < g.levels; ++i) {
        const int code = (g.table[k] >> (g.bits * i)) & ((1 << g.bits) - 1);
        ASSERT_LT(code, int(g.code_byte.size())) << g.name << "[" << k << "]";
        want |= uint64_t(uint8_t(g.code_byte[code])) << (8 * i);
      }
      ASSERT_EQ(want, grid_entry(g, k)) << g.name << "[" << k << "]";
      if (g.levels == 8) {
        ASSERT_LE(g.table[k], 43690) << g.name;  // levels 0..2 only
      }
    }
  }
}

TEST(IqGrid, IndexesMatchBruteForceLists) {
  // The brute force is costly: the iq2 lists are sampled (the last slot, whose
  // first level is 3, always), the iq3 lists checked in full.
  expect_index_matches_reference(iq2_index(0), kgrid_2bit_256, 256, 2, kIq2Slots, 11, "iq2 0");
  expect_index_matches_reference(iq2_index(1), kgrid_2bit_512, 512, 2, kIq2Slots, 13, "iq2 1");
  expect_index_matches_reference(iq2_index(2), kgrid_1bit_2048, 2048, 3, kIq2Slots, 41, "iq2 2");
  expect_index_matches_reference(iq2_index(3), kgrid_2bit_1024, 1024, 1, kIq2Slots, 23, "iq2 3");
  expect_index_matches_reference(iq3_index(256), kgrid_256, 256, 2, kIq3Slots, 1, "iq3 256");
  expect_index_matches_reference(iq3_index(512), kgrid_512, 512, 3, kIq3Slots, 1, "iq3 512");
}

TEST(IqGrid, ListShapes) {
  // Slot 1 (level 1 in coordinate 0) is off the grid except in kgrid_512, and
  // its list begins with point 0 (all levels 0) at distance 4.
  for (int e : {0, 1, 2, 3}) {
    const auto& g = iq2_index(e);
    ASSERT_LT(g.slot_map[1], 0) << e;
    EXPECT_EQ(g.neighbours[-g.slot_map[1] - 1 + 1], 0) << e;
  }
  EXPECT_LT(iq3_index(256).slot_map[1], 0);
  EXPECT_EQ(iq3_index(256).neighbours[-iq3_index(256).slot_map[1]], 0);
  EXPECT_EQ(iq3_index(512).slot_map[1], 1);

  // nwant distinct distances per list (every grid offers that many).
  auto distinct_distances = [](const auto& g, int slot) {
    constexpr int N = std::decay_t<decltype(g)>::kLevels, B = std::decay_t<decltype(g)>::kBits;
    const uint16_t* list = &g.neighbours[-g.slot_map[slot] - 1];
    std::vector<int> d;
    for (int m = 1; m <= list[0]; ++m) {
      int s = 0;
      for (int i = 0; i < N; ++i) {
        const int e = int8_t(g.grid[list[m]] >> (8 * i)) - (2 * ((slot >> (B * i)) & ((1 << B) - 1)) + 1);
        s += e * e;
      }
      d.push_back(s);
    }
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    d.erase(std::unique(d.begin(), d.end()), d.end());
    return int(d.size());
  };
  const std::pair<int, int> iq2_nwant[] = {{0, 2}, {1, 2}, {2, 3}, {3, 1}};
  for (auto [e, nwant] : iq2_nwant) {
    const auto& g = iq2_index(e);
    for (int s = 0; s < kIq2Slots; s += 97) {
      if (g.slot_map[s] < 0) {
        ASSERT_EQ(distinct_distances(g, s), nwant) << e << " slot " << s;
      }
    }
  }
  for (auto [points, nwant] : {std::pair{256, 2}, std::pair{512, 3}}) {
    const auto& g = iq3_index(points);
    for (int s = 0; s < kIq3Slots; s += 13) {
      if (g.slot_map[s] < 0) {
        ASSERT_EQ(distinct_distances(g, s), nwant) << points << " slot " << s;
      }
    }
  }
}

TEST(IqGrid, AccessorsBuildOnceAndKeepRecordsApart) {
  EXPECT_EQ(&iq2_index(1), &iq2_index(1));
  EXPECT_NE(&iq3_index(256), &iq3_index(512));
  EXPECT_EQ(&iq3_index(512), &iq3_index(512));
  EXPECT_EQ(iq3_index(256).grid.size(), 256u);
  EXPECT_EQ(iq3_index(512).grid.size(), 512u);
  EXPECT_THROW(iq2_index(4), std::runtime_error);
}

TEST(IqGrid, BuildRefusesASlotBeyondTheMap) {
  // Level 3 in every coordinate: slot 65535, beyond the 43692 entries.
  const uint16_t table[2] = {0, 0xFFFF};
  Iq2GridIndex g;
  try {
    build_iq_grid_index(table, 2, 1, kIq2Slots, g);
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[zorvane] quantize: IQ grid index out of range");
  }
  // A retry into the same record starts over.
  build_iq_grid_index(table, 1, 1, kIq2Slots, g);
  EXPECT_EQ(g.grid.size(), 1u);
  EXPECT_EQ(g.slot_map[0], 0);
  EXPECT_EQ(g.neighbours[-g.slot_map[1] - 1], 1);
}

TEST(IqGrid, NeighbourSearchPicksTheCheapestPoint) {
  const auto& g = iq2_index(1);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> val(0.f, 6.f), wt(0.1f, 2.f);
  int searched = 0;
  for (int s = 0; s < kIq2Slots && searched < 200; s += 211) {
    if (g.slot_map[s] >= 0) continue;
    ++searched;
    const uint16_t* list = &g.neighbours[-g.slot_map[s] - 1];
    float x[8], w[8];
    for (int i = 0; i < 8; ++i) {
      x[i] = val(rng);
      w[i] = wt(rng);
    }
    const float scale = 0.9f;
    // Oracle: float64 costs; the winner must be within float rounding of the
    // true minimum and carry its own levels.
    double best = INFINITY;
    for (int m = 1; m <= list[0]; ++m) {
      double c = 0;
      for (int i = 0; i < 8; ++i) {
        const double d = double(scale) * int8_t(g.grid[list[m]] >> (8 * i)) - x[i];
        c += w[i] * d * d;
      }
      best = std::min(best, c);
    }
    int8_t L[8];
    const int k = iq2_find_best_neighbour(list, g.grid.data(), x, w, scale, L);
    ASSERT_TRUE(std::find(list + 1, list + 1 + list[0], k) != list + 1 + list[0]);
    double c = 0;
    for (int i = 0; i < 8; ++i) {
      ASSERT_EQ(2 * L[i] + 1, int8_t(g.grid[k] >> (8 * i)));
      const double d = double(scale) * (2 * L[i] + 1) - x[i];
      c += w[i] * d * d;
    }
    EXPECT_LE(c, best * (1 + 1e-5)) << "slot " << s;
  }
  EXPECT_GT(searched, 50);
}

TEST(IqGrid, NeighbourSearchTiesAndNonFiniteCosts) {
  // Slot 1 of the iq3 256-point grid: levels (1,0,0,0), between point 0 (all
  // levels 0) and point 1 (level 2, 0, 0, 0) at equal distance. Values on the
  // midpoint cost the same for both: the first listed wins.
  const auto& g = iq3_index(256);
  const uint16_t* list = &g.neighbours[-g.slot_map[1] - 1];
  ASSERT_GE(list[0], 2);
  ASSERT_EQ(list[1], 0);
  ASSERT_EQ(list[2], 1);
  const float x[4] = {3, 1, 1, 1}, w[4] = {1, 1, 1, 1};
  int8_t L[4] = {9, 9, 9, 9};
  EXPECT_EQ(iq3_find_best_neighbour(list, g.grid.data(), x, w, 1.f, L), 0);
  EXPECT_EQ(L[0], 0);
  const float nearer1[4] = {3.5f, 1, 1, 1};
  EXPECT_EQ(iq3_find_best_neighbour(list, g.grid.data(), nearer1, w, 1.f, L), 1);
  EXPECT_EQ(L[0], 2);
  // No finite cost: the first listed point, never an unread winner.
  const float nan_x[4] = {NAN, 1, 1, 1};
  EXPECT_EQ(iq3_find_best_neighbour(list, g.grid.data(), nan_x, w, 1.f, L), 0);
  EXPECT_EQ(iq3_find_best_neighbour(list, g.grid.data(), x, w, INFINITY, L), 0);
  EXPECT_EQ((std::vector<int>(L, L + 4)), (std::vector<int>{0, 0, 0, 0}));
}

TEST(IqGrid, PointLookupRejectsLevelsOffTheMap) {
  const auto& g = iq2_index(0);
  const int8_t zero[8] = {}, three[8] = {3, 0, 0, 0, 0, 0, 0, 0}, neg[8] = {-1, 0, 0, 0, 0, 0, 0, 0};
  const int8_t off[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(iq_point_of(g, zero), 0);
  EXPECT_EQ(iq_point_of(g, three), -1);
  EXPECT_EQ(iq_point_of(g, neg), -1);
  EXPECT_EQ(iq_point_of(g, off), -1);
}
