// extern "C" access to the host backend's wait counts of a shared event, so
// that the Python tests know from the code, not from a clock, that a thread has
// begun waiting on an event, and how many slices a wait has slept.
#ifndef __APPLE__

#include <cstdint>
#include <stdexcept>

#include "gpu/host.h"
#include "io/zorq_event.h"

namespace {

using zorvane::gpu::host::WaitCounts;

// One of the counts of `handle`'s event; -1 for a handle not registered.
int64_t wait_count(uint64_t handle, uint64_t WaitCounts::*field) {
  try {
    auto event = zorvane::lookup_event(handle, "wait counts");
    return int64_t(zorvane::gpu::host::wait_counts(*event).*field);
  } catch (const std::invalid_argument&) {
    return -1;
  }
}

}  // namespace

extern "C" {

// Threads blocked in the event's wait now.
int64_t zq_shim_event_blocked(uint64_t handle) { return wait_count(handle, &WaitCounts::blocked); }

// Times a thread has blocked in the event's wait so far.
int64_t zq_shim_event_blocks(uint64_t handle) { return wait_count(handle, &WaitCounts::total); }

}  // extern "C"

#endif
