// Registration of host kernels. Each file of hostkernels/ adds its kernels by
// name at load time:
//
//   static void register_my_kernels() {
//     add_kernel("zq_my_kernel_float", my_kernel<float>);
//   }
//   ZQ_HOST_KERNELS(register_my_kernels);
//
// A kernel is called once per threadgroup (gpu/host_kernel.h); per-thread
// kernels loop with group.for_each_thread.
#pragma once

#include <string>

#include "gpu/host_kernel.h"

namespace zorvane::hostkernels {

using gpu::Size3;
using gpu::host::Group;
using gpu::host::Launch;

// Adds a kernel; a name added twice is a build error, reported at load time.
void add_kernel(const std::string& name, gpu::host::KernelFn fn,
                size_t max_threads_per_threadgroup = 1024);

struct Registration {
  explicit Registration(void (*add)()) { add(); }
};

}  // namespace zorvane::hostkernels

#define ZQ_HOST_KERNELS(fn) \
  static const ::zorvane::hostkernels::Registration zq_host_kernels_##fn(fn)
