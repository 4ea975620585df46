// Shared events, the event operations and staging buffers. Also built with
// ThreadSanitizer (cmake/events_tsan.cmake).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <numeric>
#include <thread>

#include <mlx/mlx.h>

#include "gpu/gpu.h"
#include "gpu/host.h"
#include "io/zorq_event.h"
#include "tests/common/eventually.h"

namespace mx = mlx::core;
using namespace zorvane;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

mx::Stream gpu_stream() { return mx::Stream(0, mx::Device::gpu); }

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no std::invalid_argument)";
}

TEST(SharedEvent, HandlesCountUpAndAreNeverReused) {
  const uint64_t a = shared_event_create();
  const uint64_t b = shared_event_create();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  shared_event_destroy(a);
  shared_event_destroy(a);  // unknown by now: ignored
  EXPECT_EQ(shared_event_create(), b + 1);

  EXPECT_EQ(shared_event_read(b), 0u);
  shared_event_set(b, 5);
  EXPECT_EQ(shared_event_read(b), 5u);
  EXPECT_FALSE(shared_event_wait(b, 6, 0));
  EXPECT_TRUE(shared_event_wait(b, 5, 0));
  EXPECT_TRUE(shared_event_wait(b, 4, 0));
  // A value is a level, not a counter: setting lower lowers it.
  shared_event_set(b, 2);
  EXPECT_FALSE(shared_event_wait(b, 5, 0));
}

TEST(SharedEvent, UnknownHandlesNameTheOperation) {
  const uint64_t gone = shared_event_create();
  shared_event_destroy(gone);
  for (uint64_t h : {uint64_t(0), gone, kMax}) {
    const std::string tail = "] Unknown shared event handle " + std::to_string(h) + ".";
    EXPECT_EQ(message_of([&] { shared_event_set(h, 1); }), "[zorvane.shared_event_set" + tail);
    EXPECT_EQ(message_of([&] { shared_event_read(h); }), "[zorvane.shared_event_read" + tail);
    EXPECT_EQ(message_of([&] { shared_event_wait(h, 1, -1); }),
              "[zorvane.shared_event_wait" + tail);
  }
}

TEST(SharedEvent, TimeoutsTooLongToReachWaitWithoutLimit) {
  // A limit that wrapped into the past would end the wait, false, before its
  // first slice check; these go on slice after slice until the value is set.
  for (int64_t timeout : {int64_t(-1), int64_t(10'000'000'000'000),
                          std::numeric_limits<int64_t>::max()}) {
    const uint64_t h = shared_event_create();
    int slices = 0;
    EXPECT_TRUE(shared_event_wait(h, 3, timeout, [&] {
      if (++slices == 3) shared_event_set(h, 3);
    })) << timeout;
    EXPECT_EQ(slices, 3) << timeout;
    shared_event_destroy(h);
  }
  // A wait that times out never returns before its limit.
  const uint64_t h = shared_event_create();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(shared_event_wait(h, 1, 20));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

TEST(SharedEvent, LargestValueReleasesEveryWait) {
  const uint64_t h = shared_event_create();
  const std::vector<uint64_t> values{1, uint64_t(1) << 63, kMax};
  // A waiter's slice check runs once a slice has passed short of its value:
  // from then on it is known to be waiting.
  std::vector<std::atomic<bool>> waiting(values.size());
  // A waiter the set leaves blocked gives up at its next slice check once the
  // test has failed, so the futures' destructors do not wait for ever.
  std::atomic<bool> give_up{false};
  struct GaveUp {};
  std::vector<std::future<bool>> waiters;
  for (size_t i = 0; i < values.size(); ++i)
    waiters.push_back(std::async(std::launch::async, [&, i] {
      return shared_event_wait(h, values[i], -1, [&waiting, &give_up, i] {
        waiting[i] = true;
        if (give_up) throw GaveUp{};
      });
    }));
  eventually::Finally releasing{[&] { give_up = true; }};
  for (auto& w : waiting) EXPECT_TRUE(eventually::holds([&] { return w.load(); }));
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  shared_event_set(h, kMax);
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(eventually::kHangLimit), std::future_status::ready);
    EXPECT_TRUE(w.get());
  }
  EXPECT_EQ(shared_event_read(h), kMax);
}

