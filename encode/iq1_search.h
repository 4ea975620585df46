// Pieces shared by the iq1_s and iq1_m encoders.
#pragma once

#include <cstdint>

namespace zorvane {

// One value of a sub-block and its position, sorted by value.
struct Iq1Pair {
  float value;
  int32_t pos;
};

// qsort order of pairs: ascending value, NaNs last, equal values (and NaNs
// among themselves) by position, so the order is total and the same with any
// qsort.
int iq1_sort_helper(const void* left, const void* right);

// The lattice point (index < npoints) that best represents 8 values under
// their weights, the scale and a level table (value of level 0, 1, 2): the
// least sum of weight * (table[level] * scale - value)^2 over the candidate
// list (count first), the first of equal scores winning; the whole lattice
// when no listed point scores below the largest float. Writes the point's 8
// levels to L and returns its index.
int iq1_find_best_neighbour2(const uint16_t* list, const uint64_t* grid, const float* xval,
                             const float* weight, float scale, const float* table, int8_t* L,
                             int npoints);

}  // namespace zorvane
