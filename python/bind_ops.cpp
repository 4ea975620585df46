// Kernel-library and capability queries, and the quantized linear operations.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "ops/kernel_access.h"
#include "python/bindings.h"

namespace nb = nanobind;

namespace zorvane::python {

void bind_kernel_access(nb::module_& m) {
  m.def("metallib_dir", &zorvane::metallib_dir,
        "Return the directory holding the kernel library zorvane.metallib that ships with this "
        "module.");
  m.def("metallib_loads", &zorvane::metallib_loads,
        "Load the kernel library zorvane.metallib through the Metal device, as a self-check of "
        "the toolchain; returns True or raises the device's error.");
}

void bind_nax(nb::module_& m) {
  m.def("nax_available", &zorvane::nax_available,
        "True when the GPU supports the NAX (tensor-core) matmul kernels.");
  m.def("nax_gather_enabled", &zorvane::nax_gather_enabled, nb::arg("zorq_type"),
        "True when gather_qmm's sorted-rhs NAX GEMM leaf can serve this codec here: NAX hardware "
        "present, the codec ships NAX kernels, and ZQ_DISABLE_NAX is unset (read live). "
        "Sorted-prefill callers defer to gather_qmm when this holds.");
}

}  // namespace zorvane::python
