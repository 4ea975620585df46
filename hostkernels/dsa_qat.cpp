// QAT round trips, computed per row in float with the rounding steps of the
// chains they replace.
//
// "zq_dsa_indexer_qat_<type>": buffers 0 x [rows, 128], 1 out, 2 rows
// (int32), 3 Hadamard scale (float32). Grid ((rows + 31) / 32, 1, 1)
// threadgroups of (256, 1, 1), 32 rows each. The 128-point Walsh-Hadamard
// transform runs as in-place butterflies of span 1, 2, ..., 64, each result
// rounded to the element type, the last span's results then scaled and
// rounded again (MLX's hadamard_transform, bit for bit). Each block of 32 then
// makes an FP4 E2M1 round trip with the scale 2^ceil(log2(amax / 6)).
//
// "zq_dsa_kv_qat_<type>": buffers 0 x [rows, D], 1 out, 2 D (int32), 3 n_rot
// (int32). Grid (rows, 1, 1) threadgroups of (256, 1, 1), or of fewer whole
// SIMD groups where the pipeline allows fewer, one row each. The
// leading D - n_rot elements make FP8 E4M3FN round trips per block of 64 with
// the scale 2^ceil(log2(amax / 448)); the whole row is then rounded through
// float16.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

constexpr size_t kThreads = 256;
constexpr int kHadamardN = 128;
constexpr int kRowsPerGroup = 32;

template <typename T>
float round_to(float v) {
  T t;
  zq_store(&t, v);
  return zq_load(&t);
}

// Largest magnitude of v[0, n); a NaN anywhere makes it NaN.
float block_amax(const float* v, int n) {
  float m = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    if (std::isnan(a)) return a;
    if (a > m) m = a;
  }
  return m;
}

// 2^ceil(log2(v)) for v > 0, exact; inf and NaN pass through.
float pow2_ceil(float v) {
  if (!std::isfinite(v)) return v;
  int e;
  const float m = std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
  return std::ldexp(1.0f, m == 0.5f ? e - 1 : e);
}

// Nearest E2M1 value (0, 0.5, 1, 1.5, 2, 3, 4, 6), ties to even; |v| <= 6.
float round_e2m1(float v) {
  const float a = std::fabs(v);
  const float step = a < 2.0f ? 0.5f : a < 4.0f ? 1.0f : 2.0f;
  return std::copysign(std::nearbyint(a / step) * step, v);
}

// Nearest E4M3FN value, ties to even; |v| <= 448.
float round_e4m3(float v) {
  const float a = std::fabs(v);
  float step = 0x1p-9f;  // subnormal spacing, below 2^-6
  if (a >= 0x1p-6f) {
    int e;
    std::frexp(a, &e);  // a in [2^(e-1), 2^e): three mantissa bits
    step = std::ldexp(1.0f, e - 4);
  }
  return std::copysign(std::nearbyint(a / step) * step, v);
}

// Round trip of one block through a float format with largest value `fmax`:
// v -> round(clamp(v / s)) * s with s = 2^ceil(log2(max(amax, floor) / fmax)).
template <float (*Round)(float)>
void block_round_trip(float* v, int n, float fmax, float amax_floor) {
  float amax = block_amax(v, n);
  if (amax < amax_floor) amax = amax_floor;
  const float s = pow2_ceil(amax / fmax);
  for (int i = 0; i < n; ++i) {
    const float r = v[i] / s;  // a NaN passes the clamp and the rounding
    v[i] = Round(r < -fmax ? -fmax : r > fmax ? fmax : r) * s;
  }
}

template <typename T>
void hadamard_128(float* y, float scale) {
  for (int h = 1; h < kHadamardN; h <<= 1) {
    for (int j = 0; j < kHadamardN; ++j) {
      if (j & h) continue;
      const float a = y[j], b = y[j + h];
      float s = round_to<T>(a + b), d = round_to<T>(a - b);
      if (2 * h == kHadamardN) {
        s = round_to<T>(s * scale);
        d = round_to<T>(d * scale);
      }
      y[j] = s;
      y[j + h] = d;
    }
  }
}

