/*
 * Tests the stride helpers of ops/strides.h. zq_collapse_contiguous_dims is checked against a
 * table of shapes and per-operand stride vectors. On builds other than Apple,
 * add_strides_and_shapes and add_gather_strides_and_shapes bind through a real command encoder,
 * and the test reads back the buffers recorded for one no-op dispatch. Every GPU check resets the
 * host record of the same stream first, so the last dispatch in that record is its own.
 */
#include <gtest/gtest.h>

#include <mlx/mlx.h>

#include "ops/strides.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

TEST(CollapseDims, Cases) {
  // One case holds an input shape, one stride vector per operand, and the shape and strides
  // expected after collapsing; every operand's vector has the shape's rank.
  struct Case {
    mx::Shape shape;
    std::vector<mx::Strides> strides;
    mx::Shape want_shape;
    std::vector<mx::Strides> want_strides;
  };
  // Worked joins: in {2,3,4} with {24,4,1}, axes 1 and 2 join because 4 == 1*4, making 12, but
  // axis 0 stays apart because 24 != 4*3. In {2,3} the broadcast vector {0,1} blocks the join even
  // though {3,1} allows it. Two size-1 axes leave one axis of size 1 and stride 0. A lone axis
  // keeps its stride 3 unchanged.
  const std::vector<Case> cases = {
      {{2, 3, 4}, {{12, 4, 1}, {12, 4, 1}}, {24}, {{1}, {1}}},
      {{2, 3}, {{3, 1}, {0, 1}}, {2, 3}, {{3, 1}, {0, 1}}},
      {{1, 1}, {{1, 1}, {1, 1}}, {1}, {{0}, {0}}},
      {{}, {{}, {}}, {}, {{}, {}}},
      {{4, 1, 5}, {{5, 7, 1}, {5, 7, 1}}, {4, 5}, {{5, 1}, {5, 1}}},
      {{65536, 65536}, {{65536, 1}, {65536, 1}}, {65536, 65536}, {{65536, 1}, {65536, 1}}},
      // A size-1 axis still takes part in the stride test of its neighbours.
      {{2, 1, 3}, {{3, 9, 1}}, {2, 3}, {{3, 1}}},
      {{2, 3, 4}, {{12, 4, 1}, {4, 0, 1}}, {2, 3, 4}, {{12, 4, 1}, {4, 0, 1}}},
      {{2, 3, 4}, {{24, 4, 1}}, {2, 12}, {{24, 1}}},
      // The first mismatching vector decides; later joins go on.
      {{3, 2, 2}, {{4, 2, 1}, {4, 1, 1}}, {3, 2, 2}, {{4, 2, 1}, {4, 1, 1}}},
      {{5}, {{3}}, {5}, {{3}}},
  };
  for (const Case& c : cases) {
    // The result is a pair of the collapsed shape and one collapsed stride vector per input
    // vector, in input order.
    auto [shape, strides] = zq_collapse_contiguous_dims(c.shape, c.strides);
    EXPECT_EQ(shape, c.want_shape);
    EXPECT_EQ(strides, c.want_strides);
  }
  // Without stride vectors the size cap still bounds a run.
  auto [shape, strides] = zq_collapse_contiguous_dims({65536, 65536, 2}, {});
  // 65536*2 = 131072 joins the last two axes. Joining the first as well would give 2^32, the same
  // product the {65536, 65536} table case leaves unjoined.
  EXPECT_EQ(shape, (mx::Shape{65536, 131072}));
  EXPECT_TRUE(strides.empty());
}

#ifndef __APPLE__

// Every GPU check in this file uses stream 0 of the gpu device, so reset and dispatches always
// refer to one host record.
mx::Stream gpu_stream() { return mx::Stream(0, mx::Device::gpu); }

// Binds with `bind` and dispatches a kernel that reads nothing, so the record
// shows exactly what was bound.
const gpu::host::DispatchRecord& record_bindings(const std::function<void(gpu::CommandEncoder&)>& bind) {
  auto s = gpu_stream();
  // Clears the stream's host record, so back() below is the dispatch made by this call.
  gpu::host::reset(s);
  auto& enc = gpu::get_command_encoder(s);
  auto& d = gpu::device(mx::Device::gpu);
  // The test kernel reads nothing. Only the buffers bound by `bind` show up in the record.
  enc.set_compute_pipeline_state(d.get_kernel("seam_noop", d.get_library("seamtest", ZQ_TEST_KERNEL_DIR)));
  bind(enc);
  enc.dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
  return gpu::host::dispatches(s).back();
}

