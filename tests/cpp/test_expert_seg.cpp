// The expert tile map and segment GEMM nodes, and their launches on the host
// backend (numerics are held against numpy in Python).
#include <gtest/gtest.h>

#include <mlx/mlx.h>

#include "ops/expert_seg.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

// Evaluates the array before returning it, so the launches below bind an array that already holds
// data.
mx::array evaluated(mx::array a) {
  mx::eval(a);
  return a;
}

TEST(ExpertSegNode, PropertiesAndEquivalence) {
  auto tm = expert_tile_map(mx::zeros({300}, mx::uint32), 8, mx::Device::cpu);
  ASSERT_EQ(tm.size(), 2u);
  // The map has min(ids, experts) + ids / 64 rows of three words: 300 ids over 8 experts give 8 +
  // 4 = 12 rows.
  EXPECT_EQ(tm[0].shape(), (mx::Shape{8 + 4, 3}));
  EXPECT_EQ(tm[1].shape(), (mx::Shape{1}));
  // Both outputs come from one primitive, so the map and its tile count are made by a single node.
  EXPECT_EQ(tm[0].primitive_id(), tm[1].primitive_id());
  auto& p = tm[0].primitive();
  EXPECT_STREQ(p.name(), "ZorqExpertTileMap");
  EXPECT_EQ(p.output_shapes({mx::zeros({5}, mx::uint32)}),
            (std::vector<mx::Shape>{{5, 3}, {1}}));  // min(5, 8) + 5 / 64
  // Equivalence turns on the expert count alone: 8 matches, 9 does not.
  EXPECT_TRUE(p.is_equivalent(ZorqExpertTileMap(p.stream(), 8)));
  EXPECT_FALSE(p.is_equivalent(ZorqExpertTileMap(p.stream(), 9)));

  // With K = 256, each of the 7 rows per expert holds one 210-byte q6_k block; the output is rows
  // of x by rows of w.
  mx::array y = gather_qmm_seg(mx::zeros({5, 256}, mx::float16), mx::zeros({3, 7, 210}, mx::uint8),
                               mx::zeros({1}, mx::uint8), "q6_k", tm[0], tm[1], mx::Device::cpu);
  EXPECT_EQ(y.shape(), (mx::Shape{5, 7}));
  // The node takes five inputs: activations, weights, scales, tile map and tile count.
  EXPECT_EQ(y.inputs().size(), 5u);
  auto& q = static_cast<ZorqGatherQMMSeg&>(y.primitive());
  EXPECT_STREQ(q.name(), "ZorqGatherQMMSeg");
  EXPECT_EQ(q.group_size(), 256);
  EXPECT_EQ(q.bits(), 6);
  EXPECT_EQ(q.output_shapes(y.inputs()), (std::vector<mx::Shape>{{5, 7}}));
  // Each of the codec name, group size and bits is checked on its own: changing any one breaks
  // equivalence.
  const mx::Stream s = q.stream();
  EXPECT_TRUE(q.is_equivalent(ZorqGatherQMMSeg(s, "q6_k", 256, 6)));
  EXPECT_FALSE(q.is_equivalent(ZorqGatherQMMSeg(s, "q5_k", 256, 6)));
  EXPECT_FALSE(q.is_equivalent(ZorqGatherQMMSeg(s, "q6_k", 32, 6)));
  EXPECT_FALSE(q.is_equivalent(ZorqGatherQMMSeg(s, "q6_k", 256, 5)));
}

#ifndef __APPLE__

// The GPU stream runs on the host backend, which records each dispatch for the checks below.
const mx::Stream kGpu(0, mx::Device::gpu);

TEST(ExpertSegGpu, TileMapLaunches) {
  using gpu::host::BindKind;
  mx::array ids = evaluated(mx::zeros({300}, mx::uint32));
  auto outs = expert_tile_map(ids, 8, kGpu);
  // Clears the stream's records, so `recs` holds only the launches of this evaluation.
  gpu::host::reset(kGpu);
  outs[0].primitive().eval_gpu(outs[0].inputs(), outs);
  const auto& recs = gpu::host::dispatches(kGpu);
  ASSERT_EQ(recs.size(), 2u);
  // The counter is zeroed first, by a single thread.
  EXPECT_EQ(recs[0].kernel, "zq_seg_zero_counts");
  EXPECT_FALSE(recs[0].threadgroups);
  EXPECT_EQ(recs[0].grid, (gpu::Size3{1, 1, 1}));
  EXPECT_EQ(recs[0].group, (gpu::Size3{1, 1, 1}));
  ASSERT_EQ(recs[0].buffers.size(), 1u);
  EXPECT_EQ(recs[0].buffers.at(0).array_id, outs[1].id());
  EXPECT_EQ(recs[0].buffers.at(0).kind, BindKind::Output);

  const auto& d = recs[1];
  EXPECT_EQ(d.kernel, "zq_expert_tile_map");
  EXPECT_TRUE(d.threadgroups);
  // For 300 ids, 256 threads per group need two threadgroups, since 300 / 256 rounds up to 2.
  EXPECT_EQ(d.grid, (gpu::Size3{2, 1, 1}));
  EXPECT_EQ(d.group, (gpu::Size3{256, 1, 1}));
  ASSERT_EQ(d.buffers.size(), 5u);
  EXPECT_EQ(d.buffers.at(0).array_id, ids.id());
  EXPECT_EQ(d.buffers.at(1).array_id, outs[0].id());
  EXPECT_EQ(d.buffers.at(2).array_id, outs[1].id());
  EXPECT_EQ(d.buffers.at(1).kind, BindKind::Output);
  EXPECT_EQ(d.buffers.at(2).kind, BindKind::Output);
  EXPECT_EQ(d.buffers.at(3).values<int32_t>(), std::vector<int32_t>{300});
  // The last scalar is 12, the row count worked out above: 8 + 300 / 64.
  EXPECT_EQ(d.buffers.at(4).values<int32_t>(), std::vector<int32_t>{12});  // the map's rows
  // 300 equal ids: five tiles, the last of 44 rows.
  EXPECT_EQ(outs[1].data<uint32_t>()[0], 5u);
}

