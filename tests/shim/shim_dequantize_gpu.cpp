// dequantize's GPU evaluation on the host backend, for the Python tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

#include "gpu/host.h"
#include "ops/dequantize.h"

namespace mx = mlx::core;

// Decodes `rows` rows of `row_bytes` wire bytes into dst (out_type 0 float32,
// 1 float16, 2 bfloat16) through ZorqDequantize::eval_gpu. Reports the
// recorded kernel name (NUL-terminated, truncated to kernel_cap), grid and
// threadgroup sizes and whether the grid counted threadgroups. Returns 0, or
// -1 on an exception.
extern "C" int zq_shim_dequantize_gpu(const char* codec, const uint8_t* src, int rows,
                                      int row_bytes, void* dst, int out_type, char* kernel,
                                      size_t kernel_cap, size_t* grid, size_t* group,
                                      int* threadgroups) {
  try {
    const mx::Dtype types[] = {mx::float32, mx::float16, mx::bfloat16};
    mx::array w(src, mx::Shape{rows, row_bytes}, mx::uint8);
    mx::array scales = mx::zeros({1}, mx::uint8);
    mx::eval({w, scales});
    const mx::Stream s(0, mx::Device::gpu);
    zorvane::gpu::host::reset(s);
    mx::array y = zorvane::dequantize(w, scales, codec, types[out_type], s);
    std::vector<mx::array> outs{y};
    y.primitive().eval_gpu(y.inputs(), outs);
    std::memcpy(dst, y.data<uint8_t>(), y.nbytes());

    const auto& r = zorvane::gpu::host::dispatches(s).back();
    std::snprintf(kernel, kernel_cap, "%s", r.kernel.c_str());
    const size_t g[3] = {r.grid.x, r.grid.y, r.grid.z}, t[3] = {r.group.x, r.group.y, r.group.z};
    std::copy(g, g + 3, grid);
    std::copy(t, t + 3, group);
    *threadgroups = r.threadgroups;
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}
