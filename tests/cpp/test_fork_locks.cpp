// A child made by fork() while other threads hold the library's locks, or wait
// on its events, finds every lock free and every event usable.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "core/zq_fork.h"
#include "core/zq_parallel.h"
#include "io/zorq_event.h"
#include "io/zorq_gguf.h"
#include "tests/common/eventually.h"
#include "tests/common/fork_child.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

using namespace zorvane;

namespace {

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not follow threads started after a fork
TEST(ForkLocks, AChildFindsEveryLockFreeAndEveryEventUsable) {
  const uint64_t watched = shared_event_create();
  zero_copy_view_count();  // the zero-copy registry exists from here on

  // One thread of the parent waits on an event the child will set; another
  // holds every lock of the library at the moment of the fork.
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    shared_event_wait(watched, 1, -1);
    waited = true;
  });
  std::thread holder;
  eventually::Finally cleanup{[&] {
    if (holder.joinable()) holder.join();
    shared_event_set(watched, 1);
    // Should the value not release the waiter, the largest one does, so the
    // join does not wait for ever.
    if (!eventually::holds([&] { return waited.load(); })) {
      ADD_FAILURE() << "the parent's waiter was not released";
      shared_event_set(watched, std::numeric_limits<uint64_t>::max());
    }
    waiter.join();
    shared_event_destroy(watched);
  }};
#ifndef __APPLE__
  // Asleep in the event's wait before anything holds the event's lock.
  auto watched_event = lookup_event(watched, "test");
  EXPECT_TRUE(eventually::holds([&] { return gpu::host::wait_counts(*watched_event).blocked == 1; }));
#endif
  std::atomic<bool> held{false};
  holder = std::thread([&] {
    const auto locks = detail::zq_fork_safe_mutexes();
    for (ZqForkSafeMutex* m : locks) m->lock();
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->unlock();
  });
  ASSERT_TRUE(eventually::holds([&] { return held.load(); })) << "the holder never started";

  // What the child does, step by step; on a hang the parent names the step.
  struct Step {
    const char* name;
    bool (*run)(uint64_t watched);
  };
  static const Step steps[] = {
      {"set the event a parent thread waits on",
       [](uint64_t h) { shared_event_set(h, 1); return shared_event_read(h) == 1; }},
      {"wait on it", [](uint64_t h) { return shared_event_wait(h, 1, 1000); }},
      {"create, wait out and destroy an event",
       [](uint64_t) {
         const uint64_t e = shared_event_create();
         const bool timed_out = !shared_event_wait(e, 1, 1);
         shared_event_destroy(e);
         return timed_out;
       }},
      {"count zero-copy views", [](uint64_t) { return zero_copy_view_count() == 0; }},
      {"run a parallel loop",
       [](uint64_t) {
         std::atomic<int> sum{0};
         zq_parallel_for(64, 1, [&](size_t lo, size_t hi) { sum += int(hi - lo); });
         return sum == 64;
       }},
  };
  auto* reached = static_cast<std::atomic<int>*>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(reached, MAP_FAILED);
  reached->store(0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const Step& step : steps) {
      if (!step.run(watched)) _exit(10 + reached->load());
      reached->fetch_add(1);
    }
    _exit(0);
  }
  const auto status = fork_child::reap(pid, std::chrono::seconds(20));
  const int step = reached->load();
  const char* at = step < int(std::size(steps)) ? steps[step].name : "exit";
  if (!status) {
    ADD_FAILURE() << "the child hung at: " << at;
  } else {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child failed at: " << at;
  }

  munmap(reached, sizeof(std::atomic<int>));
}

// A thread caught by fork() while it makes a once-made object (here waiting,
// as it would for a lock the fork handlers hold) publishes nothing the child
// sees: the child makes its own, where a static's guard would keep it waiting.
TEST(ForkLocks, AChildMakesTheOnceMadeObjectAThreadWasMaking) {
  // Slots of this run only; what a run makes it frees.
  std::atomic<int*> slot{nullptr}, raced{nullptr}, failing{nullptr};
  std::atomic<bool> making{false}, release{false};
  std::thread maker([&] {
    zq_lazy(slot, [&] {
      making = true;
      // Bounded, so that a test that fails before it releases the maker still ends.
      eventually::holds([&] { return release.load(); });
      return new int(1);
    });
  });
  eventually::Finally releasing{[&] {
    release = true;
    if (maker.joinable()) maker.join();
  }};
  ASSERT_TRUE(eventually::holds([&] { return making.load(); })) << "the maker never started";

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(zq_lazy(slot, [] { return new int(2); }) == 2 ? 0 : 1);
  const auto status = fork_child::reap(pid, std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << "the child waited for the parent's maker";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  release = true;
  maker.join();
  ASSERT_NE(slot.load(), nullptr);
  EXPECT_EQ(*slot.load(), 1);
  // Threads that race keep one object; a throw publishes nothing.
  std::vector<std::thread> racers;
  std::vector<int*> seen(8);
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&, i] { seen[size_t(i)] = &zq_lazy(raced, [i] { return new int(i); }); });
  }
  for (auto& t : racers) t.join();
  for (int* p : seen) EXPECT_EQ(p, raced.load());
  EXPECT_THROW(zq_lazy(failing, []() -> int* { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_EQ(failing.load(), nullptr);
  EXPECT_EQ(zq_lazy(failing, [] { return new int(3); }), 3);
  for (auto* made : {&slot, &raced, &failing}) delete made->load();
}
#endif

}  // namespace
