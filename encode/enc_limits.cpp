// The scan for values a codec cannot hold.
//
// A value's magnitude orders like the integer of its bits with the sign bit
// cleared, in float, float16 and bfloat16 alike, and NaN and the infinities
// sort above every finite value. So a row is checked against the largest
// pattern within the limit, `top`: top - bits is negative exactly for a
// pattern beyond it (both lie below 2^31, or 2^15, so the signed difference
// cannot overflow), and the OR of all differences carries the sign. A loop
// of subtractions and ORs, which the compiler vectorises with SSE2 alone.
#include "encode/enc_limits.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/zq_types.h"

namespace zorvane {

namespace {

template <typename T>
using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>;

template <typename T>
constexpr Bits<T> kMagnitude = sizeof(T) == 4 ? Bits<T>(0x7fffffffu) : Bits<T>(0x7fff);

template <typename T>
inline Bits<T> magnitude_bits(const T* p) {
  Bits<T> b;
  std::memcpy(&b, p, sizeof b);
  return Bits<T>(b & kMagnitude<T>);
}

template <typename T>
float value_of(Bits<T> b) {
  T v;
  std::memcpy(&v, &b, sizeof b);
  return zq_load(&v);
}

// The largest magnitude pattern of T whose value is at most `limit` (>= 0).
template <typename T>
Bits<T> largest_within(float limit) {
  uint32_t lo = 0, hi = kMagnitude<T>;  // value_of(lo) = 0 <= limit
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (value_of<T>(Bits<T>(mid)) <= limit) lo = mid;
    else hi = mid;
  }
  return Bits<T>(lo);
}

template <typename T>
bool any_beyond(const T* x, size_t n, Bits<T> top) {
  using Signed = std::make_signed_t<Bits<T>>;
  Signed acc = 0;
  for (size_t k = 0; k < n; ++k) acc |= Signed(Signed(top) - Signed(magnitude_bits(x + k)));
  return acc < 0;
}

}  // namespace

namespace {
std::atomic<bool> limits_lifted{false};
}  // namespace

void zq_lift_encode_limits_for_tests(bool lifted) { limits_lifted.store(lifted); }

float zq_encode_limit(const std::string& codec, bool weighted) {
  if (limits_lifted.load(std::memory_order_relaxed) && zq_scale_fields(codec)) {
    return std::numeric_limits<float>::max();
  }
  for (const ZqEncodeLimit& l : kEncodeLimits) {
    if (codec == l.codec) return weighted ? l.weighted : l.plain;
  }
  return 0.f;
}

template <typename T>
bool zq_holdable(const T* x, size_t n, float limit) {
  return !any_beyond(x, n, largest_within<T>(limit));
}

template <typename T>
bool zq_find_unholdable(const T* x, size_t rows, size_t K, float limit, ZqUnholdable& at) {
  const Bits<T> top = largest_within<T>(limit);
  for (size_t r = 0; r < rows; ++r) {
    const T* row = x + r * K;
    if (!any_beyond(row, K, top)) continue;
    for (size_t k = 0; k < K; ++k) {
      if (magnitude_bits(row + k) > top) {
        at = {r, k, zq_load(row + k)};
        return true;
      }
    }
  }
  return false;
}

namespace {

uint16_t word_at(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The float16 bits of the scale whose nibbles top the four words at p.
uint16_t nibble_scale(const uint8_t* p) {
  return uint16_t((word_at(p) >> 12) | ((word_at(p + 2) >> 8) & 0x00F0) |
                  ((word_at(p + 4) >> 4) & 0x0F00) | (word_at(p + 6) & 0xF000));
}

// A float16 is NaN or infinite exactly when its exponent bits are all ones.
bool finite_f16(uint16_t h) { return (h & 0x7C00) != 0x7C00; }

}  // namespace

bool zq_find_bad_importance(const float* imatrix, size_t n, size_t& column) {
  for (size_t k = 0; k < n; ++k) {
    const float v = imatrix[k];
    if (v >= 0 && v <= 3.40282347e38f) continue;
    column = k;
    return true;
  }
  return false;
}

const ZqScaleFields* zq_scale_fields(const std::string& codec) {
  for (const ZqScaleFields& f : kScaleFields) {
    if (codec == f.codec) return &f;
  }
  return nullptr;
}

bool zq_find_unwritable(const ZqScaleFields& f, const uint8_t* blocks, size_t count,
                        size_t block_bytes, size_t& block, bool& minimum) {
  auto scale_ok = [&](const uint8_t* p) {
    return finite_f16(f.nibbles ? nibble_scale(p + f.scale) : word_at(p + f.scale));
  };
  auto minimum_ok = [&](const uint8_t* p) {
    return f.minimum < 0 || finite_f16(word_at(p + f.minimum));
  };
  // One pass without early exit over the fields (a non-finite one is rare);
  // the block is located only when there is one.
  bool all_ok = true;
  if (f.minimum < 0) {
    for (size_t b = 0; b < count; ++b) all_ok &= scale_ok(blocks + b * block_bytes);
  } else {
    for (size_t b = 0; b < count; ++b) {
      const uint8_t* p = blocks + b * block_bytes;
      all_ok &= scale_ok(p) & minimum_ok(p);
    }
  }
  if (all_ok) return false;
  for (size_t b = 0;; ++b) {
    const uint8_t* p = blocks + b * block_bytes;
    if (scale_ok(p) && minimum_ok(p)) continue;
    block = b;
    minimum = scale_ok(p);
    return true;
  }
}

void zq_poison_unwritable(const ZqScaleFields& f, uint8_t* block, size_t block_bytes) {
  size_t at = 0;
  bool minimum = false;
  if (zq_find_unwritable(f, block, 1, block_bytes, at, minimum)) {
    std::memset(block, 0xFF, block_bytes);
  }
}

#define ZQ_INSTANTIATE(T)                                                              \
  template bool zq_holdable<T>(const T*, size_t, float);                               \
  template bool zq_find_unholdable<T>(const T*, size_t, size_t, float, ZqUnholdable&);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
