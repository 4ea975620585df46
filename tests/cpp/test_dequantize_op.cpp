// The dequantize primitive: its node, and its GPU evaluation on the host backend.
#include <gtest/gtest.h>

#include <random>

#include <mlx/mlx.h>

#include "ops/dequantize.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

// Random q8_0 blocks with finite scales: rows x (blocks per row) blocks.
mx::array q8_0_rows(int rows, int blocks_per_row, uint32_t seed) {
  // A q8_0 block is 34 bytes: a two-byte float16 scale followed by 32 bytes of codes.
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size_t(rows) * blocks_per_row * 34);
  for (auto& b : bytes) b = uint8_t(rng());
  // Masking the scale's high byte with 0x3B clears its sign bit and two exponent bits. The
  // exponent can then never be all ones, so every scale is finite.
  for (size_t off = 0; off < bytes.size(); off += 34) bytes[off + 1] &= 0x3B;  // finite fp16
  mx::array w(bytes.begin(), mx::Shape{rows, blocks_per_row * 34}, mx::uint8);
  mx::eval(w);
  return w;
}

TEST(DequantizeNode, ShapeNameAndEquivalence) {
  // 2 * 210 bytes is two q6_k blocks, so the last axis becomes 512 weights while the leading axes
  // are kept.
  mx::array w = mx::zeros({3, 5, 2 * 210}, mx::uint8);
  mx::array y = dequantize(w, mx::array(uint8_t(0)), "q6_k", mx::bfloat16, mx::Device::cpu);
  EXPECT_EQ(y.shape(), (mx::Shape{3, 5, 512}));
  EXPECT_EQ(y.dtype(), mx::bfloat16);
  auto& p = static_cast<ZorqDequantize&>(y.primitive());
  EXPECT_STREQ(p.name(), "ZorqDequantize");
  EXPECT_EQ(p.group_size(), 256);
  EXPECT_EQ(p.bits(), 6);
  // `output_shapes` applies the same bytes-to-weights mapping to any input: 420 bytes give 512
  // weights.
  const std::vector<mx::Shape> shapes = p.output_shapes({mx::zeros({7, 420}, mx::uint8)});
  EXPECT_EQ(shapes, (std::vector<mx::Shape>{{7, 512}}));
  const mx::Stream s = y.primitive().stream();
  // Equivalence compares the codec, the group size and the bits; a difference in any one of them
  // breaks it.
  EXPECT_TRUE(p.is_equivalent(ZorqDequantize(s, "q6_k", 256, 6)));
  EXPECT_FALSE(p.is_equivalent(ZorqDequantize(s, "q5_k", 256, 6)));
  EXPECT_FALSE(p.is_equivalent(ZorqDequantize(s, "q6_k", 256, 5)));
  // The scales input is kept as the second input even when it is only a placeholder.
  EXPECT_EQ(y.inputs().size(), 2u);
}

#ifndef __APPLE__

// On these builds, gpu::host records each dispatch on this stream instead of running a real
// device.
const mx::Stream kGpu(0, mx::Device::gpu);

// Builds the node on the gpu stream and runs its eval_gpu directly.
mx::array eval_on_host_gpu(const mx::array& w, const mx::array& scales, const std::string& codec,
                           mx::Dtype t) {
  // Clears the stream's recorded dispatches, so each test sees only its own launch.
  gpu::host::reset(kGpu);
  mx::array y = dequantize(w, scales, codec, t, kGpu);
  std::vector<mx::array> outs{y};
  // Calls eval_gpu directly, outside the scheduler, so its recorded launch can be inspected.
  y.primitive().eval_gpu(y.inputs(), outs);
  return y;
}

// The kernel counts elements in 32 bits: 2^31 or more bytes or weights are
// refused on the GPU stream only, and a node just below both limits builds.
TEST(DequantizeGpu, OnlyTheGpuStreamLimitsSizesTo2To31) {
  const mx::array s = mx::array(uint8_t(0));
  const struct {
    mx::Shape shape;
    const char* codec;
    const char* message;
  } beyond[] = {
      {{1 << 16, 18 << 11}, "q4_0",  // 1.2 GB decoding to 2^32 weights
       "[zorvane.dequantize] w of 2415919104 bytes decodes to 4294967296 weights; on the GPU both must stay below 2^31."},
      {{1 << 16, 34 * 1000}, "q8_0",  // 2.2 GB decoding to fewer than 2^31 weights
       "[zorvane.dequantize] w of 2228224000 bytes decodes to 2097152000 weights; on the GPU both must stay below 2^31."},
  };
  for (const auto& b : beyond) {
    const mx::array w = mx::zeros(b.shape, mx::uint8);
    try {
      dequantize(w, s, b.codec, std::nullopt, kGpu);
      ADD_FAILURE() << b.codec;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
    }
    // The CPU stream accepts the same shape. Its weight count is bytes / block bytes * 32; for
    // q8_0 that is 34000 / 34 * 32 = 32000 per row.
    const mx::array y = dequantize(w, s, b.codec, std::nullopt, mx::Device::cpu);
    EXPECT_EQ(int64_t(y.size()), int64_t(w.size()) / (b.codec[1] == '4' ? 18 : 34) * 32);
  }
  // 2^16 rows of 1023 q4_0 blocks give 1,206,779,904 bytes and 2,145,386,496 weights, both just
  // below 2^31 = 2,147,483,648.
  EXPECT_EQ(dequantize(mx::zeros({1 << 16, 18 * 1023}, mx::uint8), s, "q4_0", std::nullopt, kGpu).size(),
            size_t(1 << 16) * 1023 * 32);
}

