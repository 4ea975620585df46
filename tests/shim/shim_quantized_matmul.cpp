// extern "C" access to the quantized matmul's evaluations, so that the Python
// tests can hold both paths against numpy. Element type codes: 0 float32,
// 1 float16, 2 bfloat16. x is given as a flat buffer viewed with a shape,
// element strides and an element offset (as_strided), so batched, broadcast
// and offset activations reach the node exactly as built in Python.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

#include "ops/quantized_matmul.h"
#include "tests/shim/shim_common.h"
#ifndef __APPLE__
#include "gpu/host.h"
#include "tests/common/gpu_operands.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

void copy_out(const mx::array& y, void* out, size_t out_bytes) {
  if (y.nbytes() != out_bytes) throw std::logic_error("output buffer has the wrong size");
  if (out_bytes) std::memcpy(out, y.data<uint8_t>(), out_bytes);
}

// Builds the node on the CPU stream (the front's checks and preparation),
// then evaluates it on the CPU, or hands its inputs, laid out as for a GPU
// stream, to a copy of its primitive there and runs eval_gpu on the host backend.
void evaluate(mx::array y, bool on_gpu, void* out, size_t out_bytes, char* name, size_t cap) {
  if (!on_gpu) {
    mx::eval(y);
    copy_out(y, out, out_bytes);
    put_name(name, cap, "");
    return;
  }
#ifdef __APPLE__
  throw std::logic_error("the host GPU path exists only on hosts without Metal");
#else
  std::vector<mx::array> inputs = zorvane::testing::gpu_operands(y);
  const mx::Stream gs(0, mx::Device::gpu);
  gpu::host::reset(gs);
  mx::array result(y.shape(), y.dtype(), nullptr, {});
  if (auto* p = dynamic_cast<ZorqMatmul*>(&y.primitive())) {
    ZorqMatmul(gs, p->zorq_type(), p->group_size(), p->bits(), p->transpose())
        .eval_gpu(inputs, result);
  } else {
    auto& q = dynamic_cast<ZorqQmvBias&>(y.primitive());
    ZorqQmvBias(gs, q.zorq_type(), q.group_size(), q.bits()).eval_gpu(inputs, result);
  }
  const auto& records = gpu::host::dispatches(gs);
  put_name(name, cap, records.empty() ? "" : records.back().kernel);
  copy_out(result, out, out_bytes);
#endif
}

}  // namespace

extern "C" {

const char* zq_shim_qmm_last_error() { return last_error.c_str(); }

// out = quantized_matmul(view of x, w [w_rows, w_cols], codec, transpose),
// on the CPU (gpu = 0) or the host GPU backend (gpu = 1); `name` receives the
// kernel the GPU evaluation dispatched last.
int zq_shim_quantized_matmul(void* out, size_t out_bytes, const void* x, size_t x_elems, int xtype,
                             int ndim, const int* shape, const int64_t* strides, int64_t offset,
                             const uint8_t* w, int w_rows, int w_cols, const char* codec,
                             int transpose, int gpu, char* name, size_t name_cap) {
  return guarded([&] {
    mx::array xv = view(x, x_elems, float_type(xtype), ndim, shape, strides, offset);
    mx::array wv = copy_in(w, {w_rows, w_cols}, mx::uint8);
    mx::array y = quantized_matmul(xv, wv, mx::array({0}, mx::uint8), codec, transpose != 0,
                                   mx::Device::cpu);
    evaluate(y, gpu != 0, out, out_bytes, name, name_cap);
  });
}

int zq_shim_qmv_bias(void* out, size_t out_bytes, const void* x, int xtype, int K,
                     const uint8_t* w, int N, int w_cols, const void* bias, int gpu, char* name,
                     size_t name_cap) {
  return guarded([&] {
    mx::array xv = copy_in(x, {K}, float_type(xtype));
    mx::array wv = copy_in(w, {N, w_cols}, mx::uint8);
    mx::array bv = copy_in(bias, {N}, float_type(xtype));
    mx::array y = quantized_matmul_qmv_bias(xv, wv, mx::array({0}, mx::uint8), bv, "q8_0",
                                            mx::Device::cpu);
    evaluate(y, gpu != 0, out, out_bytes, name, name_cap);
  });
}

void zq_shim_set_gpu_architecture(const char* name, int generation) {
#ifndef __APPLE__
  gpu::host::set_architecture(name, generation);
#endif
}

}  // extern "C"
