// The lightning-indexer scores: the prefill-width fused GEMM (dsa_indexer_scores)
// and the decode-width kernel for one to four query rows
// (dsa_indexer_score_decode). Both sum ReLU(q . k) * w over the heads in one
// dispatch, so no per-head score matrix exists.
#include <string>

#include "fused/dsa.h"
#include "fused/dsa_params.h"
#include "fused/dsa_util.h"
#include "gpu/gpu.h"
#include "ops/kernel_access.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

constexpr const char* kScoresOp = "dsa_indexer_scores";
constexpr const char* kDecodeOp = "dsa_indexer_score_decode";
// The last dim of q and k must equal this value, and it also fills K, lda and ldb of the GEMM
// parameters.
constexpr int kHeadDim = 128;
// M and N must be multiples of this tile edge, so tiles_m and tiles_n divide exactly.
constexpr int kTile = 64;  // output tile edge of the GEMM
constexpr const char* kAmbiguousOffset =
    "causal_q_offset -1 (N - M) counts pooled rows, not positions, when compress_ratio > 1; "
    "pass the absolute position of query row 0.";

// All three inputs are cast to t and made contiguous. Their order q, k, w matches the slots
// bind_scoring binds.
std::vector<mx::array> scoring_inputs(const mx::array& queries, const mx::array& keys,
                                      const mx::array& weights, mx::Dtype t, mx::Stream s) {
  return {dsa::prepare(queries, t, s), dsa::prepare(keys, t, s), dsa::prepare(weights, t, s)};
}

// Both scoring kernels read q, k, w at slots 0-2 and write the scores at 3.
void bind_scoring(gpu::CommandEncoder& enc, gpu::Kernel* kernel,
                  const std::vector<mx::array>& inputs, mx::array& out) {
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(inputs[0], 0);
  enc.set_input_array(inputs[1], 1);
  enc.set_input_array(inputs[2], 2);
  enc.set_output_array(out, 3);
}

}  // namespace

// weights comes in one of two layouts, rank 3 [B,M,H] or rank 4 [B,H,M,1]. keys is [B,1,N,128],
// one key head shared by every query head. The result is [B,1,M,N] scores in t.
mx::array dsa_indexer_scores(const mx::array& queries, const mx::array& keys,
                             const mx::array& weights, bool causal, int unused_causal_prefix_topk,
                             bool skip_causal_future_store, int causal_q_offset,
                             int compress_ratio, StreamOrDevice s) {
  const auto shapes = [&] {
    return dsa::text(queries.shape(), ", ", keys.shape(), ", ", weights.shape(), ".");
  };
  if (queries.ndim() != 4 || keys.ndim() != 4 || (weights.ndim() != 3 && weights.ndim() != 4))
    dsa::refuse(kScoresOp, "expected q/k rank 4 and weights rank 3 or 4, got " + shapes());
  // The layout is passed to the kernel as a specialisation constant, not as a shape.
  const bool weights_lh = weights.ndim() == 3;
  const int B = queries.shape(0), H = queries.shape(1), M = queries.shape(2);
  bool fits = keys.shape(0) == B && weights.shape(0) == B && keys.shape(1) == 1 &&
              queries.shape(3) == keys.shape(3);
  if (weights_lh) fits = fits && weights.shape(1) == M && weights.shape(2) == H;
  else fits = fits && weights.shape(1) == H && weights.shape(2) == M && weights.shape(3) == 1;
  if (!fits) dsa::refuse(kScoresOp, "incompatible q, k, weights shapes: " + shapes());
  if ((H != 32 && H != 64) || queries.shape(3) != kHeadDim)
    dsa::refuse(kScoresOp, dsa::text("expected 32 or 64 indexer heads of dim 128, got ",
                                     queries.shape(), "."));
  const int N = keys.shape(2);
  // Example: M 100 is refused. M 128 with N 4096 gives 2 by 64 tiles.
  if (M <= 0 || N <= 0 || M % kTile != 0 || N % kTile != 0)
    dsa::refuse(kScoresOp,
                dsa::text("M and N must be positive multiples of 64, got M ", M, ", N ", N, "."));
  // This value is only range-checked here and is forwarded unchanged at slot 6.
  if (unused_causal_prefix_topk < 0)
    dsa::refuse(kScoresOp, "unused_causal_prefix_topk must be non-negative.");
  // -1 is still accepted when causal is false or compress_ratio is 1. It then reaches the kernel
  // as -1.
  if (causal_q_offset < -1) dsa::refuse(kScoresOp, "causal_q_offset must be -1 or non-negative.");
  if (compress_ratio < 1) dsa::refuse(kScoresOp, "compress_ratio must be >= 1.");
  // N - M counts pooled rows. With a ratio above 1 it is no position, and the
  // positions cannot be recovered from the row counts: N pooled rows cover
  // anything from N * ratio to N * ratio + ratio - 1 tokens, and each query
  // row's horizon depends on which. So the caller names the position.
  if (causal && causal_q_offset == -1 && compress_ratio > 1)
    dsa::refuse(kScoresOp, kAmbiguousOffset);
  const mx::Dtype t = dsa::half_compute_type(kScoresOp, {queries, keys, weights});

  mx::Stream stream = zq_to_stream(s);
  // All six stored values take part in is_equivalent.
  auto prim = std::make_shared<ZQDsaIndexerScores>(stream, causal, weights_lh,
                                                   unused_causal_prefix_topk,
                                                   skip_causal_future_store, causal_q_offset,
                                                   compress_ratio);
  return mx::array({B, 1, M, N}, t, std::move(prim),
                   scoring_inputs(queries, keys, weights, t, stream));
}

