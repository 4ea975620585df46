// Router top-k: scoring, expert choice, renormalisation, scaling and the
// shared-expert gate of a mixture-of-experts layer in one dispatch.
#include <stdexcept>

#include <mlx/ops.h>

#include "fused/moe.h"
#include "fused/moe_internal.h"

namespace zorvane {

using mlx::core::array;
using mlx::core::Shape;
using mlx::core::Stream;
using namespace moe;

namespace {

// Prefix of every message this file throws, so an error names the operation that refused it.
const char* const kRouter = "[zorvane.moe_router_topk]";

// The message texts passed here begin with a space, so prefix and text read as one sentence.
[[noreturn]] void refuse(const char* text) {
  throw std::invalid_argument(std::string(kRouter) + text);
}

// Only these logits dtypes are accepted; the kernel is chosen by zq_type_string of the logits
// dtype.
bool router_dtype(mlx::core::Dtype t) {
  return t == mlx::core::float16 || t == mlx::core::float32 || t == mlx::core::bfloat16;
}

// A per-expert vector [E], as float32.
array expert_vector(const std::optional<array>& v, int E, const char* message, Stream s) {
  // Called only with an engaged optional. Anything but rank 1 of length E is refused; the vector
  // is then cast to float32 and made row-contiguous whatever the caller's dtype.
  if (v->ndim() != 1 || v->shape(0) != E) refuse(message);
  return zq_row_contiguous(mlx::core::astype(*v, mlx::core::float32, s), s);
}

}  // namespace

std::vector<array> moe_router_topk(array logits, int top_k, bool norm_topk_prob, bool shared_gate,
                                   const std::optional<array>& per_expert_scale,
                                   const std::optional<array>& bias, const std::string& scoring,
                                   float scale, StreamOrDevice s) {
  // 0 is softmax and 1 is sqrtsoftplus, passed to the kernel at slot 11; any other string throws,
  // so scoring_id is always set before use.
  int scoring_id;
  if (scoring == "softmax") scoring_id = 0;
  else if (scoring == "sqrtsoftplus") scoring_id = 1;
  else refuse(" scoring must be softmax or sqrtsoftplus.");
  // sqrtsoftplus is accepted only together with renormalisation of the chosen scores.
  if (scoring_id == 1 && !norm_topk_prob) refuse(" sqrtsoftplus requires norm_topk_prob.");
  if (logits.ndim() != 2) refuse(" logits must be 2-D [T, E + shared_gate].");
  if (!router_dtype(logits.dtype())) refuse(" logits must be float32/float16/bfloat16.");
  // With shared_gate the last column is the shared-expert gate, not an expert: logits [T, 65] with
  // shared_gate give E = 64.
  const int E = logits.shape(1) - (shared_gate ? 1 : 0);
  // E = 8 allows top_k from 1 to 8; E = 64 allows 1 to 16.
  if (top_k < 1 || top_k > 16 || top_k > E) refuse(" top_k must be in [1, min(E, 16)].");
  if (E > 1024) refuse(" requires E <= 1024.");

  const Stream st = zq_to_stream(s);
  // Inputs are logits, then the scale if given, then the bias if given; eval_gpu finds the bias at
  // index 2 or 1 from has_per_expert_scale_, so this order must match.
  std::vector<array> inputs{zq_row_contiguous(logits, st)};
  if (per_expert_scale)
    inputs.push_back(expert_vector(per_expert_scale, E, " per_expert_scale must be 1-D [E].", st));
  if (bias) inputs.push_back(expert_vector(bias, E, " bias must be 1-D [E].", st));

  const int T = logits.shape(0);
  // uint32 indices [T, top_k] and float32 scores with one more column when shared_gate is set.
  return array::make_arrays(
      {Shape{T, top_k}, Shape{T, top_k + (shared_gate ? 1 : 0)}},
      {mlx::core::uint32, mlx::core::float32},
      std::make_shared<ZorqMoERouterTopK>(st, top_k, norm_topk_prob, shared_gate,
                                          per_expert_scale.has_value(), bias.has_value(),
                                          scoring_id, scale),
      inputs);
}

// Only a GPU evaluation exists; evaluating on a CPU stream always throws.
void ZorqMoERouterTopK::eval_cpu(const std::vector<array>&, std::vector<array>&) {
  throw std::runtime_error(std::string(kRouter) + " has no CPU implementation.");
}

bool ZorqMoERouterTopK::is_equivalent(const mlx::core::Primitive& other) const {
  const auto& o = static_cast<const ZorqMoERouterTopK&>(other);
  return top_k_ == o.top_k_ && norm_topk_prob_ == o.norm_topk_prob_ &&
         shared_gate_ == o.shared_gate_ && has_per_expert_scale_ == o.has_per_expert_scale_ &&
         has_bias_ == o.has_bias_ && scoring_ == o.scoring_ && scale_ == o.scale_;
}

// T comes from the current logits while top_k and the gate column are fixed by the node.
std::vector<Shape> ZorqMoERouterTopK::output_shapes(const std::vector<array>& in) {
  const int T = in[0].shape(0);
  return {Shape{T, top_k_}, Shape{T, top_k_ + (shared_gate_ ? 1 : 0)}};
}

void ZorqMoERouterTopK::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& indices = outputs[0];
  array& scores = outputs[1];
  zq_alloc(indices, "moe_router_topk");
  zq_alloc(scores, "moe_router_topk");
  const array& logits = in[0];
  const int T = logits.shape(0);
  const int E = logits.shape(1) - (shared_gate_ ? 1 : 0);
  // A missing scale or bias is replaced by logits so every slot has a buffer; flags at slots 8 and
  // 10 say whether the real vector is bound.
  const array& scale_vec = has_per_expert_scale_ ? in[1] : logits;
  const array& bias_vec = has_bias_ ? in[has_per_expert_scale_ ? 2 : 1] : logits;
  auto flag = [](bool b) { return int32_t(b ? 1 : 0); };
  // One threadgroup of 256 threads per token row; with T == 0 the kernel is still logged and
  // fetched, but nothing is dispatched.
  launch(stream(), "zq_moe_router_topk_" + zq_type_string(logits.dtype()), T == 0,
         {size_t(T), 1, 1}, {256, 1, 1}, [&](gpu::CommandEncoder& enc) {
           enc.set_input_array(logits, 0);
           enc.set_output_array(indices, 1);
           enc.set_output_array(scores, 2);
           // E excludes the gate column even when logits carry it.
           enc.set_bytes(int32_t(E), 3);
           enc.set_bytes(int32_t(top_k_), 4);
           enc.set_bytes(flag(norm_topk_prob_), 5);
           enc.set_bytes(flag(shared_gate_), 6);
           enc.set_input_array(scale_vec, 7);
           enc.set_bytes(flag(has_per_expert_scale_), 8);
           enc.set_input_array(bias_vec, 9);
           enc.set_bytes(flag(has_bias_), 10);
           enc.set_bytes(int32_t(scoring_), 11);
           enc.set_bytes(scale_, 12);
         });
}

}  // namespace zorvane
