// The interface between the host backend and the host kernels of the kernel
// library (hostkernels/, built as zorvane.metallib on hosts without Metal).
//
// A host kernel is called once per threadgroup of a dispatch, in any order,
// and computes what the GPU kernel of the same name computes. It reaches its
// arguments only through the Launch: buffers by index, each checked against
// what the dispatch bound there (kind, element type, extent, byte width), so a
// wrong index, width or grid in an eval_gpu fails or shows in the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/dtype.h>

#include "core/zq_types.h"
#include "gpu/gpu.h"

namespace zorvane::gpu::host {

enum class BindKind { Input, Output, Bytes };

// What one buffer index of a dispatch holds.
struct Binding {
  BindKind kind = BindKind::Bytes;
  // Arrays: the bound address (buffer + data offset + extra offset), the bytes
  // from there to the end of the array's data, its dtype and identity.
  void* ptr = nullptr;
  size_t nbytes = 0;
  mlx::core::Dtype dtype = mlx::core::uint8;
  int64_t offset = 0;
  std::uintptr_t array_id = 0;
  // set_bytes: a copy of the bytes.
  std::vector<uint8_t> bytes;

  const void* data() const { return kind == BindKind::Bytes ? bytes.data() : ptr; }
  size_t size() const { return kind == BindKind::Bytes ? bytes.size() : nbytes; }
  // The bytes of a set_bytes binding read as T values (the width must divide).
  template <typename T>
  std::vector<T> values() const {
    if (kind != BindKind::Bytes || bytes.size() % sizeof(T) != 0)
      throw std::runtime_error("[gpu::host] binding is not a whole number of values");
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), bytes.size());
    return v;
  }
};

// A specialisation constant as recorded: its raw bits (bools in bit 0).
struct ConstantValue {
  size_t index;
  ConstType type;
  uint32_t bits;
  template <typename T>
  T as() const {
    T v;
    static_assert(sizeof(T) <= sizeof(bits));
    std::memcpy(&v, &bits, sizeof(T));
    return v;
  }
};

// One recorded dispatch.
struct DispatchRecord {
  std::string kernel;     // function name in the library
  std::string hash_name;  // cache key ("" for a lookup by name)
  std::vector<ConstantValue> constants;
  std::map<int, Binding> buffers;
  Size3 grid, group;
  bool threadgroups = false;  // grid counted in threadgroups, else in threads
};

template <typename T>
constexpr mlx::core::Dtype dtype_of() {
  using namespace mlx::core;
  if constexpr (std::is_same_v<T, bool>) return bool_;
  else if constexpr (std::is_same_v<T, uint8_t>) return uint8;
  else if constexpr (std::is_same_v<T, uint16_t>) return uint16;
  else if constexpr (std::is_same_v<T, uint32_t>) return uint32;
  else if constexpr (std::is_same_v<T, uint64_t>) return uint64;
  else if constexpr (std::is_same_v<T, int8_t>) return int8;
  else if constexpr (std::is_same_v<T, int16_t>) return int16;
  else if constexpr (std::is_same_v<T, int32_t>) return int32;
  else if constexpr (std::is_same_v<T, int64_t>) return int64;
  else if constexpr (std::is_same_v<T, float>) return float32;
  else if constexpr (std::is_same_v<T, float16_t>) return float16;
  else if constexpr (std::is_same_v<T, bfloat16_t>) return bfloat16;
  else static_assert(sizeof(T) == 0, "no dtype for this element type");
}

// The threads of one threadgroup.
struct Group {
  Size3 id;       // position of the threadgroup in the grid
  Size3 size;     // threads per threadgroup as dispatched
  Size3 threads;  // threads of this group inside the grid (fewer at a ragged edge)

  // f(thread position in grid, thread position in group), x fastest.
  template <typename F>
  void for_each_thread(F&& f) const {
    for (size_t z = 0; z < threads.z; ++z)
      for (size_t y = 0; y < threads.y; ++y)
        for (size_t x = 0; x < threads.x; ++x)
          f(Size3{id.x * size.x + x, id.y * size.y + y, id.z * size.z + z}, Size3{x, y, z});
  }
};

// What a host kernel sees of its dispatch.
class Launch {
 public:
  explicit Launch(const DispatchRecord& d) : d_(d) {}

  const std::string& kernel() const { return d_.kernel; }
  Size3 threads_per_threadgroup() const { return d_.group; }
  Size3 threadgroups_per_grid() const {
    if (d_.threadgroups) return d_.grid;
    return {ceil_div(d_.grid.x, d_.group.x), ceil_div(d_.grid.y, d_.group.y),
            ceil_div(d_.grid.z, d_.group.z)};
  }
  Size3 threads_per_grid() const {
    if (!d_.threadgroups) return d_.grid;
    return {d_.grid.x * d_.group.x, d_.grid.y * d_.group.y, d_.grid.z * d_.group.z};
  }

