// Weighted least-squares scale searches of the K-quant encoders.
//
// All arithmetic is float32 with every product and sum rounded on its own
// (the build forbids contraction), and every sum runs in index order, so the
// chosen scales, and hence the encoded bytes, are the same on every target.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "encode/enc_common.h"

namespace zorvane {

// Square of a code as float; exact for every code a search can keep, and free
// of integer overflow for the saturated codes of non-finite input.
inline float zq_sq(int32_t l) { return float(l) * float(l); }

// Asymmetric search: x ~ scale * code - offset, codes 0..nmax. Returns the
// scale and writes the (non-negative) offset. Candidates are all measured from
// the group's own minimum.
template <int N>
float zq_make_qkx3_quants(const float* x, const float* w, int nmax, float& offset) {
  float mn = x[0], mx = x[0];
  for (int i = 1; i < N; ++i) {
    if (x[i] < mn) mn = x[i];
    if (x[i] > mx) mx = x[i];
  }
  if (mn > 0) mn = 0;
  if (mx <= mn) {
    offset = -mn;
    return 0.f;
  }
  float sum_w = 0, sum_x = 0;
  for (int i = 0; i < N; ++i) {
    sum_w += w[i];
    sum_x += w[i] * x[i];
  }
  const float range = mx - mn;
  float iscale = float(nmax) / range;
  float scale = 1.f / iscale;
  float best = 0;
  for (int i = 0; i < N; ++i) {
    const int32_t l = zq_clamp(zq_nearest(iscale * (x[i] - mn)), 0, nmax);
    const float diff = scale * float(l) + mn - x[i];
    best += w[i] * (diff * diff);
  }
  float min = mn;
  int32_t l[N];
  for (int is = 0; is <= 36; ++is) {
    iscale = (-0.9f + 0.05f * float(is) + float(nmax)) / range;
    float sum_l = 0, sum_l2 = 0, sum_xl = 0;
    for (int i = 0; i < N; ++i) {
      l[i] = zq_clamp(zq_nearest(iscale * (x[i] - mn)), 0, nmax);
      sum_l += w[i] * float(l[i]);
      sum_l2 += w[i] * zq_sq(l[i]);
      sum_xl += w[i] * float(l[i]) * x[i];
    }
    const float D = sum_w * sum_l2 - sum_l * sum_l;
    if (!(D > 0)) continue;
    float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
    float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
    if (this_min > 0) {
      this_min = 0;
      this_scale = sum_xl / sum_l2;
    }
    float err = 0;
    for (int i = 0; i < N; ++i) {
      const float diff = this_scale * float(l[i]) + this_min - x[i];
      err += w[i] * (diff * diff);
    }
    if (err < best) {
      best = err;
      scale = this_scale;
      min = this_min;
    }
  }
  offset = -min;
  return scale;
}

// Search for non-negative values, codes 0..nmax without offset. Writes the N
// code bytes (a negative code, possible only for a negative input, is stored
// in two's complement) and returns the scale.
template <int N>
float zq_make_qp_quants(const float* x, const float* w, int nmax, uint8_t* codes, float zero) {
  float max = 0;
  for (int i = 0; i < N; ++i) {
    if (x[i] > max) max = x[i];
  }
  if (max < zero) {
    for (int i = 0; i < N; ++i) codes[i] = 0;
    return 0.f;
  }
  float iscale = float(nmax) / max;
  float best = 0;
  {
    const float inv = 1.f / iscale;
    for (int i = 0; i < N; ++i) {
      const int32_t l = zq_clamp(zq_nearest(iscale * x[i]), 0, nmax);
      const float diff = x[i] - float(l) * inv;
      best += w[i] * (diff * diff);
    }
  }
  for (int is = -4; is <= 4; ++is) {
    if (is == 0) continue;
    const float iscale_is = (0.1f * float(is) + float(nmax)) / max;
    const float inv = 1.f / iscale_is;
    float err = 0;
    for (int i = 0; i < N; ++i) {
      const int32_t l = std::min(nmax, zq_nearest(iscale_is * x[i]));
      const float diff = x[i] - float(l) * inv;
      err += w[i] * (diff * diff);
    }
    if (err < best) {
      best = err;
      iscale = iscale_is;
    }
  }
  float sumlx = 0, suml2 = 0;
  for (int i = 0; i < N; ++i) {
    const int32_t l = std::min(nmax, zq_nearest(iscale * x[i]));
    codes[i] = uint8_t(l);
    sumlx += w[i] * x[i] * float(l);
    suml2 += w[i] * zq_sq(l);
  }
  for (int pass = 0; pass < 5; ++pass) {
    bool changed = false;
    for (int i = 0; i < N; ++i) {
      const int32_t cur = codes[i];
      const float slx = sumlx - w[i] * x[i] * float(cur);
      if (!(slx > 0)) continue;
      const float sl2 = suml2 - w[i] * zq_sq(cur);
      if (!(sl2 > 0)) continue;
      const int32_t nl = std::min(nmax, zq_nearest(x[i] * sl2 / slx));
      if (nl == cur) continue;
      const float slx_n = slx + w[i] * x[i] * float(nl);
      const float sl2_n = sl2 + w[i] * zq_sq(nl);
      if (suml2 * (slx_n * slx_n) > (sumlx * sumlx) * sl2_n) {
        codes[i] = uint8_t(nl);
        sumlx = slx_n;
        suml2 = sl2_n;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return suml2 > 0 ? sumlx / suml2 : 0.f;
}

// Symmetric search over 16 values, codes l + nmax with l in -nmax..nmax-1.
// Without weights each value is weighted by its square. Returns the signed
// scale (opposite in sign to the value of largest magnitude).
inline float zq_make_qx_quants_16(const float* x, const float* w, int nmax, uint8_t* codes) {
  constexpr int N = 16;
  float amax = 0, max = 0;
  for (int i = 0; i < N; ++i) {
    const float ax = std::fabs(x[i]);
    if (ax > amax) {
      amax = ax;
      max = x[i];
    }
  }
  if (amax < 1e-30f) {
    for (int i = 0; i < N; ++i) codes[i] = uint8_t(nmax);
    return 0.f;
  }
  float omega[N];
  for (int i = 0; i < N; ++i) omega[i] = w ? w[i] : x[i] * x[i];

  int32_t l[N];
  auto sums = [&](float iscale, float& sumlx, float& suml2) {
    sumlx = 0;
    suml2 = 0;
    for (int i = 0; i < N; ++i) {
      l[i] = zq_clamp(zq_nearest(iscale * x[i]), -nmax, nmax - 1);
      sumlx += omega[i] * x[i] * float(l[i]);
      suml2 += omega[i] * zq_sq(l[i]);
    }
  };
  float sumlx, suml2;
  sums(-float(nmax) / max, sumlx, suml2);
  for (int i = 0; i < N; ++i) codes[i] = uint8_t(l[i] + nmax);
  float scale = suml2 > 0 ? sumlx / suml2 : 0.f;
  float best = sumlx * scale;
  for (int is = -9; is <= 9; ++is) {
    if (is == 0) continue;
    sums(-(float(nmax) + 0.1f * float(is)) / max, sumlx, suml2);
    if (suml2 > 0 && sumlx * sumlx > best * suml2) {
      for (int i = 0; i < N; ++i) codes[i] = uint8_t(l[i] + nmax);
      scale = sumlx / suml2;
      best = sumlx * scale;
    }
  }
  return scale;
}

}  // namespace zorvane
