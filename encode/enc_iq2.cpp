// 2-bit lattice encoders: iq2_xxs (66 bytes), iq2_xs (74 bytes) and iq2_s (82
// bytes) per superblock of 256 weights. Each group of 8 magnitudes becomes a
// point of an 8-dimensional grid with coordinates 1, 3, 5 (levels 0, 1, 2);
// level vectors off the grid are moved to the best listed neighbour point.
// A superblock is assembled locally and written only once it is complete, so
// an encoder failure leaves its block untouched.
#include <cstring>

#include "encode/enc_common.h"
#include "encode/enc_iq_grid.h"
#include "encode/encoders.h"
#include "encode/kq_search.h"

namespace zorvane {

namespace {

// Level of a value already multiplied by the inverse scale: coordinates 2l + 1.
inline int8_t iq2_level(float scaled) {
  return int8_t(zq_clamp(zq_nearest(0.5f * (scaled - 1.f)), 0, 2));
}

// 4-bit code of a sub-block scale relative to d = max_scale / 31 (id = 1/d).
inline uint32_t iq2_scale_code(float id, float scale) {
  return uint32_t(zq_clamp(zq_nearest(0.5f * (id * scale - 1.f)), 0, 15));
}

// Levels of one group of 8 at inverse scale id, moved to the best neighbour
// (searched at `scale`) when they are no grid point. Returns whether they were.
bool iq2_group_levels(const Iq2GridIndex& g, const float* mag, const float* search_weight,
                      float id, float scale, int8_t* L) {
  for (int j = 0; j < 8; ++j) L[j] = iq2_level(id * mag[j]);
  const int32_t e = g.slot_map[iq_slot<8, 2>(L)];
  if (e >= 0) return true;
  iq2_find_best_neighbour(&g.neighbours[-e - 1], g.grid.data(), mag, search_weight, scale, L);
  return false;
}

// sumqx = sum (w*x)*q and sumq2 = sum (w*q)*q with q = 2l + 1, in index order.
template <int N>
void iq2_fit(const float* w, const float* x, const int8_t* L, float& sumqx, float& sumq2) {
  sumqx = 0;
  sumq2 = 0;
  for (int i = 0; i < N; ++i) {
    const float q = float(2 * L[i] + 1);
    sumqx += (w[i] * x[i]) * q;
    sumq2 += (w[i] * q) * q;
  }
}

// The grid points of n groups of levels; false when one is no grid point.
bool iq2_points(const Iq2GridIndex& g, const int8_t* L, int groups, int32_t* point) {
  for (int k = 0; k < groups; ++k) point[k] = iq_point_of(g, L + 8 * k);
  for (int k = 0; k < groups; ++k) {
    if (point[k] < 0) return false;
  }
  return true;
}

[[noreturn]] void off_grid(const char* codec) {
  throw std::runtime_error(std::string("[zorvane] quantize: ") + codec +
                           " produced a point not on the grid");
}

// ---- iq2_xxs --------------------------------------------------------------

void iq2_xxs_block(const Iq2GridIndex& g, const float* x, const float* qw, uint8_t* out) {
  uint32_t words[16] = {};
  float scales[8];
  float max_scale = 0;
  float sumx2 = 0;
  for (int i = 0; i < 256; ++i) sumx2 += x[i] * x[i];
  const float sigma2 = sumx2 * (1.f / 256.f);

  for (int ib = 0; ib < 8; ++ib) {
    const float* xb = x + 32 * ib;
    const float* wb = qw + 32 * ib;
    float weight[32], sw[32], xval[32];
    uint32_t pattern[4];
    for (int i = 0; i < 32; ++i) {
      weight[i] = wb[i] * std::sqrt(sigma2 + xb[i] * xb[i]);
      sw[i] = std::sqrt(weight[i]);
    }
    // Magnitudes and sign patterns; a group keeps an even number of negative
    // signs (the eighth is implied), so with an odd count the value that costs
    // least changes its stored sign.
    for (int k = 0; k < 4; ++k) {
      uint32_t s = 0;
      int negatives = 0;
      for (int j = 0; j < 8; ++j) {
        const int i = 8 * k + j;
        xval[i] = xb[i] >= 0 ? xb[i] : -xb[i];
        if (xb[i] < 0) {
          ++negatives;
          s |= 1u << j;
        }
      }
      if (negatives & 1) {
        int imin = 0;
        float min = (weight[8 * k] * xb[8 * k]) * xb[8 * k];
        for (int j = 1; j < 8; ++j) {
          const float v = (weight[8 * k + j] * xb[8 * k + j]) * xb[8 * k + j];
          if (v < min) {
            min = v;
            imin = j;
          }
        }
        xval[8 * k + imin] = -xval[8 * k + imin];
        s ^= 1u << imin;
      }
      pattern[k] = s & 0x7F;
    }
    float max = xval[0];
    for (int i = 1; i < 32; ++i) {
      if (xval[i] > max) max = xval[i];
    }
    scales[ib] = 0;
    if (max < 1e-15f) continue;

    uint8_t codes[32];
    float scale = zq_make_qp_quants<32>(xval, weight, 4, codes, 1e-15f);
    const float eff_max = scale * 3.f;
    if (!(eff_max > 0)) continue;  // NaN too: nothing to fit
    int8_t L[32];
    for (int i = 0; i < 32; ++i) L[i] = int8_t(codes[i]);

    float best = 0;
    for (int is = -6; is <= 6; ++is) {
      const float id = (float(is) * 0.1f + 5.f) / eff_max;
      const float cscale = 1.f / id;
      int8_t Laux[32];
      for (int k = 0; k < 4; ++k) {
        iq2_group_levels(g, xval + 8 * k, sw + 8 * k, id, cscale, Laux + 8 * k);
      }
      float sumqx, sumq2;
      iq2_fit<32>(weight, xval, Laux, sumqx, sumq2);
      if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
        scale = sumqx / sumq2;
        best = sumqx * scale;
        std::memcpy(L, Laux, sizeof(L));
      }
    }
    if (scale > 0) {
      const float id = 1.f / scale;
      for (int k = 0; k < 4; ++k) {
        iq2_group_levels(g, xval + 8 * k, sw + 8 * k, id, scale, L + 8 * k);
      }
      float sumqx, sumq2;
      iq2_fit<32>(weight, xval, L, sumqx, sumq2);
      if (sumq2 > 0) scale = sumqx / sumq2;
    }
    if (scale < 0) {
      for (auto& s : pattern) s = ~s & 0x7F;
      scale = -scale;
    }
    int32_t point[4];
    if (!iq2_points(g, L, 4, point)) off_grid("iq2_xxs");
    for (int k = 0; k < 4; ++k) {
      words[2 * ib] |= uint32_t(point[k]) << (8 * k);
      words[2 * ib + 1] |= pattern[k] << (7 * k);
    }
    scales[ib] = scale;
    if (max_scale < scale) max_scale = scale;
  }

