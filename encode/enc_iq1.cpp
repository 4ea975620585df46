// iq1_s and iq1_m encoders: 256 values per superblock. Every value takes one
// of three levels, (l - 1) + 0.125 or (l - 1) - 0.125 times its sub-block's
// scale, and every group of eight levels is a point of the 2048-point lattice.
// A sub-block's levels come from the best split of its sorted values into
// three runs; groups that are no lattice point take their best neighbour.
//
// All arithmetic is float32 with every product and sum rounded on its own,
// products left to right and sums in the order written: the bytes are the
// same for float, half and bfloat16 inputs of equal value and on every target.
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "encode/enc_common.h"
#include "encode/encoders.h"
#include "encode/iq1_search.h"
#include "encode/enc_iq_grid.h"

namespace zorvane {

namespace {

constexpr int QK_K = 256;
constexpr int kPoints = 2048;

// Level values of the plus and the minus table (delta +0.125 or -0.125).
constexpr float kPlus[3] = {-0.875f, 0.125f, 1.125f};
constexpr float kMinus[3] = {-1.125f, -0.125f, 0.875f};

// sumx2 over the superblock, then 2 * sumx2 / 256.
float variance_term(const float* x) {
  float s = 0;
  for (int i = 0; i < QK_K; ++i) s += x[i] * x[i];
  return (s + s) * (1.f / QK_K);
}

float largest_magnitude(const float* x, int n) {
  float amax = 0;
  for (int i = 0; i < n; ++i) {
    if (std::fabs(x[i]) > amax) amax = std::fabs(x[i]);
  }
  return amax;
}

// Positions of n values in ascending order of value.
void sort_by_value(const float* x, int n, Iq1Pair* pairs) {
  for (int i = 0; i < n; ++i) pairs[i] = {x[i], i};
  std::qsort(pairs, size_t(n), sizeof(Iq1Pair), iq1_sort_helper);
}

// Levels from a split of the sorted order: runs [0, i1), [i1, i2), [i2, n).
void split_levels(const Iq1Pair* pairs, int n, int i1, int i2, int8_t* L) {
  for (int j = 0; j < n; ++j) L[pairs[j].pos] = int8_t(j < i1 ? 0 : (j < i2 ? 1 : 2));
}

// A fitted negative scale is stored positive with every level mirrored.
void mirror(int8_t* L, int n) {
  for (int i = 0; i < n; ++i) L[i] = int8_t(2 - L[i]);
}

// Point index of the group of eight levels L under its table; a level vector
// that is no point takes its best neighbour, whose levels replace L. Sets off
// when that happened.
int lattice_point(const Iq2GridIndex& g, const float* x, const float* w,
                  float scale, const float* table, int8_t* L, bool& off) {
  int u = 0;
  for (int j = 0; j < 8; ++j) u |= L[j] << (2 * j);
  const int32_t e = g.slot_map[u];
  if (e >= 0) return e;
  off = true;
  return iq1_find_best_neighbour2(g.neighbours.data() - e - 1, g.grid.data(), x, w, scale, table,
                                  L, kPoints);
}

// Least-squares terms of one group: sum (w*q)*x and sum (w*q)*q, q = table[level].
void group_terms(const float* x, const float* w, const int8_t* L, const float* table,
                 float& sumqx, float& sumq2) {
  for (int j = 0; j < 8; ++j) {
    const float q = table[L[j]];
    sumqx += (w[j] * q) * x[j];
    sumq2 += (w[j] * q) * q;
  }
}

inline int code_of(float id, float scale) {
  return zq_clamp(zq_nearest((id * scale + -1.f) * 0.5f), 0, 7);
}

// ---- iq1_s ---------------------------------------------------------------

// Best split and table of one sub-block of 32 (weights w): returns false when
// no split fits (no candidate with a positive sum of squares).
bool iq1_s_split(const float* x, const float* w, Iq1Pair* pairs, int8_t* L, float& scale,
                 int& shift) {
  sort_by_value(x, 32, pairs);
  float sumx[33], sumw[33];
  sumx[0] = sumw[0] = 0;
  for (int j = 0; j < 32; ++j) {
    const int i = pairs[j].pos;
    sumx[j + 1] = sumx[j] + w[i] * x[i];
    sumw[j + 1] = sumw[j] + w[i];
  }
  float best = -FLT_MAX;
  int besti1 = -1, besti2 = -1;
  shift = 0;
  auto consider = [&](float sumqx, float sumq2, int i1, int i2, int s) {
    if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
      scale = sumqx / sumq2;
      best = sumqx * scale;
      besti1 = i1;
      besti2 = i2;
      shift = s;
    }
  };
  for (int i1 = 0; i1 <= 32; ++i1) {
    for (int i2 = i1; i2 <= 32; ++i2) {
      const float x0 = sumx[i1], x1 = sumx[i2] - sumx[i1], x2 = sumx[32] - sumx[i2];
      const float w0 = sumw[i1], w1 = sumw[i2] - sumw[i1], w2 = sumw[32] - sumw[i2];
      consider((x1 * 0.125f - x0 * 0.875f) + x2 * 1.125f,
               (w0 * 0.875f * 0.875f + w1 * 0.125f * 0.125f) + w2 * 1.125f * 1.125f, i1, i2, 1);
      consider((x0 * -1.125f - x1 * 0.125f) + x2 * 0.875f,
               (w0 * 1.125f * 1.125f + w1 * 0.125f * 0.125f) + w2 * 0.875f * 0.875f, i1, i2, -1);
    }
  }
  if (besti1 < 0 || besti2 < 0 || shift == 0) return false;
  split_levels(pairs, 32, besti1, besti2, L);
  return true;
}

void block_iq1_s(const float* x, const float* qw, uint8_t* y) {
  const auto& g = iq2_index(2);
  uint8_t qs[32] = {};
  uint16_t qh[8] = {};
  float scales[8];
  int8_t shifts[8];
  float max_scale = 0;
  const float sigma2 = variance_term(x);
  for (int k = 0; k < 8; ++k) {
    const float* xk = x + 32 * k;
    scales[k] = 0;
    shifts[k] = 1;
    float w[32];
    for (int i = 0; i < 32; ++i) w[i] = qw[32 * k + i] * std::sqrt(sigma2 + xk[i] * xk[i]);
    if (largest_magnitude(xk, 32) < 1e-12f) continue;
    Iq1Pair pairs[32];
    int8_t L[32];
    float scale = 0;
    int shift = 0;
    if (!iq1_s_split(xk, w, pairs, L, scale, shift)) continue;
    if (scale < 0) {
      mirror(L, 32);
      scale = -scale;
      shift = -shift;
    }
    const float* table = shift == 1 ? kPlus : kMinus;
    int index[4];
    bool off = false;
    for (int gi = 0; gi < 4; ++gi) {
      index[gi] = lattice_point(g, xk + 8 * gi, w + 8 * gi, scale, table, L + 8 * gi, off);
    }
    if (off) {
      float sumqx = 0, sumq2 = 0;
      for (int gi = 0; gi < 4; ++gi) group_terms(xk + 8 * gi, w + 8 * gi, L + 8 * gi, table, sumqx, sumq2);
      if (sumqx > 0 && sumq2 > 0) scale = sumqx / sumq2;
    }
    for (int gi = 0; gi < 4; ++gi) qs[4 * k + gi] = uint8_t(index[gi] & 0xFF);
    qh[k] = uint16_t((index[0] >> 8) | (index[1] >> 8) << 3 | (index[2] >> 8) << 6 |
                     (index[3] >> 8) << 9);
    scales[k] = scale;
    shifts[k] = int8_t(shift);
    if (max_scale < scale) max_scale = scale;
  }
  std::memset(y, 0, 50);
  if (max_scale == 0) return;
  const float d = max_scale / 15.f;
  zq_wr16(y, zq_f32_to_f16(d * 1.125f));
  const float id = 1.f / d;
  for (int k = 0; k < 8; ++k) {
    qh[k] |= uint16_t(code_of(id, scales[k]) << 12);
    if (shifts[k] == -1) qh[k] |= 0x8000;
  }
  std::memcpy(y + 2, qs, 32);
  for (int k = 0; k < 8; ++k) zq_wr16(y + 34 + 2 * k, qh[k]);
}

// ---- iq1_m ---------------------------------------------------------------

// Tables of the two groups of a sub-block of 16 under a variant 0..3, and the
// delta-sign bits of the variant in the sub-block's high byte.
inline const float* variant_table(int variant, int group) {
  const bool minus = group == 0 ? variant >= 2 : (variant & 1) != 0;
  return minus ? kMinus : kPlus;
}
constexpr uint8_t kVariantMask[4] = {0x00, 0x80, 0x08, 0x88};

// Running least-squares sums of the four variants over sorted entries.
struct VariantSums {
  float qx[4] = {}, q2[4] = {};
};

// Best split and variant of one sub-block of 16 (weights w): returns false
// when no split fits. Every candidate's sums add the sorted entries 0..15 in
// order; the entries below i1 (and those below i2) are shared by many
// candidates, so their partial sums are carried over rather than redone.
bool iq1_m_split(const float* x, const float* w, Iq1Pair* pairs, int8_t* L, float& scale,
                 int& variant) {
  sort_by_value(x, 16, pairs);
  // Terms of sorted entry j at level l for variant v: (w*t)*x and (w*t)*t.
  float tx[16][3][4], t2[16][3][4];
  for (int j = 0; j < 16; ++j) {
    const int i = pairs[j].pos;
    for (int l = 0; l < 3; ++l) {
      for (int v = 0; v < 4; ++v) {
        const float t = variant_table(v, i >= 8)[l];
        tx[j][l][v] = (w[i] * t) * x[i];
        t2[j][l][v] = (w[i] * t) * t;
      }
    }
  }
  auto add = [&](VariantSums& s, int j, int l) {
    for (int v = 0; v < 4; ++v) {
      s.qx[v] += tx[j][l][v];
      s.q2[v] += t2[j][l][v];
    }
  };
  float best = -FLT_MAX;
  int besti1 = -1, besti2 = -1;
  variant = -1;
  VariantSums head;  // entries below i1, at level 0
  for (int i1 = 0; i1 <= 16; ++i1) {
    if (i1 > 0) add(head, i1 - 1, 0);
    VariantSums mid = head;  // entries below i2: level 0, then level 1
    for (int i2 = i1; i2 <= 16; ++i2) {
      if (i2 > i1) add(mid, i2 - 1, 1);
      VariantSums all = mid;
      for (int j = i2; j < 16; ++j) add(all, j, 2);
      for (int v = 0; v < 4; ++v) {
        if (all.q2[v] > 0 && all.qx[v] * all.qx[v] > best * all.q2[v]) {
          scale = all.qx[v] / all.q2[v];
          best = all.qx[v] * scale;
          besti1 = i1;
          besti2 = i2;
          variant = v;
        }
      }
    }
  }
  if (besti1 < 0 || besti2 < 0 || variant < 0) return false;
  split_levels(pairs, 16, besti1, besti2, L);
  return true;
}

void block_iq1_m(const float* x, const float* qw, uint8_t* y) {
  const auto& g = iq2_index(2);
  uint8_t qs[32] = {}, qh[16] = {};
  uint16_t sc[4] = {};
  float scales[16];
  int8_t variants[16];
  float max_scale = 0;
  const float sigma2 = variance_term(x);
  float w[QK_K];
  for (int i = 0; i < QK_K; ++i) w[i] = qw ? qw[i] * std::sqrt(sigma2 + x[i] * x[i]) : x[i] * x[i];
  for (int k = 0; k < 16; ++k) {
    const float* xk = x + 16 * k;
    const float* wk = w + 16 * k;
    scales[k] = 0;
    variants[k] = 0;
    if (largest_magnitude(xk, 16) < 1e-7f) continue;
    Iq1Pair pairs[16];
    int8_t L[16];
    float scale = 0;
    int variant = -1;
    if (!iq1_m_split(xk, wk, pairs, L, scale, variant)) continue;
    if (scale < 0) {
      mirror(L, 16);
      scale = -scale;
      variant = 3 - variant;
    }
    int index[2];
    bool off = false;
    for (int gi = 0; gi < 2; ++gi) {
      index[gi] = lattice_point(g, xk + 8 * gi, wk + 8 * gi, scale, variant_table(variant, gi),
                                L + 8 * gi, off);
    }
    if (off) {
      float sumqx = 0, sumq2 = 0;
      for (int gi = 0; gi < 2; ++gi) {
        group_terms(xk + 8 * gi, wk + 8 * gi, L + 8 * gi, variant_table(variant, gi), sumqx, sumq2);
      }
      if (sumqx > 0 && sumq2 > 0) scale = sumqx / sumq2;
    }
    qs[2 * k] = uint8_t(index[0] & 0xFF);
    qs[2 * k + 1] = uint8_t(index[1] & 0xFF);
    qh[k] = uint8_t((index[0] >> 8) | (index[1] >> 8) << 4);
    scales[k] = scale;
    variants[k] = int8_t(variant);
    if (max_scale < scale) max_scale = scale;
  }
  std::memset(y, 0, 56);
  if (max_scale == 0) return;
  // Codes from the largest sub-block scale; then one super-scale refitted to
  // the coded levels of the whole superblock.
  float d = max_scale / 15.f;
  const float id = 1.f / d;
  float sumqx = 0, sumq2 = 0;
  for (int k = 0; k < 16; ++k) {
    const int code = code_of(id, scales[k]);
    sc[k / 4] |= uint16_t(code << (3 * (k % 4)));
    qh[k] |= kVariantMask[variants[k]];
    const float factor = float(2 * code + 1);
    for (int gi = 0; gi < 2; ++gi) {
      const uint64_t point = g.grid[qs[2 * k + gi] | (((qh[k] >> (4 * gi)) & 7) << 8)];
      const float* table = variant_table(variants[k], gi);
      for (int j = 0; j < 8; ++j) {
        const int i = 16 * k + 8 * gi + j;
        const float q = table[(int8_t(point >> (8 * j)) - 1) / 2] * factor;
        sumqx += (w[i] * q) * x[i];
        sumq2 += (w[i] * q) * q;
      }
    }
  }
  if (sumq2 > 0) d = sumqx / sumq2;
  // Non-finite inputs can leave the fit NaN, whose sign differs between
  // processors: one fixed pattern keeps the bytes the same everywhere.
  const float stored = d * 1.1125f;
  const uint16_t u = stored == stored ? zq_f32_to_f16(stored) : uint16_t(0x7E00);
  sc[0] |= uint16_t((u & 0x000F) << 12);
  sc[1] |= uint16_t((u & 0x00F0) << 8);
  sc[2] |= uint16_t((u & 0x0F00) << 4);
  sc[3] |= uint16_t(u & 0xF000);
  std::memcpy(y, qs, 32);
  std::memcpy(y + 32, qh, 16);
  for (int w4 = 0; w4 < 4; ++w4) zq_wr16(y + 48 + 2 * w4, sc[w4]);
}

template <typename T>
void encode_blocks(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len,
                   size_t block_bytes, void (*block)(const float*, const float*, uint8_t*)) {
  for (size_t i = 0; i < n / QK_K; ++i) {
    float v[QK_K];
    zq_widen<T, QK_K>(x + i * QK_K, v);
    block(v, zq_importance_slice(imatrix, imatrix_len, i, QK_K), out + i * block_bytes);
  }
}

}  // namespace

