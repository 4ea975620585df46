#include "core/zq_parallel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
  workers_.reserve(size_t(count));
  try {
    for (int i = 0; i < count; ++i) {
      if (on_start) on_start(i);
      workers_.emplace_back([this] { worker_loop(); });
    }
  } catch (...) {
    // A pool that could not be built must not leave workers running.
    shutdown();
    throw;
  }
}

ZQThreadPool::~ZQThreadPool() { shutdown(); }

void ZQThreadPool::shutdown() {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    stop_.store(true);
    cv_work_.notify_all();
  }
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
    if (job.done.fetch_add(1) + 1 == job.total) {
      std::lock_guard<std::mutex> lk(mutex_);
      cv_done_.notify_all();
    }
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
      std::unique_lock<std::mutex> lk(mutex_);
      cv_work_.wait(lk, [&] {
        return stop_.load(std::memory_order_acquire) ||
               generation_.load(std::memory_order_acquire) != seen;
      });
      if (stop_.load(std::memory_order_acquire)) break;
    }
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lk(mutex_);
      seen = generation_.load(std::memory_order_acquire);
      job = job_;
    }
    if (job) claim(*job);
    job.reset();
    deadline = Clock::now() + spin;
  }
}

void ZQThreadPool::parallel_for(size_t n, size_t grain, const ZqRangeFn& fn) {
  if (n == 0) return;
  const size_t W = workers_.size();
  size_t chunks = 8 * (W + 1);
  chunks = std::min(chunks, grain >= 2 ? n / grain : n);
  if (chunks < 2 || W == 0) {
    fn(0, n);
    return;
  }
  auto job = std::make_shared<Job>();
  job->total = int(chunks);
  job->task = [&fn, n, chunks](int i) {
    const size_t lo = chunk_bound(size_t(i), n, chunks);
    const size_t hi = chunk_bound(size_t(i) + 1, n, chunks);
    if (lo < hi) fn(lo, hi);
  };
  {
    std::lock_guard<std::mutex> lk(mutex_);
    job_ = job;
    generation_.fetch_add(1);
    cv_work_.notify_all();
  }
  claim(*job);
  if (job->done.load(std::memory_order_acquire) < job->total) {
    std::unique_lock<std::mutex> lk(mutex_);
    cv_done_.wait(lk, [&] { return job->done.load(std::memory_order_acquire) >= job->total; });
  }
  if (job->failed.load()) std::rethrow_exception(job->error);
}

}  // namespace detail

namespace {

detail::ZQThreadPool& pool() {
  // Built once; a failed construction propagates and the next call tries again.
  static detail::ZQThreadPool instance(
      detail::zq_pool_threads(std::getenv("ZQ_CPU_THREADS"), std::thread::hardware_concurrency()),
      detail::zq_spin_us(std::getenv("ZQ_CPU_SPIN_US")));
  return instance;
}

}  // namespace

void zq_parallel_for(size_t n, size_t grain, const ZqRangeFn& fn) {
  if (n == 0) return;
  pool().parallel_for(n, grain, fn);
}

void zq_parallel_for(size_t n, const ZqRangeFn& fn) { zq_parallel_for(n, 1, fn); }

int zq_cpu_threads() { return pool().worker_count() + 1; }

}  // namespace zorvane