  if (max_scale == 0) {
    std::memset(out, 0, 66);
    return;
  }
  const float d = max_scale / 31.f;
  const float id = 1.f / d;
  for (int ib = 0; ib < 8; ++ib) words[2 * ib + 1] |= iq2_scale_code(id, scales[ib]) << 28;
  zq_wr16(out, zq_f16_field(d));
  for (int w = 0; w < 16; ++w) zq_wr32(out + 2 + 4 * w, words[w]);
}

// ---- iq2_xs and iq2_s: sub-blocks of 16 -------------------------------------

// The working values of one sub-block of two groups of 8.
struct SubBlock16 {
  float weight[16], root[16], mag[16];
  uint8_t signs[2];
};

// Scale search over 19 candidate scales around max/5, then a refinement of the
// groups that had to leave their level vector. Writes the levels and returns
// the scale, made non-negative by inverting every sign when it fits negative.
float iq2_search16(const Iq2GridIndex& g, SubBlock16& sb, float max, int8_t* L) {
  float best = 0, scale = max / 5.f;
  bool on_grid[2] = {true, true};
  std::memset(L, 0, 16);
  for (int is = -9; is <= 9; ++is) {
    const float id = (float(is) * 0.1f + 5.f) / max;
    const float this_scale = 1.f / id;
    int8_t Laux[16];
    bool on_aux[2];
    for (int k = 0; k < 2; ++k) {
      on_aux[k] = iq2_group_levels(g, sb.mag + 8 * k, sb.root + 8 * k, id, this_scale, Laux + 8 * k);
    }
    float sumqx, sumq2;
    iq2_fit<16>(sb.weight, sb.mag, Laux, sumqx, sumq2);
    if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
      scale = sumqx / sumq2;
      best = sumqx * scale;
      std::memcpy(L, Laux, 16);
      on_grid[0] = on_aux[0];
      on_grid[1] = on_aux[1];
    }
  }
  if (!(on_grid[0] && on_grid[1]) && scale > 0) {
    const float id = 1.f / scale;
    for (int k = 0; k < 2; ++k) {
      if (!on_grid[k]) iq2_group_levels(g, sb.mag + 8 * k, sb.root + 8 * k, id, scale, L + 8 * k);
    }
    float sumqx, sumq2;
    iq2_fit<16>(sb.weight, sb.mag, L, sumqx, sumq2);
    if (sumq2 > 0) scale = sumqx / sumq2;
  }
  if (scale < 0) {
    scale = -scale;
    sb.signs[0] = uint8_t(~sb.signs[0]);
    sb.signs[1] = uint8_t(~sb.signs[1]);
  }
  return scale;
}

