// The kernel table of the host kernel library and its exported lookup.
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

std::unordered_map<std::string, gpu::host::KernelDef>& table() {
  static std::unordered_map<std::string, gpu::host::KernelDef> t;
  return t;
}

}  // namespace

void add_kernel(const std::string& name, gpu::host::KernelFn fn,
                size_t max_threads_per_threadgroup) {
  auto [it, fresh] = table().emplace(name, gpu::host::KernelDef{std::move(fn),
                                                                max_threads_per_threadgroup});
  if (!fresh) {
    std::fprintf(stderr, "zorvane.metallib: kernel %s registered twice\n", name.c_str());
    std::abort();
  }
}

}  // namespace zorvane::hostkernels

// Registration runs during the library's load, so the table is complete and
// only read by the time this is called.
extern "C" __attribute__((visibility("default"))) const zorvane::gpu::host::KernelDef*
zq_host_kernel_lookup(const char* name) {
  auto& t = zorvane::hostkernels::table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}
