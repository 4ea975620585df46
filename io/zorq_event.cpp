#include "io/zorq_event.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

#include "core/zq_fork.h"
#include "core/zq_memory.h"
#include "gpu/zq_nocopy.h"

namespace zorvane {

namespace mx = mlx::core;

// ---- Staging buffers --------------------------------------------------------

namespace {

[[noreturn]] void arena_error(const std::string& what) {
  throw std::runtime_error("[zorvane.arena_alloc] " + what);
}

// Bytes of the shape rounded up to whole pages; throws when a dimension is not
// positive or the product does not fit.
uint64_t arena_bytes(const mx::Shape& shape, uint64_t page) {
  for (auto d : shape)
    if (d < 1) throw std::invalid_argument("[zorvane.arena_alloc] shape dims must be positive.");
  uint64_t n = 1;
  for (auto d : shape)
    if (__builtin_mul_overflow(n, uint64_t(d), &n))
      throw std::invalid_argument("[zorvane.arena_alloc] shape is too large to allocate.");
  if (n > std::numeric_limits<uint64_t>::max() - (page - 1))
    throw std::invalid_argument("[zorvane.arena_alloc] shape is too large to allocate.");
  return (n + page - 1) / page * page;
}

}  // namespace

std::pair<mx::array, void*> arena_alloc(const mx::Shape& shape) {
  const uint64_t size = arena_bytes(shape, uint64_t(getpagesize()));
  // The no-copy layer reserves the page before the data for the buffer's size
  // word; the array's buffer then reports the whole page-rounded length.
  auto region = nocopy_alloc(size_t(size));
  if (!region) arena_error("failed to allocate " + std::to_string(size) + " bytes.");
  void* address = region->data;
  std::optional<mx::array> out;
  // A failure inside releases the region.
  zq_name_failures("arena_alloc", "the arena's array",
                   [&] { out = nocopy_wrap_region(*region, shape, mx::uint8, nullptr); });
  if (!out) {
    nocopy_unmap(*region);
    arena_error("no-copy buffer wrap rejected (needs the Metal allocator).");
  }
  return {std::move(*out), address};
}

// ---- Shared events ----------------------------------------------------------

namespace {

using EventMap = std::unordered_map<uint64_t, std::shared_ptr<gpu::SharedEvent>>;

ZqForkSafeMutex event_registry_mutex;
// Never destroyed: events still registered at exit are not released, so a
// command buffer finishing during shutdown never meets a destroyed event.
EventMap* event_registry = nullptr;
uint64_t next_event_handle = 1;

EventMap& registry_locked() {
  if (!event_registry) event_registry = new EventMap;
  return *event_registry;
}

}  // namespace

uint64_t shared_event_create() {
  std::shared_ptr<gpu::SharedEvent> event = gpu::new_shared_event(mx::Device::gpu);
  if (!event) throw std::runtime_error("[zorvane.shared_event_create] newSharedEvent failed.");
  std::lock_guard lock(event_registry_mutex);
  const uint64_t h = next_event_handle++;
  // A copy: should the insertion throw, the event is freed only after the
  // lock, since freeing it takes the fork handlers' list lock.
  registry_locked().emplace(h, event);
  return h;
}

void shared_event_destroy(uint64_t handle) {
  std::shared_ptr<gpu::SharedEvent> dropped;  // released outside the lock
  std::lock_guard lock(event_registry_mutex);
  auto& reg = registry_locked();
  auto it = reg.find(handle);
  if (it == reg.end()) return;
  dropped = std::move(it->second);
  reg.erase(it);
}

std::shared_ptr<gpu::SharedEvent> lookup_event(uint64_t handle, const char* who) {
  {
    std::lock_guard lock(event_registry_mutex);
    auto& reg = registry_locked();
    auto it = reg.find(handle);
    if (it != reg.end()) return it->second;
  }
  throw std::invalid_argument(std::string("[zorvane.") + who + "] Unknown shared event handle " +
                              std::to_string(handle) + ".");
}

void shared_event_set(uint64_t handle, uint64_t value) {
  lookup_event(handle, "shared_event_set")->set(value);
}

uint64_t shared_event_read(uint64_t handle) {
  return lookup_event(handle, "shared_event_read")->value();
}

namespace {

bool still_registered(uint64_t handle, const gpu::SharedEvent* event) {
  std::lock_guard lock(event_registry_mutex);
  auto& reg = registry_locked();
  auto it = reg.find(handle);
  return it != reg.end() && it->second.get() == event;
}

}  // namespace

bool shared_event_wait(uint64_t handle, uint64_t value, int64_t timeout_ms,
                       const std::function<void()>& between_slices) {
  auto event = lookup_event(handle, "shared_event_wait");
  using Clock = std::chrono::steady_clock;
  // Beyond a century a deadline means nothing: such a wait has no limit.
  constexpr int64_t kCentury = int64_t(100) * 365 * 24 * 3600 * 1000;
  const bool limited = timeout_ms >= 0 && timeout_ms < kCentury;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    int64_t slice = kEventWaitSliceMs;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      slice = std::clamp<int64_t>(left.count(), 0, slice);
    }
    if (event->wait(value, uint64_t(slice))) return true;
    if (limited && Clock::now() >= deadline) return false;
    if (between_slices) between_slices();
    if (!still_registered(handle, event.get())) {
      // A producer's last steps are usually to set the final value and then
      // destroy the handle, possibly both since the slice ended: the event
      // still holds the value set before the destroy, and reaching it wins.
      if (event->value() >= value) return true;
      // Nothing can set a destroyed event from the host any more: release the waiter.
      throw std::invalid_argument("[zorvane.shared_event_wait] Shared event handle " +
                                  std::to_string(handle) + " was destroyed while waiting.");
    }
  }
}

