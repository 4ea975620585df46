// Grid indexes of the lattice encoders and their neighbour search.
//
// A lattice encoder turns a group of values into a vector of small levels, one
// per coordinate; the index tells at once whether that vector is a grid point
// (and which), and otherwise hands out a short precomputed list of nearby grid
// points for the weighted neighbour search. Each index is built once per
// process, on first request, from the compressed tables of core/iq_tables.h,
// and is read-only afterwards.
#pragma once

#include <cstdint>
#include <vector>

namespace zorvane {

// Index of one grid of points with N levels of B bits each. The slot of a
// level vector l is the sum of l[i] << (B*i).
template <typename T, int N, int B>
struct IqGridIndex {
  static constexpr int kLevels = N;
  static constexpr int kBits = B;
  // Point k in table order; byte i holds coordinate i as the odd value 2*l + 1.
  std::vector<T> grid;
  // Per slot: the point index (>= 0), or -(offset + 1) where offset is the
  // position of the slot's candidate list in `neighbours`.
  std::vector<int32_t> slot_map;
  // Candidate lists of the off-grid slots in slot order: a count, then that
  // many point indexes, nearest first and lowest index first at a tie.
  std::vector<uint16_t> neighbours;
};

// 8 levels of 0..2 (iq2 and iq1 codecs); the slot map covers levels up to 2.
using Iq2GridIndex = IqGridIndex<uint64_t, 8, 2>;
// 4 levels of 0..7 (iq3 codecs); the slot map covers all 4096 slots.
using Iq3GridIndex = IqGridIndex<uint32_t, 4, 3>;

inline constexpr int kIq2Slots = 43692;
inline constexpr int kIq3Slots = 4096;

// Entry 0: kgrid_2bit_256 (iq2_xxs), 1: kgrid_2bit_512 (iq2_xs),
// 2: kgrid_1bit_2048 (iq1_s, iq1_m), 3: kgrid_2bit_1024 (iq2_s).
// Builds the entry on its first request; throws for an entry outside 0..3.
const Iq2GridIndex& iq2_index(int entry);

// The index of kgrid_256 (iq3_xxs) when points is 256, else of kgrid_512
// (iq3_s). Builds it on its first request.
const Iq3GridIndex& iq3_index(int points);

// Fills `index` from a compressed table of `points` entries. A candidate list
// holds every point whose distance from the slot's own point is among the
// `nwant` smallest distinct squared distances. Throws std::runtime_error
// "[zorvane] quantize: IQ grid index out of range" when a point's slot lies
// beyond `slots` map entries.
template <typename T, int N, int B>
void build_iq_grid_index(const uint16_t* table, int points, int nwant, int slots,
                         IqGridIndex<T, N, B>& index);

// Weighted neighbour search over one candidate list (`list` points at its
// count): the point minimising sum weight[i] * (scale * g[i] - xval[i])^2,
// the first listed at equal cost. Writes the winner's levels to L and returns
// its index. When no cost is below the largest finite float (non-finite
// values, weights or scale) the first listed point is taken.
int iq2_find_best_neighbour(const uint16_t* list, const uint64_t* grid, const float* xval,
                            const float* weight, float scale, int8_t* L);
int iq3_find_best_neighbour(const uint16_t* list, const uint32_t* grid, const float* xval,
                            const float* weight, float scale, int8_t* L);

// Slot of N levels of B bits. Levels must lie in 0 .. 2^B - 1.
template <int N, int B>
inline uint32_t iq_slot(const int8_t* L) {
  uint32_t u = 0;
  for (int i = 0; i < N; ++i) u |= uint32_t(L[i]) << (B * i);
  return u;
}

// The grid point of N levels, or -1 when they are no grid point. Levels may be
// anything: out-of-range levels are never looked up.
template <typename Index>
inline int32_t iq_point_of(const Index& index, const int8_t* L) {
  constexpr int N = Index::kLevels, B = Index::kBits;
  for (int i = 0; i < N; ++i) {
    if (L[i] < 0 || L[i] >= (1 << B)) return -1;
  }
  const uint32_t u = iq_slot<N, B>(L);
  if (u >= index.slot_map.size()) return -1;
  const int32_t e = index.slot_map[u];
  return e >= 0 ? e : -1;
}

}  // namespace zorvane