int iq1_sort_helper(const void* left, const void* right) {
  const Iq1Pair& a = *static_cast<const Iq1Pair*>(left);
  const Iq1Pair& b = *static_cast<const Iq1Pair*>(right);
  if (a.value < b.value) return -1;
  if (a.value > b.value) return 1;
  const bool an = std::isnan(a.value), bn = std::isnan(b.value);
  if (an != bn) return an ? 1 : -1;
  return (a.pos > b.pos) - (a.pos < b.pos);
}

namespace {

float iq1_score(uint64_t point, const float* xval, const float* weight, float scale,
                const float* table) {
  float score = 0;
  for (int j = 0; j < 8; ++j) {
    const float diff = table[(int8_t(point >> (8 * j)) - 1) / 2] * scale - xval[j];
    score += diff * (weight[j] * diff);
  }
  return score;
}

}  // namespace

int iq1_find_best_neighbour2(const uint16_t* list, const uint64_t* grid, const float* xval,
                             const float* weight, float scale, const float* table, int8_t* L,
                             int npoints) {
  float best = FLT_MAX;
  int result = -1;
  auto consider = [&](int q) {
    const float score = iq1_score(grid[q], xval, weight, scale, table);
    if (score < best) {
      best = score;
      result = q;
    }
  };
  for (int k = 1; k <= list[0]; ++k) consider(list[k]);
  if (result < 0) {
    for (int q = 0; q < npoints; ++q) consider(q);
  }
  // Non-finite values score nothing: take the nearest listed point.
  if (result < 0) result = list[0] ? list[1] : 0;
  for (int j = 0; j < 8; ++j) L[j] = int8_t((int8_t(grid[result] >> (8 * j)) - 1) / 2);
  return result;
}

template <typename T>
void quantize_iq1_s(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len) {
  if (!imatrix) {
    throw std::runtime_error(
        "[zorvane] quantize: codec 'iq1_s' requires an importance matrix (imatrix); ggml rejects "
        "encoding it without one.");
  }
  encode_blocks(x, out, n, imatrix, imatrix_len, 50, block_iq1_s);
}

template <typename T>
void quantize_iq1_m(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len) {
  encode_blocks(x, out, n, imatrix, imatrix_len, 56, block_iq1_m);
}

#define ZQ_INSTANTIATE(T)                                                            \
  template void quantize_iq1_s<T>(const T*, uint8_t*, size_t, const float*, size_t); \
  template void quantize_iq1_m<T>(const T*, uint8_t*, size_t, const float*, size_t);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
