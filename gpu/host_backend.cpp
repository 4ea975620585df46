// The host backend of the GPU seam: the kernel library is a shared object of
// host kernels, every dispatch is recorded and then run synchronously over
// exactly the grid it was given.
#ifndef __APPLE__

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/zq_fork.h"
#include "gpu/gpu.h"
#include "gpu/host.h"
#include "gpu/host_kernel.h"

namespace zorvane::gpu {

using namespace host;

// Holds the dlopen handle of a kernel library and the lookup function found in it; `path` is kept
// for error messages.
class Library {
 public:
  std::string path;
  void* handle = nullptr;
  KernelLookupFn lookup = nullptr;
};

// A pipeline as the host backend sees it: `def` points into a library's kernel table, and
// `constants` holds copies of the specialisation values taken when the pipeline was first made.
class Kernel {
 public:
  std::string name;
  std::string hash_name;
  const KernelDef* def = nullptr;
  std::vector<ConstantValue> constants;
};

namespace {

// Shared by Device::architecture(), Device::architecture_gen() and host::set_architecture(); each
// reads or writes it under `mutex`.
struct Architecture {
  ZqForkSafeMutex mutex;
  std::string name = "host";
  int generation = 0;
};

// The backend's process-wide state is made without a static's guard: each
// holds a ZqForkSafeMutex, whose making takes the fork handlers' list lock,
// and a fork() catching a thread there would leave the guard held in the
// child. Never destroyed.
std::atomic<Architecture*> architecture{nullptr};

// Returns the one Architecture published through `architecture`, making it on first use.
Architecture& architecture_state() {
  return zq_lazy(architecture, [] { return new Architecture; });
}

// Zero means no override, so max_threads_per_threadgroup falls back to each kernel's own limit.
std::atomic<size_t>& max_threads_override() {
  static std::atomic<size_t> n{0};
  return n;
}

std::atomic<uint8_t>& fill_byte() {
  static std::atomic<uint8_t> b{kPoisonByte};
  return b;
}

// Copies the value now, because FunctionConstant points at the caller's storage, which is read
// only during the lookup. A Bool copies one byte and is folded to 0 or 1. Int, UInt and Float copy
// 4 bytes of raw bits, so 1.0f is stored as 0x3F800000.
ConstantValue record_constant(const FunctionConstant& c) {
  ConstantValue v{c.index, c.type, 0};
  if (c.type == ConstType::Bool) {
    bool b;
    std::memcpy(&b, c.value, 1);
    v.bits = b ? 1 : 0;
  } else {
    std::memcpy(&v.bits, c.value, 4);
  }
  return v;
}

// Rounds up: 10 threads in groups of 4 gives 3 groups. `b` must be non-zero, and dispatch rejects
// an empty threadgroup before calling it.
size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

}  // namespace

// ---- Device --------------------------------------------------------------

struct Device::Impl {
  // One lock guards both caches, so concurrent lookups of the same name make only one entry.
  ZqForkSafeMutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Library>> libraries;
  std::unordered_map<std::string, std::unique_ptr<Kernel>> pipelines;
};

Device::Device() : impl_(std::make_unique<Impl>()) {}
Device::~Device() = default;

// The cache key is `name` alone, so a later call with another `dir` gets the library already
// loaded. An empty `dir` means the working directory. RTLD_NOW resolves every symbol at load, so a
// library with an unresolved symbol fails here and not at a later dispatch.
Library* Device::get_library(const std::string& name, const std::string& dir) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->libraries.find(name);
  if (it != impl_->libraries.end()) return it->second.get();

  const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + name + ".metallib";
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw std::runtime_error("[gpu::Device] Unable to load kernel library " + path + ": " +
                             (why ? why : "unknown error"));
  }
  // A failed load is not cached, so the next call tries again.
  auto lookup = reinterpret_cast<KernelLookupFn>(dlsym(handle, kKernelLookupSymbol));
  if (!lookup) {
    dlclose(handle);
    throw std::runtime_error("[gpu::Device] " + path + " is not a kernel library.");
  }
  auto lib = std::make_unique<Library>();
  lib->path = path;
  lib->handle = handle;  // never closed: pipelines point into it
  lib->lookup = lookup;
  Library* raw = lib.get();
  impl_->libraries.emplace(name, std::move(lib));
  return raw;
}

