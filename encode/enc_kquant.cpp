// K-quant superblock encoders: q2_k, q3_k, q4_k, q5_k, q6_k (256 weights).
//
// Each encoder searches sub-block scales with the weighted searches, stores the
// super-scales as float16, then requantizes every value from the stored,
// rounded scale fields, so the codes always agree with what a decoder reads.
// Degenerate blocks (scales below float16's range, minimums that a zero scale
// product would leave as the only value) never decode farther from the input
// than zeros would, measured with the weights of the scale searches.
// The only fused multiply-add is sigma^2 + x^2 in the importance weights.
#include <cmath>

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

// A super-scale as its float16 field; returns the stored value. A non-zero
// scale that float16 would round to zero is stored as the smallest subnormal
// of its sign instead, and `raised` says so: its codes are then refit to it.
float put_super_scale(uint8_t* dst, float v, bool& raised) {
  const float stored = zq_put_f16(dst, v);
  raised = stored == 0 && v != 0;
  if (!raised) return stored;
  return zq_put_f16(dst, std::copysign(0x1p-24f, v));
}

// Whether float16 rounds v to an infinity (or v is NaN).
bool beyond_f16(float v) { return !(std::fabs(v) < 65520.f); }

// The super-scales d and dmin of a block of S sub-blocks of N values, searched
// again where float16 cannot hold one of them. The searches' best fit can ask
// for one beyond 65504 although the values lie well within 63 (q2_k: 15) times
// it: a small minimum fitted with code 1 beside a large one, or a sub-block
// fit resting on a few heavy weights with an offset many times its values. The
// sub-block searches whose scale or offset no 6-bit (4-bit) code reaches then
// keep the best candidate within reach, and a super-scale still beyond float16
// is searched with its steps kept within it. Only such blocks are searched
// again, so every block that encodes finite keeps its bytes; values a codec
// cannot hold at all still leave an infinity, which the caller refuses. Rare,
// so kept out of the encoders' own code.
template <int N, int S, int top>
[[gnu::cold, gnu::noinline]] void search_within_f16(const float* x, const float* w, int nmax,
                                                    float* scale, float* offset, const float* sw,
                                                    uint8_t* Ls, uint8_t* Lm, float& d,
                                                    float& dmin) {
  constexpr float reach = float(top) * 65504.f;
  for (int k = 0; k < N * S; ++k) {
    if (!std::isfinite(x[k])) return;
  }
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

// Scale codes 0..top of `n` values fit to a stored super-scale.
void refit_codes(const float* v, int n, float stored, int top, uint8_t* L) {
  for (int j = 0; j < n; ++j) L[j] = uint8_t(zq_clamp(zq_nearest(v[j] / stored), 0, top));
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
  double err = 0, zeros = 0;
  for (int k = 0; k < n; ++k) {
    const double r = double(dj) * q[k] - double(mj) - double(x[k]);
    err += double(w[k]) * (r * r);
    zeros += double(w[k]) * (double(x[k]) * double(x[k]));
  }
  if (!(err > zeros)) return true;
  fit(0.f);
  return false;
}

// ---- q2_k ----------------------------------------------------------------

void block_q2_k(const float* x, const float* qw, uint8_t* y) {
  float w[QK_K];
  search_weights(x, qw, spread(x) * 0.00390625f, w);

  float scale[16], offset[16], sw[16];
  for (int j = 0; j < 16; ++j) {
    sw[j] = sum_in_order<16>(w + 16 * j);
    scale[j] = zq_make_qkx3_quants<16>(x + 16 * j, w + 16 * j, 3, offset[j]);
  }
  uint8_t Ls[16], Lm[16];
  float d = zq_make_qp_quants<16>(scale, sw, 15, Ls, 1e-30f);
  float dmin = zq_make_qp_quants<16>(offset, sw, 15, Lm, 1e-30f);
  if (beyond_f16(d) || beyond_f16(dmin)) {
    search_within_f16<16, 16, 15>(x, w, 3, scale, offset, sw, Ls, Lm, d, dmin);
  }
  bool d_raised, m_raised;
  const float D = put_super_scale(y + 80, d, d_raised);
  const float M = put_super_scale(y + 82, dmin, m_raised);
  if (d_raised) refit_codes(scale, 16, D, 15, Ls);
  if (m_raised) refit_codes(offset, 16, M, 15, Lm);
  // Codes are masked to their nibbles: a negative code (only from negative
  // importance) must not spill into the neighbouring field.
  uint8_t q[QK_K];
  for (int j = 0; j < 16; ++j) {
    const int ls = Ls[j] & 15;
    int lm = Lm[j] & 15;
    if (!sub_block_codes<16>(x + 16 * j, w + 16 * j, D * float(ls), M * float(lm), 3,
                             d_raised || m_raised, q + 16 * j)) {
      lm = 0;
    }
    y[j] = uint8_t((lm << 4) | ls);
  }
  pack_2bit(q, y + 16);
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

template <int bits>
void block_q45_k(const float* x, const float* qw, uint8_t* y) {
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
  float d = zq_make_qp_quants<8>(scale, sw, 63, Ls, 1e-30f);
  float dmin = zq_make_qp_quants<8>(minv, sw, 63, Lm, 1e-30f);
  if (beyond_f16(d) || beyond_f16(dmin)) {
    search_within_f16<32, 8, 63>(x, w, Q, scale, minv, sw, Ls, Lm, d, dmin);
  }
  bool d_raised, m_raised;
  const float D = put_super_scale(y, d, d_raised);
  const float M = put_super_scale(y + 2, dmin, m_raised);
  if (d_raised) refit_codes(scale, 8, D, 63, Ls);
  if (m_raised) refit_codes(minv, 8, M, 63, Lm);
  // Six-bit fields: mask negative codes so no sub-block spills into another.
  for (int j = 0; j < 8; ++j) {
    Ls[j] &= 63;
    Lm[j] &= 63;
  }

  uint8_t q[QK_K];
  for (int j = 0; j < 8; ++j) {
    if (!sub_block_codes<32>(x + 32 * j, w + 32 * j, D * float(Ls[j]), M * float(Lm[j]), Q,
                             d_raised || m_raised, q + 32 * j)) {
      Lm[j] = 0;
    }
  }
  put_k_scales(y + 4, Ls, Lm);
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
