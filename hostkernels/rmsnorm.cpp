// Fused RMSNorm kernels: one threadgroup per row of D elements, G threads
// each owning runs of four consecutive elements (stride 4G). Each thread sums
// its squares in float, the threadgroup reduces the partial sums pairwise (as
// simdgroup shuffles and a threadgroup tree would), and every thread writes
// its elements: inv = 1 / sqrt(eps + sum / D), results rounded once on store.
//
// "zq_add_rmsnorm_<T>":    0 h, 1 residual, 2 weight, 3 scale (or h), 4 out,
//                          5 D int32, 6 eps float, 7 has_scale uint32
//                          out = (residual + h * weight * inv(h)) * scale
// "zq_rmsnorm_multi3_<T>": 0 x, 1 w0, 2 w1, 3 w2, 4..6 out0..2, 7 D, 8 eps
//                          out_k = x * inv(x) * w_k
// "zq_rmsnorm2_add_<T>":   0 a, 1 wa, 2 b, 3 wb, 4 out, 5 D, 6 eps
//                          out = a * wa * inv(a) + b * wb * inv(b)
#include <algorithm>
#include <cmath>
#include <vector>

#include "hostkernels/common.h"

namespace zorvane::hostkernels {

namespace {

// The launch every kernel of this file expects: (rows, 1, 1) threadgroups of
// (G, 1, 1) threads, G a quarter of the row in whole simdgroups, at most 1024,
// or fewer whole simdgroups where the pipeline allows fewer threads.
void expect_row_launch(const Launch& L, int D) {
  if (D < 1) L.fail(-1, "row length " + std::to_string(D));
  const size_t G = std::min<size_t>(1024, (size_t(D + 3) / 4 + 31) / 32 * 32);
  const Size3 t = L.threads_per_threadgroup(), g = L.threadgroups_per_grid();
  if (t.y != 1 || t.z != 1 || t.x > G || (t.x != G && t.x % 32 != 0))
    L.fail(-1, "threadgroup of " + std::to_string(t.x) + "x" + std::to_string(t.y) + "x" +
                   std::to_string(t.z) + ", expected " + std::to_string(G) +
                   "x1x1 or fewer whole simdgroups");
  if (g.y != 1 || g.z != 1) L.fail(-1, "grid is not one threadgroup per row");
}

// 1 / rms of one row, reduced the way the threadgroup does it.
template <typename T>
float inv_rms(const T* v, int D, float eps, size_t G) {
  std::vector<float> partial(G, 0.0f);
  for (size_t t = 0; t < G; ++t) {
    for (size_t j0 = 4 * t; j0 < size_t(D); j0 += 4 * G) {
      for (size_t j = j0; j < j0 + 4 && j < size_t(D); ++j) {
        const float x = zq_load(v + j);
        partial[t] = partial[t] + x * x;
      }
    }
  }
  for (size_t n = G; n > 1;) {
    const size_t half = (n + 1) / 2;
    for (size_t t = 0; t + half < n; ++t) partial[t] = partial[t] + partial[t + half];
    n = half;
  }
  return 1.0f / std::sqrt(eps + partial[0] / float(D));
}

template <typename T>
void add_rmsnorm(const Launch& L, const Group& g) {
  const int D = L.scalar<int32_t>(5);
  const float eps = L.scalar<float>(6);
  const uint32_t has_scale = L.scalar<uint32_t>(7);
  expect_row_launch(L, D);
  expect_unbound(L, 8);
  if (has_scale > 1) L.fail(7, "has_scale is neither 0 nor 1");
  const size_t row = g.id.x, end = (row + 1) * size_t(D);
  const T* h = L.in<T>(0, end) + row * D;
  const T* res = L.in<T>(1, end) + row * D;
  const T* w = L.in<T>(2, size_t(D));
  const T* scale = L.in<T>(3, 1);  // h again when there is no scale
  const float s = has_scale ? zq_load(scale) : 1.0f;
  T* out = L.out<T>(4, end) + row * D;
  const float inv = inv_rms(h, D, eps, g.size.x);
  for (int j = 0; j < D; ++j) {
    const float normed = zq_load(h + j) * inv * zq_load(w + j);
    zq_store(out + j, (zq_load(res + j) + normed) * s);
  }
}

template <typename T>
void rmsnorm_multi3(const Launch& L, const Group& g) {
  const int D = L.scalar<int32_t>(7);
  const float eps = L.scalar<float>(8);
  expect_row_launch(L, D);
  expect_unbound(L, 9);
  const size_t row = g.id.x, end = (row + 1) * size_t(D);
  const T* x = L.in<T>(0, end) + row * D;
  const float inv = inv_rms(x, D, eps, g.size.x);
  for (int k = 0; k < 3; ++k) {
    const T* w = L.in<T>(1 + k, size_t(D));
    T* out = L.out<T>(4 + k, end) + row * D;
    for (int j = 0; j < D; ++j) zq_store(out + j, zq_load(x + j) * inv * zq_load(w + j));
  }
}

template <typename T>
void rmsnorm2_add(const Launch& L, const Group& g) {
  const int D = L.scalar<int32_t>(5);
  const float eps = L.scalar<float>(6);
  expect_row_launch(L, D);
  expect_unbound(L, 7);
  const size_t row = g.id.x, end = (row + 1) * size_t(D);
  const T* a = L.in<T>(0, end) + row * D;
  const T* wa = L.in<T>(1, size_t(D));
  const T* b = L.in<T>(2, end) + row * D;
  const T* wb = L.in<T>(3, size_t(D));
  T* out = L.out<T>(4, end) + row * D;
  const float inv_a = inv_rms(a, D, eps, g.size.x);
  const float inv_b = inv_rms(b, D, eps, g.size.x);
  for (int j = 0; j < D; ++j) {
    const float ya = zq_load(a + j) * inv_a * zq_load(wa + j);
    const float yb = zq_load(b + j) * inv_b * zq_load(wb + j);
    zq_store(out + j, ya + yb);
  }
}

template <typename T>
void add_type(const std::string& word) {
  add_kernel("zq_add_rmsnorm_" + word, add_rmsnorm<T>);
  add_kernel("zq_rmsnorm_multi3_" + word, rmsnorm_multi3<T>);
  add_kernel("zq_rmsnorm2_add_" + word, rmsnorm2_add<T>);
}

void register_rmsnorm() {
  add_type<float16_t>("float16_t");
  add_type<bfloat16_t>("bfloat16_t");
}

}  // namespace

ZQ_HOST_KERNELS(register_rmsnorm);

}  // namespace zorvane::hostkernels
