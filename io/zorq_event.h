// Host/GPU synchronisation for a weight-feeder thread: process-wide shared
// events named by handles, identity operations that signal or wait on an event
// at their place in the stream's order, and page-aligned staging buffers that
// the GPU reads without a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "gpu/gpu.h"
#include "ops/stream.h"

namespace zorvane {

// ---- Staging buffers --------------------------------------------------------

// A uint8 array of `shape` over fresh page-aligned host memory, rounded up to
// whole pages and not cleared, with the address of its first byte. The array's
// buffer owns the memory: the address is valid exactly as long as the buffer.
std::pair<mlx::core::array, void*> arena_alloc(const mlx::core::Shape& shape);

// ---- Shared events ----------------------------------------------------------

// Handles count up from 1 and are never reused.
uint64_t shared_event_create();
// Unknown handles are ignored; work already encoded keeps its event.
void shared_event_destroy(uint64_t handle);
void shared_event_set(uint64_t handle, uint64_t value);
uint64_t shared_event_read(uint64_t handle);
// Blocks until the event's value is at least `value` (true) or `timeout_ms`
// passes (false); a negative timeout waits without limit. The wait runs in
// slices of at most kEventWaitSliceMs. Between two, `between_slices` (when
// given) runs and may throw to end the wait; then, if the handle has been
// destroyed meanwhile, the wait returns true when the event's last value
// reaches `value` and otherwise ends with std::invalid_argument
// "[zorvane.shared_event_wait] Shared event handle <h> was destroyed while
// waiting."
constexpr int64_t kEventWaitSliceMs = 20;
bool shared_event_wait(uint64_t handle, uint64_t value, int64_t timeout_ms,
                       const std::function<void()>& between_slices = {});

// The registered event of `handle`, held for the caller; throws
// std::invalid_argument "[zorvane.<who>] Unknown shared event handle <h>."
std::shared_ptr<gpu::SharedEvent> lookup_event(uint64_t handle, const char* who);

// Identities on `x` whose GPU evaluation encodes a signal of / a wait for the
// event reaching `value` at the node's place in the stream. Handle 0 throws at
// once; any other handle is looked up only when the node runs on the GPU. On
// the CPU both are plain identities and touch no event.
mlx::core::array event_signal(const mlx::core::array& x, uint64_t handle, uint64_t value,
                              StreamOrDevice s = {});
mlx::core::array event_wait(const mlx::core::array& x, uint64_t handle, uint64_t value,
                            StreamOrDevice s = {});

class ZorqEventOp : public mlx::core::Primitive {
 public:
  ZorqEventOp(mlx::core::Stream stream, uint64_t handle, uint64_t value)
      : mlx::core::Primitive(stream), handle_(handle), value_(value) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  uint64_t handle() const { return handle_; }
  uint64_t value() const { return value_; }

 protected:
  uint64_t handle_;
  uint64_t value_;
};

class ZorqEventSignal : public ZorqEventOp {
 public:
  using ZorqEventOp::ZorqEventOp;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqEventSignal"; }
};

class ZorqEventWait : public ZorqEventOp {
 public:
  using ZorqEventOp::ZorqEventOp;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqEventWait"; }
};

}  // namespace zorvane