TEST(StrideBinding, BatchShapesAndStrides) {
  // Reshape gives row-major strides {128,64,1}, and the transpose swaps the first two. x therefore
  // has shape [2,5,64] with strides {64,128,1}, the non-contiguous layout expected in slot 6.
  mx::array x = mx::transpose(mx::reshape(mx::arange(640, mx::float16), {5, 2, 64}),
                              {1, 0, 2});  // [2, 5, 64]
  // 3*8*144 = 3456 bytes, with row-major strides {1152,144,1}, where 1152 = 8*144.
  mx::array w = mx::reshape(mx::arange(3 * 8 * 144, mx::uint8), {3, 8, 144});
  // Only the strides of scales are bound (slot 10, {3,1}). No shape is bound for them.
  mx::array scales = mx::reshape(mx::arange(6, mx::uint8), {2, 3});
  mx::eval({x, w, scales});
  // -1 shows whether the binding lambda ran at all; both results checked below differ from it.
  int next = -1;
  const auto& r = record_bindings([&](gpu::CommandEncoder& enc) {
    next = add_strides_and_shapes(enc, false, x, w, scales, 4);
  });
  // Binding starts at slot 4 and takes seven slots, 4 through 10, so the next free slot is 4 + 7 =
  // 11.
  EXPECT_EQ(next, 11);
  // Seven buffers are read with at(4) through at(10), so the record looks buffers up by slot
  // number.
  ASSERT_EQ(r.buffers.size(), 7u);
  // Both rank-3 arrays, x here and w at slot 7, bind a single int32 1. The rank-2 x of the next
  // test binds 0.
  EXPECT_EQ(r.buffers.at(4).values<int32_t>(), std::vector<int32_t>{1});
  EXPECT_EQ(r.buffers.at(5).values<int32_t>(), (std::vector<int32_t>{2, 5, 64}));
  // Shapes are bound as int32 and strides as int64.
  EXPECT_EQ(r.buffers.at(6).values<int64_t>(), (std::vector<int64_t>{64, 128, 1}));
  EXPECT_EQ(r.buffers.at(7).values<int32_t>(), std::vector<int32_t>{1});
  EXPECT_EQ(r.buffers.at(8).values<int32_t>(), (std::vector<int32_t>{3, 8, 144}));
  EXPECT_EQ(r.buffers.at(9).values<int64_t>(), (std::vector<int64_t>{1152, 144, 1}));
  EXPECT_EQ(r.buffers.at(10).values<int64_t>(), (std::vector<int64_t>{3, 1}));

  // skip binds nothing and returns 0.
  const auto& none = record_bindings([&](gpu::CommandEncoder& enc) {
    // With skip set, nothing is bound and 0 comes back, not the start slot 4.
    next = add_strides_and_shapes(enc, true, x, w, scales, 4);
  });
  EXPECT_EQ(next, 0);
  EXPECT_TRUE(none.buffers.empty());
}

TEST(StrideBinding, RankZeroScalesBindOneElement) {
  mx::array x = mx::zeros({4, 64}, mx::float16);
  mx::array w = mx::zeros({8, 36}, mx::uint8);
  mx::array scales = mx::array(uint8_t(0));
  mx::eval({x, w, scales});
  const auto& r = record_bindings([&](gpu::CommandEncoder& enc) {
    // Starting at slot 0: x takes slots 0 to 2, w takes 3 to 5, and the scales strides take slot
    // 6.
    add_strides_and_shapes(enc, false, x, w, scales, 0);
  });
  EXPECT_EQ(r.buffers.at(0).values<int32_t>(), std::vector<int32_t>{0});
  // Rank-0 scales still bind one element, a 0 stride, so the buffer is never empty.
  EXPECT_EQ(r.buffers.at(6).values<int64_t>(), std::vector<int64_t>{0});
}

// Both index arrays are collapsed together before binding, and the collapsed rank is bound first.
TEST(StrideBinding, GatherIndicesCollapse) {
  mx::array lhs = mx::reshape(mx::arange(24, mx::uint32), {2, 3, 4});
  // The broadcast gives rhs strides {0,4,1}. Axes 1 and 2 join in both arrays (4 == 1*4), giving
  // 12. Axis 0 joins in lhs (12 == 4*3) but not in rhs (0 != 12), so the result is shape {2,12}
  // with strides {12,1} and {0,1}.
  mx::array rhs = mx::broadcast_to(mx::reshape(mx::arange(12, mx::uint32), {3, 4}), {2, 3, 4});
  mx::eval({lhs, rhs});
  int next = -1;
  const auto& r = record_bindings([&](gpu::CommandEncoder& enc) {
    next = add_gather_strides_and_shapes(enc, lhs, rhs, 2);
  });
  // Four buffers from slot 2 (rank, shape, lhs strides, rhs strides), so the next free slot is 6.
  EXPECT_EQ(next, 6);
  EXPECT_EQ(r.buffers.at(2).values<int32_t>(), std::vector<int32_t>{2});
  EXPECT_EQ(r.buffers.at(3).values<int32_t>(), (std::vector<int32_t>{2, 12}));
  EXPECT_EQ(r.buffers.at(4).values<int64_t>(), (std::vector<int64_t>{12, 1}));
  EXPECT_EQ(r.buffers.at(5).values<int64_t>(), (std::vector<int64_t>{0, 1}));

  // Rank-0 indices: zero dimensions, one placeholder element per vector.
  mx::array i0 = mx::array(uint32_t(1));
  // The same rank-0 array serves as both index operands.
  const auto& r0 = record_bindings([&](gpu::CommandEncoder& enc) {
    add_gather_strides_and_shapes(enc, i0, i0, 0);
  });
  EXPECT_EQ(r0.buffers.at(0).values<int32_t>(), std::vector<int32_t>{0});
  // 4 bytes is one int32 placeholder shape element, and at 127, 8 bytes is one int64 placeholder
  // stride.
  EXPECT_EQ(r0.buffers.at(1).size(), 4u);
  EXPECT_EQ(r0.buffers.at(2).size(), 8u);
}

#endif

}  // namespace