// Magnitudes and sign bytes of a sub-block (bit set: the value is not >= 0).
void iq2_signs16(const float* x, SubBlock16& sb) {
  for (int k = 0; k < 2; ++k) {
    uint8_t s = 0;
    for (int j = 0; j < 8; ++j) {
      const int i = 8 * k + j;
      const bool nonneg = x[i] >= 0;
      sb.mag[i] = nonneg ? x[i] : -x[i];
      if (!nonneg) s |= uint8_t(1u << j);
    }
    sb.signs[k] = s;
  }
}

float iq2_max16(const float* mag) {
  float max = mag[0];
  for (int i = 1; i < 16; ++i) {
    if (mag[i] > max) max = mag[i];
  }
  return max;
}

void iq2_xs_block(const Iq2GridIndex& g, const float* x, const float* qw, uint8_t* out) {
  uint16_t words[32] = {};
  uint8_t scale_bytes[8] = {};
  float scales[16];
  float max_scale = 0;
  float sumx2 = 0;
  for (int i = 0; i < 256; ++i) sumx2 += x[i] * x[i];
  const float sigma2 = sumx2 * (1.f / 256.f);

  for (int j = 0; j < 16; ++j) {
    const float* xb = x + 16 * j;
    const float* wb = qw + 16 * j;
    SubBlock16 sb;
    for (int i = 0; i < 16; ++i) {
      sb.weight[i] = wb[i] * std::sqrt(sigma2 + xb[i] * xb[i]);
      sb.root[i] = std::sqrt(sb.weight[i]);
    }
    iq2_signs16(xb, sb);
    // An odd number of negative signs: the cheapest value changes its stored
    // sign, as the eighth sign is implied by parity.
    for (int k = 0; k < 2; ++k) {
      if (!(__builtin_popcount(sb.signs[k]) & 1)) continue;
      int imin = 8 * k;
      float min = (sb.weight[imin] * xb[imin]) * xb[imin];
      for (int i = 8 * k + 1; i < 8 * k + 8; ++i) {
        const float v = (sb.weight[i] * xb[i]) * xb[i];
        if (v < min) {
          min = v;
          imin = i;
        }
      }
      sb.mag[imin] = -sb.mag[imin];
      sb.signs[k] ^= uint8_t(1u << (imin - 8 * k));
    }
    const float max = iq2_max16(sb.mag);
    scales[j] = 0;
    if (max < 1e-15f) continue;
    int8_t L[16];
    const float scale = iq2_search16(g, sb, max, L);
    int32_t point[2];
    if (!iq2_points(g, L, 2, point)) off_grid("iq2_xs");
    for (int k = 0; k < 2; ++k) words[2 * j + k] = uint16_t(point[k] | ((sb.signs[k] & 0x7F) << 9));
    scales[j] = scale;
    if (max_scale < scale) max_scale = scale;
  }

  if (max_scale == 0) {
    std::memset(out, 0, 74);
    return;
  }
  const float d = max_scale / 31.f;
  const float id = 1.f / d;
  for (int j = 0; j < 16; ++j) scale_bytes[j / 2] |= uint8_t(iq2_scale_code(id, scales[j]) << (4 * (j % 2)));
  zq_wr16(out, zq_f16_field(d));
  for (int w = 0; w < 32; ++w) zq_wr16(out + 2 + 2 * w, words[w]);
  std::memcpy(out + 66, scale_bytes, 8);
}

