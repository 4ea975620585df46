// The fused RMSNorm operations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/variant.h>
#include <nanobind/stl/vector.h>

#include <mlx/array.h>

#include "fused/rmsnorm.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

void bind_rmsnorm(nb::module_& m) {
  // scale is positional with a None default, so add_rmsnorm(h, r, w, 1e-6) multiplies by 1.0. A
  // scale must be a size-1 array in the dtype of h, for example one bfloat16 element, not a Python
  // float. The norm applies to h alone, and residual is added after it.
  m.def("add_rmsnorm", &zorvane::add_rmsnorm, "h"_a, "residual"_a, "weight"_a, "eps"_a,
        "scale"_a = nb::none(), nb::kw_only(), "stream"_a = nb::none(),
        R"doc(
        Fused post-norm residual: (residual + rms_norm(h, weight)) * scale
        in one dispatch, all arithmetic in float32.

        Args:
            h (array): Activations [..., D], float16 or bfloat16.
            residual (array): The residual, same shape and dtype as ``h``.
            weight (array): Norm weight [D] in the dtype of ``h``.
            eps (float): The rms_norm epsilon.
            scale (array, optional): Size-1 epilogue scalar in the dtype of
                ``h``; 1.0 when absent.

        Returns:
            array: The result, in the shape and dtype of ``h``.
      )doc");

  // The three weights share the mean-square of x, so one reduction over D serves all three norms.
  // The outputs come back as a Python list through the vector caster, in the order w0, w1, w2.
  m.def("rmsnorm_multi3", &zorvane::rmsnorm_multi3, "x"_a, "w0"_a, "w1"_a, "w2"_a, "eps"_a,
        nb::kw_only(), "stream"_a = nb::none(),
        R"doc(
        Three rms_norms of one tensor in one dispatch, sharing the
        mean-square reduction of x.

        Args:
            x (array): Activations [..., D], float16 or bfloat16.
            w0 (array): Norm weight [D] in the dtype of ``x``.
            w1 (array): Norm weight [D] in the dtype of ``x``.
            w2 (array): Norm weight [D] in the dtype of ``x``.
            eps (float): The rms_norm epsilon.

        Returns:
            list[array]: [rms_norm(x, w0), rms_norm(x, w1),
            rms_norm(x, w2)].
      )doc");

  // a and b are normalised separately, each with its own mean-square and weight, and only then
  // summed; the single eps applies to both. For D = 4096, that is two reductions over 4096 values
  // per row before the add.
  m.def("rmsnorm2_add", &zorvane::rmsnorm2_add, "a"_a, "wa"_a, "b"_a, "wb"_a, "eps"_a,
        nb::kw_only(), "stream"_a = nb::none(),
        R"doc(
        Fused branch merge: rms_norm(a, wa) + rms_norm(b, wb) in one
        dispatch, all arithmetic in float32.

        Args:
            a (array): Activations [..., D], float16 or bfloat16.
            wa (array): Norm weight [D] for ``a``.
            b (array): Activations in the shape and dtype of ``a``.
            wb (array): Norm weight [D] for ``b``.
            eps (float): The rms_norm epsilon.

        Returns:
            array: The sum, in the shape and dtype of ``a``.
      )doc");
}

}  // namespace zorvane::python
