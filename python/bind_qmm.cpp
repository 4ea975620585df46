/*
 * Registers two GGUF quantized matmul bindings: a general product that accepts any codec and
 * either weight orientation, and a bias-fused decode variant limited to one row and q8_0. Both
 * pass their arguments, in the order named, to the zorvane functions of the same names. stream is
 * keyword-only and defaults to None. The string and variant casters included here carry zorq_type
 * and stream across the boundary.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "ops/quantized_matmul.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

void bind_qmm(nb::module_& m) {
  // The CPU integer path depends on the row count. With transpose=True, x of shape [3, 16, 4096]
  // qualifies (16 rows per batch matrix), while [3, 17, 4096] is computed in float throughout.
  // With transpose=False, w is read as [K, N], so the same bytes give a different product. The
  // default True matches the bytes quantize writes for weights of shape [N, K], which are blocked
  // along K.
  m.def("quantized_matmul", &zorvane::quantized_matmul, "x"_a, "w"_a, "scales"_a, "zorq_type"_a,
        "transpose"_a = true, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Quantized matmul: ``x @ dequant(w).T`` for GGUF block-quantized weights
        (``x @ dequant(w)`` with ``transpose=False``). On the CPU, with
        ``transpose=True`` and at most 16 rows per batch matrix
        (``x.shape[-2]``), the activations are rounded to 8-bit integers,
        one scale per block, unless ZQ_CPU_NEON=0. What those integers cannot
        carry is computed in float instead, with the bits ZQ_CPU_NEON=0 gives
        it: rows holding a NaN or an infinity, rows with a nonzero block whose
        largest magnitude is below 127 x FLT_MIN, and each result that the
        integer arithmetic overflows to an infinity or NaN although its row
        is finite (activations near float32's largest values).

        Args:
            x (array): Float activations [..., K].
            w (array): uint8 wire bytes laid out [N, K] (K counted in weights,
                stored as whole codec blocks) when ``transpose`` is True,
                [K, N] otherwise.
            scales (array): Placeholder; the scales live inside the blocks
                and the kernel ignores this argument.
            zorq_type (str): Codec name, for example "q4_k".
            transpose (bool): Whether ``w`` is [N, K]. Default True.

        Returns:
            array: The product in the dtype of ``x``; float32 ``x`` is
            rounded to bfloat16 before the product, which is bfloat16.
      )pbdoc");

  // There is no transpose parameter, so a [K, N] weight cannot be used here. Other codecs, more
  // than one row or that layout go through quantized_matmul plus a separate add. bias must have
  // length N, the first dimension of w.
  m.def("quantized_matmul_qmv_bias", &zorvane::quantized_matmul_qmv_bias, "x"_a, "w"_a,
        "scales"_a, "bias"_a, "zorq_type"_a, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Bias-fused quantized matmul: ``x @ dequant(w).T + bias`` for GGUF
        weights, with the add fused into the matmul dispatch. Decode-only: x
        must carry exactly one row (x.shape[-2] == 1 after flattening leading
        batch dimensions), else the call raises. Only zorq_type "q8_0" is
        wired so far and transpose is always True; other shapes or codecs use
        quantized_matmul followed by a separate add. On the CPU the row is
        rounded to 8-bit integers, one scale per block, unless ZQ_CPU_NEON=0;
        as in quantized_matmul, a row holding a NaN, an infinity or a nonzero
        block below 127 x FLT_MIN in magnitude, and a result that the integer
        arithmetic overflows although the row is finite, are computed in float.

        Args:
            x (array): Exactly one row of float activations [..., K].
            w (array): uint8 wire bytes [N, K].
            scales (array): Placeholder the kernel ignores.
            bias (array): 1-D bias of length N.
            zorq_type (str): Codec name; only "q8_0".

        Returns:
            array: The biased product in the dtype of ``x``; float32 ``x``
            is rounded to bfloat16 before the product, which is bfloat16.
      )pbdoc");
}

}  // namespace zorvane::python
