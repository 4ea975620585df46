// Helpers shared by the mixture-of-experts operations; internal to the library.
#pragma once

#include <cstdint>
#include <string>

#include <mlx/array.h>
#include <mlx/stream.h>

#include "gpu/gpu.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"

#define ZQ_MOE_INTERNAL __attribute__((visibility("hidden")))

namespace zorvane::moe {

// Writes "[zq_moe] <name>" to stderr the first time each name is seen, when
// ZQ_MOE_NX_LOG was present at the first call of the process.
ZQ_MOE_INTERNAL void zq_moe_log_kname(const std::string& name);

// Lanes per output row (8, 16 or 32) of a codec MoE kernel: ZQ_MOE_NX when it
// was present at the first codec MoE evaluation and still holds 8, 16 or 32,
// else the built-in choice.
ZQ_MOE_INTERNAL int zq_moe_nx(int64_t K, int64_t T, int64_t slots, int64_t N, bool glu);

// "" for 8 lanes, "_nx16", "_nx32".
ZQ_MOE_INTERNAL std::string zq_moe_nx_suffix(int nx);

// The codec part of a codec MoE kernel name.
ZQ_MOE_INTERNAL std::string zq_gather_stem_nx(const std::string& codec, int K, int nx);

// Whether fused MoE kernels exist for the codec.
ZQ_MOE_INTERNAL bool codec_has_moe_glu(const std::string& codec);

// Validates a routed stack uint8 [E, N, bytes_per_row] for K weights per row.
ZQ_MOE_INTERNAL void check_zq_expert_stack(const char* prefix, const mlx::core::array& w,
                                           const std::string& codec, int K);

// Which shared-expert codec may accompany which routed codec.
ZQ_MOE_INTERNAL bool shexp_combo_has_kernel(const std::string& routed, const std::string& shared);

// Validates a shared-expert tensor uint8 [N, bytes_per_row].
ZQ_MOE_INTERNAL void check_zq_shexp_row(const char* prefix, const mlx::core::array& w,
                                        const std::string& shared, int K, int N);

// Whether `a` is evaluated and not row-contiguous (an unevaluated array's
// flags are only a guess).
ZQ_MOE_INTERNAL bool known_not_row_contiguous(const mlx::core::array& a);

// Names a kernel to the log, fetches it and, unless `empty` (a zero-sized
// grid has nothing to do), binds through `bind` and dispatches `grid`
// threadgroups of `group` threads.
template <typename Bind>
void launch(const mlx::core::Stream& s, const std::string& name, bool empty, gpu::Size3 grid,
            gpu::Size3 group, Bind&& bind) {
  zq_moe_log_kname(name);
  gpu::Kernel* kernel = zq_get_kernel(gpu::device(s.device), name);
  if (empty) return;
  auto& enc = gpu::get_command_encoder(s);
  enc.set_compute_pipeline_state(kernel);
  bind(enc);
  enc.dispatch_threadgroups(grid, group);
}

}  // namespace zorvane::moe
