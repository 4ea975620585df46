// Registration of the module's function families, one per source file.
#pragma once

#include <nanobind/nanobind.h>

namespace zorvane::python {

void bind_catalogue(nanobind::module_& m);
void bind_kernel_access(nanobind::module_& m);  // metallib_dir, metallib_loads
void bind_cpu_neon(nanobind::module_& m);       // cpu_neon_available
void bind_nax(nanobind::module_& m);            // nax_available, nax_gather_enabled
void bind_dequantize(nanobind::module_& m);
void bind_qmm(nanobind::module_& m);            // quantized_matmul, quantized_matmul_qmv_bias
void bind_attention(nanobind::module_& m);  // sdpa_vector, sdpa_decode_gqa, sdpa_fa_verify
void bind_moe_mxfp4(nanobind::module_& m);      // moe_glu_gather, gather_qmv_bias
void bind_dsa(nanobind::module_& m);  // the dsa_ sparse-attention family
// moe_glu_gather_zq, gather_qmv_zq, moe_glu_gather_shexp_zq, gather_qmv_mix_zq,
// gather_qmv_mix_ns_zq, moe_router_topk
void bind_moe_zq(nanobind::module_& m);
void bind_rmsnorm(nanobind::module_& m);         // add_rmsnorm, rmsnorm_multi3, rmsnorm2_add
void bind_gather(nanobind::module_& m);         // gather_qmm
void bind_seg(nanobind::module_& m);             // expert_tile_map, gather_qmm_seg
void bind_quantize(nanobind::module_& m);       // quantize
void bind_gguf(nanobind::module_& m);  // load_gguf, zero_copy_view_count, verify_zero_copy_views
void bind_events(nanobind::module_& m);  // arena_alloc, shared_event_*, event_signal, event_wait

}  // namespace zorvane::python