void ZQDsaIndexerScores::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  dsa::no_cpu(kScoresOp);
}

void ZQDsaIndexerScores::eval_gpu(const std::vector<mx::array>& inputs,
                                  std::vector<mx::array>& outputs) {
  const mx::array& q = inputs[0];
  const mx::array& k = inputs[1];
  mx::array& out = outputs[0];
  zq_alloc(out, kScoresOp);
  const int B = q.shape(0), H = q.shape(1), M = q.shape(2), N = k.shape(2);
  // The output is allocated before this return.
  if (B == 0) return;  // no batch entries: nothing to score

  IndexerGemmParams p{};
  p.M = M;
  p.N = N;
  p.K = kHeadDim;
  p.lda = kHeadDim;
  p.ldb = kHeadDim;
  // q and k rows are 128 contiguous elements each. Each output row holds N scores.
  p.ldd = N;
  p.tiles_n = (N + kTile - 1) / kTile;
  p.tiles_m = (M + kTile - 1) / kTile;
  // The stride covers every head of one batch entry. Example: H 64 and M 128 give 1,048,576
  // elements. keys has one head, so its stride is only N * 128.
  p.batch_stride_a = int64_t(H) * M * kHeadDim;
  p.batch_stride_b = int64_t(N) * kHeadDim;
  p.batch_stride_d = int64_t(M) * N;
  p.swizzle_log = 0;
  // 128 / 16 = 8 passes. The 16 must agree with the bk16 in the kernel name, just as kTile agrees
  // with its 64s.
  p.gemm_k_iterations_aligned = kHeadDim / 16;
  p.batch_ndim = 1;

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const std::string kname =
      "zq_dsa_indexer_score_" + zq_type_string(q.dtype()) + "_bm64_bn64_bk16_wm2_wn2";
  // The hash separates the four causal and weights_lh combinations, so each gets its own
  // specialised pipeline. The constant indices 300 and 301 must match the kernel's function
  // constants.
  const std::string hash = kname + "_causal_" + (causal_ ? "t" : "n") + "_wlh_" +
                           (weights_lh_ ? "t" : "n");
  const bool causal = causal_, weights_lh = weights_lh_;
  gpu::Kernel* kernel = zq_get_kernel(d, kname, hash,
                                      {{&causal, gpu::ConstType::Bool, 300},
                                       {&weights_lh, gpu::ConstType::Bool, 301}});
  bind_scoring(enc, kernel, inputs, out);
  // Slots 4 to 9 follow the four that bind_scoring fills.
  enc.set_bytes(p, 4);
  enc.set_bytes(int32_t(H), 5);
  enc.set_bytes(int32_t(unused_causal_prefix_topk_), 6);
  enc.set_bytes(uint8_t(skip_causal_future_store_ ? 1 : 0), 7);
  enc.set_bytes(int32_t(causal_q_offset_), 8);
  enc.set_bytes(int32_t(compress_ratio_), 9);
  // Example: M 128 and N 4096 give 64 by 2 by B threadgroups of 128 threads.
  enc.dispatch_threadgroups({size_t(p.tiles_n), size_t(p.tiles_m), size_t(B)}, {128, 1, 1});
}

bool ZQDsaIndexerScores::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZQDsaIndexerScores&>(other);
  return causal_ == o.causal_ && weights_lh_ == o.weights_lh_ &&
         unused_causal_prefix_topk_ == o.unused_causal_prefix_topk_ &&
         skip_causal_future_store_ == o.skip_causal_future_store_ &&
         causal_q_offset_ == o.causal_q_offset_ && compress_ratio_ == o.compress_ratio_;
}