TEST(SharedEvent, DestroyDuringAWaitReleasesTheWaiter) {
  for (int64_t timeout : {int64_t(-1), int64_t(1) << 40}) {
    const uint64_t h = shared_event_create();
    std::shared_ptr<gpu::SharedEvent> held = lookup_event(h, "test");
    const long before = held.use_count();
    auto waiter = std::async(std::launch::async, [&] { return shared_event_wait(h, 8, timeout); });
    // A waiter the destroy leaves blocked is released by its value once the
    // test has failed, so the future's destructor does not wait for ever.
    eventually::Finally releasing{[&] { held->set(kMax); }};
    // The waiter holds its own reference once it has looked the handle up; only
    // then is the destroy below "during" its wait, however slowly it starts.
    for (int i = 0; i < 10000 && held.use_count() == before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(held.use_count(), before);
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    shared_event_destroy(h);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    try {
      waiter.get();
      ADD_FAILURE() << "the wait returned instead of reporting the destroyed handle";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "[zorvane.shared_event_wait] Shared event handle " +
                                           std::to_string(h) + " was destroyed while waiting.");
    }
  }
}

TEST(SharedEvent, AValueSetJustBeforeTheDestroyDecidesTheWait) {
  // The producer sets its final value and destroys the handle after a slice of
  // the wait has timed out, before the waiter looks for the handle again: the
  // slice check runs exactly there. A value that reaches the target ends the
  // wait with true; a lower one still reports the destroyed handle.
  struct Case {
    uint64_t final_value;
    int64_t timeout_ms;
    bool reached;
  };
  for (const Case& c : {Case{8, -1, true}, Case{kMax, -1, true}, Case{8, int64_t(1) << 40, true},
                        Case{7, -1, false}, Case{7, int64_t(1) << 40, false}}) {
    const uint64_t h = shared_event_create();
    int slices = 0;
    auto producer_finishes = [&] {
      if (++slices > 1) return;
      shared_event_set(h, c.final_value);
      shared_event_destroy(h);
    };
    const std::string outcome = message_of([&] {
      if (!shared_event_wait(h, 8, c.timeout_ms, producer_finishes))
        throw std::invalid_argument("timed out");
    });
    EXPECT_EQ(outcome, c.reached ? "(no std::invalid_argument)"
                                 : "[zorvane.shared_event_wait] Shared event handle " +
                                       std::to_string(h) + " was destroyed while waiting.")
        << c.final_value << " " << c.timeout_ms;
    EXPECT_EQ(slices, 1);
  }
}

TEST(SharedEvent, AWaitEndsWhenItsSliceCheckThrows) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSlice = std::chrono::milliseconds(kEventWaitSliceMs);
  struct Stop {};
  // Each check follows a whole slice that timed out, however late the thread
  // runs: the checks stand at least a slice apart. A wait with a limit runs
  // them as one without does, the limit here being far beyond three slices
  // and short enough that a wait missing its checks ends the test.
  for (int64_t timeout : {int64_t(-1), int64_t(10'000)}) {
    const uint64_t h = shared_event_create();
    std::vector<Clock::time_point> at{Clock::now()};
    EXPECT_THROW(shared_event_wait(h, 1, timeout,
                                   [&] {
                                     at.push_back(Clock::now());
                                     if (at.size() == 4) throw Stop{};
                                   }),
                 Stop)
        << timeout;
    ASSERT_EQ(at.size(), 4u) << timeout;
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], kSlice) << timeout << " " << i;
    shared_event_destroy(h);
  }
  // A wait that times out checks only after a whole slice that ended before
  // its limit: at most 4 in a limit of 5 slices, however the thread is
  // scheduled. It returns no sooner than its limit.
  const uint64_t h = shared_event_create();
  int slices = 0;
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(shared_event_wait(h, 1, 5 * kEventWaitSliceMs, [&] { ++slices; }));
  EXPECT_GE(Clock::now() - t0, 5 * kSlice);
  EXPECT_LE(slices, 4);
  shared_event_set(h, 1);
  EXPECT_TRUE(shared_event_wait(h, 1, -1, [] { FAIL() << "no slice needed"; }));
  shared_event_destroy(h);
}

