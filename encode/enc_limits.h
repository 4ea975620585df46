// The largest magnitude each codec's encoder holds, and the scan that finds
// the values beyond it.
//
// Every codec stores its scales (and q4_1/q5_1/K-quant minimums) as float16,
// which stops at 65504, and its searches form sums of products of the values
// (of their cubes and fourth powers where the squares of the values are the
// weights, without an importance vector), which float32 overflows. A block
// whose largest magnitude is at most its codec's limit encodes to finite
// scales and decodes within the codec's ordinary error; beyond it the encoder
// writes infinite scales, zeros or a search gone astray. NaN and infinities
// have no encoding at all. The operation refuses such rows before encoding,
// and after encoding any row whose written scale or minimum is not finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvane {

struct ZqEncodeLimit {
  const char* codec;
  float plain;     // without an importance vector (0: the codec requires one)
  float weighted;  // with one
};

// q4_0, q5_0, q8_0: amax / 7, 15 or 127 below 65520 (where float16 rounds to
// inf), exactly. q4_1, q5_1: the block minimum stored as float16, below 65520.
// The others depend on the searches' choices, so on the block's contents: each
// is at most 85% of the smallest magnitude at which a sampled row decoded
// non-finite, to an all-zero block where its values were not, or more than 1.5
// times farther from its values than the same row scaled down by 16, rounded
// down to two significant digits; and no row of the samples at 85-100% of it
// (10^5 to 2 * 10^6 rows per importance kind) fails. docs/encode-limits.md
// gives the method, the sample sizes and the failures each limit rests on;
// tools/measure_encode_limits.py --rows takes the samples. With an importance
// vector the searches read each block's importance scaled into [1, 4)
// (enc_importance.cpp), so the limits do not depend on its overall size; they
// are lowest where it is concentrated on a few columns of a block, whose fits
// then rest on a few values. For iq1_s and iq1_m, whose stored super-scale can
// exceed the block's largest magnitude (iq1_m's by 3% seen), also at most 85%
// of 65504 over the largest ratio seen; iq1_m's limits lie below 65504: it
// refuses the largest float16 values too. The limits are sampled; the check of
// every written scale and minimum after encoding is what keeps a non-finite
// encoding from passing.
inline constexpr ZqEncodeLimit kEncodeLimits[] = {
    {"q4_0", 458639.96875f, 458639.96875f},
    {"q4_1", 65519.99609375f, 65519.99609375f},
    {"q5_0", 982799.9375f, 982799.9375f},
    {"q5_1", 65519.99609375f, 65519.99609375f},
    {"q8_0", 8321039.5f, 8321039.5f},
    {"q2_k", 7.0e5f, 4.8e5f},
    {"q3_k", 6.1e5f, 4.2e6f},
    {"q4_k", 3.3e6f, 3.4e5f},
    {"q5_k", 3.0e6f, 3.0e5f},
    {"q6_k", 2.8e5f, 1.5e8f},
    {"iq4_nl", 1.4e5f, 9.7e5f},
    {"iq4_xs", 1.4e5f, 6.2e6f},
    {"iq2_xxs", 0.f, 1.7e6f},
    {"iq2_xs", 0.f, 2.4e6f},
    {"iq2_s", 5.1e5f, 1.7e6f},
    {"iq3_xxs", 5.9e5f, 4.6e6f},
    {"iq3_s", 5.3e5f, 5.6e6f},
    {"iq1_s", 0.f, 9.2e4f},
    {"iq1_m", 5.4e4f, 4.7e4f},
};

// The largest magnitude `codec` encodes, with or without an importance
// vector; 0 for a name that is not in the table.
float zq_encode_limit(const std::string& codec, bool weighted);

// For tests: while lifted, every codec's limit is the largest float, so that
// a row beyond a codec's limit reaches its encoder and only the check of the
// written scales (zq_check_written_rows, zq_poison_unwritable) keeps its
// encoding from passing. NaN and the infinities are still refused.
void zq_lift_encode_limits_for_tests(bool lifted);

// Where a scan stopped: the first row holding a value that is NaN, infinite or
// beyond the limit, its first such column, and that value widened to float.
struct ZqUnholdable {
  size_t row = 0, column = 0;
  float value = 0;
};

// Scans `rows` rows of K values (float, float16_t or bfloat16_t, row-major)
// for a value that is not a number of magnitude at most `limit`. Returns true
// and fills `at` for the first one found, else false.
template <typename T>
bool zq_find_unholdable(const T* x, size_t rows, size_t K, float limit, ZqUnholdable& at);

// Whether every one of n values is a number of magnitude at most `limit`.
template <typename T>
bool zq_holdable(const T* x, size_t n, float limit);

// The first of n importance values that is NaN, infinite or negative: true and
// its index in `column`; false when all are finite and not negative. Such a
// value has no meaning as an importance (it is what an overflowed calibration
// run leaves), and the searches turn it into NaN or all-zero blocks.
bool zq_find_bad_importance(const float* imatrix, size_t n, size_t& column);

// Where a codec's blocks keep their float16 scale and minimum: byte offsets in
// the block (-1: no minimum). iq1_m keeps its scale's four nibbles in the top
// nibbles of the four 16-bit words at `scale`. The check after encoding reads
// only these fields, so an encoded row is proven finite by construction
// rather than by the limits' sampling.
struct ZqScaleFields {
  const char* codec;
  int scale;
  int minimum;
  bool nibbles;
};

inline constexpr ZqScaleFields kScaleFields[] = {
    {"q4_0", 0, -1, false},    {"q4_1", 0, 2, false},     {"q5_0", 0, -1, false},
    {"q5_1", 0, 2, false},     {"q8_0", 0, -1, false},    {"q2_k", 80, 82, false},
    {"q3_k", 108, -1, false},  {"q4_k", 0, 2, false},     {"q5_k", 0, 2, false},
    {"q6_k", 208, -1, false},  {"iq4_nl", 0, -1, false},  {"iq4_xs", 0, -1, false},
    {"iq2_xxs", 0, -1, false}, {"iq2_xs", 0, -1, false},  {"iq2_s", 0, -1, false},
    {"iq3_xxs", 0, -1, false}, {"iq3_s", 0, -1, false},   {"iq1_s", 0, -1, false},
    {"iq1_m", 48, -1, true},
};

// The fields of `codec`; null for a name that is not in the table.
const ZqScaleFields* zq_scale_fields(const std::string& codec);

// The first of `count` blocks of `block_bytes` bytes whose scale or minimum
// is not finite: true, its index in `block` and `minimum` telling which field;
// false when every field is finite.
bool zq_find_unwritable(const ZqScaleFields& f, const uint8_t* blocks, size_t count,
                        size_t block_bytes, size_t& block, bool& minimum);

// Overwrites one encoded block with 0xFF bytes (a NaN scale) when its scale
// or minimum is not finite: what a GPU kernel, which cannot raise, leaves.
void zq_poison_unwritable(const ZqScaleFields& f, uint8_t* block, size_t block_bytes);

}  // namespace zorvane
