// The host backend of the GPU seam, driven with the test kernel library.
#ifndef __APPLE__

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include <mlx/mlx.h>

#include "gpu/gpu.h"
#include "gpu/host.h"
#include "ops/kernel_access.h"
#include "tests/common/eventually.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;
using namespace zorvane;
using gpu::Size3;

namespace {

// Every test uses the GPU stream with index 0; the fixture resets its recorded state before each
// test.
mx::Stream gpu_stream() { return mx::Stream(0, mx::Device::gpu); }

// Loads the test kernel library from the build's kernel directory; the device keeps it by name
// after the first load.
gpu::Library* test_library() {
  return gpu::device(mx::Device::gpu).get_library("seamtest", ZQ_TEST_KERNEL_DIR);
}

gpu::Kernel* test_kernel(const std::string& name) {
  return gpu::device(mx::Device::gpu).get_kernel(name, test_library());
}

// A fresh, uninitialised output of n elements.
mx::array fresh(int n, mx::Dtype t) {
  // The buffer is filled with 0x11 bytes, so elements a dispatch never touches can be told apart
  // from the backend's 0xFFFFFFFF poison.
  mx::array a(mx::allocator::malloc(size_t(n) * mx::size_of(t)), mx::Shape{n}, t);
  std::memset(a.data<uint8_t>(), 0x11, a.nbytes());
  return a;
}

// Evaluates the array so that its data exists before it is bound to the encoder.
mx::array evaluated(mx::array a) {
  mx::eval(a);
  return a;
}

template <typename T>
std::vector<T> contents(const mx::array& a) {
  // Copies size() elements from the data pointer, so it reads a row-contiguous array.
  return std::vector<T>(a.data<T>(), a.data<T>() + a.size());
}

class Seam : public ::testing::Test {
 protected:
  // Clears the stream's records of dispatches, temporaries and events, so that every index into
  // them refers to this test alone.
  void SetUp() override { gpu::host::reset(gpu_stream()); }
  // Passing 0 puts back the threadgroup limit, so a cap one test sets does not reach the next.
  void TearDown() override { gpu::host::set_max_threads_per_threadgroup(0); }
  gpu::CommandEncoder& enc() { return gpu::get_command_encoder(gpu_stream()); }
};

TEST_F(Seam, LibraryLoadsOnceInstalledAndIsCachedByName) {
  auto& d = gpu::device(mx::Device::gpu);
  // A name of this run's own: the device keeps every library it loaded by name.
  static std::atomic<int> runs{0};
  // The counter gives each repetition in this process a new name, because a name already cached
  // would be served without looking in the directory.
  const std::string name = "seamtest_late_" + std::to_string(runs++);
  fs::path dir = fs::temp_directory_path() / ("zq_seam_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The directory is still empty, so loading fails.
  EXPECT_THROW(d.get_library(name, dir.string()), std::runtime_error);
  fs::copy_file(fs::path(ZQ_TEST_KERNEL_DIR) / "seamtest.metallib", dir / (name + ".metallib"),
                fs::copy_options::overwrite_existing);
  gpu::Library* lib = d.get_library(name, dir.string());
  // The directory is removed right after the load, so the later lookups are served from the cache.
  fs::remove_all(dir);
  ASSERT_NE(lib, nullptr);
  // Cached by name: the directory is not consulted again.
  EXPECT_EQ(d.get_library(name, "/nonexistent"), lib);
  // Not a kernel library: a shared object without the lookup.
  EXPECT_THROW(d.get_library("libzorvane", ZQ_PKG_DIR), std::runtime_error);
}

TEST_F(Seam, KernelsByNameAndByCacheKey) {
  auto& d = gpu::device(mx::Device::gpu);
  // Kernels are cached, so a second lookup by name gives the same pointer.
  gpu::Kernel* k = test_kernel("seam_iota");
  EXPECT_EQ(test_kernel("seam_iota"), k);
  EXPECT_EQ(gpu::max_threads_per_threadgroup(k), 1024u);
  EXPECT_EQ(gpu::max_threads_per_threadgroup(test_kernel("seam_small_groups")), 64u);
  EXPECT_THROW(test_kernel("seam_missing"), std::runtime_error);

  // Specialised pipelines are held per cache key: the same key gives the
  // pipeline made first, whatever constants come with it.
  bool flag = true;
  // The constants are held as pointers to flag and value and are read when a pipeline is first
  // made; changing them afterwards only affects pipelines made later.
  int32_t value = -7;
  gpu::FunctionConstants consts{{&flag, gpu::ConstType::Bool, 0},
                                {&value, gpu::ConstType::Int, 1}};
  gpu::Kernel* s1 = d.get_kernel("seam_constants", test_library(), "seam_constants_t_m7", consts);
  flag = false;
  value = 3;
  gpu::Kernel* s2 = d.get_kernel("seam_constants", test_library(), "seam_constants_f_3", consts);
  EXPECT_NE(s1, s2);
  // The constants now read false and 3, but the key was seen before, so the pipeline made with
  // true and -7 comes back.
  EXPECT_EQ(d.get_kernel("seam_constants", test_library(), "seam_constants_t_m7", consts), s1);

  // Each specialised kernel writes its flag and its value into two outputs, which shows each
  // pipeline kept the constants it was made with.
  for (auto [k2, want_flag, want_value] : {std::tuple{s1, 1, -7}, std::tuple{s2, 0, 3}}) {
    mx::array out = fresh(2, mx::int32);
    enc().set_compute_pipeline_state(k2);
    enc().set_output_array(out, 0);
    enc().dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    EXPECT_EQ(contents<int32_t>(out), (std::vector<int32_t>{want_flag, want_value}));
  }
  // The record of the last dispatch holds the kernel name, the cache key and a copy of each
  // constant with its index.
  const auto& rec = gpu::host::dispatches(gpu_stream()).back();
  EXPECT_EQ(rec.kernel, "seam_constants");
  EXPECT_EQ(rec.hash_name, "seam_constants_f_3");
  ASSERT_EQ(rec.constants.size(), 2u);
  EXPECT_EQ(rec.constants[1].index, 1u);
  EXPECT_EQ(rec.constants[1].as<int32_t>(), 3);
}

// A grid of 7 in groups of 4 runs two groups, the second with 3 threads; although n is 10, only 7
// elements are written, and the backend poisons the rest of the output to all ones before the
// dispatch.
TEST_F(Seam, DispatchThreadsRunsExactlyTheGridAndPoisonsTheRest) {
  mx::array out = fresh(12, mx::uint32);
  const int32_t n = 10;
  enc().set_compute_pipeline_state(test_kernel("seam_iota"));
  enc().set_output_array(out, 0);
  enc().set_bytes(n, 1);
  enc().dispatch_threads({7, 1, 1}, {4, 1, 1});  // a grid short of n
  auto v = contents<uint32_t>(out);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(v[i], i);
  for (int i = 7; i < 12; ++i) EXPECT_EQ(v[i], 0xFFFFFFFFu) << i;

  const auto& recs = gpu::host::dispatches(gpu_stream());
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.kernel, "seam_iota");
  // The cache key is empty for a kernel fetched without specialisation.
  EXPECT_EQ(r.hash_name, "");
  EXPECT_FALSE(r.threadgroups);
  EXPECT_EQ(r.grid, (Size3{7, 1, 1}));
  EXPECT_EQ(r.group, (Size3{4, 1, 1}));
  ASSERT_EQ(r.buffers.size(), 2u);
  EXPECT_EQ(r.buffers.at(0).kind, gpu::host::BindKind::Output);
  EXPECT_EQ(r.buffers.at(0).array_id, out.id());
  // 12 uint32 values, or 48 bytes.
  EXPECT_EQ(r.buffers.at(0).nbytes, 48u);
  EXPECT_EQ(r.buffers.at(1).values<int32_t>(), std::vector<int32_t>{10});
}

// The first case divides a 5 by 3 thread grid into groups of 2 by 2, which gives 3 by 2 groups
// whose edge groups are short; the second case gives the grid as 2 groups of 3, which gives 6 full
// threads.
TEST_F(Seam, ThreadgroupsAndRaggedEdges) {
  struct Case {
    bool threadgroups;
    Size3 grid, group;
    size_t groups_x, groups_y, threads_x, threads_y;
  };
  for (const Case& c : {Case{false, {5, 3, 1}, {2, 2, 1}, 3, 2, 5, 3},
                        Case{true, {2, 1, 1}, {3, 1, 1}, 2, 1, 6, 1}}) {
    const int rows = int(c.groups_x * c.groups_y);
    mx::array out = fresh(rows * 8, mx::int32);
    enc().set_compute_pipeline_state(test_kernel("seam_group_info"));
    enc().set_output_array(out, 0);
    if (c.threadgroups) enc().dispatch_threadgroups(c.grid, c.group);
    else enc().dispatch_threads(c.grid, c.group);
    auto v = contents<int32_t>(out);
    for (int r = 0; r < rows; ++r) {
      // The kernel writes one row of 8 ints per group: its group position, its thread counts, the
      // group counts and the total thread counts.
      const int32_t* row = v.data() + r * 8;
      const size_t gx = r % c.groups_x, gy = r / c.groups_x;
      EXPECT_EQ(row[0], int32_t(gx));
      EXPECT_EQ(row[1], int32_t(gy));
      // For example, in the first case group x = 2 has min(2, 5 - 4) = 1 thread.
      EXPECT_EQ(row[2], int32_t(std::min(c.group.x, c.threads_x - gx * c.group.x)));
      EXPECT_EQ(row[3], int32_t(std::min(c.group.y, c.threads_y - gy * c.group.y)));
      EXPECT_EQ(row[4], int32_t(c.groups_x));
      EXPECT_EQ(row[5], int32_t(c.groups_y));
      EXPECT_EQ(row[6], int32_t(c.threads_x));
      EXPECT_EQ(row[7], int32_t(c.threads_y));
    }
    EXPECT_EQ(gpu::host::dispatches(gpu_stream()).back().threadgroups, c.threadgroups);
  }
}

TEST_F(Seam, BindingMistakesFail) {
  const int32_t n = 4;
  mx::array out = fresh(4, mx::uint32);
  gpu::Kernel* iota = test_kernel("seam_iota");
  // One index bound twice; a zero-length setBytes.
  enc().set_output_array(out, 0);
  // Index 0 already holds the output, so binding bytes there throws at once.
  EXPECT_THROW(enc().set_bytes(n, 0), std::invalid_argument);
  // A zero-length set_bytes is refused when it is bound.
  EXPECT_THROW(enc().set_bytes(&n, 0, 1), std::invalid_argument);
  enc().set_bytes(n, 1);
  // Dispatching with no pipeline set throws invalid_argument; the reset after it clears the
  // half-made bindings.
  EXPECT_THROW(enc().dispatch_threads({4, 1, 1}, {4, 1, 1}), std::invalid_argument);  // no pipeline
  gpu::host::reset(gpu_stream());

  struct Case {
    const char* what;
    std::function<void()> bind;
  };
  mx::array wide = fresh(4, mx::float32);
  mx::array short_out = fresh(3, mx::uint32);
  const int64_t n64 = 4;
  // Each of these bindings is accepted when made and refused only at dispatch, as a runtime_error,
  // once they are checked against the kernel.
  for (const Case& c : {
           Case{"scalar of the wrong width", [&] { enc().set_output_array(out, 0); enc().set_bytes(n64, 1); }},
           Case{"output of the wrong dtype", [&] { enc().set_output_array(wide, 0); enc().set_bytes(n, 1); }},
           Case{"output too short", [&] { enc().set_output_array(short_out, 0); enc().set_bytes(n, 1); }},
           Case{"output bound as input", [&] { enc().set_input_array(out, 0); enc().set_bytes(n, 1); }},
           Case{"scalar missing", [&] { enc().set_output_array(out, 0); }},
       }) {
    enc().set_compute_pipeline_state(iota);
    c.bind();
    EXPECT_THROW(enc().dispatch_threads({4, 1, 1}, {4, 1, 1}), std::runtime_error) << c.what;
  }
  // Threadgroups beyond the pipeline's limit, and an empty threadgroup.
  enc().set_compute_pipeline_state(test_kernel("seam_small_groups"));
  // seam_small_groups allows at most 64 threads per group, so a group of 128 fails.
  EXPECT_THROW(enc().dispatch_threads({128, 1, 1}, {128, 1, 1}), std::runtime_error);
  enc().set_compute_pipeline_state(iota);
  EXPECT_THROW(enc().dispatch_threads({4, 1, 1}, {0, 1, 1}), std::invalid_argument);
  // The host cap lowers the limit reported for every pipeline, which is why TearDown resets it.
  gpu::host::set_max_threads_per_threadgroup(32);
  EXPECT_EQ(gpu::max_threads_per_threadgroup(iota), 32u);
  enc().set_compute_pipeline_state(iota);
  EXPECT_THROW(enc().dispatch_threads({64, 1, 1}, {64, 1, 1}), std::runtime_error);
}

TEST_F(Seam, OutputsArePoisonedOnceAndInPlaceInputsKept) {
  gpu::Kernel* iota = test_kernel("seam_iota");
  mx::array out = fresh(8, mx::uint32);
  // The first dispatch writes 0 to 3 and poisons the other four elements; the second writes only 0
  // and 1.
  for (int32_t n : {4, 2}) {
    enc().set_compute_pipeline_state(iota);
    enc().set_output_array(out, 0);
    enc().set_bytes(n, 1);
    enc().dispatch_threads({size_t(n), 1, 1}, {size_t(n), 1, 1});
  }
  // The second pass wrote 0, 1 and left the first pass's 2, 3 in place.
  auto v = contents<uint32_t>(out);
  EXPECT_EQ(std::vector<uint32_t>(v.begin(), v.begin() + 5),
            (std::vector<uint32_t>{0, 1, 2, 3, 0xFFFFFFFFu}));

  // An output that is also read in the same dispatch keeps its contents.
  mx::array a = evaluated(mx::array({1.0f, 2.0f}));
  mx::array b = evaluated(mx::array({10.0f, 20.0f}));
  const int32_t n = 2;
  enc().set_compute_pipeline_state(test_kernel("seam_add"));
  enc().set_input_array(a, 0);
  enc().set_input_array(b, 1);
  enc().set_output_array(a, 2);
  enc().set_bytes(n, 3);
  enc().dispatch_threads({2, 1, 1}, {2, 1, 1});
  EXPECT_EQ(contents<float>(a), (std::vector<float>{11.0f, 22.0f}));
}

TEST_F(Seam, ArraysBindAtTheirDataOffsetPlusTheGivenOffset) {
  mx::array base = evaluated(mx::array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f}));
  // The view starts 8 bytes into base, at 3.0.
  mx::array tail = evaluated(mx::slice(base, {2}, {5}));  // a view at element offset 2
  mx::array out = fresh(2, mx::float32);
  const int32_t n = 2;
  enc().set_compute_pipeline_state(test_kernel("seam_add"));
  enc().set_input_array(tail, 0);
  // A further 4 bytes into the view points at 4.0, so the kernel adds 3 + 4 and 4 + 5.
  enc().set_input_array(tail, 1, 4);
  enc().set_output_array(out, 2);
  enc().set_bytes(n, 3);
  enc().dispatch_threads({2, 1, 1}, {2, 1, 1});
  EXPECT_EQ(contents<float>(out), (std::vector<float>{3.0f + 4.0f, 4.0f + 5.0f}));
  const auto& r = gpu::host::dispatches(gpu_stream()).back();
  // The bound size is the view's 12 bytes less the 4-byte offset, and the record keeps the offset
  // given to the call, 4, not the view's own 8.
  EXPECT_EQ(r.buffers.at(1).nbytes, 8u);
  EXPECT_EQ(r.buffers.at(1).offset, 4);
}