TEST(SharedEvent, ConcurrentRegistryUse) {
  // Creators, destroyers and users racing on the registry (for the sanitizer).
  std::vector<std::thread> threads;
  std::atomic<int> unknown{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const uint64_t h = shared_event_create();
        shared_event_set(h, uint64_t(i));
        if (shared_event_read(h) != uint64_t(i)) ADD_FAILURE();
        shared_event_destroy(h);
        try {
          shared_event_set(h, 1);
        } catch (const std::invalid_argument&) {
          ++unknown;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unknown.load(), 800);
}

// ---- Event operations -------------------------------------------------------

TEST(EventOps, HandleZeroIsRefusedAtOnce) {
  mx::array x = mx::arange(4.0f);
  EXPECT_EQ(message_of([&] { event_signal(x, 0, 1); }),
            "[zorvane.event_signal] handle must be a live shared_event_create handle.");
  EXPECT_EQ(message_of([&] { event_wait(x, 0, 1); }),
            "[zorvane.event_wait] handle must be a live shared_event_create handle.");
}

TEST(EventOps, CpuEvaluationIsAnIdentitySharingTheInput) {
  mx::array x = mx::reshape(mx::arange(6, mx::int32), {2, 3});
  mx::eval(x);
  const uint64_t live = shared_event_create();  // stays at 0: a wait on it would block
  const uint64_t unregistered = kMax;
  for (uint64_t h : {live, unregistered}) {
    for (bool signal : {true, false}) {
      mx::array y = signal ? event_signal(x, h, 9, mx::Device::cpu)
                           : event_wait(x, h, 9, mx::Device::cpu);
      EXPECT_EQ(y.shape(), x.shape());
      EXPECT_EQ(y.dtype(), x.dtype());
      mx::eval(y);
      EXPECT_EQ(y.data<int32_t>(), x.data<int32_t>());
      EXPECT_TRUE(mx::array_equal(y, x).item<bool>());
    }
  }
  EXPECT_EQ(shared_event_read(live), 0u);
}

TEST(EventOps, NodesCompareByKindHandleAndValue) {
  mx::array x = mx::zeros({3});
  auto prim = [&](const mx::array& a) -> mx::Primitive& { return a.primitive(); };
  mx::array s = event_signal(x, 4, 7), s_same = event_signal(x, 4, 7);
  mx::array s_value = event_signal(x, 4, 8), s_handle = event_signal(x, 5, 7);
  mx::array w = event_wait(x, 4, 7);
  EXPECT_TRUE(prim(s).is_equivalent(prim(s_same)));
  EXPECT_FALSE(prim(s).is_equivalent(prim(s_value)));
  EXPECT_FALSE(prim(s).is_equivalent(prim(s_handle)));
  EXPECT_FALSE(prim(s).is_equivalent(prim(w)));
  EXPECT_STREQ(prim(s).name(), "ZorqEventSignal");
  EXPECT_STREQ(prim(w).name(), "ZorqEventWait");
  EXPECT_EQ(prim(w).output_shapes({x}), std::vector<mx::Shape>{x.shape()});
}

#ifndef __APPLE__

class EventGpu : public ::testing::Test {
 protected:
  void SetUp() override { gpu::host::reset(gpu_stream()); }
  gpu::CommandEncoder& enc() { return gpu::get_command_encoder(gpu_stream()); }

  // Runs the node's GPU evaluation as MLX would for a gpu stream; the inputs
  // must be evaluated already (MLX evaluates only on threads that own a stream).
  static mx::array run_gpu(mx::array node) {
    auto inputs = node.inputs();
    std::vector<mx::array> outs{node};
    node.primitive().eval_gpu(inputs, outs);
    return node;
  }

  // out[i] = i for i < n through the test kernel library.
  void encode_iota(mx::array& out) {
    auto& d = gpu::device(mx::Device::gpu);
    enc().set_compute_pipeline_state(
        d.get_kernel("seam_iota", d.get_library("seamtest", ZQ_TEST_KERNEL_DIR)));
    enc().set_output_array(out, 0);
    enc().set_bytes(int32_t(out.size()), 1);
    enc().dispatch_threads({out.size(), 1, 1}, {256, 1, 1});
  }

  static mx::array fresh_u32(int n) {
    return mx::array(mx::allocator::malloc(size_t(n) * 4), mx::Shape{n}, mx::uint32);
  }
};

TEST_F(EventGpu, UnknownHandleThrowsAndEncodesNothing) {
  const uint64_t gone = shared_event_create();
  shared_event_destroy(gone);
  mx::array x = mx::ones({2});
  mx::eval(x);
  for (bool signal : {true, false}) {
    mx::array node = signal ? event_signal(x, gone, 1, gpu_stream())
                            : event_wait(x, gone, 1, gpu_stream());
    const std::string who = signal ? "event_signal" : "event_wait";
    EXPECT_EQ(message_of([&] { run_gpu(node); }),
              "[zorvane." + who + "] Unknown shared event handle " + std::to_string(gone) + ".");
    EXPECT_FALSE(node.data_shared_ptr());
  }
  EXPECT_TRUE(gpu::host::events(gpu_stream()).empty());
}

TEST_F(EventGpu, DispatchAfterAWaitRunsOnceTheHostSetsTheValue) {
  const uint64_t h = shared_event_create();
  mx::array x = mx::arange(3.0f);
  mx::eval(x);
  mx::array out = fresh_u32(1000);
  std::atomic<bool> wait_encoded{false};
  auto stream_thread = std::async(std::launch::async, [&] {
    mx::array y = run_gpu(event_wait(x, h, 2, gpu_stream()));
    wait_encoded = true;
    encode_iota(out);
    return y;
  });
  shared_event_set(h, 1);  // below the awaited value
  // The stream thread blocks in the wait it encodes (or, were it not to wait, ends).
  auto event = lookup_event(h, "test");
  // Should the value below not release the stream thread, the largest one
  // does once the test has failed, so the future's destructor does not wait for ever.
  eventually::Finally releasing{[&] { event->set(kMax); }};
  EXPECT_TRUE(eventually::holds([&] {
    return gpu::host::wait_counts(*event).blocked == 1 ||
           stream_thread.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(stream_thread.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(wait_encoded);
  shared_event_set(h, 2);
  ASSERT_EQ(stream_thread.wait_for(eventually::kHangLimit), std::future_status::ready);
  mx::array y = stream_thread.get();
  EXPECT_EQ(y.data<float>(), x.data<float>());  // the output aliases x

  std::vector<uint32_t> want(1000);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(std::vector<uint32_t>(out.data<uint32_t>(), out.data<uint32_t>() + 1000), want);
  const auto& evs = gpu::host::events(gpu_stream());
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].signal);
  EXPECT_EQ(evs[0].value, 2u);
  EXPECT_EQ(gpu::host::dispatches(gpu_stream()).size(), 1u);
}

TEST_F(EventGpu, SignalTakesEffectAfterTheWorkEncodedBeforeIt) {
  const uint64_t h = shared_event_create();
  const int n = 1 << 20;  // long enough that an early signal would be seen
  mx::array out = fresh_u32(n);
  mx::array x = mx::array({1, 2});
  std::promise<void> go;
  auto stream_thread = std::async(std::launch::async, [&, ready = go.get_future()]() mutable {
    ready.wait();
    encode_iota(out);
    return run_gpu(event_signal(x, h, 6, gpu_stream()));
  });
  go.set_value();
  // Bounded only so that a signal that never comes fails the test instead of hanging it.
  ASSERT_TRUE(shared_event_wait(h, 6, 30000));
  // The host sees the whole dispatch's output as soon as the wait returns.
  const uint32_t* p = out.data<uint32_t>();
  EXPECT_EQ(p[0], 0u);
  EXPECT_EQ(p[n / 2], uint32_t(n / 2));
  EXPECT_EQ(p[n - 1], uint32_t(n - 1));
  ASSERT_EQ(stream_thread.wait_for(eventually::kHangLimit), std::future_status::ready);
  mx::array y = stream_thread.get();
  EXPECT_EQ(y.data<int32_t>(), x.data<int32_t>());
  EXPECT_EQ(shared_event_read(h), 6u);
}

#endif  // !__APPLE__

// ---- Staging buffers --------------------------------------------------------

TEST(ArenaAlloc, PageAlignedWholePagesSharedWithTheArray) {
  const int page = getpagesize();
  struct Case {
    mx::Shape shape;
    size_t elements, pages;
  };
  for (const Case& c : {Case{{10}, 10, 1}, Case{{page}, size_t(page), 1},
                        Case{{page + 1}, size_t(page) + 1, 2}, Case{{}, 1, 1},
                        Case{{3, 5}, 15, 1}, Case{{2, 3, page}, 6 * size_t(page), 6}}) {
    auto [a, address] = arena_alloc(c.shape);
    auto* bytes = static_cast<uint8_t*>(address);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(address) % page, 0u);
    EXPECT_EQ(a.shape(), c.shape);
    EXPECT_EQ(a.dtype(), mx::uint8);
    EXPECT_EQ(a.size(), c.elements);
    EXPECT_EQ(a.data<uint8_t>(), bytes);
    EXPECT_EQ(a.buffer_size(), c.pages * page);
    bytes[c.pages * page - 1] = 1;  // the tail of the last page is ours to touch

    // Bytes written after the array exists are what MLX reads: no copy.
    uint64_t sum = 0;
    for (size_t i = 0; i < c.elements; ++i) sum += bytes[i] = uint8_t(i * 7 + 3);
    mx::array total = mx::sum(mx::astype(a, mx::uint64));
    EXPECT_EQ(total.item<uint64_t>(), sum);

    // The memory goes when the last array over it does.
    mx::array view = mx::reshape(a, {-1});
    a = mx::array(0);
    EXPECT_EQ(msync(address, page, MS_ASYNC), 0);
    view = mx::array(0);
    EXPECT_EQ(msync(address, page, MS_ASYNC), -1);
  }
}

TEST(ArenaAlloc, RefusedShapes) {
  for (const mx::Shape& bad : {mx::Shape{0}, mx::Shape{4, 0}, mx::Shape{-1}, mx::Shape{3, -2, 5}})
    EXPECT_EQ(message_of([&] { arena_alloc(bad); }),
              "[zorvane.arena_alloc] shape dims must be positive.");
  // A product beyond 64 bits is refused, not wrapped.
  const int big = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(message_of([&] { arena_alloc({big, big, big}); }),
            "[zorvane.arena_alloc] shape is too large to allocate.");
  // One that fits in 64 bits but not in memory fails to allocate.
  const uint64_t page = getpagesize();
  const uint64_t n = uint64_t(big) * uint64_t(big);
  const uint64_t rounded = (n + page - 1) / page * page;
  try {
    arena_alloc({big, big});
    ADD_FAILURE() << "allocated " << rounded << " bytes";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "[zorvane.arena_alloc] failed to allocate " + std::to_string(rounded) + " bytes.");
  }
}

}  // namespace