// The cache key is `hash_name` when it is set, else `name`, and it is shared by every library. A
// second call with a cached key returns the first pipeline, ignoring `lib` and `consts`.
Kernel* Device::get_kernel(const std::string& name, Library* lib, const std::string& hash_name,
                           const FunctionConstants& consts) {
  if (!lib) throw std::invalid_argument("[gpu::Device] get_kernel without a library.");
  const std::string& key = hash_name.empty() ? name : hash_name;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->pipelines.find(key);
  if (it != impl_->pipelines.end()) return it->second.get();

  // A missing kernel throws and caches nothing.
  const KernelDef* def = lib->lookup(name.c_str());
  if (!def) throw std::runtime_error("[gpu::Device] Unable to load kernel " + name);
  auto k = std::make_unique<Kernel>();
  k->name = name;
  k->hash_name = hash_name;
  k->def = def;
  for (const auto& c : consts) k->constants.push_back(record_constant(c));
  Kernel* raw = k.get();
  impl_->pipelines.emplace(key, std::move(k));
  return raw;
}

std::string Device::architecture() const {
  auto& a = architecture_state();
  std::lock_guard lock(a.mutex);
  return a.name;
}

int Device::architecture_gen() const {
  auto& a = architecture_state();
  std::lock_guard lock(a.mutex);
  return a.generation;
}

// Example: with an override of 256, a kernel declaring 1024 reports 256; after
// set_max_threads_per_threadgroup(0) it reports 1024 again.
size_t max_threads_per_threadgroup(const Kernel* kernel) {
  size_t n = max_threads_override().load();
  return n ? n : kernel->def->max_threads_per_threadgroup;
}

namespace {
std::atomic<Device*> the_device{nullptr};
}  // namespace

// The mlx device is ignored: every device maps to the same Device, which is never destroyed.
Device& device(const mlx::core::Device&) {
  return zq_lazy(the_device, [] { return new Device; });
}

// ---- Shared events ----------------------------------------------------------

struct SharedEvent::Impl {
  std::condition_variable changed;  // made before the lock whose child hook renews it
  // A child has none of the parent's other threads, so none of its waiters.
  ZqForkSafeMutex mutex{[this] {
    zq_renew_condition(changed);
    waits.blocked = 0;
  }};
  uint64_t value = 0;
  WaitCounts waits;  // what a test reads instead of guessing from a clock
};

SharedEvent::SharedEvent() : impl_(std::make_unique<Impl>()) {}
SharedEvent::~SharedEvent() = default;

// The value is replaced, not raised, so it can go down. Waiters are notified after the lock is
// released, so a woken thread does not block at once on the mutex.
void SharedEvent::set(uint64_t value) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->value = value;
  }
  impl_->changed.notify_all();
}

uint64_t SharedEvent::value() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->value;
}

bool SharedEvent::wait(uint64_t value, uint64_t timeout_ms) {
  // Uses the native std::mutex because std::condition_variable waits only on
  // std::unique_lock<std::mutex>.
  std::unique_lock<std::mutex> lock(impl_->mutex.native());
  auto reached = [&] { return impl_->value >= value; };
  // A zero time-out only reads the value: it never blocks.
  if (reached() || timeout_ms == 0) return reached();
  // `unblocked` is declared after `lock`, so it is destroyed first. The decrement therefore runs
  // under the mutex on every way out, including a time-out.
  ++impl_->waits.blocked;
  ++impl_->waits.total;
  struct Unblocked {
    WaitCounts& waits;
    ~Unblocked() { --waits.blocked; }  // the lock is held again here
  } unblocked{impl_->waits};
  // A deadline past the clock's range would wrap into the past and time out at
  // once: such a wait has no limit.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // `room` is the milliseconds left before the clock's maximum. A time-out of UINT64_MAX, or any
  // time-out at least that large, takes the unlimited branch.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now);
  if (timeout_ms >= uint64_t(room.count())) {
    impl_->changed.wait(lock, reached);
    return true;
  }
  // With a predicate, wait_until returns the predicate's value at wake-up, so a time-out gives
  // false unless the value has been reached by then.
  return impl_->changed.wait_until(lock, now + std::chrono::milliseconds(timeout_ms), reached);
}

