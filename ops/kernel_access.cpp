#include "ops/kernel_access.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>
#include <sstream>
#include <stdexcept>

#include <mlx/allocator.h>
#include <mlx/transforms.h>
#include <mlx/utils.h>

#include "core/codec.h"
#include "core/zq_fork.h"
#include "core/zq_memory.h"

namespace zorvane {

namespace {

const char* const kLibraryName = "zorvane";

std::string resolve_binary_dir() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&metallib_dir), &info) == 0 || !info.dli_fname)
    throw std::runtime_error("zorvane: unable to resolve binary directory");
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

// What is found once is kept without a static's guard: a fork() catching a
// thread inside a guarded initialiser (allocating, loading the kernel library
// under the device's lock) leaves the guard held in the child for ever. Here
// threads that race find the same answer, and a failure keeps nothing, so the
// next call tries again. Never destroyed.
std::atomic<const std::string*> binary_dir{nullptr};
std::atomic<gpu::Library*> kernel_library{nullptr};
std::atomic<int> nax_available_state{-1};  // -1 until asked

// The device caches its libraries by name, so racing loads return one library.
gpu::Library* library(gpu::Device& d) {
  return zq_remembered(kernel_library, static_cast<gpu::Library*>(nullptr),
                       [&] { return d.get_library(kLibraryName, metallib_dir()); });
}

}  // namespace

std::string metallib_dir() {
  return zq_lazy(binary_dir, [] { return new std::string(resolve_binary_dir()); });
}

bool metallib_loads() {
  gpu::device(mlx::core::Device::gpu).get_library(kLibraryName, metallib_dir());
  return true;
}

gpu::Kernel* zq_get_kernel(gpu::Device& d, const std::string& name) {
  return d.get_kernel(name, library(d));
}

gpu::Kernel* zq_get_kernel(gpu::Device& d, const std::string& name, const std::string& hash_name,
                           const gpu::FunctionConstants& consts) {
  return d.get_kernel(name, library(d), hash_name, consts);
}

std::string zq_type_string(mlx::core::Dtype t) {
  if (t == mlx::core::float16) return "float16_t";
  if (t == mlx::core::bfloat16) return "bfloat16_t";
  if (t == mlx::core::float32) return "float";
  std::ostringstream msg;
  msg << "[zorvane] Unsupported output dtype " << t << " (expected float32, float16, or bfloat16).";
  throw std::invalid_argument(msg.str());
}

std::string zq_kname_prefix(const std::string& codec) { return "zorq_" + codec + "_"; }

bool zq_nax_rule(const std::string& arch, int generation) {
  const int threshold = (!arch.empty() && arch.back() == 'p') ? 18 : 17;
  return generation >= threshold;
}

bool zq_is_nax_available() {
  return zq_remembered(nax_available_state, -1, [] {
    gpu::Device& d = gpu::device(mlx::core::Device::gpu);
    return int(zq_nax_rule(d.architecture(), d.architecture_gen()));
  }) != 0;
}

bool nax_available() { return zq_is_nax_available(); }

bool zq_nax_disabled() {
  const char* v = std::getenv("ZQ_DISABLE_NAX");
  return v && v[0] == '1';
}

bool nax_gather_enabled(const std::string& zorq_type) {
  if (!zq_is_nax_available() || zq_nax_disabled()) return false;
  const ZorqCodec* c = codec_by_name(zorq_type);
  return c && c->ships_nax_kernels;
}

void zq_alloc(mlx::core::array& out, const char* op) {
  // MLX's allocator hands back a null buffer when malloc fails; written
  // through, it would fault in whichever thread fills the output.
  mlx::core::allocator::Data data = mlx::core::allocator::malloc(out.nbytes());
  if (!data.buffer().ptr()) throw ZqAllocError(op, out.nbytes(), "the output");
  // Recording the buffer allocates too; a failure frees the buffer.
  zq_name_failures(op, "the output", [&] { out.set_data(std::move(data)); });
}

namespace {

// Never destroyed: read by the exit handler.
std::vector<mlx::core::Stream>* const cpu_streams = new std::vector<mlx::core::Stream>;
// The process whose stream threads the list stands for, and the first stream
// index whose thread this process started itself: a child made by fork()
// inherits the exit handler, the list and MLX's streams, but none of their
// threads, and waiting for those would never end. Streams it makes itself
// (MLX numbers streams in order of creation) have threads and are drained.
std::atomic<pid_t> cpu_streams_pid{0};
std::atomic<int> first_own_stream{0};
std::atomic<int> streams_at_fork{0};

// The list's lock; a child starts with an empty list of its own (the inherited
// exit handler drains the streams the child makes, if any).
ZqForkSafeMutex cpu_streams_mutex{[] {
  cpu_streams->clear();
  if (cpu_streams_pid.load() != 0) cpu_streams_pid.store(getpid());  // the handler is registered
  first_own_stream.store(streams_at_fork.load());
}};

// Counted in the parent just before every fork, while MLX's own locks are
// still usable.
void count_streams_before_fork() {
  int next = 0;
  for (const auto& s : mlx::core::get_streams()) next = std::max(next, s.index + 1);
  streams_at_fork.store(next);
}
[[maybe_unused]] const int fork_count_registered =
    pthread_atfork(count_streams_before_fork, nullptr, nullptr);

void drain_cpu_streams() {
  if (cpu_streams_pid.load() != getpid()) return;
  std::vector<mlx::core::Stream> streams;
  {
    std::lock_guard lk(cpu_streams_mutex);
    streams = *cpu_streams;
  }
  for (const auto& s : streams) {
    try {
      mlx::core::synchronize(s);
    } catch (...) {
      // A stream that cannot be waited for has nothing left to wait for.
    }
  }
}

}  // namespace

mlx::core::cpu::CommandEncoder& zq_cpu_encoder(const mlx::core::Stream& s) {
  {
    std::lock_guard lk(cpu_streams_mutex);
    if (s.index >= first_own_stream.load() &&
        std::find(cpu_streams->begin(), cpu_streams->end(), s) == cpu_streams->end()) {
      // Registered after MLX's allocator and scheduler exist (a task is being
      // queued), so the handler runs before they are destroyed.
      if (cpu_streams_pid.load() == 0) {
        cpu_streams_pid.store(getpid());
        std::atexit(drain_cpu_streams);
      }
      zq_allocating("the list of CPU streams waited for at exit",
                    [&] { cpu_streams->push_back(s); });
    }
  }
  return mlx::core::cpu::get_command_encoder(s);
}

size_t zq_fit_threadgroup(const gpu::Kernel* kernel, size_t want) {
  const size_t limit = gpu::max_threads_per_threadgroup(kernel);
  const size_t fit = limit >= 32 ? limit / 32 * 32 : limit;
  return std::min(want, fit);
}

mlx::core::array zq_temporary(mlx::core::Shape shape, mlx::core::Dtype t,
                              gpu::CommandEncoder& enc, const char* op) {
  mlx::core::array a(std::move(shape), t, nullptr, {});
  zq_alloc(a, op);
  enc.add_temporary(a);
  return a;
}

}  // namespace zorvane
