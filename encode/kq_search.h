// Weighted least-squares scale searches of the K-quant encoders.
//
// All arithmetic is float32 with every product and sum rounded on its own
// (the build forbids contraction), and every sum runs in index order, so the
// chosen scales, and hence the encoded bytes, are the same on every target.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "encode/enc_common.h"

namespace zorvane {

// Square of a code as float; exact for every code a search can keep, and free
// of integer overflow for the saturated codes of non-finite input.
inline float zq_sq(int32_t l) { return float(l) * float(l); }

// clamp(round(v), 0, top) as a float, for 0 <= top < 2^22: clamping first
// gives the same code (NaN goes to 0), and the clamped value rounds to even
// by adding and removing 1.5 * 2^23. Branch-free, so loops over it vectorize.
inline float zq_code_0_to(float v, float top) {
  float c = v > 0 ? v : 0.f;
  c = c < top ? c : top;
  return (c + 0x1.8p23f) - 0x1.8p23f;
}

// clamp(round(v), lo, hi) as a float for integral lo <= 0 <= hi below 2^22 in
// magnitude; NaN gives 0 like the saturating round.
inline float zq_code_between(float v, float lo, float hi) {
  float c = v == v ? v : 0.f;
  c = c > lo ? c : lo;
  c = c < hi ? c : hi;
  return (c + 0x1.8p23f) - 0x1.8p23f;
}

// A float32 product without float32's range: m * 2^e, with m = 0 or
// 0.5 <= |m| < 1 (m itself where it is not finite, e then 0). Multiplying
// rounds the product of the mantissas as float32 rounds any product, so a
// chain of them has the bits of the float32 chain wherever that stays normal,
// and goes on, exactly as rounded, where float32 would overflow.
struct ZqWide {
  float m;
  int e;
};

inline ZqWide zq_wide(float v) {
  ZqWide w{v, 0};
  if (std::isfinite(v)) w.m = std::frexp(v, &w.e);
  return w;
}

inline ZqWide operator*(ZqWide a, ZqWide b) {
  ZqWide p = zq_wide(a.m * b.m);
  p.e += a.e + b.e;
  return p;
}

inline bool operator>(ZqWide a, ZqWide b) {
  const bool by_m = !std::isfinite(a.m) || !std::isfinite(b.m) || a.m == 0 || b.m == 0 ||
                    (a.m < 0) != (b.m < 0);
  if (by_m) return a.m > b.m;  // a sign, a zero, an infinity or NaN decides
  if (a.e != b.e) return (a.e > b.e) == (a.m > 0);
  return a.m > b.m;
}

// Negative exactly where |v| >= 2^63 or v is not finite: the bits of |v|
// order as |v| does (NaN and infinity above all finite values), and the
// difference from 0x5effffff, the largest float below 2^63, cannot overflow.
// An OR of these carries the sign of any one, without a branch.
inline int32_t zq_below_2p63(float v) {
  return 0x5effffff - int32_t(zq_f32_bits(v) & 0x7fffffffu);
}

// lhs > rhs for two products that a search compares, each formed in float32.
// Where both are finite that comparison stands. Where one overflowed (values
// from about 6e4 on), which would take a code, or drop a better candidate, on
// inf > x or inf > inf, `wide` forms them again as ZqWide and decides: as
// float32 decides for the same values scaled down by a power of two.
template <typename Wide>
inline bool zq_greater(float lhs, float rhs, Wide wide) {
  if (std::isfinite(lhs) && std::isfinite(rhs)) return lhs > rhs;
  return wide();
}

// k ? a : b, formed from the bits so that a loop over it needs no branch
// (which the vectoriser does not form of a float choice).
inline float zq_pick(bool k, float a, float b) {
  const uint32_t m = 0u - uint32_t(k);
  return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & m) | (std::bit_cast<uint32_t>(b) & ~m));
}

// Whether candidate c gave all N values the same code.
template <int N, int CL>
inline bool zq_equal_codes(const float (&l)[N][CL], int c) {
  for (int i = 1; i < N; ++i) {
    if (l[i][c] != l[0][c]) return false;
  }
  return true;
}