// Never null on the host.
std::shared_ptr<SharedEvent> new_shared_event(const mlx::core::Device&) {
  return std::make_shared<SharedEvent>();
}

// ---- Command encoder ------------------------------------------------------

struct CommandEncoder::Impl {
  mlx::core::Stream stream;
  // Set by set_compute_pipeline_state and taken by the next dispatch.
  Kernel* pipeline = nullptr;
  // Bindings for the next dispatch, keyed by buffer index. `pending_data` has an entry only for
  // array indices.
  std::map<int, Binding> pending;
  // Weak, so a pending binding does not keep an array's buffer alive; it is used only to tell
  // buffers apart when poisoning.
  std::map<int, std::weak_ptr<mlx::core::array::Data>> pending_data;
  // Grows with each dispatch until host::reset.
  std::vector<DispatchRecord> records;
  std::vector<EventRecord> events;
  std::vector<mlx::core::array> temporaries;
  // Output buffers already poisoned; a buffer is poisoned once, before the
  // first kernel that writes it, so later passes may accumulate into it.
  std::vector<std::weak_ptr<mlx::core::array::Data>> poisoned;

  explicit Impl(mlx::core::Stream s) : stream(s) {}

  void bind_array(const mlx::core::array& a, int idx, int64_t offset, BindKind kind);
  void dispatch(Size3 grid, Size3 group, bool threadgroups);
  void poison_outputs(const std::map<int, Binding>& buffers,
                      const std::map<int, std::weak_ptr<mlx::core::array::Data>>& data);
};

