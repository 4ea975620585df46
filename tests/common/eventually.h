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

namespace eventually {

// Runs its function when the scope ends, however the test leaves it (a failed
// ASSERT returns early): a test lets go of and joins its threads there, so a
// fault ends as a failure rather than as std::terminate or a wait for ever.
template <typename F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace eventually