TEST(DequantizeGpu, BindingsAndLaunch) {
  // 40 rows of one block each give 1280 weights, which exceeds the 1024-thread group.
  mx::array w = q8_0_rows(40, 1, 1);  // 1280 weights: more than one threadgroup
  mx::array scales = mx::array(uint8_t(0));  // a 0-D placeholder binds as an array
  mx::eval(scales);
  mx::array y = eval_on_host_gpu(w, scales, "q8_0", mx::float32);
  mx::array cpu = dequantize(w, scales, "q8_0", mx::float32, mx::Device::cpu);
  mx::eval(cpu);
  EXPECT_EQ(std::memcmp(y.data<float>(), cpu.data<float>(), y.nbytes()), 0);

  const auto& recs = gpu::host::dispatches(kGpu);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  // The kernel name is composed from the codec, the output type, the group size and the bits.
  EXPECT_EQ(r.kernel, "zorq_q8_0_dequantize_float_gs_32_b_8");
  EXPECT_EQ(r.hash_name, "");
  EXPECT_TRUE(r.constants.empty());
  // The four bindings are, in order: the packed weights, the scales, the output, and the weight
  // count as an int32.
  ASSERT_EQ(r.buffers.size(), 4u);
  EXPECT_EQ(r.buffers.at(0).array_id, w.id());
  EXPECT_EQ(r.buffers.at(1).array_id, scales.id());
  EXPECT_EQ(r.buffers.at(1).kind, gpu::host::BindKind::Input);
  EXPECT_EQ(r.buffers.at(2).kind, gpu::host::BindKind::Output);
  EXPECT_EQ(r.buffers.at(2).nbytes, 1280u * 4);
  EXPECT_EQ(r.buffers.at(3).values<int32_t>(), std::vector<int32_t>{1280});
  // The grid counts threads rather than threadgroups: one thread per weight, in groups of 1024
  // here.
  EXPECT_FALSE(r.threadgroups);
  EXPECT_EQ(r.grid, (gpu::Size3{1280, 1, 1}));
  EXPECT_EQ(r.group, (gpu::Size3{1024, 1, 1}));
}

TEST(DequantizeGpu, ThreadgroupFollowsThePipelineLimit) {
  mx::array w = q8_0_rows(3, 2, 2);  // 192 weights
  mx::array scales = mx::zeros({1}, mx::uint8);
  mx::eval(scales);
  mx::array full = eval_on_host_gpu(w, scales, "q8_0", mx::float16);
  // With only 192 weights, the group shrinks to the weight count.
  EXPECT_EQ(gpu::host::dispatches(kGpu)[0].group, (gpu::Size3{192, 1, 1}));
  // A limit of 100 splits the 192 weights into groups of 100 and 92, and the output bytes must
  // still match the unsplit run.
  gpu::host::set_max_threads_per_threadgroup(100);
  mx::array ragged = eval_on_host_gpu(w, scales, "q8_0", mx::float16);
  // The limit is cleared right after the launch, so later tests see the default again.
  gpu::host::set_max_threads_per_threadgroup(0);
  EXPECT_EQ(gpu::host::dispatches(kGpu)[0].group, (gpu::Size3{100, 1, 1}));
  EXPECT_EQ(std::memcmp(full.data<uint8_t>(), ragged.data<uint8_t>(), full.nbytes()), 0);
}

TEST(DequantizeGpu, EmptyWeightsDispatchNothing) {
  // Zero rows with one q4_k block of width give a {0, 256} output and no launch at all.
  mx::array w = mx::zeros({0, 144}, mx::uint8);
  mx::array scales = mx::zeros({1}, mx::uint8);
  mx::eval({w, scales});
  mx::array y = eval_on_host_gpu(w, scales, "q4_k", mx::float16);
  EXPECT_EQ(y.shape(), (mx::Shape{0, 256}));
  EXPECT_TRUE(gpu::host::dispatches(kGpu).empty());
}

TEST(DequantizeGpu, KernelMissingFromTheLibraryFails) {
  mx::array w = q8_0_rows(1, 1, 3);
  mx::array scales = mx::zeros({1}, mx::uint8);
  mx::eval(scales);
  // A primitive naming a codec the library has no kernel for.
  auto prim = std::make_shared<ZorqDequantize>(kGpu, "q8_1", 32, 8);
  mx::array y(mx::Shape{1, 32}, mx::float16, prim, {w, scales});
  std::vector<mx::array> outs{y};
  EXPECT_THROW(prim->eval_gpu(y.inputs(), outs), std::runtime_error);
}

#endif

}  // namespace