namespace {

[[noreturn]] void encoder_error(const std::string& what) {
  throw std::invalid_argument("[gpu::CommandEncoder] " + what);
}

// Indices are shared by arrays and bytes, so binding one index twice in a dispatch fails whatever
// the kinds.
void claim_index(const std::map<int, Binding>& pending, int idx) {
  if (idx < 0) encoder_error("negative buffer index " + std::to_string(idx) + ".");
  if (pending.count(idx))
    encoder_error("buffer index " + std::to_string(idx) + " bound twice in one dispatch.");
}

// Half-open ranges: [100,108) and [104,112) overlap, but [100,104) and [104,108) do not.
bool overlaps(const Binding& a, const Binding& b) {
  auto a0 = reinterpret_cast<uintptr_t>(a.ptr), b0 = reinterpret_cast<uintptr_t>(b.ptr);
  return a0 < b0 + b.nbytes && b0 < a0 + a.nbytes;
}

// Compares control blocks, so it still works once either pointer has expired.
bool same_owner(const std::weak_ptr<mlx::core::array::Data>& a,
                const std::weak_ptr<mlx::core::array::Data>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

// The bound range runs from the offset to the end of the array's data. For 10 float32 elements the
// extent is 40; offset 8 gives ptr+8 and 32 bytes. An offset equal to the extent is allowed and
// binds 0 bytes.
void CommandEncoder::Impl::bind_array(const mlx::core::array& a, int idx, int64_t offset,
                                      BindKind kind) {
  claim_index(pending, idx);
  if (!a.data_shared_ptr())
    encoder_error("the array bound at index " + std::to_string(idx) + " has no data.");
  const int64_t extent = int64_t(a.data_size() * a.itemsize());
  if (offset < 0 || offset > extent)
    encoder_error("offset " + std::to_string(offset) + " outside the array bound at index " +
                  std::to_string(idx) + ".");
  Binding b;
  b.kind = kind;
  // Inputs and outputs share this path. Write access is enforced later, by Launch::out checking
  // BindKind::Output.
  b.ptr = const_cast<uint8_t*>(a.data<uint8_t>()) + offset;
  b.nbytes = size_t(extent - offset);
  b.dtype = a.dtype();
  b.offset = offset;
  b.array_id = a.id();
  pending.emplace(idx, std::move(b));
  pending_data.emplace(idx, a.data_shared_ptr());
}

void CommandEncoder::Impl::poison_outputs(
    const std::map<int, Binding>& buffers,
    const std::map<int, std::weak_ptr<mlx::core::array::Data>>& data) {
  // Expired owners are pruned so the list stays bounded.
  std::erase_if(poisoned, [](const auto& w) { return w.expired(); });
  for (const auto& [idx, b] : buffers) {
    if (b.kind != BindKind::Output) continue;
    // An output that overlaps an input of the same dispatch, as in an in-place update, is not
    // poisoned, since that would wipe the data it reads.
    bool read_here = std::any_of(buffers.begin(), buffers.end(), [&](const auto& e) {
      return e.second.kind == BindKind::Input && overlaps(e.second, b);
    });
    if (read_here) continue;
    // Present for every Output binding, because bind_array adds to both maps.
    const auto& owner = data.at(idx);
    bool done = std::any_of(poisoned.begin(), poisoned.end(),
                            [&](const auto& w) { return same_owner(w, owner); });
    if (done) continue;
    std::memset(b.ptr, fill_byte().load(), b.nbytes);
    poisoned.push_back(owner);
  }
}

// Checks run in order: pipeline, empty group, threadgroup limit. A zero grid is recorded but calls
// the kernel no times.
void CommandEncoder::Impl::dispatch(Size3 grid, Size3 group, bool threadgroups) {
  // A dispatch consumes the pipeline and the bindings, also when it fails.
  Kernel* kernel = std::exchange(pipeline, nullptr);
  auto buffers = std::exchange(pending, {});
  auto data = std::exchange(pending_data, {});
  if (!kernel) encoder_error("dispatch without a compute pipeline.");
  if (group.x == 0 || group.y == 0 || group.z == 0) encoder_error("empty threadgroup.");
  const size_t limit = max_threads_per_threadgroup(kernel);
  if (group.count() > limit)
    throw std::runtime_error("[gpu::CommandEncoder] threadgroup of " +
                             std::to_string(group.count()) + " threads exceeds the limit " +
                             std::to_string(limit) + " of " + kernel->name + ".");

  DispatchRecord rec;
  rec.kernel = kernel->name;
  rec.hash_name = kernel->hash_name;
  rec.constants = kernel->constants;
  rec.buffers = std::move(buffers);
  rec.grid = grid;
  rec.group = group;
  rec.threadgroups = threadgroups;
  const KernelDef* def = kernel->def;

  // Poisoning happens before any group runs, so every group sees the fill byte in an unwritten
  // output.
  poison_outputs(rec.buffers, data);
  records.push_back(std::move(rec));
  const DispatchRecord& d = records.back();

  // dispatch_threads with grid 10 and group 4 gives 3 groups over 10 threads; the last group has
  // min(4, 10-8)=2 threads. dispatch_threadgroups with grid 3 and group 4 gives 12 threads, and
  // every group is full.
  const Size3 groups = threadgroups ? grid
                                    : Size3{ceil_div(grid.x, group.x), ceil_div(grid.y, group.y),
                                            ceil_div(grid.z, group.z)};
  const Size3 threads = threadgroups ? Size3{grid.x * group.x, grid.y * group.y, grid.z * group.z}
                                     : grid;
  Launch launch(d);
  // Groups run one after another on the calling thread, x fastest. An exception from a kernel
  // leaves the dispatch recorded and its outputs poisoned.
  for (size_t z = 0; z < groups.z; ++z)
    for (size_t y = 0; y < groups.y; ++y)
      for (size_t x = 0; x < groups.x; ++x) {
        Group g;
        g.id = {x, y, z};
        g.size = group;
        g.threads = {std::min(group.x, threads.x - x * group.x),
                     std::min(group.y, threads.y - y * group.y),
                     std::min(group.z, threads.z - z * group.z)};
        def->fn(launch, g);
      }
}

CommandEncoder::CommandEncoder(mlx::core::Stream s) : impl_(std::make_unique<Impl>(s)) {}
CommandEncoder::~CommandEncoder() = default;

void CommandEncoder::set_compute_pipeline_state(Kernel* kernel) {
  if (!kernel) encoder_error("null compute pipeline.");
  impl_->pipeline = kernel;
}

void CommandEncoder::set_input_array(const mlx::core::array& a, int idx, int64_t offset) {
  impl_->bind_array(a, idx, offset, BindKind::Input);
}

void CommandEncoder::set_output_array(mlx::core::array& a, int idx, int64_t offset) {
  impl_->bind_array(a, idx, offset, BindKind::Output);
}

// The bytes are copied now, so the source may go away after the call. Zero-byte bindings are
// rejected.
void CommandEncoder::set_bytes(const void* data, size_t nbytes, int idx) {
  claim_index(impl_->pending, idx);
  if (nbytes == 0) encoder_error("set_bytes of 0 bytes at index " + std::to_string(idx) + ".");
  Binding b;
  b.kind = BindKind::Bytes;
  const auto* p = static_cast<const uint8_t*>(data);
  b.bytes.assign(p, p + nbytes);
  impl_->pending.emplace(idx, std::move(b));
}

void CommandEncoder::dispatch_threads(Size3 grid, Size3 group) {
  impl_->dispatch(grid, group, false);
}

void CommandEncoder::dispatch_threadgroups(Size3 grid, Size3 group) {
  impl_->dispatch(grid, group, true);
}

// Held until host::reset. The work has already run, so this only extends the array's lifetime.
void CommandEncoder::add_temporary(mlx::core::array a) {
  impl_->temporaries.push_back(std::move(a));
}

// Work runs as it is encoded, so a signal may take effect at once and a wait
// blocks the encoding thread until the value is reached.
void CommandEncoder::encode_signal_event(SharedEvent& event, uint64_t value) {
  // The record is added before acting, so a wait shows in events() while it is still blocked.
  impl_->events.push_back({true, &event, value});
  event.set(value);
}

void CommandEncoder::encode_wait_for_event(SharedEvent& event, uint64_t value) {
  impl_->events.push_back({false, &event, value});
  // UINT64_MAX takes the unlimited path in wait(), so this returns only once another thread sets
  // the value.
  event.wait(value, std::numeric_limits<uint64_t>::max());
}

namespace {

struct Encoders {
  ZqForkSafeMutex mutex;
  std::unordered_map<int, std::unique_ptr<CommandEncoder>> by_stream;
};

std::atomic<Encoders*> all_encoders{nullptr};

Encoders& encoders() {
  return zq_lazy(all_encoders, [] { return new Encoders; });
}

}  // namespace

// Encoders are keyed by stream index alone and made on first use. The lock covers only the lookup;
// the encoder itself has no lock.
CommandEncoder& get_command_encoder(const mlx::core::Stream& s) {
  if (s.device.type != mlx::core::Device::gpu)
    encoder_error("stream " + std::to_string(s.index) + " is not on the gpu device.");
  auto& e = encoders();
  std::lock_guard lock(e.mutex);
  auto& enc = e.by_stream[s.index];
  if (!enc) enc = std::make_unique<CommandEncoder>(s);
  return *enc;
}

// ---- Test controls ----------------------------------------------------------

namespace host {

// Reading a stream never used creates its encoder and returns empty records.
const std::vector<DispatchRecord>& dispatches(const mlx::core::Stream& s) {
  return get_command_encoder(s).impl().records;
}

const std::vector<EventRecord>& events(const mlx::core::Stream& s) {
  return get_command_encoder(s).impl().events;
}

// Returns a copy taken under the event's mutex, so both counts are consistent with each other.
WaitCounts wait_counts(SharedEvent& event) {
  std::lock_guard lock(event.impl().mutex);
  return event.impl().waits;
}

size_t temporaries(const mlx::core::Stream& s) {
  return get_command_encoder(s).impl().temporaries.size();
}

// `poisoned` is kept, so a buffer poisoned before the reset is not poisoned again afterwards.
void reset(const mlx::core::Stream& s) {
  auto& impl = get_command_encoder(s).impl();
  impl.pipeline = nullptr;
  impl.pending.clear();
  impl.pending_data.clear();
  impl.records.clear();
  impl.events.clear();
  impl.temporaries.clear();
}

void set_architecture(const std::string& name, int generation) {
  auto& a = architecture_state();
  std::lock_guard lock(a.mutex);
  a.name = name;
  a.generation = generation;
}

// Read at each dispatch, so it applies to pipelines already made.
void set_max_threads_per_threadgroup(size_t n) { max_threads_override().store(n); }

void set_fill_byte(uint8_t byte) { fill_byte().store(byte); }

}  // namespace host

}  // namespace zorvane::gpu

#endif  // !__APPLE__
