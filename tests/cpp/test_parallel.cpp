// Worker pool: chunking, coverage under nesting and concurrency, thread counts,
// workers that cannot start. Also built with ThreadSanitizer (cmake/tsan.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/zq_parallel.h"
#include "tests/common/eventually.h"
#include "tests/common/fork_child.h"

using namespace zorvane;
using detail::ZQThreadPool;

namespace {

using Range = std::pair<size_t, size_t>;

struct Recorded {
  std::vector<Range> ranges;
  std::vector<std::thread::id> threads;
};

Recorded record(ZQThreadPool& pool, size_t n, size_t grain) {
  Recorded r;
  std::mutex mu;
  pool.parallel_for(n, grain, [&](size_t lo, size_t hi) {
    std::lock_guard<std::mutex> lk(mu);
    r.ranges.emplace_back(lo, hi);
    r.threads.push_back(std::this_thread::get_id());
  });
  std::sort(r.ranges.begin(), r.ranges.end());
  return r;
}

// Even split of [0, n) into c chunks, written out independently of the pool.
std::vector<Range> even_split(size_t n, size_t c) {
  std::vector<Range> out;
  for (size_t i = 0; i < c; ++i) out.emplace_back(i * n / c, (i + 1) * n / c);
  return out;
}

// The process's threads that are not exiting. A joined thread can linger in
// /proc/self/task for a while after join returns, however long the machine
// takes to schedule the rest of its exit; it is exiting from before join can
// return (the kernel marks it before it wakes the joiner), so it is never
// counted and no count waits for it to go.
int live_threads() {
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING in the flags field of stat
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;  // gone since the listing
      // After the name, which ends at the last ')': state, ppid, pgrp, session,
      // tty_nr, tpgid, flags.
      std::istringstream fields(line.substr(line.rfind(')') + 1));
      std::string skip;
      unsigned long flags = 0;
      for (int i = 0; i < 6; ++i) fields >> skip;
      fields >> flags;
      count += (flags & kExiting) == 0;
    }
    closedir(d);
  }
  return count;
}

}  // namespace

TEST(Parallel, ChunkBounds) {
  ZQThreadPool four(4, 0);  // 3 workers: at most 32 chunks
  ASSERT_EQ(four.worker_count(), 3);
  EXPECT_EQ(record(four, 100, 1).ranges, even_split(100, 32));
  EXPECT_EQ(record(four, 100, 0).ranges, even_split(100, 32));
  EXPECT_EQ(record(four, 20, 1).ranges, even_split(20, 20));   // one index per chunk
  EXPECT_EQ(record(four, 200000, 65536).ranges, even_split(200000, 3));
  EXPECT_EQ(record(four, 1000, 10).ranges, even_split(1000, 32));

  // Fewer than two chunks run whole on the caller.
  for (auto [n, grain] : {Range{1, 1}, Range{131071, 65536}, Range{5, 8}}) {
    Recorded r = record(four, n, grain);
    EXPECT_EQ(r.ranges, (std::vector<Range>{{0, n}})) << n << " " << grain;
    EXPECT_EQ(r.threads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
  }
  EXPECT_TRUE(record(four, 0, 1).ranges.empty());

  // The cap of 64 threads: 63 workers, 512 chunks.
  ZQThreadPool big(200, 0);
  EXPECT_EQ(big.worker_count(), 63);
  EXPECT_EQ(record(big, 100000, 1).ranges, even_split(100000, 512));

  // No workers: everything on the caller, whatever n.
  ZQThreadPool single(1, 0);
  EXPECT_EQ(single.worker_count(), 0);
  EXPECT_EQ(record(single, 1000, 1).ranges, (std::vector<Range>{{0, 1000}}));
}

TEST(Parallel, HugeRangeBoundsDoNotOverflow) {
  ZQThreadPool pool(4, 0);
  const size_t n = SIZE_MAX - 7;
  auto r = record(pool, n, 1).ranges;
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(r.front().first, 0u);
  EXPECT_EQ(r.back().second, n);
  for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i].first, r[i - 1].second);
}

TEST(Parallel, ThreadCountFromEnvironment) {
  struct Case {
    const char* env;
    unsigned hw;
    int threads;
  };
  const Case cases[] = {
      {nullptr, 8, 8}, {"1", 8, 1},  {"200", 8, 64}, {"0", 8, 8},  {"-3", 8, 8},
      {"abc", 8, 8},   {"3", 8, 3},  {nullptr, 0, 1}, {nullptr, 1, 1}, {"12", 1, 12},
      {nullptr, 128, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::zq_pool_threads(c.env, c.hw), c.threads) << (c.env ? c.env : "unset");
  }
}

TEST(Parallel, SpinTimeIsClampedNotOverflowed) {
  EXPECT_EQ(detail::zq_spin_us(nullptr), 0);
  EXPECT_EQ(detail::zq_spin_us("-20"), 0);
  EXPECT_EQ(detail::zq_spin_us("250"), 250);
  EXPECT_EQ(detail::zq_spin_us("x"), 0);
  EXPECT_EQ(detail::zq_spin_us("99999999999999999999999"), detail::kMaxSpinUs);
  EXPECT_EQ(detail::zq_spin_us("9223372036854775807"), detail::kMaxSpinUs);
  // A pool with the largest spin still serves loops and shuts down promptly.
  ZQThreadPool spinning(3, detail::kMaxSpinUs);
  std::atomic<size_t> sum{0};
  spinning.parallel_for(1000, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) sum += i;
  });
  EXPECT_EQ(sum.load(), 999u * 1000 / 2);
}

