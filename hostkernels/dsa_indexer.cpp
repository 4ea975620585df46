// Lightning-indexer scores: out = sum over heads of ReLU(q . k) * w, with
// float dot products and a float sum over the heads, rounded once on store.
//
// "zq_dsa_indexer_score_<type>_bm64_bn64_bk16_wm2_wn2", function constants
// 300 causal and 301 weights_lh (bool): buffers 0 queries [B, H, M, 128],
// 1 keys [B, 1, N, 128], 2 weights ([B, M, H] when weights_lh, else
// [B, H, M, 1]), 3 scores [B, 1, M, N], 4 IndexerGemmParams, 5 H,
// 6 unused_causal_prefix_topk, 7 skip_causal_future_store (1 byte),
// 8 causal_q_offset (int32; -1 means N - M), 9 compress_ratio (int32). Grid
// (N / 64, M / 64, B) threadgroups of (128, 1, 1), one 64 x 64 output tile
// each. With causal, query row m at position c + m sees the keys
// n < (c + m + 1) / compress_ratio and the others score -inf; tiles wholly in
// that future are left unwritten when skip_causal_future_store is set, and
// row blocks whose every row sees at most unused_causal_prefix_topk keys are
// left unwritten (a top-k with the same causal prefix reads neither).
//
// "zq_dsa_indexer_score_decode_<type>_ql<qL>": buffers 0 queries
// [B, 64, qL, 128], 1 keys [B, P, 128], 2 weights [B, qL, 64], 3 scores
// [B, 1, qL, P], 4 P, 5 q_offset, 6 ratio (int32). Grid ((P + 31) / 32, 1, B)
// threadgroups of (32, 4, 1), 32 pooled rows each. Row p is visible to query
// row j when p < (q_offset + j + 1) / ratio; hidden rows score the lowest
// finite value of the type.
#include <cmath>
#include <cstring>
#include <limits>

#include "fused/dsa_params.h"
#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

constexpr int kDim = 128;
constexpr int kTile = 64;

template <typename T>
float dot_dim(const T* a, const T* b) {
  float acc = 0.0f;
  for (int d = 0; d < kDim; ++d) acc += zq_load(a + d) * zq_load(b + d);
  return acc;
}

IndexerGemmParams gemm_params(const Launch& L) {
  const auto raw = L.values<uint8_t>(4);
  IndexerGemmParams p;
  if (raw.size() != sizeof p) L.fail(4, "is not an IndexerGemmParams record");
  std::memcpy(&p, raw.data(), sizeof p);
  const bool ok = p.M > 0 && p.N > 0 && p.M % kTile == 0 && p.N % kTile == 0 && p.K == kDim &&
                  p.lda == kDim && p.ldb == kDim && p.ldd == p.N && p.tiles_n == p.N / kTile &&
                  p.tiles_m == p.M / kTile && p.batch_stride_b == int64_t(p.N) * kDim &&
                  p.batch_stride_d == int64_t(p.M) * p.N && p.swizzle_log == 0 &&
                  p.gemm_k_iterations_aligned == kDim / 16 && p.batch_ndim == 1;
  if (!ok) L.fail(4, "inconsistent GEMM parameters");
  return p;
}