// Asymmetric search: x ~ scale * code - offset, codes 0..nmax. Returns the
// scale and writes the (non-negative) offset. Candidates are all measured from
// the group's own minimum. With kSteps above 0 it takes no candidate whose
// scale or offset exceeds kSteps times 65504, float16's largest value (what
// codes up to kSteps of a float16 super-scale reach): of those within it, the
// one the unbounded search would prefer, so a choice already within it is
// kept. The bound is a template argument, so the unbounded search compiles to
// the code it has without one.
//
// Not inlined: inlined into q2_k's loop over its sub-blocks it runs at half the
// speed (GCC 12, -O2).
template <int N, int kSteps = 0>
[[gnu::noinline]] float zq_make_qkx3_quants(const float* x, const float* w, int nmax,
                                            float& offset) {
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
  const float top = float(nmax);
  float xm[N], e[N];
  for (int i = 0; i < N; ++i) xm[i] = x[i] - mn;
  // The terms side by side (a loop over whole vectors), their sum in order.
  for (int i = 0; i < N; ++i) {
    const float diff = scale * zq_code_0_to(iscale * xm[i], top) + mn - x[i];
    e[i] = w[i] * (diff * diff);
  }
  float best = 0;
  for (int i = 0; i < N; ++i) best += e[i];
  // The 37 candidates are evaluated side by side: the inner loops run across
  // candidates (independent lanes) while each candidate's sums still run over
  // i in index order, so every sum is the one a candidate-at-a-time loop forms.
  constexpr int C = 37, CL = 40;  // candidates, padded to whole vector lanes
  float iscale_c[CL];
  for (int c = 0; c < CL; ++c) iscale_c[c] = (-0.9f + 0.05f * float(c) + float(nmax)) / range;
  float l[N][CL];
  float sum_l[CL] = {}, sum_l2[CL] = {}, sum_xl[CL] = {};
  for (int i = 0; i < N; ++i) {
    for (int c = 0; c < CL; ++c) {
      l[i][c] = zq_code_0_to(iscale_c[c] * xm[i], top);
      sum_l[c] += w[i] * l[i][c];
      sum_l2[c] += w[i] * (l[i][c] * l[i][c]);
      sum_xl[c] += w[i] * l[i][c] * x[i];
    }
  }
  // Every lane is decided without a branch (the conditions as masks, the
  // scale fitted alone formed for every lane and taken where it applies), so
  // the loop runs on whole vectors.
  float sc[CL], mc[CL];
  int32_t valid[CL], alone[CL];
  for (int c = 0; c < CL; ++c) {
    const float D = sum_w * sum_l2[c] - sum_l[c] * sum_l[c];
    const float s = (sum_w * sum_xl[c] - sum_x * sum_l[c]) / D;
    const float m = (sum_l2[c] * sum_x - sum_l[c] * sum_xl[c]) / D;
    // Equal codes (a one-signed, nearly constant group) determine the scale
    // alone, not a scale and an offset: D is then zero but for rounding, and
    // where that leaves it positive, s and m are ratios of rounding residues,
    // at large values many times the group's size. Such a candidate counts
    // only where the offset falls back to zero and the scale is fitted alone.
    alone[c] = m > 0;
    sc[c] = zq_pick(m > 0, sum_xl[c] / sum_l2[c], s);
    mc[c] = zq_pick(m > 0, 0.f, m);
    // The codes rise with the values, so their weighted covariance, and the
    // fitted scale, are never negative: a scale that is not positive comes of
    // rounding where the weight rests on (nearly) one value, and fits nothing.
    valid[c] = (D > 0) & (sc[c] > 0);
    if constexpr (kSteps > 0) {
      constexpr float kBound = float(kSteps) * 65504.f;
      valid[c] &= (sc[c] <= kBound) & (-mc[c] <= kBound);
    }
  }
  float err[CL] = {};
  for (int i = 0; i < N; ++i) {
    for (int c = 0; c < CL; ++c) {
      const float diff = sc[c] * l[i][c] + mc[c] - x[i];
      err[c] += w[i] * (diff * diff);
    }
  }
  // Whether a candidate's codes are all equal (they are never NaN) is asked
  // last, of the few that would otherwise be taken: the conditions are pure,
  // so their order does not change the choice, and the inner loop above stays
  // free of tracking each candidate's smallest and largest code.
  float min = mn;
  for (int c = 0; c < C; ++c) {
    if (valid[c] && err[c] < best && (alone[c] || !zq_equal_codes<N, CL>(l, c))) {
      best = err[c];
      scale = sc[c];
      min = mc[c];
    }
  }
  offset = -min;
  return scale;
}