// Kernel names carry `alN_true` only when N is a multiple of 64; a float32 x is expected under the
// bfloat16_t name.
TEST(ExpertSegGpu, SegmentGemmLaunches) {
  struct Case {
    int N;
    mx::Dtype x_type;
    std::string kernel;
  };
  const std::vector<Case> cases = {
      {4096, mx::float16, "zorq_q4_k_gather_qmm_seg_t_float16_t_gs_256_b_4_alN_true"},
      {4000, mx::float16, "zorq_q4_k_gather_qmm_seg_t_float16_t_gs_256_b_4_alN_false"},
      {64, mx::float32, "zorq_q4_k_gather_qmm_seg_t_bfloat16_t_gs_256_b_4_alN_true"},
  };
  for (const Case& c : cases) {
    mx::array x = evaluated(mx::zeros({6, 512}, c.x_type));
    // K = 512 with q4_k takes two 144-byte blocks per row, hence 288 bytes.
    mx::array w = evaluated(mx::zeros({2, c.N, 288}, mx::uint8));
    mx::array sc = evaluated(mx::zeros({1}, mx::uint8));
    // The map's three rows set the grid's y extent of the GEMM launch.
    mx::array map = evaluated(mx::zeros({3, 3}, mx::uint32));
    mx::array counts = evaluated(mx::zeros({1}, mx::uint32));  // no valid tile: nothing computed
    mx::array y = gather_qmm_seg(x, w, sc, "q4_k", map, counts, mx::Device::cpu);
    std::vector<mx::array> inputs = y.inputs();
    mx::eval(inputs);
    auto& p = static_cast<ZorqGatherQMMSeg&>(y.primitive());
    // An output of y's shape and dtype with no data yet, for the launch to bind as its output.
    std::vector<mx::array> outs{mx::array(y.shape(), y.dtype(), nullptr, {})};
    gpu::host::reset(kGpu);
    // y was built on the CPU stream, so a copy of its primitive with the same parameters is
    // evaluated on the GPU stream.
    ZorqGatherQMMSeg(kGpu, p.zorq_type(), p.group_size(), p.bits()).eval_gpu(inputs, outs);
    const auto& recs = gpu::host::dispatches(kGpu);
    ASSERT_EQ(recs.size(), 2u);
    // The output is cleared first, so rows no valid tile covers read as zeros.
    const auto& z = recs[0];
    EXPECT_EQ(z.kernel, std::string("zq_seg_zero_rows_") +
                            (c.x_type == mx::float16 ? "float16_t" : "bfloat16_t"));
    EXPECT_FALSE(z.threadgroups);
    // The clearing kernel is counted in threads, one per output element: N by 6 rows.
    EXPECT_EQ(z.grid, (gpu::Size3{size_t(c.N), 6, 1}));
    EXPECT_EQ(z.buffers.at(0).array_id, outs[0].id());
    const auto& d = recs[1];
    EXPECT_EQ(d.kernel, c.kernel);
    EXPECT_TRUE(d.threadgroups);
    // One threadgroup per 64 columns, rounded up: N = 4096 gives 64, 4000 gives 63 and 64 gives 1.
    EXPECT_EQ(d.grid, (gpu::Size3{size_t(c.N + 63) / 64, 3, 1})) << c.N;
    EXPECT_EQ(d.group, (gpu::Size3{32, 2, 2}));
    ASSERT_EQ(d.buffers.size(), 10u);
    // Slot 2 takes the node's own activation input, inputs[0], rather than x itself.
    const mx::array bound[] = {w, sc, inputs[0], map, counts, outs[0]};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d.buffers.at(i).array_id, bound[i].id()) << i;
    EXPECT_EQ(d.buffers.at(5).kind, gpu::host::BindKind::Output);
    const int32_t dims[] = {512, c.N, 6, 2};  // K, N, rows of x, experts of w
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(d.buffers.at(6 + i).values<int32_t>(), std::vector<int32_t>{dims[i]}) << 6 + i;
  }
}

#endif

}  // namespace
