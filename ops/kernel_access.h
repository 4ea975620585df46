// Kernel access: where the kernel library lives, kernel lookup, the pieces of
// kernel names, the NAX capability, and output allocation for eval_gpu.
#pragma once

#include <string>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/array.h>
#include <mlx/dtype.h>

#include "gpu/gpu.h"

namespace zorvane {

// Directory of the binary holding this code; the kernel library is installed
// there. Throws std::runtime_error when the loader cannot name the binary.
std::string metallib_dir();

// Loads the kernel library through the GPU device; true, or the device's error.
bool metallib_loads();

// The pipeline of a kernel by name.
gpu::Kernel* zq_get_kernel(gpu::Device& d, const std::string& name);
// The pipeline of a kernel specialised with function constants, cached under hash_name.
gpu::Kernel* zq_get_kernel(gpu::Device& d, const std::string& name, const std::string& hash_name,
                           const gpu::FunctionConstants& consts);

// Dtype word of kernel names: "float16_t", "bfloat16_t" or "float".
std::string zq_type_string(mlx::core::Dtype t);
// "zorq_" + codec + "_".
std::string zq_kname_prefix(const std::string& codec);

// Whether an architecture (name, generation) has the NAX matrix units.
bool zq_nax_rule(const std::string& arch, int generation);
// The default GPU's NAX capability, computed once.
bool zq_is_nax_available();
bool nax_available();
// ZQ_DISABLE_NAX, read at every call.
bool zq_nax_disabled();
// NAX available, not disabled, and the codec ships NAX kernels.
bool nax_gather_enabled(const std::string& zorq_type);

// Gives `out` a fresh buffer of its byte size from MLX's allocator; throws
// ZqAllocError (core/zq_memory.h) naming operation `op` when there is none.
void zq_alloc(mlx::core::array& out, const char* op);

// The CPU command encoder of stream `s`, for queueing one CPU task. Process
// exit first waits for every stream that received such a task: MLX destroys
// its allocator at exit, under a stream thread still running queued work.
mlx::core::cpu::CommandEncoder& zq_cpu_encoder(const mlx::core::Stream& s);

// Threads for one threadgroup of `kernel` when `want` would serve: at most
// the pipeline's limit, in whole 32-wide SIMD groups. Kernels launched this
// way loop over whatever their threads do not cover.
size_t zq_fit_threadgroup(const gpu::Kernel* kernel, size_t want);

// A scratch array of its own buffer, kept alive until the work encoded so far
// has completed; allocated as zq_alloc does.
mlx::core::array zq_temporary(mlx::core::Shape shape, mlx::core::Dtype t,
                              gpu::CommandEncoder& enc, const char* op);

}  // namespace zorvane
