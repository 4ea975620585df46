// The importance values as the searches read them.
//
// Every search weighs its sums by the importance values times a function of
// the values alone, and compares or divides weighted sums only with one
// another. Scaling a block's importance values by a power of four therefore
// scales every weight exactly (and every square root of one, which the lattice
// searches take, by a power of two), and every choice stays the same, as long
// as no product leaves float32's normal range. So each block's vector is
// brought to a largest magnitude in [1, 4): how far the searches' sums reach
// then depends on the values and on the ratios within the block's importance,
// never on its overall size, and one limit per codec holds for importance
// values of any size. A block whose importance values are all zero states no
// preference at all; it is read as equal importance (ones), so its values are
// fitted rather than all weighed to nothing.
#include <cmath>
#include <cstring>

#include "core/zq_types.h"
#include "encode/enc_common.h"

namespace zorvane {

namespace {

// The exponent 2j for which 4^j * amax lies in [1, 4); 0 for amax 0, NaN or
// infinite (left as they are).
int power_of_four(float amax) {
  if (!(amax > 0) || std::isinf(amax)) return 0;
  int e = 0;
  std::frexp(amax, &e);  // amax = m * 2^e, m in [0.5, 1)
  const int down = e - 1 >= 0 ? (e - 1) / 2 : -((2 - e) / 2);  // floor((e - 1) / 2)
  return -2 * down;
}

float largest_magnitude(const float* w, size_t B, bool& finite) {
  float amax = 0;
  finite = true;
  for (size_t i = 0; i < B; ++i) {
    const float a = std::fabs(w[i]);
    finite = finite & (a <= 3.40282347e38f);
    amax = a > amax ? a : amax;
  }
  return amax;
}

// Whether block w of B values is read as it is: it holds a NaN or an infinity
// (left alone), or its largest magnitude lies in [1, 4) already. A magnitude's
// bits (sign cleared) order as the magnitudes do, NaN and infinity above all
// finite ones, so one integer maximum decides; a loop the compiler vectorises,
// as the evaluation asks it of the same vector for every chunk it encodes.
bool as_is(const float* w, size_t B) {
  int32_t top = 0;
  for (size_t i = 0; i < B; ++i) {
    const int32_t b = int32_t(zq_f32_bits(w[i]) & 0x7fffffffu);
    top = b > top ? b : top;
  }
  return top >= 0x7f800000 || (top >= 0x3f800000 && top < 0x40800000);
}

void normalise_block(float* w, size_t B) {
  bool finite = false;
  const float amax = largest_magnitude(w, B, finite);
  if (!finite) return;
  if (amax == 0) {
    for (size_t i = 0; i < B; ++i) w[i] = 1.f;
    return;
  }
  const int k = power_of_four(amax);
  // 2^k lies in float's normal range for |k| <= 126; beyond it ldexp scales
  // in one rounding as well.
  if (k >= -126 && k <= 126) {
    const float f = std::ldexp(1.f, k);
    for (size_t i = 0; i < B; ++i) w[i] *= f;
  } else {
    for (size_t i = 0; i < B; ++i) w[i] = std::ldexp(w[i], k);
  }
}

}  // namespace

const float* zq_search_importance(const float* imatrix, size_t imatrix_len, size_t n, size_t B,
                                  std::vector<float>& scratch) {
  if (!imatrix || B == 0) return imatrix;
  const size_t len = imatrix_len ? imatrix_len : n / B * B;
  bool keep = true;
  for (size_t b = 0; keep && b + B <= len; b += B) keep = as_is(imatrix + b, B);
  if (keep) return imatrix;
  scratch.assign(imatrix, imatrix + len);
  for (size_t b = 0; b + B <= len; b += B) normalise_block(scratch.data() + b, B);
  return scratch.data();
}

}  // namespace zorvane
