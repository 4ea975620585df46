// The GPU seam: the one interface through which every eval_gpu of the library
// reaches a device. On Apple it forwards to MLX's Metal backend; elsewhere it
// is a host backend that runs host kernels from the kernel library
// synchronously and records every dispatch (gpu/host.h).
//
// An eval_gpu uses it as:
//   auto& d = gpu::device(stream().device);
//   auto& enc = gpu::get_command_encoder(stream());
//   gpu::Kernel* k = zq_get_kernel(d, name);
//   enc.set_compute_pipeline_state(k);
//   enc.set_input_array(a, 0); enc.set_output_array(out, 1); enc.set_bytes(n, 2);
//   enc.dispatch_threads({n, 1, 1}, {t, 1, 1});
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <mlx/array.h>
#include <mlx/device.h>
#include <mlx/stream.h>

#ifdef __APPLE__
#include <Metal/Metal.hpp>
#endif

namespace mlx::core::metal {
class Device;
class CommandEncoder;
}  // namespace mlx::core::metal

namespace zorvane::gpu {

// A grid or threadgroup extent.
struct Size3 {
  size_t x = 1, y = 1, z = 1;
  size_t count() const { return x * y * z; }
  bool operator==(const Size3&) const = default;
};

// Element types of specialisation constants.
enum class ConstType { Bool, Int, UInt, Float };

// One specialisation constant: a pointer to its value (read during the
// lookup only), its type and its index in the kernel.
struct FunctionConstant {
  const void* value;
  ConstType type;
  size_t index;
};
using FunctionConstants = std::vector<FunctionConstant>;

#ifdef __APPLE__
using Library = MTL::Library;
using Kernel = MTL::ComputePipelineState;
#else
class Library;
class Kernel;
#endif

// The pipeline's limit on threads per threadgroup (maxTotalThreadsPerThreadgroup).
size_t max_threads_per_threadgroup(const Kernel* kernel);

class Device {
 public:
  // The library `name` from `dir` (dir/name.metallib), cached by name once
  // loaded. Throws when it cannot be loaded.
  Library* get_library(const std::string& name, const std::string& dir);

  // The pipeline of kernel `name` in `lib`; with a non-empty `hash_name` the
  // kernel specialised with `consts`, cached under `hash_name`. Throws when the
  // library lacks the kernel.
  Kernel* get_kernel(const std::string& name, Library* lib, const std::string& hash_name = "",
                     const FunctionConstants& consts = {});

  std::string architecture() const;
  int architecture_gen() const;

#ifdef __APPLE__
  explicit Device(mlx::core::metal::Device& d) : mtl_(d) {}

 private:
  mlx::core::metal::Device& mtl_;
#else
  Device();
  ~Device();

 private:
  friend class CommandEncoder;
  struct Impl;
  std::unique_ptr<Impl> impl_;
#endif
};

// A process-wide event that the host and the device stream signal and wait on.
class SharedEvent {
 public:
  // Signaled value, set from the host.
  void set(uint64_t value);
  uint64_t value() const;
  // Blocks until the value is at least `value` (true) or `timeout_ms` passes
  // (false); UINT64_MAX, or any time-out too long to reach, waits without limit.
  bool wait(uint64_t value, uint64_t timeout_ms);

  ~SharedEvent();
  SharedEvent(const SharedEvent&) = delete;
  SharedEvent& operator=(const SharedEvent&) = delete;

#ifdef __APPLE__
  explicit SharedEvent(MTL::SharedEvent* e) : event_(e) {}
  MTL::SharedEvent* mtl() const { return event_; }

 private:
  MTL::SharedEvent* event_;  // owned reference
#else
  SharedEvent();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
#endif
};

// A new event at value 0, or null when the device cannot make one.
std::shared_ptr<SharedEvent> new_shared_event(const mlx::core::Device& d);

// The per-stream command encoder.
class CommandEncoder {
 public:
  void set_compute_pipeline_state(Kernel* kernel);
  // Binds the array's buffer at the array's data offset plus `offset` bytes.
  void set_input_array(const mlx::core::array& a, int idx, int64_t offset = 0);
  void set_output_array(mlx::core::array& a, int idx, int64_t offset = 0);
  // Copies `nbytes` bytes at `idx` (setBytes); the source may be a local.
  void set_bytes(const void* data, size_t nbytes, int idx);
  template <typename T>
  void set_bytes(const T& value, int idx) {
    static_assert(!std::is_pointer_v<T>, "pass (pointer, byte count, index) for raw bytes");
    set_bytes(&value, sizeof(T), idx);
  }
  // The elements of a contiguous container (std::vector, SmallVector, ...).
  template <typename Vec>
  void set_vector_bytes(const Vec& v, int idx) {
    set_bytes(v.data(), v.size() * sizeof(*v.data()), idx);
  }
  // Grid counted in threads (the last threadgroup of a row may be partial).
  void dispatch_threads(Size3 grid, Size3 group);
  // Grid counted in threadgroups.
  void dispatch_threadgroups(Size3 grid, Size3 group);
  // Keeps `a` alive until the work encoded so far has completed.
  void add_temporary(mlx::core::array a);

  // End the current compute encoding and encode, on the stream's command
  // buffer, a signal of / a wait for `event` reaching `value`.
  void encode_signal_event(SharedEvent& event, uint64_t value);
  void encode_wait_for_event(SharedEvent& event, uint64_t value);

#ifdef __APPLE__
  explicit CommandEncoder(mlx::core::metal::CommandEncoder& e) : mtl_(e) {}

 private:
  mlx::core::metal::CommandEncoder& mtl_;
#else
  explicit CommandEncoder(mlx::core::Stream s);
  ~CommandEncoder();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
#endif
};

Device& device(const mlx::core::Device& d);
CommandEncoder& get_command_encoder(const mlx::core::Stream& s);

}  // namespace zorvane::gpu