template <typename T>
void indexer_qat(const Launch& L, const Group& g) {
  if (!(g.size == Size3{kThreads, 1, 1})) L.fail(-1, "threadgroup must be (256, 1, 1)");
  const int32_t rows = L.scalar<int32_t>(2);
  const float scale = L.scalar<float>(3);
  if (rows <= 0) L.fail(2, "row count must be positive");
  if (!(L.threadgroups_per_grid() ==
        Size3{(size_t(rows) + kRowsPerGroup - 1) / kRowsPerGroup, 1, 1}))
    L.fail(-1, "grid must be ((rows + 31) / 32, 1, 1) threadgroups");
  const T* x = L.in<T>(0, size_t(rows) * kHadamardN);
  T* out = L.out<T>(1, size_t(rows) * kHadamardN);

  const size_t first = g.id.x * kRowsPerGroup;
  const size_t last = std::min<size_t>(first + kRowsPerGroup, size_t(rows));
  float y[kHadamardN];
  for (size_t r = first; r < last; ++r) {
    for (int i = 0; i < kHadamardN; ++i) y[i] = zq_load(x + r * kHadamardN + i);
    hadamard_128<T>(y, scale);
    for (int b = 0; b < kHadamardN; b += 32)
      block_round_trip<round_e2m1>(y + b, 32, 6.0f, 6.0f * FLT_MIN);
    for (int i = 0; i < kHadamardN; ++i) zq_store(out + r * kHadamardN + i, y[i]);
  }
}

template <typename T>
void kv_qat(const Launch& L, const Group& g) {
  if (g.size.x > kThreads || g.size.x % 32 != 0 || g.size.y != 1 || g.size.z != 1)
    L.fail(-1, "threadgroup must be whole SIMD groups, at most (256, 1, 1)");
  const int32_t D = L.scalar<int32_t>(2);
  const int32_t n_rot = L.scalar<int32_t>(3);
  if (n_rot < 0 || n_rot >= D || (D - n_rot) % 64 != 0) L.fail(3, "bad n_rot for this row width");
  const Size3 grid = L.threadgroups_per_grid();
  if (grid.y != 1 || grid.z != 1) L.fail(-1, "grid must be (rows, 1, 1) threadgroups");
  const size_t rows = grid.x;
  const T* x = L.in<T>(0, rows * size_t(D)) + g.id.x * size_t(D);
  T* out = L.out<T>(1, rows * size_t(D)) + g.id.x * size_t(D);

  std::vector<float> v(static_cast<size_t>(D));
  for (int i = 0; i < D; ++i) v[size_t(i)] = zq_load(x + i);
  for (int b = 0; b + 64 <= D - n_rot; b += 64)
    block_round_trip<round_e4m3>(v.data() + b, 64, 448.0f, 1e-4f);
  for (int i = 0; i < D; ++i) zq_store(out + i, round_to<float16_t>(v[size_t(i)]));
}

void register_dsa_qat() {
  add_kernel("zq_dsa_indexer_qat_float", indexer_qat<float>);
  add_kernel("zq_dsa_indexer_qat_float16_t", indexer_qat<float16_t>);
  add_kernel("zq_dsa_indexer_qat_bfloat16_t", indexer_qat<bfloat16_t>);
  add_kernel("zq_dsa_kv_qat_float", kv_qat<float>);
  add_kernel("zq_dsa_kv_qat_float16_t", kv_qat<float16_t>);
  add_kernel("zq_dsa_kv_qat_bfloat16_t", kv_qat<bfloat16_t>);
}

}  // namespace

ZQ_HOST_KERNELS(register_dsa_qat);

}  // namespace zorvane::hostkernels
