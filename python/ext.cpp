// The extension module _ext: thin bindings over libzorvane.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.h"

namespace nb = nanobind;

NB_MODULE(_ext, m) {
  m.doc() = "zorvane: standalone GGUF K-quant ops for MLX (custom Metal kernels).";
  // Registration follows the module's function table order.
  zorvane::python::bind_catalogue(m);
  zorvane::python::bind_kernel_access(m);
  zorvane::python::bind_cpu_neon(m);
  zorvane::python::bind_nax(m);
  zorvane::python::bind_dequantize(m);
  zorvane::python::bind_qmm(m);
  zorvane::python::bind_attention(m);
  zorvane::python::bind_moe_mxfp4(m);
  zorvane::python::bind_dsa(m);
  zorvane::python::bind_moe_zq(m);
  zorvane::python::bind_rmsnorm(m);
  zorvane::python::bind_gather(m);
  zorvane::python::bind_seg(m);
  zorvane::python::bind_quantize(m);
  zorvane::python::bind_gguf(m);
  zorvane::python::bind_events(m);
}
