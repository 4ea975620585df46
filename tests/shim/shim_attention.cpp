// extern "C" access to the attention operations' GPU evaluation on the host
// backend, so that the Python tests can hold it against numpy. q, k and v are
// each a flat buffer viewed with a shape, element strides and an element
// offset (as_strided), so cache slices and other strided layouts reach the
// front as built in Python. Element types: 1 float16, 2 bfloat16.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

#include "fused/attention.h"
#include "tests/shim/shim_common.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

mx::Dtype half_type(int type) {
  switch (type) {
    case 1: return mx::float16;
    case 2: return mx::bfloat16;
    default: throw std::logic_error("bad type");
  }
}

}  // namespace

extern "C" {

const char* zq_shim_attn_last_error() { return last_error.c_str(); }

// op 0 sdpa_vector (causal), 1 sdpa_decode_gqa (sinks of n_sinks floats when
// not null, splits, tile_c), 2 sdpa_fa_verify (q_len, splits). The node is
// built on the CPU stream and evaluated by a copy of its primitive on the host
// GPU backend; `names` receives the dispatched kernels, ';'-separated.
int zq_shim_sdpa(int op, void* out, size_t out_bytes, int type, const void* qb, size_t q_elems,
                 const int* q_shape, const int64_t* q_strides, int64_t q_offset, const void* kb,
                 size_t k_elems, const int* k_shape, const int64_t* k_strides, int64_t k_offset,
                 const void* vb, size_t v_elems, const int* v_shape, const int64_t* v_strides,
                 int64_t v_offset, float scale, int causal, const float* sinks, int n_sinks,
                 int splits, int tile_c, int q_len, char* names, size_t names_cap) {
  try {
#ifdef __APPLE__
    throw std::logic_error("the host GPU path exists only on hosts without Metal");
#else
    const mx::Dtype t = half_type(type);
    mx::array q = view(qb, q_elems, t, 4, q_shape, q_strides, q_offset);
    mx::array k = view(kb, k_elems, t, 4, k_shape, k_strides, k_offset);
    mx::array v = view(vb, v_elems, t, 4, v_shape, v_strides, v_offset);
    std::optional<mx::array> sk;
    if (sinks) sk = mx::array(sinks, mx::Shape{n_sinks}, mx::float32);
    const mx::Stream gs(0, mx::Device::gpu);
    mx::array y = op == 0   ? sdpa_vector(q, k, v, scale, causal != 0, mx::Device::cpu)
                  : op == 1 ? sdpa_decode_gqa(q, k, v, scale, sk, splits, tile_c, mx::Device::cpu)
                            : sdpa_fa_verify(q, k, v, scale, q_len, splits, mx::Device::cpu);
    std::vector<mx::array> inputs = y.inputs();
    mx::eval(inputs);
    std::vector<mx::array> outs = {mx::array(y.shape(), y.dtype(), nullptr, {})};
    gpu::host::reset(gs);
    if (auto* p = dynamic_cast<ZorqSDPA*>(&y.primitive()))
      ZorqSDPA(gs, p->scale(), p->causal()).eval_gpu(inputs, outs);
    else if (auto* g = dynamic_cast<ZorqSDPAGQA*>(&y.primitive()))
      ZorqSDPAGQA(gs, g->scale(), g->splits(), g->tile_c()).eval_gpu(inputs, outs);
    else {
      auto& f = dynamic_cast<ZorqSDPAFAVerify&>(y.primitive());
      ZorqSDPAFAVerify(gs, f.scale(), f.q_len(), f.splits()).eval_gpu(inputs, outs);
    }
    std::string joined;
    for (const auto& r : gpu::host::dispatches(gs)) joined += (joined.empty() ? "" : ";") + r.kernel;
    gpu::host::reset(gs);
    if (outs[0].nbytes() != out_bytes) throw std::logic_error("output buffer has the wrong size");
    std::memcpy(out, outs[0].data<uint8_t>(), out_bytes);
    put_name(names, names_cap, joined);
    return 0;
#endif
  } catch (const std::exception& e) {
    last_error = e.what();
    return -1;
  }
}

}  // extern "C"
