// Waiting in a test for what the code says has happened, never for a time that
// is guessed to be enough.
#pragma once

#include <chrono>
#include <thread>

namespace eventually {

// Far beyond anything awaited this way (a thread starting and sleeping a slice
// or two) on a machine half as fast and loaded: only a hang reaches it.
inline constexpr std::chrono::seconds kHangLimit{30};

// Polls `done` until it holds (true) or kHangLimit has passed (false).
template <typename Done>
bool holds(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace eventually