template <typename T>
void indexer_scores(const Launch& L, const Group& g) {
  if (!(g.size == Size3{128, 1, 1})) L.fail(-1, "threadgroup must be (128, 1, 1)");
  const IndexerGemmParams p = gemm_params(L);
  const int32_t H = L.scalar<int32_t>(5);
  const int32_t prefix = L.scalar<int32_t>(6);
  const bool skip_future = L.scalar<uint8_t>(7) != 0;
  const int32_t q_offset = L.scalar<int32_t>(8);
  const int32_t ratio = L.scalar<int32_t>(9);
  if (q_offset < -1 || ratio < 1) L.fail(8, "bad causal_q_offset or compress_ratio");
  const bool causal = L.constant<bool>(300);
  const bool weights_lh = L.constant<bool>(301);
  if (H <= 0 || p.batch_stride_a != int64_t(H) * p.M * kDim) L.fail(5, "head count mismatch");
  const Size3 grid = L.threadgroups_per_grid();
  if (grid.x != size_t(p.tiles_n) || grid.y != size_t(p.tiles_m))
    L.fail(-1, "grid must be (N / 64, M / 64, B) threadgroups");
  const size_t B = grid.z;

  const T* q = L.in<T>(0, B * p.batch_stride_a);
  const T* k = L.in<T>(1, B * p.batch_stride_b);
  const T* w = L.in<T>(2, B * size_t(H) * p.M);
  T* out = L.out<T>(3, B * p.batch_stride_d);

  const int64_t n0 = int64_t(g.id.x) * kTile, m0 = int64_t(g.id.y) * kTile;
  const int64_t b = int64_t(g.id.z);
  const int64_t c = q_offset == -1 ? int64_t(p.N) - p.M : q_offset;
  // Horizons grow with the row: the block's last row sees the most.
  const int64_t block_horizon = dsa_causal_horizon(c + m0 + kTile - 1, ratio);
  if (causal && prefix > 0 && block_horizon <= prefix) return;  // top-k emits the identity
  if (causal && skip_future && n0 >= block_horizon) return;     // wholly in the masked future

  for (int64_t m = m0; m < m0 + kTile; ++m) {
    const int64_t horizon = dsa_causal_horizon(c + m, ratio);
    for (int64_t n = n0; n < n0 + kTile; ++n) {
      T* dst = out + b * p.batch_stride_d + m * p.ldd + n;
      if (causal && n >= horizon) {
        zq_store(dst, -std::numeric_limits<float>::infinity());
        continue;
      }
      const T* key = k + b * p.batch_stride_b + n * kDim;
      float sum = 0.0f;
      for (int32_t h = 0; h < H; ++h) {
        const T* qrow = q + b * p.batch_stride_a + (int64_t(h) * p.M + m) * kDim;
        const size_t wi = weights_lh ? size_t((b * p.M + m) * H + h)
                                     : size_t((b * H + h) * p.M + m);
        sum += std::fmax(dot_dim(qrow, key), 0.0f) * zq_load(w + wi);
      }
      zq_store(dst, sum);
    }
  }
}

// The lowest finite value of T.
template <typename T>
float lowest_finite() {
  if constexpr (std::is_same_v<T, float16_t>) return -65504.0f;
  else return zq_bf16_to_f32(0xFF7F);
}

template <typename T, int QL>
void indexer_score_decode(const Launch& L, const Group& g) {
  if (!(g.size == Size3{32, 4, 1})) L.fail(-1, "threadgroup must be (32, 4, 1)");
  const int32_t P = L.scalar<int32_t>(4);
  const int32_t q_offset = L.scalar<int32_t>(5);
  const int32_t ratio = L.scalar<int32_t>(6);
  if (P <= 0 || q_offset < 0 || ratio < 1) L.fail(4, "bad P, q_offset or ratio");
  const Size3 grid = L.threadgroups_per_grid();
  if (grid.x != (size_t(P) + 31) / 32 || grid.y != 1)
    L.fail(-1, "grid must be ((P + 31) / 32, 1, B) threadgroups");
  const size_t B = grid.z;
  constexpr int kHeads = 64;

  const T* q = L.in<T>(0, B * kHeads * QL * kDim);
  const T* k = L.in<T>(1, B * size_t(P) * kDim);
  const T* w = L.in<T>(2, B * QL * kHeads);
  T* out = L.out<T>(3, B * QL * size_t(P));

  const int64_t b = int64_t(g.id.z);
  const int64_t p0 = int64_t(g.id.x) * 32, p1 = std::min<int64_t>(p0 + 32, P);
  for (int j = 0; j < QL; ++j) {
    const int64_t visible = dsa_causal_horizon(int64_t(q_offset) + j, ratio);
    for (int64_t p = p0; p < p1; ++p) {
      T* dst = out + (b * QL + j) * P + p;
      if (p >= visible) {
        zq_store(dst, lowest_finite<T>());
        continue;
      }
      const T* key = k + (b * P + p) * kDim;
      float sum = 0.0f;
      for (int h = 0; h < kHeads; ++h) {
        const T* qrow = q + ((b * kHeads + h) * QL + j) * kDim;
        sum += std::fmax(dot_dim(qrow, key), 0.0f) * zq_load(w + (b * QL + j) * kHeads + h);
      }
      zq_store(dst, sum);
    }
  }
}

template <typename T>
void add_typed(const std::string& word) {
  add_kernel("zq_dsa_indexer_score_" + word + "_bm64_bn64_bk16_wm2_wn2", indexer_scores<T>);
  const std::string decode = "zq_dsa_indexer_score_decode_" + word + "_ql";
  add_kernel(decode + "1", indexer_score_decode<T, 1>);
  add_kernel(decode + "2", indexer_score_decode<T, 2>);
  add_kernel(decode + "3", indexer_score_decode<T, 3>);
  add_kernel(decode + "4", indexer_score_decode<T, 4>);
}

void register_dsa_indexer() {
  add_typed<float16_t>("float16_t");
  add_typed<bfloat16_t>("bfloat16_t");
}

}  // namespace

ZQ_HOST_KERNELS(register_dsa_indexer);

}  // namespace zorvane::hostkernels