TEST_F(Seam, TemporariesLiveUntilReset) {
  mx::array t = fresh(4, mx::float32);
  // A weak pointer watches the data without keeping it alive.
  std::weak_ptr<mx::array::Data> data = t.data_shared_ptr();
  enc().add_temporary(t);
  // The encoder's temporary is now the only owner of the data.
  t = mx::array(0.0f);
  EXPECT_FALSE(data.expired());
  EXPECT_EQ(gpu::host::temporaries(gpu_stream()), 1u);
  // Reset releases the temporaries, and with them the data.
  gpu::host::reset(gpu_stream());
  EXPECT_TRUE(data.expired());
}

TEST_F(Seam, SharedEvents) {
  auto ev = gpu::new_shared_event(mx::Device::gpu);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->value(), 0u);
  ev->set(4);
  // wait with a timeout of 0 returns at once, true only when the value has reached the target.
  EXPECT_FALSE(ev->wait(5, 0));
  EXPECT_TRUE(ev->wait(4, 0));

  // On the host, encoding a signal sets the event's value straight away.
  enc().encode_signal_event(*ev, 9);
  EXPECT_EQ(ev->value(), 9u);
  // A wait on the stream holds the encoding thread until the host sets the value.
  std::atomic<bool> passed{false};
  std::thread t([&] {
    enc().encode_wait_for_event(*ev, 12);
    passed = true;
  });
  // It blocks in the event's wait (or, were it not to wait, passes).
  EXPECT_TRUE(eventually::holds([&] { return gpu::host::wait_counts(*ev).blocked == 1 || passed; }));
  EXPECT_FALSE(passed);
  ev->set(12);
  // Should the value not release the thread, the largest one does once the
  // test has failed, so the join does not wait for ever.
  const bool released = eventually::holds([&] { return passed.load(); });
  // A wait for a value can be released by any larger value, so the maximum frees the thread
  // whatever target it holds.
  if (!released) ev->set(std::numeric_limits<uint64_t>::max());
  t.join();
  EXPECT_TRUE(released);
  // Both the signal and the wait are recorded in encoding order.
  const auto& evs = gpu::host::events(gpu_stream());
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_TRUE(evs[0].signal);
  EXPECT_EQ(evs[0].value, 9u);
  EXPECT_FALSE(evs[1].signal);
  EXPECT_EQ(evs[1].event, ev.get());
}

TEST_F(Seam, ArchitectureIsSettable) {
  auto& d = gpu::device(mx::Device::gpu);
  EXPECT_EQ(d.architecture(), "host");
  // The architecture name and generation are set back to host and 0 at the end, so later tests see
  // the default.
  gpu::host::set_architecture("applegpu_g17p", 17);
  EXPECT_EQ(d.architecture(), "applegpu_g17p");
  EXPECT_EQ(d.architecture_gen(), 17);
  gpu::host::set_architecture("host", 0);
}

TEST_F(Seam, EncodersBelongToGpuStreams) {
  // A CPU stream has no command encoder, so asking for one throws.
  EXPECT_THROW(gpu::get_command_encoder(mx::Stream(0, mx::Device::cpu)), std::invalid_argument);
  // Each GPU stream index has an encoder of its own.
  EXPECT_NE(&gpu::get_command_encoder(mx::Stream(1, mx::Device::gpu)), &enc());
}

}  // namespace

#endif  // !__APPLE__
