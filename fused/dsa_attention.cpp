// dsa_sparse_attention: each query attends to its sliding window of latent
// rows, the pooled rows the indexer selected for it and one sink logit per
// head, in one flash-style pass. Short query widths may spread the key blocks
// over up to 32 splits and merge them in a second kernel.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fused/dsa.h"
#include "fused/dsa_params.h"
#include "fused/dsa_util.h"
#include "gpu/gpu.h"
#include "ops/kernel_access.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

constexpr const char* kOp = "dsa_sparse_attention";
constexpr int kHeads = 64;
constexpr int kLatent = 512;
// Upper bound on S, the split count that sizes the float32 scratch buffers' third dimension. A
// larger count of key blocks is clamped to it.
constexpr int kMaxSplits = 32;

// Key-block tags of the direct and the split kernels.
struct BlockTags {
  // eval_gpu puts direct into the direct kernel's name and split into the split kernel's name. It
  // also derives its block edge bk from split alone.
  std::string direct, split;
};

// ZQ_DSA_BK, read at the first evaluation of the process: "128" gives 128
// everywhere, any other value 256 everywhere; unset, the direct kernel takes
// 128 up to 128 selected rows and the split kernels always take 128.
BlockTags block_tags(int n_selected) {
  enum class Bk { Unset, All128, All256 };
  static const Bk bk = [] {
    const char* v = std::getenv("ZQ_DSA_BK");
    if (!v) return Bk::Unset;
    // Only the exact string "128" selects All128. Any other set value, "256" or "64" alike,
    // selects All256.
    return std::strcmp(v, "128") == 0 ? Bk::All128 : Bk::All256;
  }();
  switch (bk) {
    case Bk::All128: return {"bk128", "bk128"};
    case Bk::All256: return {"bk256", "bk256"};
    // Example: 100 selected rows give a direct tag of bk128, and 2048 give bk256. The split tag
    // stays bk128 in both cases.
    default: return {n_selected <= 128 ? "bk128" : "bk256", "bk128"};
  }
}

// ZQ_DSA_SPLIT, read at every evaluation: "1" forces splitting short widths,
// "0" forbids it, anything else decides by the shapes.
enum class SplitMode { Auto, Force, Never };

SplitMode split_mode() {
  const char* v = std::getenv("ZQ_DSA_SPLIT");
  // The match is exact, so a value such as "true" or "yes" falls through to Auto.
  if (v && std::strcmp(v, "1") == 0) return SplitMode::Force;
  if (v && std::strcmp(v, "0") == 0) return SplitMode::Never;
  return SplitMode::Auto;
}

}  // namespace

