// Kernel-library and capability queries, and the quantized linear operations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/variant.h>

#include <mlx/array.h>

#include "core/zq_neon.h"
#include "ops/dequantize.h"
#include "ops/kernel_access.h"
#include "python/bindings.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace zorvane::python {

// Both kernel-library queries take no arguments, so neither m.def carries argument annotations.
// The adjacent string literals in each docstring join into one string at compile time.
void bind_kernel_access(nb::module_& m) {
  m.def("metallib_dir", &zorvane::metallib_dir,
        "Return the directory holding the kernel library zorvane.metallib that ships with this "
        "module.");
  m.def("metallib_loads", &zorvane::metallib_loads,
        "Load the kernel library zorvane.metallib through the Metal device, as a self-check of "
        "the toolchain; returns True or raises the device's error.");
}

// ZQ_CPU_NEON is read at every call, so a cached result goes stale if the variable changes later
// in the process.
void bind_cpu_neon(nb::module_& m) {
  m.def("cpu_neon_available", &zorvane::zq_cpu_neon_available,
        "True when the int8 dot-product CPU GEMV kernels can run here: arm64 builds with the "
        "dotprod extension run them on NEON, x86-64 builds on their own SSE2 / AVX2 / AVX-VNNI / "
        "AVX-512 VNNI forms; False when ZQ_CPU_NEON=0 (read at every call).");
}

// nax_available reports hardware only, while nax_gather_enabled adds the per-codec and environment
// conditions. The second can therefore be False where the first is True.
void bind_nax(nb::module_& m) {
  m.def("nax_available", &zorvane::nax_available,
        "True when the GPU supports the NAX (tensor-core) matmul kernels.");
  // The environment check is a prefix test on '1': ZQ_DISABLE_NAX set to "1" or "10" turns the
  // leaf off, while "0", "" or "true" leave it on. nb::arg("zorq_type") gives the single parameter
  // its keyword name.
  m.def("nax_gather_enabled", &zorvane::nax_gather_enabled, nb::arg("zorq_type"),
        "True when gather_qmm's sorted-rhs NAX GEMM leaf can serve this codec here: NAX hardware "
        "present, the codec ships NAX kernels, and ZQ_DISABLE_NAX does not start with '1' (read "
        "live; unset, \"0\" or \"\" leave it on). "
        "Sorted-prefill callers defer to gather_qmm when this holds.");
}

void bind_dequantize(nb::module_& m) {
  // dtype defaults to None, which resolves to float16. scales stays a required positional argument
  // although the kernel ignores it, so the scales array returned by quantize can be passed
  // straight back.
  m.def("dequantize", &zorvane::dequantize, "w"_a, "scales"_a, "zorq_type"_a,
        "dtype"_a = nb::none(), nb::kw_only(), "stream"_a = nb::none(),
        R"doc(
        Dequantize GGUF wire bytes (any codec of codecs()) to a float array.

        Args:
            w (array): uint8 wire bytes whose last dimension is a multiple of the
                codec's ``bytes_per_block``.
            scales (array): Vestigial placeholder (the scales live inside ``w``);
                the kernel ignores it.
            zorq_type (str): Codec name, for example ``"q4_k"`` or ``"q8_0"``.
            dtype (Dtype, optional): Output float dtype. Default: ``float16``.

        Returns:
            array: The dequantized weights.
      )doc");
}

}  // namespace zorvane::python
