// Non-linear 4-bit encoders: iq4_nl (32 weights, 18 bytes) and iq4_xs (256
// weights, 136 bytes). Every weight is an index into the 16-value code book
// kvalues_iq4nl; a sub-block of 32 gets the weighted least-squares scale of the
// best of 16 starting points.
#include "core/iq_tables.h"
#include "encode/enc_common.h"
#include "encode/encoders.h"

namespace zorvane {

// Picks the code-book index nearest to a, assuming kvalues_iq4nl ascends: values at or below -127
// give 0 and at or above 113 give 15, otherwise a bisection narrows to two neighbours lo and hi =
// lo + 1, and a tie goes to hi.
int iq4_nearest(float a) {
  const int8_t* v = kvalues_iq4nl;
  if (a <= -127.f) return 0;
  if (a >= 113.f) return 15;
  int lo = 0, hi = 15;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (a < float(v[mid])) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return a - float(v[hi - 1]) < float(v[hi]) - a ? hi - 1 : hi;
}

namespace {

// The weighted fit of the code values nearest to id * x: sumqx = sum x*(w*q),
// sumq2 = sum (w*q)*q.
void iq4_fit(const float* x, const float* w, float id, float& sumqx, float& sumq2) {
  sumqx = 0;
  sumq2 = 0;
  for (int j = 0; j < 32; ++j) {
    const float q = float(kvalues_iq4nl[iq4_nearest(id * x[j])]);
    const float wq = w[j] * q;
    sumqx += x[j] * wq;
    sumq2 += wq * q;
  }
}

// Scale of one sub-block of 32 values (0 when all are below 1e-15).
float iq4_sub_block_scale(const float* xb, const float* qw, float sigma2) {
  float w[32];
  for (int j = 0; j < 32; ++j) {
    const float x2 = xb[j] * xb[j];
    w[j] = qw ? qw[j] * std::sqrt(sigma2 + x2) : x2;
  }
  float amax = 0, max = 0;
  for (int j = 0; j < 32; ++j) {
    const float ax = std::fabs(xb[j]);
    if (ax > amax) {
      amax = ax;
      max = xb[j];
    }
  }
  if (amax < 1e-15f) return 0.f;
  float sumqx, sumq2;
  // First trial, id = 127 / max, maps the signed extreme value to +127, the top of the code book;
  // its fit sets the first d and best = sumqx² / sumq2.
  iq4_fit(xb, w, 1.f / (max / 127.f), sumqx, sumq2);
  float d = sumq2 > 0 ? sumqx / sumq2 : 0.f;
  float best = sumqx * d;
  // Fifteen more trials map max to t - 127, from -134 to -120, the low end of the code book. A
  // trial wins when sumqx² / sumq2 beats best, compared by cross-multiplying so nothing is
  // divided. The scale may come out negative.
  for (int t = -7; t <= 7; ++t) {
    iq4_fit(xb, w, (float(t) + -127.f) / max, sumqx, sumq2);
    if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
      d = sumqx / sumq2;
      best = sumqx * d;
    }
  }
  return d;
}

// Guards all-zero blocks: a zero scale gives id 0, so every value is coded as iq4_nearest(0).
inline float inverse_or_zero(float d) { return d != 0 ? 1.f / d : 0.f; }

// One block of 32 (iq4_nl) or 256 (iq4_xs) values.
template <typename T>
void quantize_iq4_block(int block_size, const T* xt, uint8_t* out, const float* importance) {
  float x[256];
  for (int k = 0; k < block_size; ++k) x[k] = zq_load(xt + k);
  float S = 0;
  for (int k = 0; k < block_size; ++k) S += x[k] * x[k];
  // Twice the mean square: S / 16 for iq4_nl, S / 128 for iq4_xs.
  const float sigma2 = (2.f / float(block_size)) * S;

  const int nsub = block_size / 32;
  float scale[8];
  float amax_scale = 0, max_scale = 0;
  for (int b = 0; b < nsub; ++b) {
    scale[b] = iq4_sub_block_scale(x + 32 * b, importance ? importance + 32 * b : nullptr, sigma2);
    // max_scale keeps the sign of the scale with the largest magnitude; on ties the earlier one
    // stays.
    if (std::fabs(scale[b]) > amax_scale) {
      amax_scale = std::fabs(scale[b]);
      max_scale = scale[b];
    }
  }

  uint8_t idx[256];
  uint8_t* qs;
  if (block_size == 32) {
    zq_wr16(out, zq_f16_field(scale[0]));
    const float id = inverse_or_zero(scale[0]);
    for (int j = 0; j < 32; ++j) idx[j] = uint8_t(iq4_nearest(id * x[j]));
    qs = out + 2;
  } else {
    // Dividing by -32 puts max_scale at l = -32, so every sub-block scale fits the signed 6-bit
    // range -32..31. Example: scale[b] = max_scale / 2 gives l = -16 and code 16.
    const float d = max_scale * (-1.f / 32.f);
    zq_wr16(out, zq_f16_field(d));
    const float id = inverse_or_zero(d);
    uint16_t scales_h = 0;
    uint8_t code[8];
    for (int b = 0; b < 8; ++b) {
      const int32_t l = zq_clamp(zq_nearest(id * scale[b]), -32, 31);
      // Values are indexed against the rounded scale d * l, not the fitted one; l = 0 sends them
      // all to iq4_nearest(0).
      const float idl = inverse_or_zero(d * float(l));
      for (int j = 0; j < 32; ++j) idx[32 * b + j] = uint8_t(iq4_nearest(idl * x[32 * b + j]));
      code[b] = uint8_t(l + 32);
      // Each 6-bit code is split: its top 2 bits go into scales_h at bit 2b, its low 4 bits into
      // the nibbles at bytes 4..7.
      scales_h |= uint16_t((code[b] >> 4) << (2 * b));
    }
    zq_wr16(out + 2, scales_h);
    for (int m = 0; m < 4; ++m) out[4 + m] = uint8_t((code[2 * m] & 15) | ((code[2 * m + 1] & 15) << 4));
    qs = out + 8;
  }
  for (int g = 0; g < nsub; ++g) {
    for (int j = 0; j < 16; ++j) {
      // In each group of 32, value j takes the low nibble and value j + 16 the high nibble of byte
      // j.
      qs[16 * g + j] = uint8_t(idx[32 * g + j] | (idx[32 * g + 16 + j] << 4));
    }
  }
}

template <typename T, int B, int Bytes>
void quantize_iq4_blocks(const T* x, uint8_t* out, size_t n, const float* imatrix,
                         size_t imatrix_len) {
  // Only whole blocks are encoded; values past the last full block of B are never read.
  for (size_t i = 0; i < n / B; ++i) {
    quantize_iq4_block(B, x + i * B, out + i * Bytes,
                       zq_importance_slice(imatrix, imatrix_len, i, B));
  }
}

}  // namespace

template <typename T>
void quantize_iq4_nl(const T* x, uint8_t* out, size_t n, const float* imatrix,
                     size_t imatrix_len) {
  quantize_iq4_blocks<T, 32, 18>(x, out, n, imatrix, imatrix_len);
}

template <typename T>
void quantize_iq4_xs(const T* x, uint8_t* out, size_t n, const float* imatrix,
                     size_t imatrix_len) {
  quantize_iq4_blocks<T, 256, 136>(x, out, n, imatrix, imatrix_len);
}

// Explicitly instantiates both encoders for float, half and bfloat16 inputs.
#define ZQ_INSTANTIATE(T)                                                            \
  template void quantize_iq4_nl<T>(const T*, uint8_t*, size_t, const float*, size_t); \
  template void quantize_iq4_xs<T>(const T*, uint8_t*, size_t, const float*, size_t);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
