// K-quant superblock encoders: q2_k, q3_k, q4_k, q5_k, q6_k (256 weights).
//
// Each encoder searches sub-block scales with the weighted searches, stores the
// super-scales as float16, then requantizes every value from the stored,
// rounded scale fields, so the codes always agree with what a decoder reads.
// Degenerate blocks (scales below float16's range, minimums that a zero scale
// product would leave as the only value) never decode farther from the input
// than zeros would, measured with the weights of the scale searches. A q2_k,
// q4_k or q5_k block whose best fit asks for a super-scale or super-minimum
// beyond float16's range is fitted within it, and refused unless that fit
// meets the rule the codecs' limits are measured by.
// The only fused multiply-add is sigma^2 + x^2 in the importance weights.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "encode/enc_common.h"
#include "encode/encoders.h"
#include "encode/kq_search.h"

namespace zorvane {

namespace {

constexpr int QK_K = 256;

// Sum of squares in index order, each square rounded before it is added.
float spread(const float* x) {
  float s = 0;
  for (int l = 0; l < QK_K; ++l) s += x[l] * x[l];
  return s;
}

// Search weights: importance * sqrt(sigma^2 + x^2) with an importance vector,
// else sqrt(sigma^2) + |x|.
void search_weights(const float* x, const float* qw, float sigma2, float* w) {
  if (qw) {
    for (int l = 0; l < QK_K; ++l) w[l] = qw[l] * std::sqrt(std::fma(x[l], x[l], sigma2));
  } else {
    const float base = std::sqrt(sigma2);
    for (int l = 0; l < QK_K; ++l) w[l] = base + std::fabs(x[l]);
  }
}

template <int N>
float sum_in_order(const float* v) {
  float s = 0;
  for (int i = 0; i < N; ++i) s += v[i];
  return s;
}

// Two-bit planes: byte l of half h holds codes b, b+32, b+64, b+96 (b = 128h + l).
void pack_2bit(const uint8_t* q, uint8_t* dst) {
  for (int h = 0; h < 2; ++h) {
    for (int l = 0; l < 32; ++l) {
      const int b = 128 * h + l;
      dst[32 * h + l] = uint8_t((q[b] & 3) | ((q[b + 32] & 3) << 2) | ((q[b + 64] & 3) << 4) |
                                ((q[b + 96] & 3) << 6));
    }
  }
}

// Nibble planes of q4_k/q5_k: byte 32g + l holds codes 64g + l (low) and 64g + 32 + l (high).
void pack_4bit(const uint8_t* q, uint8_t* dst) {
  for (int g = 0; g < 4; ++g) {
    for (int l = 0; l < 32; ++l) {
      dst[32 * g + l] = uint8_t((q[64 * g + l] & 15) | ((q[64 * g + 32 + l] & 15) << 4));
    }
  }
}

// A super-scale as float16 bits; returns the value they hold. A non-zero
// scale that float16 would round to zero is stored as the smallest subnormal
// of its sign instead, and `raised` says so: its codes are then refit to it.
float super_scale_bits(float v, uint16_t& bits, bool& raised) {
  bits = zq_f32_to_f16(v);
  raised = zq_f16_to_f32(bits) == 0 && v != 0;
  if (raised) bits = zq_f32_to_f16(std::copysign(0x1p-24f, v));
  return zq_f16_to_f32(bits);
}

// The same, written as the float16 field at dst.
float put_super_scale(uint8_t* dst, float v, bool& raised) {
  uint16_t bits = 0;
  const float stored = super_scale_bits(v, bits, raised);
  zq_wr16(dst, bits);
  return stored;
}

// Whether float16 rounds v to an infinity (or v is NaN).
bool beyond_f16(float v) { return !(std::fabs(v) < 65520.f); }

// The fields of a q2_k, q4_k or q5_k block of S sub-blocks: the super-scale
// and super-minimum as float16 bits and the values a decoder reads from them,
// each sub-block's scale and minimum codes, and the 256 value codes.
template <int S>
struct KqFields {
  uint16_t d_bits = 0, m_bits = 0;
  float D = 0, M = 0;
  uint8_t Ls[S] = {}, Lm[S] = {};
  uint8_t q[QK_K] = {};
};

// A codec's block fit from its values and importance values (or null);
// `checked`, a block fitted within float16 must meet the rule of the limits.
template <int S>
using KqFit = void (*)(const float* x, const float* qw, KqFields<S>& f, bool checked);

// The value a decoder reads at k, in sub-blocks of N values: (D Ls) q - M Lm
// with the two products rounded to float, and the result rounded once.
template <int N, int S>
float decoded(const KqFields<S>& f, int k) {
  const float dj = f.D * float(f.Ls[k / N]), mj = f.M * float(f.Lm[k / N]);
  return float(double(dj) * double(f.q[k]) - double(mj));
}

// Scale codes 0..top of `n` values fit to a stored super-scale.
void refit_codes(const float* v, int n, float stored, int top, uint8_t* L) {
  for (int j = 0; j < n; ++j) L[j] = uint8_t(zq_clamp(zq_nearest(v[j] / stored), 0, top));
}

// Weighted squared error of n values x decoded as dj * q - mj.
template <int n>
double weighted_error(const float* x, const float* w, float dj, float mj, const uint8_t* q) {
  double err = 0;
  for (int k = 0; k < n; ++k) {
    const double r = double(dj) * q[k] - double(mj) - double(x[k]);
    err += double(w[k]) * (r * r);
  }
  return err;
}

// Codes 0..top of one sub-block that decodes as dj * q - mj, from the stored
// scale products. Where the minimum lacks a usable scale (dj is 0, or the
// block's super-scales were raised from zero) and the sub-block then decodes
// farther from its values than zeros would, the minimum is dropped: the codes
// fit dj * q alone, never farther from a value than zero is, and the result
// is false. Distances are weighted by w, the weights of the scale searches,
// so the choice follows the error the encoder minimises.
template <int n>
bool sub_block_codes(const float* x, const float* w, float dj, float mj, int top, bool raised,
                     uint8_t* q) {
  auto fit = [&](float m) {
    for (int k = 0; k < n; ++k) q[k] = dj == 0 ? 0 : uint8_t(zq_clamp(zq_nearest((m + x[k]) / dj), 0, top));
  };
  fit(mj);
  if (mj == 0 || !(dj == 0 || raised)) return true;
  double zeros = 0;
  for (int k = 0; k < n; ++k) zeros += double(w[k]) * (double(x[k]) * double(x[k]));
  if (!(weighted_error<n>(x, w, dj, mj, q) > zeros)) return true;
  fit(0.f);
  return false;
}

// The fields of a block of S sub-blocks of N values (codes 0..nmax) from its
// searched super-scales d and dmin and sub-block codes Ls and Lm. The codes
// are masked to `top`: a negative code (only from negative importance) must
// not spill into the neighbouring field.
template <int N, int S, int top>
void settle_fields(const float* x, const float* w, int nmax, const float* scale,
                   const float* offset, float d, float dmin, uint8_t* Ls, uint8_t* Lm,
                   KqFields<S>& f) {
  bool d_raised, m_raised;
  f.D = super_scale_bits(d, f.d_bits, d_raised);
  f.M = super_scale_bits(dmin, f.m_bits, m_raised);
  if (d_raised) refit_codes(scale, S, f.D, top, Ls);
  if (m_raised) refit_codes(offset, S, f.M, top, Lm);
  for (int j = 0; j < S; ++j) {
    f.Ls[j] = uint8_t(Ls[j] & top);
    f.Lm[j] = uint8_t(Lm[j] & top);
    if (!sub_block_codes<N>(x + N * j, w + N * j, f.D * float(f.Ls[j]), f.M * float(f.Lm[j]),
                            nmax, d_raised || m_raised, f.q + N * j)) {
      f.Lm[j] = 0;
    }
  }
}

// The super-scales d and dmin of a block of S sub-blocks of N values, searched
// again where float16 cannot hold one of them. The searches' best fit can ask
// for one beyond 65504 although the values lie well within 63 (q2_k: 15) times
// it: a small minimum fitted with code 1 beside a large one, or a sub-block
// fit resting on a few heavy weights with an offset many times its values. The
// sub-block searches whose scale or offset no 6-bit (4-bit) code reaches then
// keep the best candidate within reach, and a super-scale still beyond float16
// is searched with its steps kept within it.
template <int N, int S, int top>
void search_within_f16(const float* x, const float* w, int nmax, float* scale, float* offset,
                       const float* sw, uint8_t* Ls, uint8_t* Lm, float& d, float& dmin) {
  constexpr float reach = float(top) * 65504.f;
  bool again = false;
  for (int j = 0; j < S; ++j) {
    if (scale[j] <= reach && offset[j] <= reach) continue;
    scale[j] = zq_make_qkx3_quants<N, top>(x + N * j, w + N * j, nmax, offset[j]);
    again = true;
  }
  if (again) {
    d = zq_make_qp_quants<S>(scale, sw, top, Ls, 1e-30f);
    dmin = zq_make_qp_quants<S>(offset, sw, top, Lm, 1e-30f);
  }
  if (beyond_f16(d)) d = zq_make_qp_quants<S, true>(scale, sw, top, Ls, 1e-30f);
  if (beyond_f16(dmin)) dmin = zq_make_qp_quants<S, true>(offset, sw, top, Lm, 1e-30f);
}

// Weighted squared error of sub-block x of N values written with codes ls and
// lm under the stored super-scales D and M. Writes its value codes to q, and
// lm = 0 where the writer drops the minimum.
template <int N>
double sub_block_error(const float* x, const float* w, float D, float M, int ls, int& lm,
                       int nmax, uint8_t* q) {
  const float dj = D * float(ls);
  float mj = M * float(lm);
  if (!sub_block_codes<N>(x, w, dj, mj, nmax, false, q)) {
    lm = 0;
    mj = 0;
  }
  return weighted_error<N>(x, w, dj, mj, q);
}

// Float16 bits of a super-scale the search found within float16's range.
uint16_t within_f16_bits(float v) {
  uint16_t bits = 0;
  bool raised = false;
  super_scale_bits(v, bits, raised);
  return bits;
}

// The fields of least weighted error near the super-scales d and dmin that the
// search within float16 found: each stored as its float16 value or one step of
// float16 to either side, and under each pair every sub-block's codes within
// `around` of those nearest its scale and offset, each sub-block taking the
// codes of its least error. The codes the search itself leaves are not kept:
// its refinement weighs the sub-blocks by their weights, and where a few heavy
// importance values outweigh the rest by 1e6 and more, the float32 sums cannot
// tell the light sub-blocks' codes apart, which then stay fitted to a step the
// refinement left. Where one value carries nearly all of the weight, the step
// of float16 to either side and the neighbouring codes bring it nearer. False
// where no error could be measured (weights beyond float32's range).
template <int N, int S, int top>
bool settle_within_f16(const float* x, const float* w, int nmax, const float* scale,
                       const float* offset, float d, float dmin, int around, KqFields<S>& f) {
  const int d0 = within_f16_bits(d), m0 = within_f16_bits(dmin);
  double best = INFINITY;
  KqFields<S> c;
  for (int db = d0 - 1; db <= d0 + 1; ++db) {
    for (int mb = m0 - 1; mb <= m0 + 1; ++mb) {
      if (db < 0 || mb < 0 || db > 0x7bff || mb > 0x7bff) continue;
      c.d_bits = uint16_t(db);
      c.m_bits = uint16_t(mb);
      c.D = zq_f16_to_f32(c.d_bits);
      c.M = zq_f16_to_f32(c.m_bits);
      double err = 0;
      for (int j = 0; j < S && err < best; ++j) {
        const int ls0 = c.D > 0 ? zq_clamp(zq_nearest(scale[j] / c.D), 0, top) : 0;
        const int lm0 = c.M > 0 ? zq_clamp(zq_nearest(offset[j] / c.M), 0, top) : 0;
        double least = INFINITY;
        uint8_t q[N];
        for (int ls = std::max(ls0 - around, 0); ls <= std::min(ls0 + around, top); ++ls) {
          for (int lm = std::max(lm0 - around, 0); lm <= std::min(lm0 + around, top); ++lm) {
            int kept = lm;
            const double e = sub_block_error<N>(x + N * j, w + N * j, c.D, c.M, ls, kept, nmax, q);
            if (!(e < least)) continue;
            least = e;
            c.Ls[j] = uint8_t(ls);
            c.Lm[j] = uint8_t(kept);
            std::memcpy(c.q + N * j, q, N);
          }
        }
        err += least;
      }
      if (err < best) {
        best = err;
        f = c;
      }
    }
  }
  return best < INFINITY;
}

// Whether a block written within float16 meets the rule the codecs' limits are
// measured by: no farther (RMS) from its values than 1.5 times the same block
// scaled down by 16, whose fields are `small` (plus 1e-6 of its largest
// magnitude, the float16 rounding of tiny errors), and no farther than zeros.
// Both are measured unweighted and, where importance values are given,
// weighted by them.
template <int N, int S>
bool meets_the_rule(const float* x, const float* qw, const KqFields<S>& f,
                    const KqFields<S>& small) {
  double amax = 0;
  for (int k = 0; k < QK_K; ++k) amax = std::max(amax, double(std::fabs(x[k])));
  auto holds = [&](const float* m) {
    double err = 0, err16 = 0, zeros = 0, total = 0;
    for (int k = 0; k < QK_K; ++k) {
      const double wk = m ? double(m[k]) : 1.0, v = x[k];
      const double r = double(decoded<N>(f, k)) - v;
      const double r16 = 16.0 * double(decoded<N>(small, k)) - v;
      err += wk * (r * r);
      err16 += wk * (r16 * r16);
      zeros += wk * (v * v);
      total += wk;
    }
    return err <= zeros && std::sqrt(err / total) <= 1.5 * std::sqrt(err16 / total) + 1e-6 * amax;
  };
  return holds(nullptr) && (!qw || holds(qw));
}

// The fields of the block at 1/16 of its size, `small`, for the block itself:
// each super-scale times 16, halved (its codes doubled) until float16 holds
// it, so that every value decodes as exactly 16 times the small block's. False
// where a doubled code would pass `top`. A fit whose codes of the field beyond
// float16 are small (a super-minimum of 144,310 with every code 1) is written
// as it is, at the error of the fit at 1/16 of the size.
template <int S>
bool scaled_up(const KqFields<S>& small, int top, KqFields<S>& f) {
  f = small;
  auto lift = [&](float v, uint8_t* L, uint16_t& bits, float& out) {
    float u = v * 16.f;
    while (u > 65504.f) {
      if (std::isinf(u)) return false;  // a refused fit at 1/16
      u *= 0.5f;
      for (int j = 0; j < S; ++j) {
        if (2 * L[j] > top) return false;
        L[j] = uint8_t(2 * L[j]);
      }
    }
    bits = zq_f32_to_f16(u);
    out = zq_f16_to_f32(bits);
    return out == u;
  };
  return lift(small.D, f.Ls, f.d_bits, f.D) && lift(small.M, f.Lm, f.m_bits, f.M);
}

// The fields of a block whose best fit asks for a super-scale or super-minimum
// beyond float16's range, searched again within it (above). Three fits are
// tried in turn, and the first that meets the rule the codecs' limits are
// measured by is written: those of least error near what that search finds,
// over the codes next to each sub-block's nearest; the block's own fit at 1/16
// of the size, scaled up; and those of least error over codes up to 15 away.
// A block that none meets it for is refused as its fit asked: its super-scale,
// or else its super-minimum, is written as an infinity, which the caller
// refuses. So is a block whose values no code reaches, and non-finite values
// leave what they leave. `fit` is the codec's fit, for the block at 1/16 of
// the size; unless `checked` (that fit itself), the first fit is written as it
// is. Only such blocks
// come here, so every other block keeps the bytes of its fit; rare, so kept
// out of the encoders' own code.
template <int N, int S, int top>
[[gnu::cold, gnu::noinline]] void fit_within_f16(const float* x, const float* qw,
                                                 const float* w, int nmax, float* scale,
                                                 float* offset, const float* sw, uint8_t* Ls,
                                                 uint8_t* Lm, float d, float dmin,
                                                 KqFit<S> fit, bool checked, KqFields<S>& f) {
  const bool scale_beyond = beyond_f16(d);
  bool finite = true;
  for (int k = 0; k < QK_K; ++k) finite = finite && std::isfinite(x[k]);
  if (finite) search_within_f16<N, S, top>(x, w, nmax, scale, offset, sw, Ls, Lm, d, dmin);
  if (!finite || beyond_f16(d) || beyond_f16(dmin)) {
    settle_fields<N, S, top>(x, w, nmax, scale, offset, d, dmin, Ls, Lm, f);
    return;
  }
  const bool found = settle_within_f16<N, S, top>(x, w, nmax, scale, offset, d, dmin, 1, f);
  if (!checked && found) return;
  if (checked) {
    float x16[QK_K];
    for (int k = 0; k < QK_K; ++k) x16[k] = x[k] * 0.0625f;
    KqFields<S> small;
    fit(x16, qw, small, false);
    if (found && meets_the_rule<N, S>(x, qw, f, small)) return;
    if (scaled_up<S>(small, top, f) && meets_the_rule<N, S>(x, qw, f, small)) return;
    if (settle_within_f16<N, S, top>(x, w, nmax, scale, offset, d, dmin, 15, f) &&
        meets_the_rule<N, S>(x, qw, f, small)) {
      return;
    }
  }
  // Refused: the field the fit asked beyond float16 is an infinity, as written
  // and as read back (for a fit at 1/16 of the size that another block uses).
  if (scale_beyond) {
    f.d_bits = 0x7c00;
    f.D = INFINITY;
  } else {
    f.m_bits = 0x7c00;
    f.M = INFINITY;
  }
}

// ---- q2_k ----------------------------------------------------------------

// The fields of a q2_k block; `checked`, a block fitted within float16 must
// meet the rule of the codecs' limits.
void fit_q2_k(const float* x, const float* qw, KqFields<16>& f, bool checked) {
  float w[QK_K];
  search_weights(x, qw, spread(x) * 0.00390625f, w);

  float scale[16], offset[16], sw[16];
  for (int j = 0; j < 16; ++j) {
    sw[j] = sum_in_order<16>(w + 16 * j);
    scale[j] = zq_make_qkx3_quants<16>(x + 16 * j, w + 16 * j, 3, offset[j]);
  }
  uint8_t Ls[16], Lm[16];
  const float d = zq_make_qp_quants<16>(scale, sw, 15, Ls, 1e-30f);
  const float dmin = zq_make_qp_quants<16>(offset, sw, 15, Lm, 1e-30f);
  if (beyond_f16(d) || beyond_f16(dmin)) {
    fit_within_f16<16, 16, 15>(x, qw, w, 3, scale, offset, sw, Ls, Lm, d, dmin, fit_q2_k,
                               checked, f);
    return;
  }
  settle_fields<16, 16, 15>(x, w, 3, scale, offset, d, dmin, Ls, Lm, f);
}

void block_q2_k(const float* x, const float* qw, uint8_t* y) {
  KqFields<16> f;
  fit_q2_k(x, qw, f, true);
  for (int j = 0; j < 16; ++j) y[j] = uint8_t((f.Lm[j] << 4) | f.Ls[j]);
  pack_2bit(f.q, y + 16);
  zq_wr16(y + 80, f.d_bits);
  zq_wr16(y + 82, f.m_bits);
}

// ---- q3_k ----------------------------------------------------------------

// Six-bit sub-block code s of q3_k: low nibble in bytes 96..103, top two bits
// in bytes 104..107 (offsets relative to the scale field at 96).
void put_q3_scale(uint8_t* sc, int j, int s) {
  if (j < 8) sc[j] = uint8_t(s & 15);
  else sc[j - 8] |= uint8_t((s & 15) << 4);
  sc[8 + (j % 4)] |= uint8_t(((s >> 4) & 3) << (2 * (j / 4)));
}

int get_q3_scale(const uint8_t* sc, int j) {
  const int lo = j < 8 ? (sc[j] & 15) : (sc[j - 8] >> 4);
  const int hi = (sc[8 + (j % 4)] >> (2 * (j / 4))) & 3;
  return lo | (hi << 4);
}

void block_q3_k(const float* x, const float* qw, uint8_t* y) {
  float w[QK_K];
  if (qw) {
    const float S = spread(x);
    search_weights(x, qw, (S + S) * 0.00390625f, w);
  }

  float scale[16];
  uint8_t scratch[16];
  for (int j = 0; j < 16; ++j) {
    scale[j] = zq_make_qx_quants_16(x + 16 * j, qw ? w + 16 * j : nullptr, 4, scratch);
  }
  uint8_t* sc = y + 96;
  std::memset(sc, 0, 12);
  float max_abs = 0, max_scale = 0;
  for (int j = 0; j < 16; ++j) {
    if (std::fabs(scale[j]) > max_abs) {
      max_abs = std::fabs(scale[j]);
      max_scale = scale[j];
    }
  }
  float D;
  if (max_scale == 0) {
    D = zq_put_f16(y + 108, 0.f);
  } else {
    const float iscale = -32.f / max_scale;
    bool raised;
    D = put_super_scale(y + 108, 1.f / iscale, raised);
    for (int j = 0; j < 16; ++j) {
      const float l = raised ? scale[j] / D : iscale * scale[j];
      put_q3_scale(sc, j, zq_clamp(zq_nearest(l), -32, 31) + 32);
    }
  }

  uint8_t q[QK_K];
  for (int j = 0; j < 16; ++j) {
    const float dj = D * float(get_q3_scale(sc, j) - 32);
    for (int k = 16 * j; k < 16 * j + 16; ++k) {
      q[k] = dj == 0 ? 4 : uint8_t(zq_clamp(zq_nearest(x[k] / dj), -4, 3) + 4);
    }
  }
  pack_2bit(q, y + 32);
  for (int m = 0; m < 32; ++m) {
    uint8_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= uint8_t((q[32 * k + m] >= 4) << k);
    y[m] = bits;
  }
}

// ---- q4_k / q5_k ---------------------------------------------------------

// Eight 6-bit scales and minimums in the 12 scale bytes.
void put_k_scales(uint8_t* s, const uint8_t* Ls, const uint8_t* Lm) {
  for (int j = 0; j < 4; ++j) {
    s[j] = uint8_t(Ls[j] | ((Ls[j + 4] >> 4) << 6));
    s[4 + j] = uint8_t(Lm[j] | ((Lm[j + 4] >> 4) << 6));
    s[8 + j] = uint8_t((Ls[j + 4] & 15) | ((Lm[j + 4] & 15) << 4));
  }
}

// The fields of a q4_k (bits 4) or q5_k (bits 5) block; `checked`, a block
// fitted within float16 must meet the rule of the codecs' limits.
template <int bits>
void fit_q45_k(const float* x, const float* qw, KqFields<8>& f, bool checked) {
  constexpr int Q = (1 << bits) - 1;
  float w[QK_K];
  const float S = spread(x);
  search_weights(x, qw, (S + S) * 0.00390625f, w);

  float scale[8], minv[8], sw[8];
  for (int j = 0; j < 8; ++j) {
    sw[j] = sum_in_order<32>(w + 32 * j);
    scale[j] = zq_make_qkx3_quants<32>(x + 32 * j, w + 32 * j, Q, minv[j]);
  }
  uint8_t Ls[8], Lm[8];
  const float d = zq_make_qp_quants<8>(scale, sw, 63, Ls, 1e-30f);
  const float dmin = zq_make_qp_quants<8>(minv, sw, 63, Lm, 1e-30f);
  if (beyond_f16(d) || beyond_f16(dmin)) {
    fit_within_f16<32, 8, 63>(x, qw, w, Q, scale, minv, sw, Ls, Lm, d, dmin, fit_q45_k<bits>,
                              checked, f);
    return;
  }
  settle_fields<32, 8, 63>(x, w, Q, scale, minv, d, dmin, Ls, Lm, f);
}

template <int bits>
void block_q45_k(const float* x, const float* qw, uint8_t* y) {
  KqFields<8> f;
  fit_q45_k<bits>(x, qw, f, true);
  zq_wr16(y, f.d_bits);
  zq_wr16(y + 2, f.m_bits);
  put_k_scales(y + 4, f.Ls, f.Lm);
  const uint8_t* q = f.q;
  if constexpr (bits == 4) {
    pack_4bit(q, y + 16);
  } else {
    for (int l = 0; l < 32; ++l) {
      uint8_t hb = 0;
      for (int g = 0; g < 8; ++g) hb |= uint8_t((q[32 * g + l] >= 16) << g);
      y[16 + l] = hb;
    }
    pack_4bit(q, y + 48);
  }
}

// ---- q6_k ----------------------------------------------------------------

void block_q6_k(const float* x, const float* qw, uint8_t* y) {
  float scale[16];
  uint8_t scratch[16];
  for (int j = 0; j < 16; ++j) {
    scale[j] = zq_make_qx_quants_16(x + 16 * j, qw ? qw + 16 * j : nullptr, 32, scratch);
  }
  float max_abs = 0, max_scale = 0;
  for (int j = 0; j < 16; ++j) {
    if (std::fabs(scale[j]) > max_abs) {
      max_abs = std::fabs(scale[j]);
      max_scale = scale[j];
    }
  }
  if (max_abs < 1e-30f) {
    std::memset(y, 0, 210);
    return;
  }
  const float iscale = -128.f / max_scale;
  const float D = zq_put_f16(y + 208, 1.f / iscale);
  int8_t sc[16];
  for (int j = 0; j < 16; ++j) {
    sc[j] = int8_t(zq_clamp(zq_nearest(iscale * scale[j]), -128, 127));
    y[192 + j] = uint8_t(sc[j]);
  }
  uint8_t q[QK_K];
  for (int j = 0; j < 16; ++j) {
    const float dj = D * float(sc[j]);
    for (int k = 16 * j; k < 16 * j + 16; ++k) {
      q[k] = dj == 0 ? 32 : uint8_t(zq_clamp(zq_nearest(x[k] / dj), -32, 31) + 32);
    }
  }
  for (int h = 0; h < 2; ++h) {
    for (int l = 0; l < 32; ++l) {
      const int b = 128 * h + l;
      y[64 * h + l] = uint8_t((q[b] & 15) | ((q[b + 64] & 15) << 4));
      y[64 * h + 32 + l] = uint8_t((q[b + 32] & 15) | ((q[b + 96] & 15) << 4));
      y[128 + 32 * h + l] = uint8_t((q[b] >> 4) | ((q[b + 32] >> 4) << 2) |
                                    ((q[b + 64] >> 4) << 4) | ((q[b + 96] >> 4) << 6));
    }
  }
}

template <typename T>
void encode_superblocks(const T* x, uint8_t* out, size_t n, const float* imatrix,
                        size_t imatrix_len, void (*block)(const float*, const float*, uint8_t*),
                        size_t block_bytes) {
  float v[QK_K];
  for (size_t i = 0; i < n / QK_K; ++i) {
    zq_widen<T, QK_K>(x + i * QK_K, v);
    block(v, zq_importance_slice(imatrix, imatrix_len, i, QK_K), out + i * block_bytes);
  }
}

}  // namespace

template <typename T>
void quantize_q2_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len) {
  encode_superblocks(x, out, n, imatrix, imatrix_len, block_q2_k, 84);
}

template <typename T>
void quantize_q3_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len) {
  encode_superblocks(x, out, n, imatrix, imatrix_len, block_q3_k, 110);
}

template <typename T, int bits>
void quantize_q45_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len) {
  encode_superblocks(x, out, n, imatrix, imatrix_len, block_q45_k<bits>, bits == 4 ? 144 : 176);
}

template <typename T>
void quantize_q6_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len) {
  encode_superblocks(x, out, n, imatrix, imatrix_len, block_q6_k, 210);
}

#define ZQ_INSTANTIATE(T)                                                                \
  template void quantize_q2_k<T>(const T*, uint8_t*, size_t, const float*, size_t);     \
  template void quantize_q3_k<T>(const T*, uint8_t*, size_t, const float*, size_t);     \
  template void quantize_q45_k<T, 4>(const T*, uint8_t*, size_t, const float*, size_t); \
  template void quantize_q45_k<T, 5>(const T*, uint8_t*, size_t, const float*, size_t); \
  template void quantize_q6_k<T>(const T*, uint8_t*, size_t, const float*, size_t);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
