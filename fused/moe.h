// Mixture-of-experts operations: fused GLU and gathered down projections over
// MLX mxfp4 expert stacks or wire-byte stacks of any codec, the routing mix,
// and the router top-k. Each evaluates on the GPU only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/stream.h"

namespace zorvane {

// ---- mxfp4 expert stacks (uint32 [E, N, K/8] elements, uint8 [E, N, K/32] scales) ----

// out[t, r] = (min(g, limit) * sigmoid(alpha * g)) * (clip(u, -limit, limit) + 1), with
// g = W_gate[e] x[t] + gate_bias[e], u = W_up[e] x[t] + up_bias[e], e = indices[t, r].
mlx::core::array moe_glu_gather(mlx::core::array x, mlx::core::array gate_w,
                                mlx::core::array gate_scales, mlx::core::array gate_bias,
                                mlx::core::array up_w, mlx::core::array up_scales,
                                mlx::core::array up_bias, mlx::core::array indices, float alpha,
                                float limit, StreamOrDevice s = {});

// out[t, r] = W[indices[t, r]] x[t, r] + bias[indices[t, r]].
mlx::core::array gather_qmv_bias(mlx::core::array x, mlx::core::array w, mlx::core::array scales,
                                 mlx::core::array bias, mlx::core::array indices,
                                 StreamOrDevice s = {});

// ---- wire-byte expert stacks (uint8 [E, N, bytes_per_row]) ----

// out[t, r] = act(W_gate[e] x[t]) * (W_up[e] x[t]), act "silu", "gelu" or
// "silu_limit" (silu(min(g, limit)) * clip(u, -limit, limit)).
mlx::core::array moe_glu_gather_zq(mlx::core::array x, mlx::core::array gate_w,
                                   mlx::core::array up_w, const std::string& zorq_type,
                                   mlx::core::array indices, const std::string& act, float limit,
                                   StreamOrDevice s = {});

// As moe_glu_gather_zq with the shared expert as one extra, last slot.
mlx::core::array moe_glu_gather_shexp_zq(mlx::core::array x, mlx::core::array gate_w,
                                         mlx::core::array up_w, mlx::core::array shexp_gate_w,
                                         mlx::core::array shexp_up_w, const std::string& zorq_type,
                                         mlx::core::array indices, const std::string& act,
                                         const std::string& shexp_zorq_type,
                                         StreamOrDevice s = {});

// out[t, r] = W[indices[t, r]] x[t, r].
mlx::core::array gather_qmv_zq(mlx::core::array x, mlx::core::array w,
                               const std::string& zorq_type, mlx::core::array indices,
                               StreamOrDevice s = {});

// out[t] = sum_{s < S-1} scores[t, s] W[indices[t, s]] x[t, s]
//          + scores[t, S-1] W_shexp x[t, S-1], accumulated in float32.
mlx::core::array gather_qmv_mix_zq(mlx::core::array x, mlx::core::array w,
                                   mlx::core::array shexp_w, const std::string& zorq_type,
                                   mlx::core::array indices, mlx::core::array scores,
                                   const std::string& shexp_zorq_type, StreamOrDevice s = {});

// out[t] = sum_s scores[t, s] W[indices[t, s]] x[t, s], accumulated in float32.
mlx::core::array gather_qmv_mix_ns_zq(mlx::core::array x, mlx::core::array w,
                                      const std::string& zorq_type, mlx::core::array indices,
                                      mlx::core::array scores, StreamOrDevice s = {});

// ---- router ----

// Expert indices (uint32 [T, top_k]) and mix scores (float32 [T, top_k + shared_gate]).
std::vector<mlx::core::array> moe_router_topk(mlx::core::array logits, int top_k,
                                              bool norm_topk_prob, bool shared_gate,
                                              const std::optional<mlx::core::array>& per_expert_scale,
                                              const std::optional<mlx::core::array>& bias,
                                              const std::string& scoring, float scale,
                                              StreamOrDevice s = {});

// ---- primitives ----

class ZorqMoEGLU : public mlx::core::Primitive {
 public:
  // alpha and limit are fixed at build time and fed to the kernel as scalars; no other state is
  // held.
  ZorqMoEGLU(mlx::core::Stream stream, float alpha, float limit)
      : Primitive(stream), alpha_(alpha), limit_(limit) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  // Reads inputs by position: 0 to 5 the gate and up stacks with scales and float32 biases, 6 x, 7
  // expert ids.
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  // Name MLX shows for this node.
  const char* name() const override { return "ZorqMoEGLU"; }
  // True only for bit-equal alpha and limit.
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  // [T, R, N] from indices and the gate stack.
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
  float alpha() const { return alpha_; }
  float limit() const { return limit_; }

