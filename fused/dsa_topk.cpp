// dsa_topk_indices: the topk largest scores of each row, by a radix select
// over the 16-bit float scores, one threadgroup per row.
#include <string>

#include "fused/dsa.h"
#include "fused/dsa_params.h"
#include "fused/dsa_util.h"
#include "gpu/gpu.h"
#include "ops/kernel_access.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

constexpr const char* kOp = "dsa_topk_indices";
constexpr int kThreads = 1024;  // one threadgroup per row, fewer where the pipeline allows fewer

}  // namespace

mx::array dsa_topk_indices(const mx::array& scores, int topk, bool bucketed,
                           bool causal_valid_prefix, int q_offset, int compress_ratio,
                           StreamOrDevice s) {
  if (scores.ndim() != 4 || scores.shape(1) != 1)
    dsa::refuse(kOp, dsa::text("expected scores with shape [B, 1, L, K], got ", scores.shape(), "."));
  if (topk != 512 && topk != 2048)
    dsa::refuse(kOp, dsa::text("topk must be 512 or 2048, got ", topk, "."));
  const int K = scores.shape(3);
  if (K < topk)
    dsa::refuse(kOp, dsa::text("scores row length ", K, " is smaller than topk ", topk, "."));
  if (!dsa::is_half(scores.dtype()))
    dsa::refuse(kOp, dsa::text("expected fp16 or bf16 scores, got ", scores.dtype(), "."));
  if (q_offset < -1) dsa::refuse(kOp, "q_offset must be -1 or non-negative.");
  if (compress_ratio < 1) dsa::refuse(kOp, "compress_ratio must be >= 1.");
  // K - L counts pooled rows, no position once a pooled row spans several
  // (see dsa_indexer_scores): the caller names the position.
  if (causal_valid_prefix && q_offset == -1 && compress_ratio > 1)
    dsa::refuse(kOp, "q_offset -1 (K - L) counts pooled rows, not positions, when compress_ratio > 1; "
                     "pass the absolute position of query row 0.");

  mx::Stream stream = zq_to_stream(s);
  mx::array sc = dsa::prepare(scores, stream);
  auto prim = std::make_shared<ZQDsaTopKIndices>(stream, topk, bucketed, causal_valid_prefix,
                                                 q_offset, compress_ratio);
  return mx::array({sc.shape(0), 1, sc.shape(2), topk}, mx::uint32, std::move(prim), {sc});
}

void ZQDsaTopKIndices::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  dsa::no_cpu(kOp);
}

void ZQDsaTopKIndices::eval_gpu(const std::vector<mx::array>& inputs,
                                std::vector<mx::array>& outputs) {
  const mx::array& scores = inputs[0];
  mx::array& out = outputs[0];
  zq_alloc(out, kOp);

  DsaTopKParams p{};
  p.L = scores.shape(2);
  p.rows = scores.shape(0) * p.L;
  p.K = scores.shape(3);
  p.topk = topk_;
  p.causal_valid_prefix = causal_valid_prefix_ ? 1 : 0;
  if (p.rows == 0) return;  // no rows: nothing to select

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const std::string kname = "zq_dsa_topk_indices_" + zq_type_string(scores.dtype()) + "_topk" +
                            std::to_string(topk_) + "_t" + std::to_string(kThreads);
  const std::string hash = kname + "_bucketed_" + (bucketed_ ? "t" : "n");
  const bool bucketed = bucketed_;
  gpu::Kernel* kernel =
      zq_get_kernel(d, kname, hash, {{&bucketed, gpu::ConstType::Bool, 302}});
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(scores, 0);
  enc.set_output_array(out, 1);
  enc.set_bytes(p, 2);
  // Absolute position of each batch entry's row 0; -1 stands for K - L (the
  // front accepts it only where a pooled row is one position, or unused).
  enc.set_bytes(int32_t(q_offset_ == -1 ? p.K - p.L : q_offset_), 3);
  enc.set_bytes(int32_t(compress_ratio_), 4);
  enc.dispatch_threadgroups({size_t(p.rows), 1, 1}, {zq_fit_threadgroup(kernel, kThreads), 1, 1});
}

bool ZQDsaTopKIndices::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZQDsaTopKIndices&>(other);
  return topk_ == o.topk_ && bucketed_ == o.bucketed_ &&
         causal_valid_prefix_ == o.causal_valid_prefix_ && q_offset_ == o.q_offset_ &&
         compress_ratio_ == o.compress_ratio_;
}

std::vector<mx::Shape> ZQDsaTopKIndices::output_shapes(const std::vector<mx::array>& inputs) {
  const mx::Shape& s = inputs[0].shape();
  return {{s[0], 1, s[2], topk_}};
}

}  // namespace zorvane