  bool bound(int idx) const { return d_.buffers.count(idx) != 0; }

  // Bytes of the array bound at `idx`, from the bound address to its end.
  size_t array_bytes(int idx) const {
    auto it = d_.buffers.find(idx);
    if (it == d_.buffers.end()) fail(idx, "nothing bound");
    if (it->second.kind == BindKind::Bytes) fail(idx, "holds bytes, expected an array");
    return it->second.nbytes;
  }

  // `count` elements of the array bound at `idx` (input or output), read-only.
  template <typename T>
  const T* in(int idx, size_t count) const {
    return static_cast<const T*>(array_at(idx, dtype_of<T>(), count * sizeof(T), false));
  }
  // `count` elements of the output array bound at `idx`.
  template <typename T>
  T* out(int idx, size_t count) const {
    return static_cast<T*>(array_at(idx, dtype_of<T>(), count * sizeof(T), true));
  }
  // A scalar passed with set_bytes: the width must be exactly sizeof(T).
  template <typename T>
  T scalar(int idx) const {
    const Binding& b = bytes_at(idx);
    if (b.bytes.size() != sizeof(T))
      fail(idx, "holds " + std::to_string(b.bytes.size()) + " bytes, expected " +
                    std::to_string(sizeof(T)));
    T v;
    std::memcpy(&v, b.bytes.data(), sizeof(T));
    return v;
  }
  // A vector or record passed with set_bytes, as T values.
  template <typename T>
  std::vector<T> values(int idx) const {
    const Binding& b = bytes_at(idx);
    if (b.bytes.size() % sizeof(T) != 0)
      fail(idx, "holds " + std::to_string(b.bytes.size()) + " bytes, not a whole number of " +
                    std::to_string(sizeof(T)) + "-byte values");
    return b.values<T>();
  }

  bool has_constant(size_t index) const { return find_constant(index) != nullptr; }
  // A specialisation constant; T must match its recorded type.
  template <typename T>
  T constant(size_t index) const {
    const ConstantValue* c = find_constant(index);
    if (!c) fail(-1, "function constant " + std::to_string(index) + " is not set");
    ConstType want = std::is_same_v<T, bool>       ? ConstType::Bool
                     : std::is_same_v<T, float>    ? ConstType::Float
                     : std::is_same_v<T, uint32_t> ? ConstType::UInt
                                                   : ConstType::Int;
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, float> ||
                  std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>);
    if (c->type != want) fail(-1, "function constant " + std::to_string(index) + " has another type");
    return c->as<T>();
  }

  [[noreturn]] void fail(int idx, const std::string& what) const {
    std::string where = idx >= 0 ? " buffer " + std::to_string(idx) : std::string();
    throw std::runtime_error("[host kernel " + d_.kernel + "]" + where + ": " + what);
  }

 private:
  static size_t ceil_div(size_t a, size_t b) { return b ? (a + b - 1) / b : 0; }

  const Binding& bytes_at(int idx) const {
    auto it = d_.buffers.find(idx);
    if (it == d_.buffers.end()) fail(idx, "nothing bound");
    if (it->second.kind != BindKind::Bytes) fail(idx, "is an array, expected bytes");
    return it->second;
  }

  void* array_at(int idx, mlx::core::Dtype want, size_t nbytes, bool write) const {
    auto it = d_.buffers.find(idx);
    if (it == d_.buffers.end()) fail(idx, "nothing bound");
    const Binding& b = it->second;
    if (b.kind == BindKind::Bytes) fail(idx, "holds bytes, expected an array");
    if (write && b.kind != BindKind::Output) fail(idx, "is not bound as an output");
    if (b.dtype != want) fail(idx, "has another element type");
    if (nbytes > b.nbytes)
      fail(idx, "needs " + std::to_string(nbytes) + " bytes, " + std::to_string(b.nbytes) +
                    " are bound");
    return b.ptr;
  }

  const ConstantValue* find_constant(size_t index) const {
    for (const auto& c : d_.constants)
      if (c.index == index) return &c;
    return nullptr;
  }

  const DispatchRecord& d_;
};

using KernelFn = std::function<void(const Launch&, const Group&)>;

struct KernelDef {
  KernelFn fn;
  size_t max_threads_per_threadgroup = 1024;
};

// The kernel library exports this lookup: the kernel of that name, or null.
using KernelLookupFn = const KernelDef* (*)(const char* name);
inline constexpr const char* kKernelLookupSymbol = "zq_host_kernel_lookup";

}  // namespace zorvane::gpu::host