 private:
  // Sigmoid scale, bound to kernel slot 11.
  float alpha_;
  // Clamp bound, bound to kernel slot 12.
  float limit_;
};

// Primitive of gather_qmv_bias: mxfp4 weights, scales, float32 bias, x and expert ids, in that
// order.
class ZorqGatherQMVBias : public mlx::core::Primitive {
 public:
  // Holds no parameters beyond its stream.
  explicit ZorqGatherQMVBias(mlx::core::Stream stream) : Primitive(stream) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqGatherQMVBias"; }
  // With no parameters, any two of these nodes compare equal and differ only in their inputs.
  bool is_equivalent(const mlx::core::Primitive& other) const override { return true; }
  // [T, R, N] from the indices at in[4] and the weights at in[0].
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
};

// Primitive of moe_glu_gather_zq over wire-byte stacks. Codec and activation are part of the
// kernel name chosen at evaluation.
class ZorqMoEGLUZQ : public mlx::core::Primitive {
 public:
  // act is one of "silu", "gelu" or "silu_limit", as checked by moe_glu_gather_zq.
  ZorqMoEGLUZQ(mlx::core::Stream stream, std::string zorq_type, std::string act, float limit)
      : Primitive(stream),
        zorq_type_(std::move(zorq_type)),
        act_(std::move(act)),
        limit_(limit) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqMoEGLUZQ"; }
  // Compares codec, activation and limit exactly.
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
  const std::string& zorq_type() const { return zorq_type_; }
  const std::string& act() const { return act_; }
  float limit() const { return limit_; }

 private:
  // Codec name; chooses the kernel stem and, for q6_k and q8_0, the extended form.
  std::string zorq_type_;
  // Activation text, appended to the kernel tag.
  std::string act_;
  // Bound to kernel slot 7 for every activation.
  float limit_;
};

// Primitive of gather_qmv_zq; inputs are weights, x and expert ids.
class ZorqGatherQMVZQ : public mlx::core::Primitive {
 public:
  ZorqGatherQMVZQ(mlx::core::Stream stream, std::string zorq_type)
      : Primitive(stream), zorq_type_(std::move(zorq_type)) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqGatherQMVZQ"; }
  // Equal when both use the same codec.
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
  const std::string& zorq_type() const { return zorq_type_; }

 private:
  // Codec name; chooses the kernel stem.
  std::string zorq_type_;
};

// Primitive of moe_glu_gather_shexp_zq; the output has one slot more per token than the indices
// have columns.
class ZorqMoEGLUShexpZQ : public mlx::core::Primitive {
 public:
  // shexp_zorq_type arrives already resolved, so it is never empty here.
  ZorqMoEGLUShexpZQ(mlx::core::Stream stream, std::string zorq_type, std::string act,
                    std::string shexp_zorq_type)
      : Primitive(stream),
        zorq_type_(std::move(zorq_type)),
        act_(std::move(act)),
        shexp_zorq_type_(std::move(shexp_zorq_type)) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqMoEGLUShexpZQ"; }
  // Compares the routed codec, activation and shared codec.
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
  const std::string& zorq_type() const { return zorq_type_; }
  const std::string& act() const { return act_; }
  const std::string& shexp_zorq_type() const { return shexp_zorq_type_; }

