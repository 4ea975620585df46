// extern "C" access to the GPU evaluation of the fused RMSNorm operations on
// the host backend, so that the Python tests can hold it against numpy.
// Element type codes: 1 float16, 2 bfloat16; values are passed as 16-bit patterns.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

#include "fused/rmsnorm.h"
#include "tests/shim/shim_common.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

mx::array from_bits(const void* p, mx::Shape shape, int type) {
  return copy_in(p, std::move(shape), type == 1 ? mx::float16 : mx::bfloat16);
}

}  // namespace

extern "C" {

const char* zq_shim_rmsnorm_last_error() { return last_error.c_str(); }

// op 0: add_rmsnorm(a, b, w0, eps, scale or none); 1: rmsnorm_multi3(a, w0,
// w1, w2, eps); 2: rmsnorm2_add(a, w0, b, w1, eps). a and b are [rows, D].
// Outputs go to out0 (and out1, out2 for op 1); `kernel` receives the name of
// the dispatched kernel and `group` its threadgroup width.
int zq_shim_rmsnorm_gpu(int op, int type, int rows, int D, const void* a, const void* b,
                        const void* w0, const void* w1, const void* w2, const void* scale,
                        float eps, void* out0, void* out1, void* out2, char* kernel,
                        size_t kernel_cap, int* group) {
  try {
#ifdef __APPLE__
    throw std::logic_error("the host GPU path exists only on hosts without Metal");
#else
    const mx::Stream gs(0, mx::Device::gpu);
    gpu::host::reset(gs);
    const mx::Shape act{rows, D}, vec{D};
    std::vector<mx::array> ys;
    if (op == 0) {
      std::optional<mx::array> s;
      if (scale) s = from_bits(scale, {1}, type);
      ys = {add_rmsnorm(from_bits(a, act, type), from_bits(b, act, type), from_bits(w0, vec, type),
                        eps, s, gs)};
    } else if (op == 1) {
      ys = rmsnorm_multi3(from_bits(a, act, type), from_bits(w0, vec, type),
                          from_bits(w1, vec, type), from_bits(w2, vec, type), eps, gs);
    } else {
      ys = {rmsnorm2_add(from_bits(a, act, type), from_bits(w0, vec, type),
                         from_bits(b, act, type), from_bits(w1, vec, type), eps, gs)};
    }
    ys[0].primitive().eval_gpu(ys[0].inputs(), ys);
    void* outs[3] = {out0, out1, out2};
    for (size_t i = 0; i < ys.size(); ++i)
      std::memcpy(outs[i], ys[i].data<uint8_t>(), ys[i].nbytes());
    const auto& recs = gpu::host::dispatches(gs);
    const std::string name = recs.empty() ? "" : recs.back().kernel;
    std::snprintf(kernel, kernel_cap, "%s", name.c_str());
    *group = recs.empty() ? 0 : int(recs.back().group.x);
    return 0;
#endif
  } catch (const std::exception& e) {
    last_error = e.what();
    return -1;
  }
}

}  // extern "C"