// The expected shapes are q [B,64,qL,512], local_kv [B,1,localL,512], pooled [B,P,512],
// topk_indices [B,1,qL,N] and sinks [64]. The result is a lazy array of q's shape in the half
// compute dtype, evaluated only on the GPU.
mx::array dsa_sparse_attention(const mx::array& q, const mx::array& local_kv,
                               const mx::array& pooled, const mx::array& topk_indices,
                               const mx::array& sinks, float scale, int q_offset,
                               int compress_ratio, int local_window, StreamOrDevice s) {
  // The message text is built only when a check fails.
  const auto shapes = [&] {
    return dsa::text(q.shape(), ", ", local_kv.shape(), ", ", pooled.shape(), ", ",
                     topk_indices.shape(), ", ", sinks.shape(), ".");
  };
  if (q.ndim() != 4 || local_kv.ndim() != 4 || pooled.ndim() != 3 || topk_indices.ndim() != 4 ||
      sinks.ndim() != 1)
    dsa::refuse(kOp, "incompatible ranks: " + shapes());
  const int B = q.shape(0);
  if (local_kv.shape(0) != B || pooled.shape(0) != B || topk_indices.shape(0) != B ||
      q.shape(1) != kHeads || q.shape(3) != kLatent || local_kv.shape(1) != 1 ||
      local_kv.shape(3) != kLatent || pooled.shape(2) != kLatent || topk_indices.shape(1) != 1 ||
      topk_indices.shape(2) != q.shape(2) || sinks.shape(0) != kHeads)
    dsa::refuse(kOp, "incompatible shapes: " + shapes());
  // topk_indices goes through the prepare overload that never casts, so it must already be uint32.
  if (topk_indices.dtype() != mx::uint32) dsa::refuse(kOp, "topk_indices must be uint32.");
  const int qL = q.shape(2);
  if (qL < 1 || local_kv.shape(2) < qL || pooled.shape(1) < 1 || topk_indices.shape(3) < 1)
    dsa::refuse(kOp, "needs qL >= 1, localL >= qL and non-empty pooled/topk.");
  if (q_offset < 0 || compress_ratio < 1 || local_window < 1)
    dsa::refuse(kOp, "q_offset/compress_ratio/local_window out of range.");
  // sinks is left out of the promotion but is still cast to t below. All-float32 inputs promote to
  // float32 and are refused.
  const mx::Dtype t = dsa::half_compute_type(kOp, {q, local_kv, pooled});

  mx::Stream stream = zq_to_stream(s);
  auto prim = std::make_shared<ZQDsaSparseAttention>(stream, scale, q_offset, compress_ratio,
                                                     local_window);
  // eval_gpu reads the inputs by position, so this order (q, local_kv, pooled, topk, sinks) must
  // not change.
  return mx::array(q.shape(), t, std::move(prim),
                   {dsa::prepare(q, t, stream), dsa::prepare(local_kv, t, stream),
                    dsa::prepare(pooled, t, stream), dsa::prepare(topk_indices, stream),
                    dsa::prepare(sinks, t, stream)});
}

void ZQDsaSparseAttention::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  dsa::no_cpu(kOp);
}