// ---- Event operations -------------------------------------------------------

namespace {

template <typename Op>
mx::array make_event_op(const char* who, const mx::array& x, uint64_t handle, uint64_t value,
                        const StreamOrDevice& s) {
  if (handle == 0)
    throw std::invalid_argument(std::string("[zorvane.") + who +
                                "] handle must be a live shared_event_create handle.");
  return mx::array(x.shape(), x.dtype(), std::make_shared<Op>(zq_to_stream(s), handle, value),
                   {x});
}

}  // namespace

mx::array event_signal(const mx::array& x, uint64_t handle, uint64_t value, StreamOrDevice s) {
  return make_event_op<ZorqEventSignal>("event_signal", x, handle, value, s);
}

mx::array event_wait(const mx::array& x, uint64_t handle, uint64_t value, StreamOrDevice s) {
  return make_event_op<ZorqEventWait>("event_wait", x, handle, value, s);
}

// No event is touched on the CPU, whether or not the handle is registered.
void ZorqEventOp::eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
  outputs[0].copy_shared_buffer(inputs[0]);
}

bool ZorqEventOp::is_equivalent(const mx::Primitive& other) const {
  if (typeid(other) != typeid(*this)) return false;
  const auto& o = static_cast<const ZorqEventOp&>(other);
  return handle_ == o.handle_ && value_ == o.value_;
}

std::vector<mx::Shape> ZorqEventOp::output_shapes(const std::vector<mx::array>& inputs) {
  return {inputs[0].shape()};
}

// The lookup comes first, so an unknown handle throws before anything is encoded.
void ZorqEventSignal::eval_gpu(const std::vector<mx::array>& inputs,
                               std::vector<mx::array>& outputs) {
  auto event = lookup_event(handle_, "event_signal");
  gpu::get_command_encoder(stream()).encode_signal_event(*event, value_);
  outputs[0].copy_shared_buffer(inputs[0]);
}

void ZorqEventWait::eval_gpu(const std::vector<mx::array>& inputs,
                             std::vector<mx::array>& outputs) {
  auto event = lookup_event(handle_, "event_wait");
  gpu::get_command_encoder(stream()).encode_wait_for_event(*event, value_);
  outputs[0].copy_shared_buffer(inputs[0]);
}

}  // namespace zorvane
