// The IQ tables: rows and properties that pin down the published grids.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

#include "core/iq_tables.h"

using namespace zorvane;

namespace {

// Coordinates of a grid entry, coordinate 0 = least significant byte.
template <size_t N>
std::array<int, N> coords(uint64_t entry, bool is_signed = false) {
  // Coordinate j is byte j of the entry, read as unsigned, or sign-extended through int8_t when
  // is_signed is set. With N of 4 the upper four bytes are not read.
  std::array<int, N> c{};
  for (size_t j = 0; j < N; ++j) {
    const uint8_t b = uint8_t(entry >> (8 * j));
    c[j] = is_signed ? int(int8_t(b)) : int(b);
  }
  return c;
}

using C8 = std::array<int, 8>;
using C4 = std::array<int, 4>;

// Three checks are made on each entry: each of its first ncoord bytes must be in `allowed`, a
// 4-coordinate entry must have no bits above bit 31, and when ascending is set the entries must
// rise strictly. The set then checks that all entries are distinct, which matters for the one grid
// not required to ascend.
template <typename E>
void expect_grid_shape(const E* grid, size_t count, size_t ncoord, const std::set<int>& allowed,
                       bool ascending, bool is_signed) {
  std::set<E> seen;
  for (size_t k = 0; k < count; ++k) {
    for (size_t j = 0; j < ncoord; ++j) {
      // The entry is widened to uint64_t before the shift, so one expression serves both uint32_t
      // and uint64_t grids.
      const uint8_t b = uint8_t(uint64_t(grid[k]) >> (8 * j));
      const int v = is_signed ? int(int8_t(b)) : int(b);
      ASSERT_TRUE(allowed.count(v)) << "entry " << k << " coordinate " << j << " = " << v;
    }
    if (ncoord == 4) {
      ASSERT_EQ(uint64_t(grid[k]) >> 32, 0u);
    }
    if (ascending && k > 0) {
      ASSERT_LT(grid[k - 1], grid[k]) << "entry " << k;
    }
    seen.insert(grid[k]);
  }
  EXPECT_EQ(seen.size(), count);  // all distinct
}

}  // namespace

// The first four rows and the last row of each grid pin it down. The three iq2 grids share their
// first four rows and differ only in the last.
TEST(IqTables, TellingRows) {
  const C8 e1{43, 8, 8, 8, 8, 8, 8, 8}, e2{25, 25, 8, 8, 8, 8, 8, 8}, e3{8, 43, 8, 8, 8, 8, 8, 8};
  const C8 all8{8, 8, 8, 8, 8, 8, 8, 8}, all43{43, 43, 43, 43, 43, 43, 43, 43};
  // The expected last row; for the 512- and 1024-point grids it is every coordinate at 43.
  struct Grid2 { const uint64_t* g; size_t count; C8 last; };
  for (const Grid2& t : {Grid2{iq2xxs_grid, 256, {8, 25, 8, 8, 25, 43, 43, 43}},
                         Grid2{iq2xs_grid, 512, all43}, Grid2{iq2s_grid, 1024, all43}}) {
    EXPECT_EQ(coords<8>(t.g[0]), all8);
    EXPECT_EQ(coords<8>(t.g[1]), e1);
    EXPECT_EQ(coords<8>(t.g[2]), e2);
    EXPECT_EQ(coords<8>(t.g[3]), e3);
    EXPECT_EQ(coords<8>(t.g[t.count - 1]), t.last);
  }

  EXPECT_EQ(coords<4>(iq3xxs_grid[0]), (C4{4, 4, 4, 4}));
  EXPECT_EQ(coords<4>(iq3xxs_grid[1]), (C4{20, 4, 4, 4}));
  EXPECT_EQ(coords<4>(iq3xxs_grid[2]), (C4{36, 4, 4, 4}));
  EXPECT_EQ(coords<4>(iq3xxs_grid[3]), (C4{12, 12, 4, 4}));
  EXPECT_EQ(coords<4>(iq3xxs_grid[255]), (C4{4, 28, 52, 62}));

  EXPECT_EQ(coords<4>(iq3s_grid[0]), (C4{1, 1, 1, 1}));
  EXPECT_EQ(coords<4>(iq3s_grid[1]), (C4{3, 1, 1, 1}));
  EXPECT_EQ(coords<4>(iq3s_grid[2]), (C4{5, 1, 1, 1}));
  EXPECT_EQ(coords<4>(iq3s_grid[3]), (C4{11, 1, 1, 1}));
  EXPECT_EQ(coords<4>(iq3s_grid[511]), (C4{1, 1, 15, 15}));

  // The iq1s grid holds signed bytes, so it is read with is_signed set; read unsigned, -1 would
  // come out as 255.
  EXPECT_EQ(coords<8>(iq1s_grid[0], true), (C8{-1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(coords<8>(iq1s_grid[1], true), (C8{1, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(coords<8>(iq1s_grid[2], true), (C8{0, 0, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(coords<8>(iq1s_grid[3], true), (C8{-1, 1, -1, -1, -1, -1, -1, -1}));
  EXPECT_EQ(coords<8>(iq1s_grid[2047], true), (C8{1, 1, 1, 1, 1, 1, 1, 1}));
}

// iq1s_grid is the only grid read as signed and the only one not required to ascend.
TEST(IqTables, GridCoordinatesOrderAndDistinctness) {
  const std::set<int> m2{8, 25, 43};
  expect_grid_shape(iq2xxs_grid, 256, 8, m2, true, false);
  expect_grid_shape(iq2xs_grid, 512, 8, m2, true, false);
  expect_grid_shape(iq2s_grid, 1024, 8, m2, true, false);
  expect_grid_shape(iq3xxs_grid, 256, 4, {4, 12, 20, 28, 36, 44, 52, 62}, true, false);
  expect_grid_shape(iq3s_grid, 512, 4, {1, 3, 5, 7, 9, 11, 13, 15}, true, false);
  expect_grid_shape(iq1s_grid, 2048, 8, {-1, 0, 1}, false, true);
}

// Each of the 128 sign bytes keeps i in its low seven bits and sets bit 7 when that makes the
// number of set bits even. For example, 1 has one set bit, so bit 7 is added to give 129, while 3
// already has two set bits and stays 3.
TEST(IqTables, SignAndValueTables) {
  const std::vector<int> head{0, 129, 130, 3, 132, 5, 6, 135};
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(ksigns_iq2xs[i], head[i]);
  EXPECT_EQ(ksigns_iq2xs[127], 255);
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(ksigns_iq2xs[i] & 127, i);
    EXPECT_EQ(__builtin_popcount(ksigns_iq2xs[i]) % 2, 0) << i;
  }
  const int kv[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(kvalues_iq4nl[i], kv[i]);

  // Sign index 1 = signs of coordinates 0 and 7; byte 0x5A = bits 1, 3, 4, 6.
  EXPECT_EQ(keven_signs_q2xs[0], 0x0101010101010101ull);
  EXPECT_EQ(keven_signs_q2xs[1], 0xFF010101010101FFull);
  EXPECT_EQ(kB2B[0][0x5A], 0x0010001010001000ull);
  EXPECT_EQ(kB2B[1][0x5A], 0x1000100000100010ull);
  // The two tables complement each other. For every index, each byte of the two entries sums to
  // 0x10, as in the 0x5A rows above, where each byte is 0x10 in one table and 0 in the other.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(kB2B[0][i] + kB2B[1][i], 0x1010101010101010ull);
}