 private:
  // Routed codec; equal to the shared codec it selects the routed stem, otherwise the mixed "_sx_"
  // stem.
  std::string zorq_type_;
  std::string act_;
  // Shared-expert codec, q6_k or q8_0 whenever it differs from the routed one.
  std::string shexp_zorq_type_;
};

// Primitive of gather_qmv_mix_zq: inputs are routed weights, shared weights, x, expert ids and
// float32 scores; the output is [T, N].
class ZorqGatherQMVMixZQ : public mlx::core::Primitive {
 public:
  ZorqGatherQMVMixZQ(mlx::core::Stream stream, std::string zorq_type, std::string shexp_zorq_type)
      : Primitive(stream),
        zorq_type_(std::move(zorq_type)),
        shexp_zorq_type_(std::move(shexp_zorq_type)) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqGatherQMVMixZQ"; }
  // Equal only when both codecs match.
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  // [T, N] from x at in[2] and routed weights at in[0].
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
  const std::string& zorq_type() const { return zorq_type_; }
  const std::string& shexp_zorq_type() const { return shexp_zorq_type_; }

 private:
  std::string zorq_type_;
  std::string shexp_zorq_type_;
};

// Primitive of gather_qmv_mix_ns_zq, the mix with no shared expert; inputs are weights, x, expert
// ids and scores.
class ZorqGatherQMVMixNSZQ : public mlx::core::Primitive {
 public:
  ZorqGatherQMVMixNSZQ(mlx::core::Stream stream, std::string zorq_type)
      : Primitive(stream), zorq_type_(std::move(zorq_type)) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqGatherQMVMixNSZQ"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  // [T, N] from x at in[1] and weights at in[0].
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
  const std::string& zorq_type() const { return zorq_type_; }

 private:
  // Codec name, used as the kernel stem with no "_ext" rule.
  std::string zorq_type_;
};

// Node of moe_router_topk. Its indices [T, top_k] and scores [T, top_k + 1] with shared_gate fit
// gather_qmv_mix_zq's [T, S - 1] and [T, S]. Without shared_gate, both are [T, top_k], as
// gather_qmv_mix_ns_zq expects.
class ZorqMoERouterTopK : public mlx::core::Primitive {
 public:
  // The optional arrays are kept only as flags, so graphs with and without them are different
  // nodes.
  ZorqMoERouterTopK(mlx::core::Stream stream, int top_k, bool norm_topk_prob, bool shared_gate,
                    bool has_per_expert_scale, bool has_bias, int scoring, float scale)
      : Primitive(stream),
        top_k_(top_k),
        norm_topk_prob_(norm_topk_prob),
        shared_gate_(shared_gate),
        has_per_expert_scale_(has_per_expert_scale),
        has_bias_(has_bias),
        scoring_(scoring),
        scale_(scale) {}
  // Throws: no CPU evaluation.
  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqMoERouterTopK"; }
  // Declared here; the fields below are what an implementation has to compare.
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
  int top_k() const { return top_k_; }
  bool norm_topk_prob() const { return norm_topk_prob_; }
  bool shared_gate() const { return shared_gate_; }
  bool has_per_expert_scale() const { return has_per_expert_scale_; }
  bool has_bias() const { return has_bias_; }
  int scoring() const { return scoring_; }  // 0 softmax, 1 sqrtsoftplus
  float scale() const { return scale_; }

 private:
  // Number of experts chosen per token, giving the width of the indices output.
  int top_k_;
  // Whether the chosen scores are renormalised, as the flag's name states.
  bool norm_topk_prob_;
  // Adds one score column for the shared expert when set.
  bool shared_gate_;
  // Records whether a per_expert_scale array was given.
  bool has_per_expert_scale_;
  // Records whether a bias array was given.
  bool has_bias_;
  // Scoring mode as the numeric code listed at scoring().
  int scoring_;
  // Scalar passed through from moe_router_topk's scale argument.
  float scale_;
};

}  // namespace zorvane
