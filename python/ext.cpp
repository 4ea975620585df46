// The extension module _ext: thin bindings over libzorvane.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "python/bindings.h"

namespace nb = nanobind;

// NB_MODULE defines the initialisation function Python runs on import, and the name _ext must
// match the module name of the built extension file or the import fails.
NB_MODULE(_ext, m) {
  // The text becomes the module's __doc__, which Python's help() shows for _ext.
  m.doc() =
      "zorvane: MLX operations on GGUF block-quantized weights kept as wire bytes (the 19 codecs "
      "of codecs(): K-quant, legacy and IQ). dequantize, quantized_matmul, "
      "quantized_matmul_qmv_bias, gather_qmm, the RMSNorm variants and the event operations run "
      "on the CPU, and on Apple GPUs with Metal kernels; quantize encodes on the CPU, and the "
      "K-quant and legacy codecs also with Metal kernels on Apple GPUs; the fused attention, "
      "sparse-attention (dsa_*) and expert (moe_*, gather_qmv_*) kernels, expert_tile_map and "
      "gather_qmm_seg run only with Metal. load_gguf loads GGUF files zero-copy.";
  // Registration follows the module's function table order.
  zorvane::python::bind_catalogue(m);
  // Each bind_ call adds its family's functions to m, so they are defined on the module in the
  // order of these calls.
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
