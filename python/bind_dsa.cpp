/*
 * Binds a sparse-attention pipeline. Indexer scores, computed either at full width or at decode
 * width, feed `dsa_topk_indices`, whose indices select the pooled rows that `dsa_sparse_attention`
 * gathers; two fused quantization round trips are bound alongside. Each stage recomputes a query's
 * visible pooled prefix as (offset + row + 1) // ratio, so the offset and ratio passed to the
 * scorer, the top-k and the attention must agree. Every binding forwards directly to its C++
 * function with `stream` keyword-only, and nothing is checked at this layer.
 */
#include <nanobind/stl/variant.h>

#include "fused/dsa.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

void bind_dsa(nb::module_& m) {
  // Every argument before `stream` is required and may be positional. For example, with
  // q_offset=100 and compress_ratio=4, query row 2 has horizon (100+2+1)/4 = 25, so index slots
  // holding 25 or more are masked.
  m.def("dsa_sparse_attention", &zorvane::dsa_sparse_attention, "q"_a, "local_kv"_a, "pooled"_a,
        "topk_indices"_a, "sinks"_a, "scale"_a, "q_offset"_a, "compress_ratio"_a,
        "local_window"_a, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        DeepSeek-V4-Flash sparse attention: sliding local window + gathered
        indexer-selected pooled rows + per-head attention sinks in one
        dispatch (flash online softmax, float32 accumulation). qL >= 1, so
        decode, MTP verify (qL = 2) and prefill all run this kernel.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            q (array): Queries [B, 64, qL, 512], float16 or bfloat16.
            local_kv (array): Sliding-window KV [B, 1, localL, 512] (K and V
                share the latent), in temporal order, localL >= qL.
            pooled (array): Compressed pooled rows [B, P, 512].
            topk_indices (array): uint32 pooled-row indices [B, 1, qL, N];
                slots at or beyond the causal horizon
                (q_offset + pos + 1) / compress_ratio are masked out in the
                kernel.
            sinks (array): Per-head sink logits [64].
            scale (float): Attention scale (1/sqrt(512)).
            q_offset (int): Absolute position of the chunk start.
            compress_ratio (int): Pooled compression ratio.
            local_window (int): Sliding-window size (128).

        Returns:
            array: [B, 64, qL, 512] in the input dtype.
      )pbdoc");

  // By default causal is on, causal_q_offset is -1 and compress_ratio is 1. With N=256 and M=64
  // the offset becomes 192, so row m sees pooled rows n < 193+m. With compress_ratio=4 the caller
  // passes the real position, for example 1000, and row 0 then sees n < 1001//4 = 250.
  m.def("dsa_indexer_scores", &zorvane::dsa_indexer_scores, "queries"_a, "keys"_a, "weights"_a,
        "causal"_a = true, "unused_causal_prefix_topk"_a = 0, "skip_causal_future_store"_a = false,
        "causal_q_offset"_a = -1, "compress_ratio"_a = 1, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        DeepSeek-V4-Flash lightning-indexer relevance scores (steel GEMM):
        out[b, 0, m, n] = sum_h relu(q[b, h, m] . k[b, 0, n]) * w[h, m]. The
        result feeds dsa_topk_indices, which picks the pooled rows
        dsa_sparse_attention gathers.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            queries (array): [B, H, M, 128], H 32 or 64, M % 64 == 0, float16
                or bfloat16 (decode pads its single query row to 64 and keeps
                output row 0).
            keys (array): Pooled indexer keys [B, 1, N, 128], N % 64 == 0.
            weights (array): Per-head query weights [B, M, H] or
                [B, H, M, 1].
            causal (bool): Mask with -inf the pooled rows
                n >= (causal_q_offset + m + 1) // compress_ratio.
            unused_causal_prefix_topk (int): Skip writing tiles whose rows all
                fall inside a causal prefix of that many keys (with causal
                only; pair with dsa_topk_indices of that topk and the same
                causal prefix).
            skip_causal_future_store (bool): Leave fully masked future tiles
                unwritten instead of storing -inf (with causal only).
            causal_q_offset (int): Absolute position of query row 0; -1
                means N - M, which is a position only when compress_ratio
                is 1. With compress_ratio > 1 and causal, -1 raises
                ValueError: N pooled rows cover N * compress_ratio to
                N * compress_ratio + compress_ratio - 1 positions, so the
                caller passes the query's absolute position.
            compress_ratio (int): Positions per pooled row (1: none).

        Returns:
            array: Scores [B, 1, M, N] in the input dtype.
      )pbdoc");

  // `bucketed` and `causal_valid_prefix` default to off. The q_offset given here should equal the
  // causal_q_offset given to the scorer. For example, with q_offset=10 and ratio 1, row 0 has an
  // 11-column prefix that fits in topk=512, so it emits 0..10 and fills slots 11..511 with
  // 0xFFFFFFFF. With the default offset K-L=4092, row 0 has 4093 columns, which exceeds 2048, so
  // the scan is only clamped.
  m.def("dsa_topk_indices", &zorvane::dsa_topk_indices, "scores"_a, "topk"_a,
        "bucketed"_a = false, "causal_valid_prefix"_a = false, "q_offset"_a = -1,
        "compress_ratio"_a = 1, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        Per-row top-k arg-select over 16-bit float scores (2-pass radix
        select, one threadgroup per row). The selected index set matches a
        full sort but the order within a row does not (ties at the threshold
        are admitted in scan order), which dsa_sparse_attention does not
        mind.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            scores (array): [B, 1, L, K], float16 or bfloat16, K >= topk.
            topk (int): 512 or 2048.
            bucketed (bool): Deterministic bucketed emission (entries above
                the threshold before entries equal to it).
            causal_valid_prefix (bool): Clamp each row's scan to its causal
                prefix, the columns n < (q_offset + row % L + 1) //
                compress_ratio; when that fits inside topk, emit the identity
                prefix and fill the later places with 0xFFFFFFFF.
            q_offset (int): Absolute position of row 0; -1 means K - L,
                which is a position only when compress_ratio is 1. With
                compress_ratio > 1 and causal_valid_prefix, -1 raises
                ValueError: pass the query's absolute position (the same
                one the indexer scores were given).
            compress_ratio (int): Positions per pooled row (1: none).

        Returns:
            array: uint32 indices [B, 1, L, topk].
      )pbdoc");

  // `q_offset` and `ratio` are required here, with no -1 shortcut. For example, with q_offset=99,
  // ratio=4 and qL=2, row 0 sees p < 100//4 = 25 and row 1 sees p < 101//4 = 25. Both rows
  // therefore score pooled rows 25 and up as the finite minimum, and the [B,1,2,P] result goes
  // straight into `dsa_topk_indices`.
  m.def("dsa_indexer_score_decode", &zorvane::dsa_indexer_score_decode, "queries"_a, "keys"_a,
        "weights"_a, "q_offset"_a, "ratio"_a, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Decode-width lightning-indexer scores, fused:
        out[b, 0, j, p] = sum_h relu(q[b, h, j] . k[b, p]) * w[b, j, h] for
        qL <= 4 query rows without materialising the [H, P] per-head scores.
        The result selects the same rows as the unfused computation when any
        positive global scale is folded out. Pooled row p is visible to query
        j if and only if p < (q_offset + j + 1) // ratio, and invisible rows
        score the dtype's finite minimum.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            queries (array): [B, 64, qL, 128], qL in [1, 4], float16 or
                bfloat16.
            keys (array): The pooled indexer key cache [B, P, 128].
            weights (array): [B, qL, 64].
            q_offset (int): Absolute position of query row 0's step.
            ratio (int): Pooled compression ratio.

        Returns:
            array: [B, 1, qL, P], shaped for dsa_topk_indices.
      )pbdoc");

  // Takes only x and a keyword `stream`. The trailing 128 elements form one Hadamard row, which is
  // then split into four 32-element FP4 blocks, each with its own power-of-two scale. For example,
  // a block with amax 3 gives amax/6 = 0.5, so its scale is 2^-1.
  m.def("dsa_indexer_qat", &zorvane::dsa_indexer_qat, "x"_a, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        DeepSeek-V4-Flash indexer activation QAT round-trip, fused: the
        128-wide Hadamard transform (MLX hadamard_transform's butterfly order
        and 1/sqrt(128) scale, bit-exactly) followed by the per-32-block
        FP4-E2M1 round trip (scale 2^ceil(log2(amax/6)) with an FLT_MIN*6
        amax floor, clamp to +-6, ties to even), one kernel in place of the
        multi-pass chain.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Any shape with a trailing dimension of 128, float16,
                bfloat16 or float32.

        Returns:
            array: The same shape and dtype.
      )pbdoc");

  // `n_rot` is required. For example, D=576 with n_rot=64 leaves 512 leading dimensions, meeting
  // the % 64 rule, which form eight FP8 blocks; a block with amax 224 gives 224/448 = 0.5 and a
  // scale of 2^-1.
  m.def("dsa_kv_qat", &zorvane::dsa_kv_qat, "x"_a, "n_rot"_a, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        DeepSeek-V4-Flash main-attention KV QAT round-trip, fused: the
        per-64-block FP8-E4M3FN round trip (scale 2^ceil(log2(amax/448)) with
        a 1e-4 amax floor, clamp to +-448, ties to even) on the leading
        D - n_rot dimensions, the trailing n_rot RoPE dimensions exempt, then
        the whole row rounded through float16, bit-identical to the split,
        fp8 core, concatenation and cast chain it replaces.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            x (array): Any shape with trailing dimension D,
                (D - n_rot) % 64 == 0, float16, bfloat16 or float32.
            n_rot (int): The trailing RoPE dimensions excluded from the fp8
                step.

        Returns:
            array: The same shape and dtype.
      )pbdoc");
}

}  // namespace zorvane::python