// Search for non-negative values, codes 0..nmax without offset. Writes the N
// code bytes (a negative code, possible only for a negative input, is stored
// in two's complement) and returns the scale.
//
// kWithinF16, the refinement takes no step to a scale beyond 65504, float16's
// largest value. Where the codes it starts from already fit a larger scale (a
// small value with code 1 among large ones can ask for up to 1.5 times the
// starting step), and every value lies within half a step of nmax * 65504, the
// codes are fitted to 65504 itself; values beyond that keep the larger scale.
template <int N, bool kWithinF16 = false>
float zq_make_qp_quants(const float* x, const float* w, int nmax, uint8_t* codes, float zero) {
  constexpr float kBound = 65504.f;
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
      const bool better = zq_greater(suml2 * (slx_n * slx_n), (sumlx * sumlx) * sl2_n, [&] {
        const ZqWide a = zq_wide(slx_n), b = zq_wide(sumlx);
        return zq_wide(suml2) * (a * a) > (b * b) * zq_wide(sl2_n);
      });
      bool within = true;
      if constexpr (kWithinF16) within = slx_n / sl2_n <= kBound;
      if (better && within) {
        codes[i] = uint8_t(nl);
        sumlx = slx_n;
        suml2 = sl2_n;
        changed = true;
      }
    }
    if (!changed) break;
  }
  const float scale = suml2 > 0 ? sumlx / suml2 : 0.f;
  if constexpr (kWithinF16) {
    if (!(scale <= kBound) && max <= (float(nmax) + 0.5f) * kBound) {
      for (int i = 0; i < N; ++i) codes[i] = uint8_t(std::min(nmax, zq_nearest(x[i] / kBound)));
      return kBound;
    }
  }
  return scale;
}

// The lane a symmetric search keeps of lanes 0..C-1 (C <= CL), and its scale
// sumlx / suml2: lane 0, replaced in turn by each later lane with suml2 > 0
// and sumlx^2 > best * suml2 (compared as zq_greater compares), best being
// sumlx * scale of the lane kept so far.
template <int CL>
inline int zq_best_lane(const float (&sumlx)[CL], const float (&suml2)[CL], int C, float& scale) {
  int chosen = 0;
  scale = suml2[0] > 0 ? sumlx[0] / suml2[0] : 0.f;
  float best = sumlx[0] * scale;
  auto take = [&](int c) {
    chosen = c;
    scale = sumlx[c] / suml2[c];
    best = sumlx[c] * scale;
  };
  // Each product compared has two factors: sumlx twice, or best and suml2.
  // While all lie below 2^63 in magnitude, every product lies below 2^126, is
  // finite, and zq_greater would decide by the plain comparison; so the lanes
  // are checked once, best where it changes, and the products not at all.
  int32_t below = zq_below_2p63(best);
  for (int c = 0; c < CL; ++c) below |= zq_below_2p63(sumlx[c]) | zq_below_2p63(suml2[c]);
  int c = 1;
  for (; below >= 0 && c < C; ++c) {
    if (suml2[c] > 0 && sumlx[c] * sumlx[c] > best * suml2[c]) {
      take(c);
      below = zq_below_2p63(best);
    }
  }
  for (; c < C; ++c) {
    if (suml2[c] > 0 && zq_greater(sumlx[c] * sumlx[c], best * suml2[c], [&] {
          const ZqWide a = zq_wide(sumlx[c]);
          return a * a > zq_wide(best) * zq_wide(suml2[c]);
        })) {
      take(c);
    }
  }
  return chosen;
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
  float squares[N];  // the weights where none are given
  if (!w) {
    for (int i = 0; i < N; ++i) squares[i] = x[i] * x[i];
  }
  const float* omega = w ? w : squares;

  // Lane 0 is the starting point, lanes 1..18 the candidates -9..-1, 1..9 in
  // order; all lanes are summed side by side (each over i in index order),
  // then chosen one after another exactly as a lane-at-a-time loop would.
  // Lane 0's step of 0 adds an exact 0 to nmax, giving -nmax / max.
  constexpr int C = 19, CL = 20;
  constexpr float kStep[CL] = {0, -9, -8, -7, -6, -5, -4, -3, -2, -1,
                               1, 2,  3,  4,  5,  6,  7,  8,  9,  10};
  float iscale[CL];
  for (int c = 0; c < CL; ++c) iscale[c] = -(float(nmax) + 0.1f * kStep[c]) / max;
  const float lo = -float(nmax), hi = float(nmax - 1);
  float l[N][CL];
  float sumlx[CL] = {}, suml2[CL] = {};
  for (int i = 0; i < N; ++i) {
    for (int c = 0; c < CL; ++c) {
      l[i][c] = zq_code_between(iscale[c] * x[i], lo, hi);
      sumlx[c] += omega[i] * x[i] * l[i][c];
      suml2[c] += omega[i] * (l[i][c] * l[i][c]);
    }
  }
  float scale = 0;
  const int chosen = zq_best_lane<CL>(sumlx, suml2, C, scale);
  for (int i = 0; i < N; ++i) codes[i] = uint8_t(int32_t(l[i][chosen]) + nmax);
  return scale;
}

}  // namespace zorvane
