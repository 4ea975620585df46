// The Apple side of the GPU seam: thin forwarding to MLX's Metal backend.
#ifdef __APPLE__

#include <mutex>
#include <unordered_map>

#include <mlx/backend/metal/device.h>

#include "gpu/gpu.h"

namespace zorvane::gpu {

namespace metal = mlx::core::metal;

namespace {

// Maps each of the four constant kinds to its Metal data type; a value outside those enumerators
// falls through to DataTypeNone.
MTL::DataType metal_type(ConstType t) {
  switch (t) {
    case ConstType::Bool: return MTL::DataTypeBool;
    case ConstType::Int: return MTL::DataTypeInt;
    case ConstType::UInt: return MTL::DataTypeUInt;
    case ConstType::Float: return MTL::DataTypeFloat;
  }
  return MTL::DataTypeNone;
}

MTL::Size metal_size(Size3 s) { return MTL::Size(s.x, s.y, s.z); }

}  // namespace

size_t max_threads_per_threadgroup(const Kernel* kernel) {
  return kernel->maxTotalThreadsPerThreadgroup();
}

Library* Device::get_library(const std::string& name, const std::string& dir) {
  return mtl_.get_library(name, dir);
}

// Copies each function constant into MLX's list as value, Metal type and index, in the caller's
// order, then leaves the lookup to MLX with an empty final argument.
Kernel* Device::get_kernel(const std::string& name, Library* lib, const std::string& hash_name,
                           const FunctionConstants& consts) {
  metal::MTLFCList list;
  list.reserve(consts.size());
  for (const auto& c : consts) list.emplace_back(c.value, metal_type(c.type), c.index);
  return mtl_.get_kernel(name, lib, hash_name, list, {});
}

std::string Device::architecture() const { return mtl_.get_architecture(); }
int Device::architecture_gen() const { return mtl_.get_architecture_gen(); }

// Keeps one wrapper per MLX Metal device for the life of the process, so returned references stay
// valid. The MLX device is resolved before the lock is taken.
Device& device(const mlx::core::Device& d) {
  static std::mutex mutex;
  static std::unordered_map<metal::Device*, std::unique_ptr<Device>> wrappers;
  metal::Device& mtl = metal::device(d);
  std::lock_guard<std::mutex> lock(mutex);
  // On the first lookup, operator[] inserts a null pointer, which the next line replaces with a
  // new wrapper.
  auto& w = wrappers[&mtl];
  if (!w) w = std::make_unique<Device>(mtl);
  return *w;
}

void SharedEvent::set(uint64_t value) { event_->setSignaledValue(value); }
uint64_t SharedEvent::value() const { return event_->signaledValue(); }
// Returns what Metal reports for waiting until the event reaches `value`, with the limit given in
// milliseconds.
bool SharedEvent::wait(uint64_t value, uint64_t timeout_ms) {
  return event_->waitUntilSignaledValue(value, timeout_ms);
}
// The event comes from newSharedEvent, so the wrapper owns one reference and drops it here.
SharedEvent::~SharedEvent() { event_->release(); }

std::shared_ptr<SharedEvent> new_shared_event(const mlx::core::Device& d) {
  MTL::SharedEvent* e = metal::device(d).mtl_device()->newSharedEvent();
  // Returns null, not a wrapper, when Metal cannot create the event.
  if (!e) return nullptr;
  return std::make_shared<SharedEvent>(e);
}

void CommandEncoder::set_compute_pipeline_state(Kernel* kernel) {
  mtl_.set_compute_pipeline_state(kernel);
}
void CommandEncoder::set_input_array(const mlx::core::array& a, int idx, int64_t offset) {
  mtl_.set_input_array(a, idx, offset);
}
void CommandEncoder::set_output_array(mlx::core::array& a, int idx, int64_t offset) {
  mtl_.set_output_array(a, idx, offset);
}
void CommandEncoder::set_bytes(const void* data, size_t nbytes, int idx) {
  mtl_.set_bytes(static_cast<const uint8_t*>(data), int(nbytes), idx);
}
void CommandEncoder::dispatch_threads(Size3 grid, Size3 group) {
  mtl_.dispatch_threads(metal_size(grid), metal_size(group));
}
void CommandEncoder::dispatch_threadgroups(Size3 grid, Size3 group) {
  mtl_.dispatch_threadgroups(metal_size(grid), metal_size(group));
}
void CommandEncoder::add_temporary(mlx::core::array a) { mtl_.add_temporary(std::move(a)); }

void CommandEncoder::encode_signal_event(SharedEvent& event, uint64_t value) {
  // Event commands go on the command buffer itself, so the open compute encoder is ended first.
  // Dispatches encoded before this call then come before the signal.
  mtl_.end_encoding();
  mtl_.get_command_buffer()->encodeSignalEvent(event.mtl(), value);
}
void CommandEncoder::encode_wait_for_event(SharedEvent& event, uint64_t value) {
  // Ends the open encoder for the same reason as the signal, so compute work encoded after this
  // call waits for the event.
  mtl_.end_encoding();
  mtl_.get_command_buffer()->encodeWait(event.mtl(), value);
}

CommandEncoder& get_command_encoder(const mlx::core::Stream& s) {
  static std::mutex mutex;
  // Keyed by MLX's encoder itself, so a stream whose encoder MLX replaced gets
  // a fresh wrapper.
  static std::unordered_map<metal::CommandEncoder*, std::unique_ptr<CommandEncoder>> wrappers;
  // MLX's encoder is looked up before locking, and only the wrapper map is guarded.
  metal::CommandEncoder& mtl = metal::get_command_encoder(s);
  std::lock_guard<std::mutex> lock(mutex);
  auto& w = wrappers[&mtl];
  if (!w) w = std::make_unique<CommandEncoder>(mtl);
  return *w;
}

}  // namespace zorvane::gpu

#endif  // __APPLE__