TEST(Parallel, NestedAndConcurrentLoopsCoverEachIndexOnce) {
  constexpr size_t kOuter = 37, kInner = 101, kCallers = 4;
  std::vector<std::atomic<int>> hits(kCallers * kOuter * kInner);
  std::vector<std::thread> callers;
  for (size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int rep = 0; rep < 5; ++rep) {
        zq_parallel_for(kOuter, [&](size_t lo, size_t hi) {
          for (size_t o = lo; o < hi; ++o) {
            zq_parallel_for(kInner, [&](size_t ilo, size_t ihi) {
              for (size_t i = ilo; i < ihi; ++i) hits[(c * kOuter + o) * kInner + i]++;
            });
          }
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  for (size_t k = 0; k < hits.size(); ++k) ASSERT_EQ(hits[k].load(), 5) << k;
}

TEST(Parallel, ConvenienceFormAndThreadCount) {
  const int threads = zq_cpu_threads();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 64);
  std::vector<int> seen(5000, 0);
  zq_parallel_for(seen.size(), [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) seen[i]++;
  });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 5000);
  bool called = false;
  zq_parallel_for(0, [&](size_t, size_t) { called = true; });
  EXPECT_FALSE(called);
}

TEST(Parallel, ChunkExceptionReachesTheCaller) {
  ZQThreadPool pool(4, 0);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.parallel_for(64, 1,
                                 [&](size_t lo, size_t) {
                                   ran++;
                                   if (lo == 10) throw std::length_error("chunk");
                                 }),
               std::length_error);
  EXPECT_EQ(ran.load(), 32);  // the other chunks still ran
  // The pool stays usable.
  std::atomic<size_t> sum{0};
  pool.parallel_for(100, 1, [&](size_t lo, size_t hi) { sum += hi - lo; });
  EXPECT_EQ(sum.load(), 100u);
}

TEST(Parallel, WorkersThatCannotStartAreLeftOut) {
  // Each case: the first worker that fails to start, whether the pool spins.
  // The pool keeps the workers started before it, computes every loop with
  // them and the caller, and joins them when destroyed. A runtime may start a
  // helper of its own with the process's first thread (ThreadSanitizer does),
  // so one thread is started and joined before the count is taken: it is not
  // the pool's.
  std::thread([] {}).join();
  const int before = live_threads();
  ASSERT_GT(before, 0);
  const std::pair<int, int64_t> cases[] = {{0, 0}, {5, 0}, {5, detail::kMaxSpinUs}, {14, 0}};
  for (auto [fail_at, spin] : cases) {
    {
      ZQThreadPool pool(16, spin, [fail_at](int i) {
        if (i == fail_at)
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
      EXPECT_EQ(pool.worker_count(), fail_at);
      EXPECT_EQ(live_threads(), before + fail_at);
      const size_t chunks = 8 * size_t(fail_at + 1);
      EXPECT_EQ(record(pool, 1000, 1).ranges, fail_at ? even_split(1000, chunks) : even_split(1000, 1));
    }
    EXPECT_EQ(live_threads(), before) << fail_at;
  }
}

TEST(Parallel, ExitWhileALoopRunsIsClean) {
  // A loop still running on another thread when the process exits keeps its
  // pool: exit neither waits for the workers nor pulls the pool from under them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Two chunks running when there are workers; with none the caller runs one.
        const int running = std::min(2, zq_cpu_threads());
        std::atomic<int> started{0};
        std::thread([&] {
          zq_parallel_for(10000, 1, [&](size_t lo, size_t hi) {
            started++;
            for (size_t i = lo; i < hi; ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
          });
        }).detach();
        const bool both = eventually::holds([&] { return started.load() >= running; });
        std::exit(both ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer does not follow threads started after a fork
TEST(Parallel, ForkedChildBuildsAPoolOfItsOwn) {
  // Forks while another thread's loops keep the parent's workers busy. The
  // child has none of those workers: its loops must still cover every index,
  // spread over workers of its own, and it must leave by a normal exit.
  const int threads = zq_cpu_threads();
  if (threads < 2) GTEST_SKIP() << "no workers on this machine";
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      zq_parallel_for(4096, 1, [](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) std::this_thread::sleep_for(std::chrono::microseconds(1));
      });
    }
  });
  eventually::Finally stopping{[&] {
    stop.store(true);
    busy.join();
  }};
  for (int round = 0; round < 10; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each thread holds its first chunk until a second thread has run one,
      // however late either is scheduled; only a child without workers of its
      // own waits out the bound, far below the parent's deadline.
      std::vector<std::atomic<int>> hits(1000);
      std::mutex mu;
      std::vector<std::thread::id> ran_on;
      std::atomic<bool> two_ran{false};
      zq_parallel_for(hits.size(), 1, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) hits[i]++;
        {
          std::lock_guard<std::mutex> lk(mu);
          ran_on.push_back(std::this_thread::get_id());
          if (ran_on.front() != ran_on.back()) two_ran = true;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (!two_ran && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      std::sort(ran_on.begin(), ran_on.end());
      const bool covered = std::all_of(hits.begin(), hits.end(), [](auto& h) { return h == 1; });
      const bool spread = std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin() > 1;
      std::exit(covered && spread && zq_cpu_threads() == threads ? 0 : 3);
    }
    const auto status = fork_child::reap(pid, std::chrono::seconds(20));
    if (!status) {
      ADD_FAILURE() << "round " << round << ": the child hung";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "round " << round << ": " << *status;
  }
}
#endif
