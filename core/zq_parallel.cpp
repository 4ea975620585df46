#include "core/zq_parallel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "core/zq_fork.h"
#include "core/zq_memory.h"

namespace zorvane {
namespace detail {

namespace {

inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Chunk i of `chunks` over [0, n). The product i * n can exceed 64 bits for
// huge n, so it is formed in 128 bits.
inline size_t chunk_bound(size_t i, size_t n, size_t chunks) {
  return size_t((unsigned __int128)i * n / chunks);
}

using Clock = std::chrono::steady_clock;

// A caller that has run out of chunks polls for the last ones this long before
// it sleeps: a sleep and its wake-up cost more than a short chunk.
constexpr auto kCallerSpin = std::chrono::microseconds(100);
// A worker woken without a job (zq_parallel_wake) polls this long for it.
constexpr auto kWakeWindow = std::chrono::microseconds(200);

// Sleeping on and waking a 32-bit atomic word: one futex call on Linux, which
// can wake just the workers a loop needs; the standard wait elsewhere.
template <typename A>
void word_wait(A& word, typename A::value_type expected) {
  static_assert(sizeof(A) == 4 && A::is_always_lock_free);
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, uint32_t(expected),
          nullptr, nullptr, 0);
#else
  word.wait(expected);
#endif
}

template <typename A>
void word_wake(A& word, size_t count) {
#if defined(__linux__)
  const int n = int(std::min<size_t>(count, INT_MAX));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr,
          0);
#else
  (void)count;
  word.notify_all();
#endif
}

}  // namespace

int zq_pool_threads(const char* env_threads, unsigned hw) {
  long t = long(hw);
  if (env_threads) {
    int v = std::atoi(env_threads);
    if (v > 0) t = v;
  }
  return int(std::clamp(t, 1L, 64L));
}

int64_t zq_spin_us(const char* env_spin) {
  if (!env_spin) return 0;
  // strtol saturates where atol would overflow.
  long long v = std::strtoll(env_spin, nullptr, 10);
  return std::clamp<long long>(v, 0, kMaxSpinUs);
}

ZQThreadPool::ZQThreadPool(int threads, int64_t spin_us, const std::function<void(int)>& on_start)
    : spin_us_(std::clamp<int64_t>(spin_us, 0, kMaxSpinUs)) {
  const int count = threads < 2 ? 0 : std::min(threads, 64) - 1;
  std::unique_ptr<std::atomic<bool>[]> ready;
  // A thread that cannot be started (no room for its stack, a process or
  // thread limit) ends the starting: the caller works on every loop, so the
  // workers that did start, or none, still compute every loop.
  try {
    ready.reset(new std::atomic<bool>[size_t(count)]);
    workers_.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      if (on_start) on_start(i);
      std::atomic<bool>* ok = &ready[size_t(i)];
      workers_.emplace_back([this, ok] {
        const bool prepared = prepare_worker();
        *ok = prepared;  // not touched again: the constructor frees it once all have started
        started_.fetch_add(1);
        word_wake(started_, 1);
        if (prepared) worker_loop();
      });
    }
  } catch (const std::exception&) {
  }
  // Every worker has taken what it needs before the pool is used, so a
  // product never finds one still starting; one that could not is left out.
  for (uint32_t seen; (seen = started_.load()) < workers_.size();) word_wait(started_, seen);
  size_t kept = 0;
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (!ready[i]) {
      workers_[i].join();
      continue;
    }
    if (kept != i) workers_[kept] = std::move(workers_[i]);
    ++kept;
  }
  workers_.resize(kept);
}

bool ZQThreadPool::prepare_worker() {
  // A thread's first exception makes the C++ runtime allocate its
  // thread-local block, and the C library ends the process when that
  // allocation fails. A worker takes it now, where a lack of memory only
  // leaves the worker out, so that a product under memory pressure can still
  // carry a failed allocation back to its caller. A probe allocation first:
  // with no room for it, the block is not asked for.
  void* probe = std::malloc(size_t(64) << 10);
  if (!probe) return false;
  std::free(probe);
  // The query is pure: only a volatile use keeps the call.
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
  return true;
}

ZQThreadPool::~ZQThreadPool() { shutdown(); }

void ZQThreadPool::shutdown() {
  stop_.store(true);
  bell_.fetch_add(1);
  word_wake(bell_, workers_.size());
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  job_.reset();
}

void ZQThreadPool::claim(Job& job) {
  for (;;) {
    const int i = job.next.fetch_add(1);
    if (i >= job.total) return;
    try {
      job.task(i);
    } catch (...) {
      bool expected = false;
      if (job.failed.compare_exchange_strong(expected, true)) job.error = std::current_exception();
    }
    if (job.done.fetch_add(1) + 1 == job.total && job.caller_asleep.load()) word_wake(job.done, 1);
  }
}

void ZQThreadPool::wait_done(Job& job) {
  const auto until = Clock::now() + kCallerSpin;
  while (job.done.load(std::memory_order_acquire) < job.total) {
    if (Clock::now() < until) {
      spin_hint();
      continue;
    }
    // Announce the sleep before the last look at `done`; the last finisher
    // looks at the announcement after counting its chunk, so one of the two
    // sees the other.
    job.caller_asleep.store(true);
    const int done = job.done.load();
    if (done >= job.total) break;
    word_wait(job.done, done);
  }
}

