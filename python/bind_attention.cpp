// The attention operations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/variant.h>

#include "fused/attention.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

// Registers the three attention entry points on the given module. Each m.def forwards straight to
// a zorvane function, so the Python argument names listed must stay in the same order as that
// function's parameters. Because `stream` follows nb::kw_only(), it can only be passed by keyword.
void bind_attention(nb::module_& m) {
  // The positional order is q, k, v, scale, causal, and causal defaults to true. So
  // `sdpa_vector(q, k, v, 0.0625)` applies the offset causal mask: with qL=2 and kL=10, row 0 sees
  // keys 0..8 and row 1 sees keys 0..9.
  m.def("sdpa_vector", &zorvane::sdpa_vector, "q"_a, "k"_a, "v"_a, "scale"_a, "causal"_a = true,
        nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Vector scaled-dot-product attention for large head dims (256, 512) that
        stock MLX's fused vector allowlist excludes.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            q (array): Queries [B, n_q_heads, qL, D], float16 or bfloat16.
            k (array): Keys [B, n_kv_heads, kL, D]; head and sequence strides
                are free (read in place), D must be contiguous.
            v (array): Values [B, n_kv_heads, kL, D], laid out as ``k``.
            scale (float): Query scale, typically 1/sqrt(D).
            causal (bool): Offset causal mask: query row i sees the keys up
                to kL - qL + i. Default True.

        Returns:
            array: [B, n_q_heads, qL, D] in the dtype of ``q``.
      )pbdoc");

  // `sinks` defaults to None, and `splits` and `tile_c` default to 0. All three may also be given
  // positionally, since only `stream` is keyword-only. A 0 leaves the choice to the C++ side: for
  // example D=256 with tile_c=0 stages 16-row tiles.
  m.def("sdpa_decode_gqa", &zorvane::sdpa_decode_gqa, "q"_a, "k"_a, "v"_a, "scale"_a,
        "sinks"_a = nb::none(), "splits"_a = 0, "tile_c"_a = 0, nb::kw_only(),
        "stream"_a = nb::none(),
        R"pbdoc(
        Decode/verify GQA attention tuned for long KV caches: the key axis
        is split into a fixed number of coarse contiguous chunks, each
        streamed through threadgroup-staged K/V tiles shared by the whole GQA
        group, so device memory reads the KV once per kv-head. At qL 2..4
        every query shares the staged tiles, causally clamped to its own
        trailing position.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            q (array): Queries [B, n_q_heads, qL, D], float16 or bfloat16,
                qL in 1..4, D in {64, 128, 256, 512}.
            k (array): Keys [B, n_kv_heads, kL, D] as for ``sdpa_vector``
                (head_dim contiguous).
            v (array): Values [B, n_kv_heads, kL, D], laid out as ``k``.
            scale (float): Query scale, typically 1/sqrt(D).
            sinks (array, optional): Per-q-head sinks of shape [n_q_heads]:
                an extra softmax logit with no value row.
            splits (int): Key-axis split count, 0 for the default.
            tile_c (int): Staged tile height 8, 16 or 32; 0 (default) chooses
                by head_dim (32 up to D=128, 16 at D=256, 8 at D=512).

        Returns:
            array: [B, n_q_heads, qL, D] in the dtype of ``q``.
      )pbdoc");

  // `q_len` has no default and must be the length before the GQA fold. For example, Hq=32 and
  // Hkv=8 give G=4, so q [1,32,2,D] becomes [1,8,8,D] with q_len=2, and folded row 5 (5 % 2 = 1)
  // sees keys up to kL-2+1.
  m.def("sdpa_fa_verify", &zorvane::sdpa_fa_verify, "q"_a, "k"_a, "v"_a, "scale"_a, "q_len"_a,
        "splits"_a = 0, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Speculative-verify attention on the GPU matrix units for a GQA-folded
        query tile. Fold the GQA group into the query rows first (q
        [1, Hq, q_len, D] reshaped to [1, Hkv, G*q_len, D] with kv-major
        heads) and pass the pre-fold q_len; folded row r is causally clamped
        to key <= kL - q_len + (r % q_len). The query tile (32 rows, or 64 for
        oversized folds such as gqa16 x q_len 4) streams each contiguous KV
        split once, computing S = Q @ K^T and O += P @ V on simdgroup_matrix
        with float32 accumulators and a per-row online softmax; per-split
        partials are merged by the same reduction pass as
        ``sdpa_decode_gqa``.

        On a machine without Metal, evaluating the result raises
        RuntimeError: there is no CPU implementation.

        Args:
            q (array): Folded queries [1, n_kv_heads, G*q_len, D], float16 or
                bfloat16, D 256 or 512, G*q_len <= 64 at D=256 and <= 32 at
                D=512.
            k (array): Keys [1, n_kv_heads, kL, D].
            v (array): Values [1, n_kv_heads, kL, D].
            scale (float): Query scale, typically 1/sqrt(D).
            q_len (int): Pre-fold query length 1..8 (1 is plain GQA decode
                on the matrix units).
            splits (int): Key-axis split count, 0 for the default.

        Returns:
            array: [1, n_kv_heads, G*q_len, D] in the dtype of ``q``.
      )pbdoc");
}

}  // namespace zorvane::python
