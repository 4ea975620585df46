// extern "C" access to the GPU evaluations of the expert tile map and the
// segment GEMM on the host backend, so that the Python tests can hold them
// against numpy and gguf. Element type codes: 0 float32, 1 float16, 2 bfloat16.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

#include "ops/expert_seg.h"
#include "tests/shim/shim_common.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

// The front's node, built on the CPU stream with its inputs evaluated there,
// handed to a copy of its primitive on a GPU stream.
template <typename P, typename... Fields>
std::vector<mx::array> on_host_gpu(const std::vector<mx::array>& ys, Fields... fields) {
#ifdef __APPLE__
  throw std::logic_error("the host GPU path exists only on hosts without Metal");
#else
  std::vector<mx::array> inputs = ys[0].inputs();
  mx::eval(inputs);
  const mx::Stream gs(0, mx::Device::gpu);
  gpu::host::reset(gs);
  std::vector<mx::array> outs;
  for (const auto& y : ys) outs.emplace_back(y.shape(), y.dtype(), nullptr, std::vector<mx::array>{});
  P(gs, fields...).eval_gpu(inputs, outs);
  return outs;
#endif
}

}  // namespace

extern "C" {

const char* zq_shim_seg_last_error() { return last_error.c_str(); }

// map_out must hold map_rows x 3 values, the map's own row count.
int zq_shim_expert_tile_map(const uint32_t* ids, int n, int n_experts, uint32_t* map_out,
                            int map_rows, uint32_t* counts_out) {
  try {
    auto ys = expert_tile_map(copy_in(ids, {n}, mx::uint32), n_experts, mx::Device::cpu);
    if (ys[0].shape(0) != map_rows) throw std::logic_error("the map has another row count");
    auto outs = on_host_gpu<ZorqExpertTileMap>(ys, n_experts);
    std::memcpy(map_out, outs[0].data<uint32_t>(), outs[0].nbytes());
    counts_out[0] = outs[1].data<uint32_t>()[0];
    return 0;
  } catch (const std::exception& e) {
    last_error = e.what();
    return -1;
  }
}

// out (rows x N in the compute type) = gather_qmm_seg(x [rows, K], w [E, N,
// row_bytes], map [map_rows, 3], counts [count]); `name` receives the kernel.
int zq_shim_gather_qmm_seg(void* out, size_t out_bytes, const void* x, int xtype, int rows, int K,
                           const uint8_t* w, int E, int N, int row_bytes, const char* codec,
                           const uint32_t* map, int map_rows, uint32_t count, char* name,
                           size_t name_cap) {
  try {
    mx::array y = gather_qmm_seg(copy_in(x, {rows, K}, float_type(xtype)),
                                 copy_in(w, {E, N, row_bytes}, mx::uint8),
                                 mx::array({0}, mx::uint8), codec,
                                 copy_in(map, {map_rows, 3}, mx::uint32),
                                 copy_in(&count, {1}, mx::uint32), mx::Device::cpu);
    auto& p = static_cast<ZorqGatherQMMSeg&>(y.primitive());
    auto outs = on_host_gpu<ZorqGatherQMMSeg>({y}, p.zorq_type(), p.group_size(), p.bits());
    if (outs[0].nbytes() != out_bytes) throw std::logic_error("output buffer has the wrong size");
    if (out_bytes) std::memcpy(out, outs[0].data<uint8_t>(), out_bytes);
#ifndef __APPLE__
    const auto& recs = gpu::host::dispatches(mx::Stream(0, mx::Device::gpu));
    std::snprintf(name, name_cap, "%s", recs.empty() ? "" : recs.back().kernel.c_str());
#endif
    return 0;
  } catch (const std::exception& e) {
    last_error = e.what();
    return -1;
  }
}

}  // extern "C"