std::vector<mx::Shape> ZQDsaIndexerScores::output_shapes(const std::vector<mx::array>& inputs) {
  return {{inputs[0].shape(0), 1, inputs[0].shape(2), inputs[1].shape(2)}};
}

// Unlike the GEMM path, this path accepts only 64 heads. keys is rank 3, [B,P,128] with P pooled
// rows, and weights is [B,qL,64]. The result is [B,1,qL,P].
mx::array dsa_indexer_score_decode(const mx::array& queries, const mx::array& keys,
                                   const mx::array& weights, int q_offset, int ratio,
                                   StreamOrDevice s) {
  const auto shapes = [&] {
    return dsa::text(queries.shape(), ", ", keys.shape(), ", ", weights.shape(), ".");
  };
  if (queries.ndim() != 4 || keys.ndim() != 3 || weights.ndim() != 3)
    dsa::refuse(kDecodeOp, "expected q rank 4, keys rank 3 and weights rank 3, got " + shapes());
  if (queries.shape(1) != 64 || queries.shape(3) != kHeadDim)
    dsa::refuse(kDecodeOp,
                dsa::text("expected 64 indexer heads of dim 128, got ", queries.shape(), "."));
  const int qL = queries.shape(2);
  // Each width from 1 to 4 has its own kernel, named by the _ql suffix.
  if (qL < 1 || qL > 4)
    dsa::refuse(kDecodeOp, dsa::text("qL must be in [1, 4], got ", qL,
                                     " (use dsa_indexer_scores for prefill widths)."));
  const int B = queries.shape(0);
  if (keys.shape(0) != B || keys.shape(1) <= 0 || keys.shape(2) != kHeadDim ||
      weights.shape(0) != B || weights.shape(1) != qL || weights.shape(2) != 64)
    dsa::refuse(kDecodeOp, "incompatible q, keys, weights shapes: " + shapes());
  // There is no -1 shorthand here, so the caller always gives the absolute position.
  if (q_offset < 0 || ratio < 1) dsa::refuse(kDecodeOp, "q_offset must be >= 0 and ratio >= 1.");
  const mx::Dtype t = dsa::half_compute_type(kDecodeOp, {queries, keys, weights});

  mx::Stream stream = zq_to_stream(s);
  auto prim = std::make_shared<ZQDsaIndexerScoreDecode>(stream, q_offset, ratio);
  return mx::array({B, 1, qL, keys.shape(1)}, t, std::move(prim),
                   scoring_inputs(queries, keys, weights, t, stream));
}

void ZQDsaIndexerScoreDecode::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  dsa::no_cpu(kDecodeOp);
}

void ZQDsaIndexerScoreDecode::eval_gpu(const std::vector<mx::array>& inputs,
                                       std::vector<mx::array>& outputs) {
  const mx::array& q = inputs[0];
  const mx::array& k = inputs[1];
  mx::array& out = outputs[0];
  zq_alloc(out, kDecodeOp);
  const int B = q.shape(0), qL = q.shape(2), P = k.shape(1);
  if (B == 0) return;  // no batch entries: nothing to score

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const std::string kname =
      "zq_dsa_indexer_score_decode_" + zq_type_string(q.dtype()) + "_ql" + std::to_string(qL);
  // The name doubles as the pipeline hash, since this kernel takes no constants.
  bind_scoring(enc, zq_get_kernel(d, kname, kname, {}), inputs, out);
  enc.set_bytes(int32_t(P), 4);
  enc.set_bytes(int32_t(q_offset_), 5);
  enc.set_bytes(int32_t(ratio_), 6);
  // Each threadgroup covers 32 pooled rows with 32 by 4 threads. Example: P 1000 gives 32
  // threadgroups per batch entry.
  enc.dispatch_threadgroups({(size_t(P) + 31) / 32, 1, size_t(B)}, {32, 4, 1});
}

bool ZQDsaIndexerScoreDecode::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZQDsaIndexerScoreDecode&>(other);
  return q_offset_ == o.q_offset_ && ratio_ == o.ratio_;
}

std::vector<mx::Shape> ZQDsaIndexerScoreDecode::output_shapes(
    const std::vector<mx::array>& inputs) {
  return {{inputs[0].shape(0), 1, inputs[0].shape(2), inputs[1].shape(1)}};
}

}  // namespace zorvane
