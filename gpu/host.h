// The host backend's own controls, for tests: what each stream's encoder
// recorded, and the device properties a test may set.
#pragma once

#ifndef __APPLE__

#include <cstdint>
#include <string>
#include <vector>

#include "gpu/host_kernel.h"

namespace zorvane::gpu::host {

// Every byte of a fresh output is set to this before its first kernel runs,
// so elements a kernel fails to write show (as NaN for the float types).
inline constexpr uint8_t kPoisonByte = 0xFF;

// An event signal or wait encoded on a stream.
struct EventRecord {
  bool signal;  // else a wait
  const SharedEvent* event;
  uint64_t value;
};

// The threads blocked in `event`'s wait() now, and how many times one has
// blocked there so far (a wait whose value is already reached, or whose
// time-out is zero, does not block). Tests read these to know that a thread
// has begun waiting, or how many slices a wait has slept, instead of
// guessing from a clock.
struct WaitCounts {
  uint64_t blocked = 0;
  uint64_t total = 0;
};
WaitCounts wait_counts(SharedEvent& event);

const std::vector<DispatchRecord>& dispatches(const mlx::core::Stream& s);
const std::vector<EventRecord>& events(const mlx::core::Stream& s);
size_t temporaries(const mlx::core::Stream& s);
// Forgets the records of `s` and releases its temporaries.
void reset(const mlx::core::Stream& s);

// The architecture the device reports (default "host", generation 0).
void set_architecture(const std::string& name, int generation);
// Overrides every pipeline's maxTotalThreadsPerThreadgroup; 0 restores each
// kernel's own limit (1024 unless the kernel declares another).
void set_max_threads_per_threadgroup(size_t n);
// The byte fresh outputs are filled with (kPoisonByte unless set), so a test
// can show that no result depends on what an output buffer held before.
void set_fill_byte(uint8_t byte);

}  // namespace zorvane::gpu::host

#endif
