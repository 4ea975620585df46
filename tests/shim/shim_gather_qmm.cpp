// extern "C" access to both evaluations of the gathered quantized matmul, so
// that the Python tests can hold them against numpy. Element type codes:
// 0 float32, 1 float16, 2 bfloat16. Every array is a flat buffer viewed with a
// shape and element strides (as_strided), so broadcast index grids and batch
// axes reach the node as built in Python; a null index buffer means absent.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

#include "ops/gather_qmm.h"
#include "tests/shim/shim_common.h"
#ifndef __APPLE__
#include "gpu/host.h"
#include "tests/common/gpu_operands.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

extern "C" {

const char* zq_shim_gather_last_error() { return last_error.c_str(); }

// One array argument: buffer, element count, rank, shape, element strides.
struct ZqShimArray {
  const void* data;
  size_t elems;
  int ndim;
  const int* shape;
  const int64_t* strides;
};

// out = gather_qmm(x, w, codec, lhs, rhs, transpose, sorted) built on the CPU
// stream; evaluated there (gpu = 0) or by a copy of its primitive on the host
// GPU backend (gpu = 1). Returns 0, or -1 with the message in last_error.
int zq_shim_gather_qmm(void* out, size_t out_bytes, ZqShimArray x, int xtype, ZqShimArray w,
                       const ZqShimArray* lhs, const ZqShimArray* rhs, const char* codec,
                       int transpose, int sorted, int gpu, char* name, size_t name_cap) {
  try {
    const mx::array xv = view(x.data, x.elems, float_type(xtype), x.ndim, x.shape, x.strides);
    const mx::array wv = view(w.data, w.elems, mx::uint8, w.ndim, w.shape, w.strides);
    auto index = [](const ZqShimArray* a) -> std::optional<mx::array> {
      if (!a) return std::nullopt;
      return view(a->data, a->elems, mx::uint32, a->ndim, a->shape, a->strides);
    };
    mx::array y = gather_qmm(xv, wv, mx::array({0}, mx::uint8), codec, index(lhs), index(rhs),
                             transpose != 0, sorted != 0, mx::Device::cpu);
    mx::array result = y;
    put_name(name, name_cap, "");
    if (!gpu) {
      mx::eval(result);
    } else {
#ifdef __APPLE__
      throw std::logic_error("the host GPU path exists only on hosts without Metal");
#else
      std::vector<mx::array> inputs = zorvane::testing::gpu_operands(y);
      const mx::Stream gs(0, mx::Device::gpu);
      gpu::host::reset(gs);
      const auto& p = dynamic_cast<const ZorqGatherQMM&>(y.primitive());
      result = mx::array(y.shape(), y.dtype(), nullptr, {});
      ZorqGatherQMM(gs, p.zorq_type(), p.group_size(), p.bits(), p.transpose(), p.left_sorted(),
                    p.right_sorted(), p.lhs_default(), p.rhs_default())
          .eval_gpu(inputs, result);
      const auto& records = gpu::host::dispatches(gs);
      put_name(name, name_cap, records.empty() ? "" : records.back().kernel);
#endif
    }
    if (result.nbytes() != out_bytes) throw std::logic_error("output buffer has the wrong size");
    if (out_bytes) std::memcpy(out, result.data<uint8_t>(), out_bytes);
    return 0;
  } catch (const std::exception& e) {
    last_error = e.what();
    return -1;
  }
}

}  // extern "C"
