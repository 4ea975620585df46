/*
 * Exposes the mixture-of-experts gather quantized matmul as a single binding that forwards to
 * `zorvane::gather_qmm`. The optional, string and variant casters included here convert the
 * None-defaulted index arguments, the codec name and the stream.
 */
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include "ops/gather_qmm.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

void bind_gather(nb::module_& m) {
  // `scales` is required and positional even though it is ignored, and None indices become an
  // arange. On the CPU, with x of shape [..., 4, K], four matrices routed to one expert give 16
  // rows and take the 8-bit path, while a fifth gives 20 rows and falls back to float.
  m.def("gather_qmm", &zorvane::gather_qmm, "x"_a, "w"_a, "scales"_a, "zorq_type"_a,
        "lhs_indices"_a = nb::none(), "rhs_indices"_a = nb::none(), "transpose"_a = true,
        "sorted_indices"_a = false, nb::kw_only(), "stream"_a = nb::none(),
        R"pbdoc(
        Gather (mixture-of-experts) quantized matmul for GGUF block-quantized weights.

        On the CPU the activation matrices routed to one expert are stacked
        into one product. With ``transpose=True`` and at most 16 rows in all
        (matrices routed to that expert times ``x.shape[-2]``) their
        activations are rounded to 8-bit integers, one scale per block, as in
        quantized_matmul (about 0.6% relative error; not with ZQ_CPU_NEON=0,
        nor for the rows and results quantized_matmul computes in float);
        with more rows, or ``transpose=False``, the expert's weights are
        decoded and multiplied in float. A token's result can therefore move
        slightly when a 17th row joins its expert.

        Args:
            x (array): Float activations of rank 2 or more [..., M, K].
            w (array): uint8 wire bytes (n_experts, out_dims, bytes_per_row).
            scales (array): Placeholder; the scales live inside the blocks
                and the kernels ignore this argument.
            zorq_type (str): Codec name, for example "q4_k".
            lhs_indices (array, optional): uint32 indices selecting the
                activation matrices of x; defaults to a plain arange.
            rhs_indices (array, optional): uint32 indices selecting the expert
                matrices of w; defaults to a plain arange.
            transpose (bool): Whether each expert matrix is [out, in].
                Default True.
            sorted_indices (bool): A hint that the indices are sorted.
                Default False.

        Returns:
            array: The products, shaped like the broadcast indices followed
            by [M, out_dims], in the dtype of ``x``, float32 becoming
            bfloat16.
      )pbdoc");
}

}  // namespace zorvane::python