void iq2_s_block(const Iq2GridIndex& g, const float* x, const float* qw, uint8_t* out) {
  uint8_t qs[32] = {}, signs[32] = {}, qh[8] = {}, scale_bytes[8] = {};
  float scales[16];
  float max_scale = 0;
  float sumx2 = 0;
  for (int i = 0; i < 256; ++i) sumx2 += x[i] * x[i];
  const float sigma2 = (sumx2 + sumx2) * (1.f / 256.f);
  const float offset = 0.25f * sigma2;

  for (int j = 0; j < 16; ++j) {
    const float* xb = x + 16 * j;
    SubBlock16 sb;
    for (int i = 0; i < 16; ++i) {
      const float x2 = xb[i] * xb[i];
      sb.weight[i] = qw ? qw[16 * j + i] * std::sqrt(sigma2 + x2) : offset + x2;
      sb.root[i] = std::sqrt(sb.weight[i]);
    }
    iq2_signs16(xb, sb);
    const float max = iq2_max16(sb.mag);
    scales[j] = 0;
    if (max < 1e-8f) continue;
    int8_t L[16];
    const float scale = iq2_search16(g, sb, max, L);
    int32_t point[2];
    if (!iq2_points(g, L, 2, point)) off_grid("iq2_s");
    for (int k = 0; k < 2; ++k) {
      const int gi = 2 * j + k;
      qs[gi] = uint8_t(point[k]);
      qh[gi / 4] |= uint8_t((point[k] >> 8) << (2 * (gi % 4)));
      signs[gi] = sb.signs[k];
    }
    scales[j] = scale;
    if (max_scale < scale) max_scale = scale;
  }

  if (max_scale == 0) {
    std::memset(out, 0, 82);
    return;
  }
  const float d = max_scale / 31.f;
  const float id = 1.f / d;
  for (int j = 0; j < 16; ++j) scale_bytes[j / 2] |= uint8_t(iq2_scale_code(id, scales[j]) << (4 * (j % 2)));
  zq_wr16(out, zq_f16_field(d * 0.9875f));
  std::memcpy(out + 2, qs, 32);
  std::memcpy(out + 34, signs, 32);
  std::memcpy(out + 66, qh, 8);
  std::memcpy(out + 74, scale_bytes, 8);
}

using Iq2Block = void (*)(const Iq2GridIndex&, const float*, const float*, uint8_t*);

template <typename T>
void iq2_encode(Iq2Block block, int grid_entry, size_t bytes, const T* x, uint8_t* out, size_t n,
                const float* imatrix, size_t imatrix_len) {
  for (size_t i = 0; i < n / 256; ++i) {
    const Iq2GridIndex& g = iq2_index(grid_entry);
    float xs[256];
    zq_widen<T, 256>(x + 256 * i, xs);
    block(g, xs, zq_importance_slice(imatrix, imatrix_len, i, 256), out + bytes * i);
  }
}

}  // namespace

// iq2_xxs and iq2_xs read an importance slice for every block: without one
// they refuse before writing anything.
static void iq2_require_importance(const char* codec, const float* imatrix) {
  if (!imatrix) {
    throw std::runtime_error(std::string("[zorvane] quantize: codec '") + codec +
                             "' requires an importance matrix (imatrix); ggml rejects encoding it "
                             "without one.");
  }
}

template <typename T>
void quantize_iq2_xxs(const T* x, uint8_t* out, size_t n, const float* imatrix,
                      size_t imatrix_len) {
  iq2_require_importance("iq2_xxs", imatrix);
  iq2_encode(iq2_xxs_block, 0, 66, x, out, n, imatrix, imatrix_len);
}

template <typename T>
void quantize_iq2_xs(const T* x, uint8_t* out, size_t n, const float* imatrix,
                     size_t imatrix_len) {
  iq2_require_importance("iq2_xs", imatrix);
  iq2_encode(iq2_xs_block, 1, 74, x, out, n, imatrix, imatrix_len);
}

template <typename T>
void quantize_iq2_s(const T* x, uint8_t* out, size_t n, const float* imatrix,
                    size_t imatrix_len) {
  iq2_encode(iq2_s_block, 3, 82, x, out, n, imatrix, imatrix_len);
}

#define ZQ_INSTANTIATE(T)                                                              \
  template void quantize_iq2_xxs<T>(const T*, uint8_t*, size_t, const float*, size_t); \
  template void quantize_iq2_xs<T>(const T*, uint8_t*, size_t, const float*, size_t);  \
  template void quantize_iq2_s<T>(const T*, uint8_t*, size_t, const float*, size_t);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
