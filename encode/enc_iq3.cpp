// iq3_xxs and iq3_s encoders: 256 values per superblock, eight sub-blocks of
// 32 values with a scale each, every group of four magnitudes snapped to a
// point of the 4-coordinate lattice (256 points for iq3_xxs, 512 for iq3_s).
//
// All arithmetic is float32 with every product and sum rounded on its own and
// every sum in index order: the chosen points and scales, and so the bytes,
// are the same for float, half and bfloat16 inputs of equal value and on
// every target.
#include <bit>
#include <cmath>

#include "encode/enc_common.h"
#include "encode/encoders.h"
#include "encode/enc_iq_grid.h"

namespace zorvane {

namespace {

constexpr int QK_K = 256;
constexpr int kSub = 32;  // values per sub-block (one scale)

// How the two codecs' sub-block searches differ.
struct Iq3Search {
  int trials;         // trial scales t = -trials..trials
  bool flags_start;   // on-grid flags before any trial is taken
  bool refine_all;    // the refinement re-projects every group, not only off-grid ones
};

constexpr Iq3Search kXxs{15, true, false};
constexpr Iq3Search kS{9, false, true};

// sumsq over the superblock, then 2 * sumsq / 256.
float variance_term(const float* x) {
  float s = 0;
  for (int i = 0; i < QK_K; ++i) s += x[i] * x[i];
  return (s + s) * (1.f / QK_K);
}

// Fit weights w and the neighbour search's weights a = sqrt(w).
void sub_weights(const float* x, const float* qw, float v, float* w, float* a) {
  for (int i = 0; i < kSub; ++i) {
    w[i] = qw ? qw[i] * std::sqrt(v + x[i] * x[i]) : x[i] * x[i];
    a[i] = std::sqrt(w[i]);
  }
}

// The largest magnitude; a later one replaces it only when strictly greater.
float largest(const float* m) {
  float M = m[0];
  for (int i = 1; i < kSub; ++i) {
    if (m[i] > M) M = m[i];
  }
  return M;
}

inline int iq3_slot(const int8_t* l) { return l[0] | l[1] << 3 | l[2] << 6 | l[3] << 9; }

// Levels of one group of four magnitudes at inverse scale id, snapped to the
// lattice: the projection itself when it is a point, else the listed
// neighbour of least weighted error at scale s. True when the projection
// was on the grid.
bool snap_group(const Iq3GridIndex& g, const float* m, const float* a, float id, float s,
                int8_t* l) {
  for (int i = 0; i < 4; ++i) {
    l[i] = int8_t(zq_clamp(zq_nearest(0.5f * (id * m[i] - 1.f)), 0, 7));
  }
  const int32_t e = g.slot_map[iq3_slot(l)];
  if (e >= 0) return true;
  iq3_find_best_neighbour(g.neighbours.data() - e - 1, g.grid.data(), m, a, s, l);
  return false;
}

// Weighted least-squares terms of levels L: num = sum (w*m)*q, den = sum (w*q)*q.
void fit_terms(const float* w, const float* m, const int8_t* L, float& num, float& den) {
  num = 0;
  den = 0;
  for (int i = 0; i < kSub; ++i) {
    const float q = float(2 * L[i] + 1);
    num += (w[i] * m[i]) * q;
    den += (w[i] * q) * q;
  }
}

// Scale and lattice levels L of one sub-block of magnitudes m (largest M > 0):
// a scan over trial scales around M/15 keeps the best least-squares fit, then
// groups that had to take a neighbour are projected again at the fitted scale.
float sub_scale(const Iq3GridIndex& g, const Iq3Search& p, const float* w, const float* a,
                const float* m, float M, int8_t* L) {
  float best = 0, scale = M / 15.f;
  bool on_grid[8];
  for (bool& f : on_grid) f = p.flags_start;
  for (int t = -p.trials; t <= p.trials; ++t) {
    const float id = (15.f + float(t) * 0.2f) / M;
    const float ts = 1.f / id;
    int8_t tl[kSub];
    bool tf[8];
    for (int k = 0; k < 8; ++k) tf[k] = snap_group(g, m + 4 * k, a + 4 * k, id, ts, tl + 4 * k);
    float num, den;
    fit_terms(w, m, tl, num, den);
    if (den > 0 && num * num > best * den) {
      scale = num / den;
      best = num * scale;
      std::memcpy(L, tl, kSub);
      std::memcpy(on_grid, tf, sizeof on_grid);
    }
  }
  bool all_on_grid = true;
  for (bool f : on_grid) all_on_grid = all_on_grid && f;
  if (all_on_grid || !(scale > 0)) return scale;
  const float id = 1.f / scale;
  for (int k = 0; k < 8; ++k) {
    if (p.refine_all || !on_grid[k]) snap_group(g, m + 4 * k, a + 4 * k, id, scale, L + 4 * k);
  }
  float num, den;
  fit_terms(w, m, L, num, den);
  if (den > 0) scale = num / den;
  return scale;
}

// Point index of every group of four levels; a non-point is an internal fault.
template <int NG>
void lattice_indexes(const Iq3GridIndex& g, const int8_t* L, const char* codec, int* index) {
  for (int k = 0; k < NG; ++k) {
    index[k] = g.slot_map[iq3_slot(L + 4 * k)];
    if (index[k] < 0) {
      throw std::runtime_error(std::string("[zorvane] quantize: ") + codec +
                               " produced a point not on the grid");
    }
  }
}

// 4-bit code of a sub-block scale relative to the block's inverse scale id.
inline uint32_t scale_code(float id, float s) {
  return uint32_t(zq_clamp(zq_nearest(0.5f * (id * s - 1.f)), 0, 15));
}

// ---- iq3_xxs -------------------------------------------------------------

// Seven sign bits per eight values, the eighth implied by even parity: an odd
// group flips the least important value, which is then fitted as negative.
uint32_t even_signs(const float* x, const float* w, float* m) {
  uint32_t s = 0;
  for (int i = 0; i < 8; ++i) {
    m[i] = x[i] >= 0 ? x[i] : -x[i];
    if (x[i] < 0) s |= 1u << i;
  }
  if (std::popcount(s) & 1) {
    int least = 0;
    float lowest = (w[0] * x[0]) * x[0];
    for (int i = 1; i < 8; ++i) {
      const float e = (w[i] * x[i]) * x[i];
      if (e < lowest) {
        lowest = e;
        least = i;
      }
    }
    m[least] = -m[least];
    s ^= 1u << least;
  }
  return s & 0x7F;
}

void block_iq3_xxs(const float* x, const float* qw, uint8_t* y) {
  const Iq3GridIndex& g = iq3_index(256);
  uint8_t blk[98] = {};
  uint8_t* qs = blk + 2;
  uint8_t* words = blk + 66;
  float S[8], smax = 0;
  const float v = variance_term(x);
  for (int j = 0; j < 8; ++j) {
    const float* xj = x + kSub * j;
    float w[kSub], a[kSub], m[kSub];
    sub_weights(xj, qw ? qw + kSub * j : nullptr, v, w, a);
    uint32_t signs[4];
    for (int k = 0; k < 4; ++k) signs[k] = even_signs(xj + 8 * k, w + 8 * k, m + 8 * k);
    const float M = largest(m);
    S[j] = 0;
    if (M < 1e-8f) continue;
    int8_t L[kSub] = {};
    float scale = sub_scale(g, kXxs, w, a, m, M, L);
    if (scale < 0) {
      for (uint32_t& s : signs) s = ~s & 0x7F;
      scale = -scale;
    }
    int index[8];
    lattice_indexes<8>(g, L, "iq3_xxs", index);
    for (int k = 0; k < 8; ++k) qs[8 * j + k] = uint8_t(index[k]);
    zq_wr32(words + 4 * j, signs[0] | signs[1] << 7 | signs[2] << 14 | signs[3] << 21);
    S[j] = scale;
    if (smax < scale) smax = scale;
  }
  if (smax != 0) {
    const float d = smax / 31.f;
    zq_wr16(blk, zq_f32_to_f16(d * 1.0125f));
    const float id = 1.f / d;
    for (int j = 0; j < 8; ++j) {
      zq_wr32(words + 4 * j, zq_rd32(words + 4 * j) | scale_code(id, S[j]) << 28);
    }
  }
  std::memcpy(y, blk, sizeof blk);
}

// ---- iq3_s ---------------------------------------------------------------

void block_iq3_s(const float* x, const float* qw, uint8_t* y) {
  const Iq3GridIndex& g = iq3_index(512);
  uint8_t blk[110] = {};
  uint8_t* qs = blk + 2;
  uint8_t* qh = blk + 66;
  uint8_t* sign_bytes = blk + 74;
  float S[8], smax = 0;
  const float v = variance_term(x);
  for (int j = 0; j < 8; ++j) {
    const float* xj = x + kSub * j;
    float w[kSub], a[kSub], m[kSub];
    sub_weights(xj, qw ? qw + kSub * j : nullptr, v, w, a);
    uint8_t signs[4] = {};
    for (int i = 0; i < kSub; ++i) {
      m[i] = xj[i] < 0 ? -xj[i] : xj[i];
      if (xj[i] < 0) signs[i / 8] |= uint8_t(1u << (i % 8));
    }
    const float M = largest(m);
    S[j] = 0;
    if (M == 0) continue;
    int8_t L[kSub] = {};
    float scale = sub_scale(g, kS, w, a, m, M, L);
    if (scale < 0) {
      for (uint8_t& s : signs) s = uint8_t(~s);
      scale = -scale;
    }
    int index[8];
    lattice_indexes<8>(g, L, "iq3_s", index);
    for (int k = 0; k < 8; ++k) {
      qs[8 * j + k] = uint8_t(index[k] & 0xFF);
      qh[j] |= uint8_t((index[k] >> 8) << k);
    }
    std::memcpy(sign_bytes + 4 * j, signs, 4);
    S[j] = scale;
    if (smax < scale) smax = scale;
  }
  if (smax != 0) {
    const float d = smax / 31.f;
    zq_wr16(blk, zq_f32_to_f16(d * 1.033f));
    const float id = 1.f / d;
    for (int p = 0; p < 4; ++p) {
      blk[106 + p] = uint8_t(scale_code(id, S[2 * p]) | scale_code(id, S[2 * p + 1]) << 4);
    }
  }
  std::memcpy(y, blk, sizeof blk);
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

template <typename T>
void quantize_iq3_xxs(const T* x, uint8_t* out, size_t n, const float* imatrix,
                      size_t imatrix_len) {
  encode_blocks(x, out, n, imatrix, imatrix_len, 98, block_iq3_xxs);
}

template <typename T>
void quantize_iq3_s(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len) {
  encode_blocks(x, out, n, imatrix, imatrix_len, 110, block_iq3_s);
}

#define ZQ_INSTANTIATE(T)                                                             \
  template void quantize_iq3_xxs<T>(const T*, uint8_t*, size_t, const float*, size_t); \
  template void quantize_iq3_s<T>(const T*, uint8_t*, size_t, const float*, size_t);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
