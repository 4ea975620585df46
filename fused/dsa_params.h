// Parameter records the sparse-attention kernels take as bytes. Layouts are
// fixed (little-endian, offsets asserted below): the kernels read them as is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvane {

// Every kernel of dsa_sparse_attention. Strides in elements.
struct DsaSparseAttnParams {
  int32_t B, H, qL, localL, P, N;
  int32_t local_window;
  int32_t compress_ratio;
  int32_t q_offset;
  float scale;
  int64_t q_stride[3];
  int64_t kv_stride[3];  // [1] is 0: one latent head
  int64_t pooled_stride[2];
  int64_t topk_stride[3];  // [1] is 0: one index row per query
  int64_t out_stride[3];
};
static_assert(sizeof(DsaSparseAttnParams) == 152);
static_assert(offsetof(DsaSparseAttnParams, local_window) == 24);
static_assert(offsetof(DsaSparseAttnParams, scale) == 36);
static_assert(offsetof(DsaSparseAttnParams, q_stride) == 40);
static_assert(offsetof(DsaSparseAttnParams, kv_stride) == 64);
static_assert(offsetof(DsaSparseAttnParams, pooled_stride) == 88);
static_assert(offsetof(DsaSparseAttnParams, topk_stride) == 104);
static_assert(offsetof(DsaSparseAttnParams, out_stride) == 128);

// The indexer GEMM, in the tiled-GEMM parameter layout of MLX's steel kernels.
struct IndexerGemmParams {
  int32_t M, N, K;
  int32_t lda, ldb, ldd;
  int32_t tiles_n, tiles_m;
  int64_t batch_stride_a, batch_stride_b, batch_stride_d;
  int32_t swizzle_log;
  int32_t gemm_k_iterations_aligned;
  int32_t batch_ndim;
  int32_t pad;
};
static_assert(sizeof(IndexerGemmParams) == 72);
static_assert(offsetof(IndexerGemmParams, batch_stride_a) == 32);
static_assert(offsetof(IndexerGemmParams, swizzle_log) == 56);
static_assert(offsetof(IndexerGemmParams, batch_ndim) == 64);

// Pooled rows that the query at absolute position `position` may see: rows
// n < (position + 1) / ratio. One rule for the indexer masks, the top-k's
// causal prefix and the sparse attention's horizon; before the first whole
// pooled row (a negative position included) nothing is visible.
inline int64_t dsa_causal_horizon(int64_t position, int64_t ratio) {
  const int64_t next = position + 1;
  return next <= 0 ? 0 : next / ratio;
}

// The top-k selection.
struct DsaTopKParams {
  int32_t rows;  // B * L
  int32_t L, K, topk;
  uint8_t causal_valid_prefix;
  uint8_t pad[3];
};
static_assert(sizeof(DsaTopKParams) == 20);
static_assert(offsetof(DsaTopKParams, causal_valid_prefix) == 16);

}  // namespace zorvane
