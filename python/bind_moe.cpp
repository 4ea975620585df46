// Mixture-of-experts operations: mxfp4 and wire-byte expert stacks, the
// routing mix and the router top-k.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include "fused/moe.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

// Registers the two bindings for experts stored in the MLX packed mxfp4 layout. Each m.def passes
// its arguments on to the C++ function by position, so the "_a" names must follow that function's
// parameter order. nanobind rejects at compile time an annotation count that differs from the
// parameter count.
void bind_moe_mxfp4(nb::module_& m) {
  // Python callers that leave out alpha or limit get the 1.702 and 7.0 written here. nb::kw_only()
  // makes stream keyword-only, and its None default reaches C++ through the optional and variant
  // casters included above. The shapes pair up per row: with K = 2880, each gate or up row holds
  // 2880 / 8 = 360 uint32 words and 2880 / 32 = 90 scale bytes, one E8M0 exponent per 32 weights.
  m.def("moe_glu_gather", &zorvane::moe_glu_gather, "x"_a, "gate_w"_a, "gate_scales"_a,
        "gate_bias"_a, "up_w"_a, "up_scales"_a, "up_bias"_a, "indices"_a, "alpha"_a = 1.702f,
        "limit"_a = 7.0f, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Fused MoE GLU gather on the MLX packed mxfp4 layout: gate and up
        expert matvecs sharing each activation load, the expert biases and
        the clamped-SwiGLU epilogue
        (min(g, limit) * sigmoid(alpha * g)) * (clip(u, -limit, limit) + 1)
        in one dispatch. Decode-shaped: one activation row per token, shared
        across that token's expert slots.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Activations [T, K], float16 or bfloat16.
            gate_w (array): Packed mxfp4 gate weights, uint32 [E, N, K/8].
            gate_scales (array): E8M0 gate scales, uint8 [E, N, K/32].
            gate_bias (array): Gate biases [E, N].
            up_w (array): Packed mxfp4 up weights, uint32 [E, N, K/8].
            up_scales (array): E8M0 up scales, uint8 [E, N, K/32].
            up_bias (array): Up biases [E, N].
            indices (array): Expert indices [T, R].
            alpha (float): Sigmoid slope. Default 1.702.
            limit (float): Activation clamp. Default 7.0.

        Returns:
            array: [T, R, N] in the dtype of ``x``.
      )pbdoc");

  // Unlike moe_glu_gather, x here is [T, R, K], with one row per expert slot. For T = 4 tokens and
  // R = 8 slots, x holds 32 rows, and the result [4, 8, N] pairs each x[t, r] with expert
  // indices[t, r]. There is no alpha or limit, since no GLU epilogue runs; the bias add is the
  // only fused step.
  m.def("gather_qmv_bias", &zorvane::gather_qmv_bias, "x"_a, "w"_a, "scales"_a, "bias"_a,
        "indices"_a, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Gathered matvec with the expert bias fused, on the MLX packed mxfp4
        layout (as for ``moe_glu_gather``), one activation row per expert
        slot.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Activations [T, R, K], float16 or bfloat16.
            w (array): Packed mxfp4 weights, uint32 [E, N, K/8].
            scales (array): E8M0 scales, uint8 [E, N, K/32].
            bias (array): Expert biases [E, N].
            indices (array): Expert indices [T, R].

        Returns:
            array: [T, R, N] in the dtype of ``x``.
      )pbdoc");
}