void ZQThreadPool::worker_loop() {
  uint64_t seen = 0;
  const auto spin = std::chrono::microseconds(spin_us_);
  auto deadline = Clock::now() + spin;
  while (!stop_.load(std::memory_order_acquire)) {
    if (generation_.load(std::memory_order_acquire) == seen) {
      if (Clock::now() < deadline) {
        spin_hint();
        continue;
      }
      // Counted as a sleeper, then the bell is read before the last look at
      // the generation: a post changes the bell before it looks for sleepers,
      // so either the post finds this worker counted and wakes it, or the
      // wait sees the changed bell and returns at once.
      sleepers_.fetch_add(1);
      const uint32_t bell = bell_.load();
      if (generation_.load() == seen && !stop_.load()) word_wait(bell_, bell);
      sleepers_.fetch_sub(1);
      // Rung by zq_parallel_wake (or a post): the job follows shortly.
      if (bell_.load() != bell) {
        deadline = Clock::now() + kWakeWindow;
        pass_wake(prewakes_left_, 2);
      }
      continue;
    }
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      seen = generation_.load(std::memory_order_acquire);
      job = job_;
    }
    if (job) {
      pass_wake(job->wakes_left, 2);
      claim(*job);
    }
    job.reset();
    deadline = Clock::now() + spin;
  }
}

size_t ZQThreadPool::chunk_count(size_t n, size_t grain) const {
  const size_t chunks = std::min(8 * (workers_.size() + 1), grain >= 2 ? n / grain : n);
  return workers_.empty() ? 0 : chunks;
}

void ZQThreadPool::parallel_for(size_t n, size_t grain, const ZqRangeFn& fn) {
  if (n == 0) return;
  const size_t chunks = chunk_count(n, grain);
  if (chunks < 2) {
    fn(0, n);
    return;
  }
  auto job = zq_allocating("a parallel loop's job", [&] {
    auto j = std::make_shared<Job>();
    j->task = [&fn, n, chunks](int i) {
      const size_t lo = chunk_bound(size_t(i), n, chunks);
      const size_t hi = chunk_bound(size_t(i) + 1, n, chunks);
      if (lo < hi) fn(lo, hi);
    };
    return j;
  });
  job->total = int(chunks);
  {
    std::lock_guard<std::mutex> lk(mutex_);
    job_ = job;
    generation_.fetch_add(1);
  }
  // Waking a sleeping thread costs its waker several microseconds, so the
  // caller wakes one worker and every worker that joins wakes two more, until
  // as many have been woken as there are chunks beside the caller's first.
  job->wakes_left.store(int(std::min(workers_.size(), chunks - 1)));
  bell_.fetch_add(1);
  pass_wake(job->wakes_left, 1);
  claim(*job);
  wait_done(*job);
  if (job->failed.load()) std::rethrow_exception(job->error);
}

void ZQThreadPool::pass_wake(std::atomic<int>& wakes_left, int fanout) {
  int left = wakes_left.load(std::memory_order_relaxed);
  int take = 0;
  do {
    take = std::min(left, fanout);
    if (take <= 0) return;
  } while (!wakes_left.compare_exchange_weak(left, left - take));
  if (sleepers_.load() > 0) word_wake(bell_, size_t(take));
}

void ZQThreadPool::wake(size_t count) {
  if (workers_.empty() || count == 0) return;
  // Passed on like a post's wake-ups: one here, two by each worker it wakes.
  prewakes_left_.store(int(std::min(workers_.size(), count)));
  bell_.fetch_add(1);
  pass_wake(prewakes_left_, 1);
}

}  // namespace detail

namespace {

std::atomic<detail::ZQThreadPool*> live_pool{nullptr};

// Guards building the pool; no pool is half built in a child made by fork().
// The child has none of the workers: it forgets the inherited pool (left
// allocated, its threads never joined) and builds a pool of its own on first use.
ZqForkSafeMutex pool_mutex{[] { live_pool.store(nullptr); }};

detail::ZQThreadPool& pool() {
  if (detail::ZQThreadPool* p = live_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lk(pool_mutex);
  detail::ZQThreadPool* p = live_pool.load();
  if (!p) {
    // Never destroyed, so exit never waits for the workers. Only an
    // allocation can fail here (workers that cannot start are left out); it
    // propagates and the next call tries again.
    p = zq_allocating("the worker pool", [] {
      return new detail::ZQThreadPool(
          detail::zq_pool_threads(std::getenv("ZQ_CPU_THREADS"),
                                  std::thread::hardware_concurrency()),
          detail::zq_spin_us(std::getenv("ZQ_CPU_SPIN_US")));
    });
    live_pool.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

void zq_parallel_run(size_t n, size_t grain, const ZqRangeFn& fn) {
  if (n == 0) return;
  pool().parallel_for(n, grain, fn);
}

int zq_cpu_threads() { return pool().worker_count() + 1; }

void zq_parallel_wake(size_t n) {
  if (n < 2) return;
  detail::ZQThreadPool& p = pool();
  const size_t chunks = p.chunk_count(n, 1);
  if (chunks >= 2) p.wake(chunks - 1);
}

}  // namespace zorvane