void ZQDsaSparseAttention::eval_gpu(const std::vector<mx::array>& inputs,
                                    std::vector<mx::array>& outputs) {
  const mx::array& q = inputs[0];
  const mx::array& kv = inputs[1];
  const mx::array& pooled = inputs[2];
  const mx::array& topk = inputs[3];
  const mx::array& sinks = inputs[4];
  mx::array& out = outputs[0];
  zq_alloc(out, kOp);

  DsaSparseAttnParams p{};
  p.B = q.shape(0);
  p.H = q.shape(1);
  p.qL = q.shape(2);
  p.localL = kv.shape(2);
  p.P = pooled.shape(1);
  p.N = topk.shape(3);
  p.local_window = local_window_;
  p.compress_ratio = compress_ratio_;
  p.q_offset = q_offset_;
  p.scale = scale_;
  for (int i = 0; i < 3; ++i) {
    p.q_stride[i] = q.strides(i);
    p.kv_stride[i] = kv.strides(i);
    p.topk_stride[i] = topk.strides(i);
    p.out_stride[i] = out.strides(i);
  }
  // The front guarantees both dims are 1. Zeroing the stride makes every query head read the same
  // latent row and the same index row.
  if (kv.shape(1) == 1) p.kv_stride[1] = 0;
  if (topk.shape(1) == 1) p.topk_stride[1] = 0;
  p.pooled_stride[0] = pooled.strides(0);
  p.pooled_stride[1] = pooled.strides(1);
  const BlockTags tags = block_tags(p.N);  // latches ZQ_DSA_BK at the first evaluation
  if (p.B == 0) return;  // no batch entries: nothing to attend

  const std::string T = zq_type_string(q.dtype());
  // This is used only to count blocks for the split decision and for S. It is 256 only when
  // ZQ_DSA_BK is set to something other than "128".
  const int64_t bk = tags.split == "bk128" ? 128 : 256;
  const int64_t W = std::min(p.localL, p.local_window);
  // Example: localL 1000 and local_window 128 give W 128. With N 2048 and bk 128, nblocks is 1 +
  // 16 = 17.
  const int64_t nblocks = (W + bk - 1) / bk + (p.N + bk - 1) / bk;

  bool split = false;
  switch (split_mode()) {
    // Forcing still keeps widths above 4 on the direct kernel.
    case SplitMode::Force: split = p.qL <= 4; break;
    case SplitMode::Never: split = false; break;
    // Example: B 2 and qL 4 give 8, so the pass splits. B 3 and qL 4 give 12, so it runs direct.
    case SplitMode::Auto: split = p.qL <= 4 && int64_t(p.B) * p.qL <= 8 && nblocks > 1; break;
  }

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const gpu::Size3 simd_groups{32, 8, 1};
  if (!split) {
    const std::string kname =
        "zq_dsa_sparse_attention_" + T + "_" + tags.direct + "_dc32_h64_d512_wm8";
    enc.set_compute_pipeline_state(zq_get_kernel(d, kname));
    enc.set_input_array(q, 0);
    enc.set_input_array(kv, 1);
    enc.set_input_array(pooled, 2);
    enc.set_input_array(topk, 3);
    enc.set_input_array(sinks, 4);
    enc.set_output_array(out, 5);
    enc.set_bytes(p, 6);
    // One threadgroup runs per query row and batch entry, and each covers all 64 heads.
    enc.dispatch_threadgroups({size_t(p.qL), size_t(p.B), 1}, simd_groups);
    return;
  }

  // Example: 17 blocks give 17 splits, and 40 blocks give 32.
  const int32_t S = int32_t(std::clamp<int64_t>(nblocks, 1, kMaxSplits));
  // B 2, qL 4 and S 17 need 4,456,448 float32 elements here, which is 17,825,792 bytes. The merge
  // kernel reads these three buffers back.
  mx::array partials = zq_temporary({p.B, p.qL, S, kHeads, kLatent}, mx::float32, enc, kOp);
  mx::array sums = zq_temporary({p.B, p.qL, S, kHeads}, mx::float32, enc, kOp);
  mx::array maxs = zq_temporary({p.B, p.qL, S, kHeads}, mx::float32, enc, kOp);

  const std::string split_name =
      "zq_dsa_sparse_attention_split_" + T + "_" + tags.split + "_dc32_h64_d512_wm8";
  enc.set_compute_pipeline_state(zq_get_kernel(d, split_name));
  enc.set_input_array(q, 0);
  enc.set_input_array(kv, 1);
  enc.set_input_array(pooled, 2);
  enc.set_input_array(topk, 3);
  enc.set_output_array(partials, 4);
  enc.set_output_array(sums, 5);
  enc.set_output_array(maxs, 6);
  enc.set_bytes(p, 7);
  // One threadgroup runs per split, query row and batch entry.
  enc.dispatch_threadgroups({size_t(S), size_t(p.qL), size_t(p.B)}, simd_groups);

  // sinks is bound only to the merge, so the sink logit enters here and not in the split kernel.
  // This dispatch must follow the split dispatch on the same encoder.
  enc.set_compute_pipeline_state(zq_get_kernel(d, "zq_dsa_sparse_attention_merge_" + T + "_d512"));
  enc.set_input_array(partials, 0);
  enc.set_input_array(sums, 1);
  enc.set_input_array(maxs, 2);
  enc.set_input_array(sinks, 3);
  enc.set_output_array(out, 4);
  enc.set_bytes(p, 5);
  // The split count travels apart from p, which has no field for it.
  enc.set_bytes(S, 6);
  enc.dispatch_threadgroups({kHeads, size_t(p.qL), size_t(p.B)}, {32, 1, 1});
}

bool ZQDsaSparseAttention::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZQDsaSparseAttention&>(other);
  // Only these four scalars are compared. Shapes and the two environment settings are not part of
  // the comparison.
  return scale_ == o.scale_ && q_offset_ == o.q_offset_ && compress_ratio_ == o.compress_ratio_ &&
         local_window_ == o.local_window_;
}

std::vector<mx::Shape> ZQDsaSparseAttention::output_shapes(const std::vector<mx::array>& inputs) {
  return {inputs[0].shape()};
}

}  // namespace zorvane
