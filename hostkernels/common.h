// Pieces shared by the host kernels: launch checks and the decode-then-sum
// helpers of the wire-byte matmul kernels.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/codec.h"
#include "core/dequant.h"
#include "hostkernels/registry.h"
#include "ops/quantized_matmul.h"

namespace zorvane::hostkernels {

inline int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

inline std::string text(Size3 s) {
  return "(" + std::to_string(s.x) + "," + std::to_string(s.y) + "," + std::to_string(s.z) + ")";
}

inline void expect_launch(const Launch& L, Size3 grid, Size3 group) {
  const Size3 g = L.threadgroups_per_grid(), t = L.threads_per_threadgroup();
  if (!(g == grid)) L.fail(-1, "grid " + text(g) + " of threadgroups, expected " + text(grid));
  if (!(t == group)) L.fail(-1, "threadgroup " + text(t) + ", expected " + text(group));
}

// The scales placeholder: bound as an array, never read.
inline void expect_placeholder(const Launch& L, int idx) { L.array_bytes(idx); }

inline void expect_unbound(const Launch& L, int idx) {
  if (L.bound(idx)) L.fail(idx, "is bound, but this kernel reads nothing there");
}

// What a matmul kernel needs of its codec.
struct Codec {
  std::string name;
  int wpb = 0, bpb = 0, bn = 0;  // weights and bytes per block, matrix-vector features
  ZqDequantFnF32 deq = nullptr;
  bool nax = false;
};

// The registration loop of the matmul families: add(type, codec, type word,
// group tag) for every codec and activation type, `type` a std::type_identity
// of the element type.
template <typename Add>
void add_for_codecs_and_types(const Add& add) {
  for (const std::string& name : codec_names()) {
    const ZorqCodec* zc = codec_by_name(name);
    const Codec c{name, zc->weights_per_block, zc->bytes_per_block, zorq_qmv_bn(name),
                  dequant_fn_f32(name), zc->ships_nax_kernels};
    const std::string G =
        "_gs_" + std::to_string(zc->weights_per_block) + "_b_" + std::to_string(zc->bits);
    add(std::type_identity<float>{}, c, "float", G);
    add(std::type_identity<float16_t>{}, c, "float16_t", G);
    add(std::type_identity<bfloat16_t>{}, c, "bfloat16_t", G);
  }
}

inline float dot(const float* a, const float* b, int K) {
  float acc = 0.0f;
  for (int k = 0; k < K; ++k) acc = acc + a[k] * b[k];
  return acc;
}

template <typename T>
std::vector<float> load_row(const T* p, int K) {
  std::vector<float> r(static_cast<size_t>(K));
  for (int k = 0; k < K; ++k) r[size_t(k)] = zq_load(p + k);
  return r;
}

// Decoded weights of features [n0, n1) of the matrix at byte offset `w_off`
// of buffer `slot`, K values per feature. transpose: the matrix holds N rows
// of K weights, else K rows of N weights.
inline std::vector<float> decode_features(const Launch& L, int slot, const Codec& c,
                                          bool transpose, int64_t w_off, int K, int N, int n0,
                                          int n1) {
  const int count = n1 - n0;
  std::vector<float> wt(size_t(count) * K);
  if (transpose) {
    const size_t row_bytes = size_t(K / c.wpb) * c.bpb;
    const uint8_t* w = L.in<uint8_t>(slot, size_t(w_off) + size_t(N) * row_bytes) + w_off;
    for (int j = 0; j < count; ++j)
      c.deq(w + size_t(n0 + j) * row_bytes, wt.data() + size_t(j) * K, K);
  } else {
    // Decode the blocks of each row covering [n0, n1).
    const size_t row_bytes = size_t(N / c.wpb) * c.bpb;
    const uint8_t* w = L.in<uint8_t>(slot, size_t(w_off) + size_t(K) * row_bytes) + w_off;
    const int b0 = n0 / c.wpb, b1 = (n1 - 1) / c.wpb + 1;
    std::vector<float> row(size_t(b1 - b0) * c.wpb);
    for (int k = 0; k < K; ++k) {
      c.deq(w + size_t(k) * row_bytes + size_t(b0) * c.bpb, row.data(), row.size());
      for (int j = 0; j < count; ++j) wt[size_t(j) * K + k] = row[size_t(n0 + j - b0 * c.wpb)];
    }
  }
  return wt;
}

// out[j] for features j in [0, count) from one x row of K values: a float sum
// in k order, plus bias[j] when given, rounded once.
template <typename T>
void multiply_row(const T* x, const std::vector<float>& wt, int count, int K, T* out,
                  const T* bias = nullptr) {
  const auto xr = load_row(x, K);
  for (int j = 0; j < count; ++j) {
    float acc = dot(xr.data(), wt.data() + size_t(j) * K, K);
    if (bias) acc = acc + zq_load(bias + j);
    zq_store(out + j, acc);
  }
}

}  // namespace zorvane::hostkernels