// Registers the wire-byte MoE bindings: two GLU gathers that yield per-slot activations, a plain
// gathered matvec, two down projections that fold the routing mix into the matvec, and the router
// top-k. The router's indices and scores have the shapes the mix projections take.
void bind_moe_zq(nb::module_& m) {
  // act and limit are positional with defaults, so moe_glu_gather_zq(x, g, u, "q4_k", idx) runs
  // silu. Because limit defaults to 0.0, 'silu_limit' needs an explicit positive limit. K must
  // fill whole codec blocks: K = 4096 is 16 blocks of 256, while K = 4000 fits the 32-weight
  // codecs (125 blocks) but no 256-weight one. zorq_type and act cross into C++ through the string
  // caster.
  m.def("moe_glu_gather_zq", &zorvane::moe_glu_gather_zq, "x"_a, "gate_w"_a, "up_w"_a,
        "zorq_type"_a, "indices"_a, "act"_a = "silu", "limit"_a = 0.0f, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        Fused MoE GLU gather for block-quantized expert stacks: gate and up expert
        matvecs share each activation load and the epilogue act(g) * u runs
        in the same dispatch. No biases; decode-shaped.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Activations [T, K], float16 or bfloat16, K a whole
                number of the codec's blocks (of 256 weights, or 32 for q4_0,
                q4_1, q5_0, q5_1, q8_0 and iq4_nl).
            gate_w (array): uint8 wire bytes (n_experts, N, bytes_per_row).
            up_w (array): uint8 wire bytes of the same shape.
            zorq_type (str): A codec with a fused kernel (full GGUF matrix).
            indices (array): Expert indices [T, R].
            act (str): 'silu' (default), 'gelu' (tanh approximation) or
                'silu_limit' (silu(min(g, limit)) * clip(u, -limit, limit),
                the deepseek-v4 LimitedSwiGLU, which requires limit > 0).
            limit (float): Clamp bound of 'silu_limit', ignored otherwise.

        Returns:
            array: [T, R, N] in the dtype of ``x``.
      )pbdoc");

  // Uses the same wire-byte layout and block rule as moe_glu_gather_zq, but has no act. Each slot
  // row x[t, r] of length K is multiplied by the [N, K] matrix of expert indices[t, r], giving one
  // output row per slot. The result therefore keeps the R axis that the mix variants below sum
  // away.
  m.def("gather_qmv_zq", &zorvane::gather_qmv_zq, "x"_a, "w"_a, "zorq_type"_a, "indices"_a,
        nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Gathered matvec for block-quantized expert stacks (the MoE down projection).
        One activation row per expert slot.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Activations [T, R, K], float16 or bfloat16, K a whole
                number of the codec's blocks, as for ``moe_glu_gather_zq``.
            w (array): uint8 wire bytes (n_experts, N, bytes_per_row).
            zorq_type (str): A codec with a fused kernel.
            indices (array): Expert indices [T, R].

        Returns:
            array: [T, R, N] in the dtype of ``x``.
      )pbdoc");

  // shexp_zorq_type defaults to the empty string, which the docstring defines as reusing
  // zorq_type; a different shared codec is limited to combinations with q6_k or q8_0. The shared
  // expert takes the extra last slot, so with R = 8 routed experts the output has 9 slots and [:,
  // 8] holds the shared expert's activation. There is no limit argument, so act offers only 'silu'
  // and 'gelu'.
  m.def("moe_glu_gather_shexp_zq", &zorvane::moe_glu_gather_shexp_zq, "x"_a, "gate_w"_a,
        "up_w"_a, "shexp_gate_w"_a, "shexp_up_w"_a, "zorq_type"_a, "indices"_a, "act"_a = "silu",
        "shexp_zorq_type"_a = "", nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        moe_glu_gather_zq with the block's shared expert folded in as one
        extra slot, the last, fed by single-expert 2-D wire-byte tensors whose
        rows match the expert stack.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Activations [T, K], as for ``moe_glu_gather_zq``.
            gate_w (array): uint8 wire bytes (n_experts, N, bytes_per_row).
            up_w (array): uint8 wire bytes of the same shape.
            shexp_gate_w (array): Shared-expert gate wire bytes (N, bytes_per_row).
            shexp_up_w (array): Shared-expert up wire bytes (N, bytes_per_row).
            zorq_type (str): The expert codec.
            indices (array): Expert indices [T, R].
            act (str): 'silu' (default) or 'gelu'.
            shexp_zorq_type (str): The shared-expert codec; '' (default)
                means zorq_type. Mixed combinations only with q6_k or q8_0.

        Returns:
            array: [T, R + 1, N] in the dtype of ``x``.
      )pbdoc");

  // S counts the shared slot, so indices has one column fewer than scores. With top_k = 8 and S =
  // 9, x is [T, 9, K], indices is [T, 8] and scores is [T, 9]. These are the shapes
  // moe_router_topk emits with shared_gate set. The slot axis is dropped: each slot's product is
  // weighted by its score and summed in float32, then cast back to the dtype of x.
  m.def("gather_qmv_mix_zq", &zorvane::gather_qmv_mix_zq, "x"_a, "w"_a, "shexp_w"_a,
        "zorq_type"_a, "indices"_a, "scores"_a, "shexp_zorq_type"_a = "", nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        Gathered down projection with the routing mix folded in: every slot
        (the last being the shared expert) is accumulated in float32 weighted
        by its score, replacing a gather, a weighted sum and the shared add.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Activations [T, S, K], float16 or bfloat16, K a whole
                number of the codec's blocks, as for ``moe_glu_gather_zq``.
            w (array): uint8 wire bytes (n_experts, N, bytes_per_row).
            shexp_w (array): Shared-expert wire bytes (N, bytes_per_row).
            zorq_type (str): The expert codec.
            indices (array): Expert indices [T, S - 1].
            scores (array): Mix weights [T, S], cast to float32.
            shexp_zorq_type (str): The shared-expert codec, as for
                ``moe_glu_gather_shexp_zq``.

        Returns:
            array: [T, N] in the dtype of ``x``.
      )pbdoc");

  // For blocks without a shared expert, indices and scores both have S columns, every slot is
  // routed, and no shexp arguments exist. With S = 4, output row t is the float32 sum over the
  // four slots of scores[t, s] times the product of expert indices[t, s] with x[t, s].
  m.def("gather_qmv_mix_ns_zq", &zorvane::gather_qmv_mix_ns_zq, "x"_a, "w"_a, "zorq_type"_a,
        "indices"_a, "scores"_a, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Gathered down projection with the routing mix folded in, no shared
        expert: each of the S routed slots is accumulated in float32 weighted
        by its score.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Activations [T, S, K], float16 or bfloat16.
            w (array): uint8 wire bytes (n_experts, N, bytes_per_row).
            zorq_type (str): The expert codec.
            indices (array): Expert indices [T, S].
            scores (array): Mix weights [T, S], cast to float32.

        Returns:
            array: [T, N] in the dtype of ``x``.
      )pbdoc");

  // The defaults give a softmax router with renormalised picks, a trailing shared-gate column, no
  // bias, no per-expert scale and scale 1.0. With shared_gate true and 129 logit columns, E = 128
  // and column 128 feeds the sigmoid in scores[:, top_k]; top_k = 8 then yields indices [T, 8] and
  // scores [T, 9]. With shared_gate false, all 129 columns are experts and scores is [T, 8].
  // "sqrtsoftplus" needs norm_topk_prob left true.
  m.def("moe_router_topk", &zorvane::moe_router_topk, "logits"_a, "top_k"_a,
        "norm_topk_prob"_a = true, "shared_gate"_a = true, "per_expert_scale"_a = nb::none(),
        "bias"_a = nb::none(), "scoring"_a = "softmax", "scale"_a = 1.0f, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        Router top-k in one dispatch: f32 scoring over the first E columns
        (softmax, or sqrtsoftplus = sqrt(softplus(x)) for deepseek-v4),
        top_k selection with the lowest index winning ties, optionally ranked
        by score + bias, optional renormalisation, an optional per-expert
        scale on the picked scores, a uniform scale on the emitted routed
        scores and, when shared_gate, the sigmoid of column E (the
        shared-expert gate logit) in the last scores slot.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            logits (array): Router logits [T, E + shared_gate], E <= 1024.
            top_k (int): Experts per token, <= 16.
            norm_topk_prob (bool): Renormalise the picked scores; required
                for sqrtsoftplus (the renormalisation carries the model's
                1e-20 guard).
            shared_gate (bool): The logits carry a trailing shared-gate column.
            per_expert_scale (array, optional): [E] multiplier applied after
                renormalisation, cast to float32.
            bias (array, optional): [E] selection bias
                (``e_score_correction_bias``); the emitted scores stay
                unbiased.
            scoring (str): "softmax" or "sqrtsoftplus".
            scale (float): Uniform multiplier on the emitted routed scores
                (``routed_scaling_factor``).

        Returns:
            list[array]: [indices, scores], indices [T, top_k] uint32 and
            scores [T, top_k + shared_gate] float32.
      )pbdoc");
}

}  // namespace zorvane::python
