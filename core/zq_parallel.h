// Process-wide CPU worker pool and its blocking parallel-for.
//
// The calling thread always works on its own loop, so loops run with any number
// of workers, nested loops and concurrent callers included. The process-wide
// pool is never destroyed: a loop still running on another thread at process
// exit keeps its pool, and exit never waits for the workers. A child made by
// fork() has none of its parent's workers and builds a pool of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvane {

using ZqRangeFn = std::function<void(size_t lo, size_t hi)>;

// Runs fn over disjoint ranges covering [0, n) exactly once, on the caller and
// the pool's workers; returns when all ranges are done. `grain` is the least
// number of indices per chunk (0 and 1: no minimum). An exception thrown by fn
// is rethrown here once every claimed chunk has finished. The callable is
// held by reference, which a std::function keeps without an allocation: a
// loop allocates only its job, and names it when it cannot.
void zq_parallel_run(size_t n, size_t grain, const ZqRangeFn& fn);

template <typename F>
void zq_parallel_for(size_t n, size_t grain, F&& fn) {
  zq_parallel_run(n, grain, ZqRangeFn(std::ref(fn)));
}
template <typename F>
void zq_parallel_for(size_t n, F&& fn) {
  zq_parallel_run(n, 1, ZqRangeFn(std::ref(fn)));
}

// Threads a parallel loop can use, the caller included (1 to 64). Builds the pool.
int zq_cpu_threads();

// Wakes the sleeping workers a loop of n indices would use, so that a loop the
// caller posts shortly after (once its inputs are prepared) finds them awake.
// Does nothing when no loop of n would reach the workers.
void zq_parallel_wake(size_t n);

namespace detail {

// Thread count for the pool: `hw` (hardware_concurrency), replaced by a positive
// ZQ_CPU_THREADS value; the result counts the caller and is capped at 64.
int zq_pool_threads(const char* env_threads, unsigned hw);

// Worker spin time in microseconds from ZQ_CPU_SPIN_US: unset or negative is 0,
// and values are capped so that deadlines never overflow the clock.
int64_t zq_spin_us(const char* env_spin);

inline constexpr int64_t kMaxSpinUs = 3'600'000'000;  // one hour

class ZQThreadPool {
 public:
  // `threads` counts the caller: threads - 1 workers (none below 2), fewer
  // when a thread cannot be started. `on_start` runs before each worker is
  // started; a throw from it stands for a worker that cannot start, and the
  // pool keeps the workers started before it.
  ZQThreadPool(int threads, int64_t spin_us,
               const std::function<void(int)>& on_start = nullptr);
  ~ZQThreadPool();
  ZQThreadPool(const ZQThreadPool&) = delete;
  ZQThreadPool& operator=(const ZQThreadPool&) = delete;

  int worker_count() const { return int(workers_.size()); }
  void parallel_for(size_t n, size_t grain, const ZqRangeFn& fn);
  // Wakes up to `count` sleeping workers, which then wait briefly for a job.
  void wake(size_t count);
  // Chunks of a loop over n indices; below 2 the caller runs it alone.
  size_t chunk_count(size_t n, size_t grain) const;

 private:
  struct Job {
    std::function<void(int)> task;
    int total = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};          // also the word the posting caller sleeps on
    std::atomic<bool> caller_asleep{false};
    std::atomic<int> wakes_left{0};    // sleeping workers still to be woken for this job
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // first exception of a chunk, set once under `failed`
  };

  static bool prepare_worker();
  void worker_loop();
  void claim(Job& job);
  void wait_done(Job& job);
  void pass_wake(std::atomic<int>& wakes_left, int fanout);
  void shutdown();

  std::vector<std::thread> workers_;
  std::mutex mutex_;  // guards job_
  std::shared_ptr<Job> job_;
  std::atomic<uint64_t> generation_{0};
  // Sleeping workers wait on this word; every post and every wake changes it.
  std::atomic<uint32_t> bell_{0};
  std::atomic<int> sleepers_{0};  // workers on their way into or inside the bell's wait
  std::atomic<int> prewakes_left_{0};  // workers still to be woken for zq_parallel_wake
  std::atomic<uint32_t> started_{0};   // workers through their start, ready or not
  std::atomic<bool> stop_{false};
  int64_t spin_us_ = 0;
};

}  // namespace detail
}  // namespace zorvane
