// Grid indexes of the lattice encoders: built once per process from the
// compressed tables, then shared read-only by every encoder thread.
#include "encode/enc_iq_grid.h"

#include <algorithm>
#include <cfloat>
#include <memory>
#include <stdexcept>

#include "core/iq_tables.h"
#include "core/zq_fork.h"
#include "core/zq_memory.h"

namespace zorvane {

namespace {

[[noreturn]] void out_of_range() {
  throw std::runtime_error("[zorvane] quantize: IQ grid index out of range");
}

// Squared distances between odd-coordinate vectors, split in two halves of
// N/2 coordinates: dist(slot, point) = half[lo(slot)][lo(point)] +
// half[hi(slot)][hi(point)], where lo and hi are the half slots (the levels of
// the first and last N/2 coordinates). Two table reads per distance keep the
// build of the largest grid well below a second.
template <int N, int B>
struct HalfDistances {
  static constexpr int kHalfBits = B * N / 2, kHalfSlots = 1 << kHalfBits;
  std::vector<uint16_t> table;
  HalfDistances() : table(size_t(kHalfSlots) * kHalfSlots) {
    for (int a = 0; a < kHalfSlots; ++a) {
      for (int b = 0; b < kHalfSlots; ++b) {
        int d = 0;
        for (int i = 0; i < N / 2; ++i) {
          const int e = 2 * (((a >> (B * i)) & ((1 << B) - 1)) - ((b >> (B * i)) & ((1 << B) - 1)));
          d += e * e;
        }
        table[size_t(a) * kHalfSlots + b] = uint16_t(d);
      }
    }
  }
  const uint16_t* row(uint32_t half_slot) const { return &table[size_t(half_slot) * kHalfSlots]; }
};

// Appends the candidate list of `slot`: every point at one of the nwant
// smallest distinct squared distances, in order of distance, then of index (a
// counting sort over the few possible distances). lo and hi are the points'
// half slots; `dist` is scratch of one entry per point, `hist` of one entry per
// possible distance.
template <int N, int B>
void append_candidates(const HalfDistances<N, B>& half, const uint16_t* lo, const uint16_t* hi,
                       int points, uint32_t slot, int nwant, std::vector<int>& dist,
                       std::vector<int>& hist, std::vector<uint16_t>& out) {
  constexpr int kHalfBits = HalfDistances<N, B>::kHalfBits;
  const uint16_t* rlo = half.row(slot & ((1u << kHalfBits) - 1));
  const uint16_t* rhi = half.row(slot >> kHalfBits);
  std::fill(hist.begin(), hist.end(), 0);
  for (int j = 0; j < points; ++j) {
    dist[j] = rlo[lo[j]] + rhi[hi[j]];
    ++hist[dist[j]];
  }
  // Turn the counts of the nwant smallest distances into start positions.
  int cutoff = -1, taken = 0, total = 0;
  for (int d = 0; d < int(hist.size()) && taken < nwant; ++d) {
    if (hist[d] == 0) continue;
    const int c = hist[d];
    hist[d] = total;
    total += c;
    cutoff = d;
    ++taken;
  }
  const size_t base = out.size() + 1;
  out.push_back(uint16_t(total));
  out.resize(base + total);
  for (int j = 0; j < points; ++j) {
    if (dist[j] <= cutoff) out[base + hist[dist[j]]++] = uint16_t(j);
  }
}

template <typename T, int N>
int find_best_neighbour(const uint16_t* list, const T* grid, const float* xval,
                        const float* weight, float scale, int8_t* L) {
  float best = FLT_MAX;
  int winner = -1;
  const int count = list[0];
  for (int m = 1; m <= count; ++m) {
    const T g = grid[list[m]];
    float cost = 0;
    for (int i = 0; i < N; ++i) {
      const float diff = scale * float(int8_t(g >> (8 * i))) - xval[i];
      cost += diff * (weight[i] * diff);
    }
    if (cost < best) {
      best = cost;
      winner = list[m];
    }
  }
  // Only non-finite costs leave no winner; any listed point keeps the levels on
  // the grid.
  if (winner < 0) winner = list[1];
  const T g = grid[winner];
  for (int i = 0; i < N; ++i) L[i] = int8_t((int8_t(g >> (8 * i)) - 1) / 2);
  return winner;
}

}  // namespace

template <typename T, int N, int B>
void build_iq_grid_index(const uint16_t* table, int points, int nwant, int slots,
                         IqGridIndex<T, N, B>& index) {
  constexpr int kMask = (1 << B) - 1;
  constexpr int kHalfBits = HalfDistances<N, B>::kHalfBits;
  index.grid.assign(points, 0);
  index.slot_map.assign(slots, -1);
  index.neighbours.clear();
  std::vector<uint16_t> lo(points), hi(points);
  for (int k = 0; k < points; ++k) {
    uint32_t slot = 0;
    for (int i = 0; i < N; ++i) {
      const int level = (table[k] >> (B * i)) & kMask;
      index.grid[k] |= T(2 * level + 1) << (8 * i);
      slot |= uint32_t(level) << (B * i);
    }
    if (slot >= uint32_t(slots)) out_of_range();
    index.slot_map[slot] = k;
    lo[k] = uint16_t(slot & ((1u << kHalfBits) - 1));
    hi[k] = uint16_t(slot >> kHalfBits);
  }
  const HalfDistances<N, B> half;
  std::vector<int> dist(points), hist(N * (2 * kMask) * (2 * kMask) + 1);
  for (int s = 0; s < slots; ++s) {
    if (index.slot_map[s] >= 0) continue;
    index.slot_map[s] = -int32_t(index.neighbours.size()) - 1;
    append_candidates(half, lo.data(), hi.data(), points, uint32_t(s), nwant, dist, hist,
                      index.neighbours);
  }
  index.neighbours.shrink_to_fit();
}

template void build_iq_grid_index<uint64_t, 8, 2>(const uint16_t*, int, int, int, Iq2GridIndex&);
template void build_iq_grid_index<uint32_t, 4, 3>(const uint16_t*, int, int, int, Iq3GridIndex&);

// Each index is built on first use and never destroyed (an encoder still
// running at process exit reads it), without a static's guard or a once flag
// that a fork() could leave held in a child: threads that race both build
// it and one copy is kept.
template <typename Index, typename Build>
const Index& grid_index(std::atomic<Index*>& slot, Build build) {
  return zq_lazy(slot, [&] {
    return zq_allocating("the grid index of the lattice encoders", [&] {
      auto index = std::make_unique<Index>();
      build(*index);
      return index.release();
    });
  });
}

const Iq2GridIndex& iq2_index(int entry) {
  struct Source {
    const uint16_t* table;
    int points, nwant;
  };
  static const Source sources[4] = {
      {kgrid_2bit_256, 256, 2},
      {kgrid_2bit_512, 512, 2},
      {kgrid_1bit_2048, 2048, 3},
      {kgrid_2bit_1024, 1024, 1},
  };
  static std::atomic<Iq2GridIndex*> indexes[4] = {};
  if (entry < 0 || entry > 3) out_of_range();
  const Source& s = sources[entry];
  return grid_index(indexes[entry], [&s](Iq2GridIndex& index) {
    build_iq_grid_index(s.table, s.points, s.nwant, kIq2Slots, index);
  });
}

const Iq3GridIndex& iq3_index(int points) {
  static std::atomic<Iq3GridIndex*> indexes[2] = {};
  const int entry = points == 256 ? 0 : 1;
  return grid_index(indexes[entry], [entry](Iq3GridIndex& index) {
    if (entry == 0) {
      build_iq_grid_index(kgrid_256, 256, 2, kIq3Slots, index);
    } else {
      build_iq_grid_index(kgrid_512, 512, 3, kIq3Slots, index);
    }
  });
}

int iq2_find_best_neighbour(const uint16_t* list, const uint64_t* grid, const float* xval,
                            const float* weight, float scale, int8_t* L) {
  return find_best_neighbour<uint64_t, 8>(list, grid, xval, weight, scale, L);
}

int iq3_find_best_neighbour(const uint16_t* list, const uint32_t* grid, const float* xval,
                            const float* weight, float scale, int8_t* L) {
  return find_best_neighbour<uint32_t, 4>(list, grid, xval, weight, scale, L);
}

}  // namespace zorvane
