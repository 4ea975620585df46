// dsa_topk_indices: the front's checks, the node, and the launch its eval_gpu
// records on the host backend. The selection itself is held against numpy in
// tests/python/test_dsa_topk.py.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <mlx/mlx.h>

#include "fused/dsa.h"
#include "tests/common/dsa_host.h"

namespace mx = mlx::core;
using namespace zorvane;

namespace {

const char* kPrefix = "[zorvane.dsa_topk_indices] ";

// Runs f and returns the std::invalid_argument message it throws, or "(accepted)" if f returns
// normally. Any other exception type escapes and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(DsaTopK, FrontRefusals) {
  // Builds zero scores of the given shape and dtype, with prefix off, q_offset -1 and ratio 1.
  // Only the shape, topk, row-length and dtype checks can refuse these calls.
  auto call = [](mx::Shape shape, int topk, mx::Dtype t = mx::float16) {
    return refusal([=] { dsa_topk_indices(mx::zeros(shape, t), topk, false, false, -1, 1, mx::Device::cpu); });
  };
  const std::string p = kPrefix;
  // Checks run in order: shape, topk, row length, dtype.
  EXPECT_EQ(call({2, 3, 512}, 512, mx::float32),
            p + "expected scores with shape [B, 1, L, K], got (2,3,512).");
  // A 1024 topk is invalid here too, yet the shape message wins because dim 1 is 2. So shape is
  // checked before topk.
  EXPECT_EQ(call({1, 2, 4, 512}, 1024), p + "expected scores with shape [B, 1, L, K], got (1,2,4,512).");
  // float32 is also refused later, yet the topk message comes out, so topk is checked before
  // dtype.
  EXPECT_EQ(call({1, 1, 4, 512}, 1024, mx::float32), p + "topk must be 512 or 2048, got 1024.");
  // Row length 511 with float32 gives the length message, so length is checked before dtype.
  EXPECT_EQ(call({1, 1, 4, 511}, 512, mx::float32),
            p + "scores row length 511 is smaller than topk 512.");
  EXPECT_EQ(call({1, 1, 4, 2047}, 2048), p + "scores row length 2047 is smaller than topk 2048.");
  EXPECT_EQ(call({1, 1, 4, 512}, 512, mx::float32), p + "expected fp16 or bf16 scores, got float32.");
  EXPECT_EQ(call({1, 1, 4, 512}, 512, mx::int32), p + "expected fp16 or bf16 scores, got int32.");
  // bfloat16 with K equal to topk (512) passes every check, so a row exactly topk long is enough.
  EXPECT_EQ(call({1, 1, 4, 512}, 512, mx::bfloat16), "(accepted)");
  // The causal position and ratio come last.
  auto causal = [](int q_offset, int ratio) {
    // Sets the prefix flag (fourth argument true), which puts q_offset and compress_ratio under
    // check.
    return refusal([=] {
      dsa_topk_indices(mx::zeros({1, 1, 4, 512}, mx::float16), 512, false, true, q_offset, ratio,
                       mx::Device::cpu);
    });
  };
  EXPECT_EQ(causal(-2, 1), p + "q_offset must be -1 or non-negative.");
  // Ratio 0 still yields the offset message, so the offset is checked before the ratio.
  EXPECT_EQ(causal(-2, 0), p + "q_offset must be -1 or non-negative.");
  EXPECT_EQ(causal(0, 0), p + "compress_ratio must be >= 1.");
  // The default offset K - L counts pooled rows: a position only at ratio 1,
  // and unused without the causal prefix.
  EXPECT_EQ(causal(-1, 4), p + "q_offset -1 (K - L) counts pooled rows, not positions, when "
                               "compress_ratio > 1; pass the absolute position of query row 0.");
  EXPECT_EQ(causal(-1, 1), "(accepted)");
  EXPECT_EQ(causal(2000, 4), "(accepted)");
  // With the prefix flag off, offset -1 at ratio 4 is accepted, so that pairing is refused only
  // under the causal prefix.
  EXPECT_EQ(refusal([] {
              dsa_topk_indices(mx::zeros({1, 1, 4, 512}, mx::float16), 512, false, false, -1, 4,
                               mx::Device::cpu);
            }),
            "(accepted)");
}

TEST(DsaTopK, Node) {
  // A transposed view reaches the node through a row-contiguous copy.
  mx::array base = mx::zeros({1, 1, 600, 3}, mx::bfloat16);
  // Turns a [1,1,600,3] base into a non-contiguous [1,1,3,600] view, so each row has 600 scores.
  mx::array scores = mx::transpose(base, {0, 1, 3, 2}, mx::Device::cpu);
  mx::array y = dsa_topk_indices(scores, 512, true, false, -1, 1, mx::Device::cpu);
  EXPECT_EQ(y.shape(), (mx::Shape{1, 1, 3, 512}));
  EXPECT_EQ(y.dtype(), mx::uint32);
  // The node's one input is the row-contiguous bfloat16 copy, not the view itself. It is evaluated
  // before its flags are read.
  ASSERT_EQ(y.inputs().size(), 1u);
  mx::array in = y.inputs()[0];
  mx::eval(in);
  EXPECT_TRUE(in.flags().row_contiguous);
  EXPECT_EQ(in.dtype(), mx::bfloat16);

  // This cast relies on the node's primitive type, which the name check below confirms.
  auto& p = static_cast<ZQDsaTopKIndices&>(y.primitive());
  EXPECT_STREQ(p.name(), "ZQDsaTopKIndices");
  // Output shape keeps B, 1 and L and replaces K (700) with topk (512).
  EXPECT_EQ(p.output_shapes({mx::zeros({2, 1, 5, 700}, mx::float16)}),
            (std::vector<mx::Shape>{{2, 1, 5, 512}}));
  const mx::Stream s = p.stream();
  EXPECT_TRUE(p.is_equivalent(ZQDsaTopKIndices(s, 512, true, false)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaTopKIndices(s, 2048, true, false)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaTopKIndices(s, 512, false, false)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaTopKIndices(s, 512, true, true)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaTopKIndices(s, 512, true, false, 0, 1)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaTopKIndices(s, 512, true, false, -1, 4)));

  // eval_cpu must throw; if it returns, the test records a failure.
  std::vector<mx::array> outs{y};
  try {
    p.eval_cpu(y.inputs(), outs);
    ADD_FAILURE() << "eval_cpu ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[zorvane.dsa_topk_indices] has no CPU implementation.");
  }
}

#ifndef __APPLE__

// One launch expectation: input dtype, topk, the bucketed and prefix flags, and the kernel name to
// be recorded.
struct LaunchCase {
  mx::Dtype dtype;
  int topk;
  bool bucketed, prefix;
  std::string kernel;
};

TEST(DsaTopKGpu, Launch) {
  const std::vector<LaunchCase> cases = {
      {mx::float16, 2048, false, false, "zq_dsa_topk_indices_float16_t_topk2048_t1024"},
      {mx::float16, 512, true, true, "zq_dsa_topk_indices_float16_t_topk512_t1024"},
      {mx::bfloat16, 512, false, true, "zq_dsa_topk_indices_bfloat16_t_topk512_t1024"},
      {mx::bfloat16, 2048, true, false, "zq_dsa_topk_indices_bfloat16_t_topk2048_t1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    // K = topk + 5 makes rows longer than topk, e.g. 517 or 2053 columns.
    const int B = 2, Lq = 3, K = c.topk + 5;
    mx::array scores = mx::astype(mx::random::normal({B, 1, Lq, K}), c.dtype);
    mx::array y = dsa_topk_indices(scores, c.topk, c.bucketed, c.prefix, -1, 1, mx::Device::cpu);
    mx::array idx = dsa_host::eval_on_host_gpu(y);

    const auto& recs = dsa_host::dispatches();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r.kernel, c.kernel);
    // The kernel name leaves out the bucketed flag. It travels as a Bool function constant (index
    // 302), and only the hash name carries the _t/_n suffix.
    EXPECT_EQ(r.hash_name, c.kernel + (c.bucketed ? "_bucketed_t" : "_bucketed_n"));
    ASSERT_EQ(r.constants.size(), 1u);
    EXPECT_EQ(r.constants[0].index, 302u);
    EXPECT_EQ(r.constants[0].type, gpu::ConstType::Bool);
    EXPECT_EQ(r.constants[0].as<bool>(), c.bucketed);
    // The five buffers are: scores, uint32 output, packed params, row-0 position, and ratio.
    ASSERT_EQ(r.buffers.size(), 5u);
    EXPECT_EQ(r.buffers.at(0).array_id, y.inputs()[0].id());
    EXPECT_EQ(r.buffers.at(1).kind, gpu::host::BindKind::Output);
    EXPECT_EQ(r.buffers.at(1).dtype, mx::uint32);
    // For topk 512 this is 2 * 3 * 512 * 4 = 12288 bytes.
    EXPECT_EQ(r.buffers.at(1).nbytes, size_t(B) * Lq * c.topk * 4);
    const auto bytes = r.buffers.at(2).values<uint8_t>();
    // The params are four int32 (rows, Lq, K, topk), then one prefix byte at offset 16, for 20
    // bytes in total.
    ASSERT_EQ(bytes.size(), 20u);
    int32_t f[4];
    std::memcpy(f, bytes.data(), 16);
    EXPECT_EQ(f[0], B * Lq);
    EXPECT_EQ(f[1], Lq);
    EXPECT_EQ(f[2], K);
    EXPECT_EQ(f[3], c.topk);
    EXPECT_EQ(bytes[16], c.prefix ? 1 : 0);
    // Row 0's position, K - L by default, and the compression ratio.
    EXPECT_EQ(r.buffers.at(3).values<int32_t>(), std::vector<int32_t>{K - Lq});
    EXPECT_EQ(r.buffers.at(4).values<int32_t>(), std::vector<int32_t>{1});
    EXPECT_TRUE(r.threadgroups);
    // Each of the B * Lq = 6 rows gets its own threadgroup of 1024 threads.
    EXPECT_EQ(r.grid, (gpu::Size3{size_t(B) * Lq, 1, 1}));
    EXPECT_EQ(r.group, (gpu::Size3{1024, 1, 1}));

    // Every place of every row holds a distinct column.
    const uint32_t* v = idx.data<uint32_t>();
    // Column bounds are asserted before seen[col] is indexed. That keeps the duplicate check
    // inside the K-long vector.
    for (int row = 0; row < B * Lq; ++row) {
      std::vector<bool> seen(K);
      for (int i = 0; i < c.topk; ++i) {
        const uint32_t col = v[size_t(row) * c.topk + i];
        ASSERT_LT(col, uint32_t(K));
        EXPECT_FALSE(seen[col]);
        seen[col] = true;
      }
    }
  }
}

// One threadgroup of 1024 threads per row, or fewer whole SIMD groups where
// the pipeline allows fewer: the same selection either way.
TEST(DsaTopKGpu, ThreadgroupFitsThePipelineLimit) {
  // Scores are evaluated once, so every run below selects from the same 700-column rows.
  mx::array scores = mx::astype(mx::random::normal({2, 1, 3, 700}), mx::bfloat16);
  mx::eval(scores);
  auto run = [&](size_t limit) {
    // A limit of 0 means no override. It is reset after each run so later tests see the default
    // again.
    gpu::host::set_max_threads_per_threadgroup(limit);
    mx::array idx = dsa_host::eval_on_host_gpu(
        dsa_topk_indices(scores, 512, true, true, 100, 1, mx::Device::cpu));
    gpu::host::set_max_threads_per_threadgroup(0);
    return std::make_pair(dsa_host::dispatches().at(0).group, idx);
  };
  const auto [g_default, want] = run(0);
  EXPECT_EQ(g_default, (gpu::Size3{1024, 1, 1}));
  for (size_t limit : {256u, 512u}) {
    const auto [g, got] = run(limit);
    EXPECT_EQ(g, (gpu::Size3{limit, 1, 1}));
    // The 256- and 512-thread groups must give bytes identical to the 1024-thread run.
    EXPECT_EQ(std::memcmp(got.data<void>(), want.data<void>(), want.nbytes()), 0) << limit;
  }
}

// B = 0 means no rows: the output keeps shape [0,1,2,512] and no dispatch is recorded.
TEST(DsaTopKGpu, NoRowsNoDispatch) {
  mx::array y = dsa_topk_indices(mx::zeros({0, 1, 2, 512}, mx::float16), 512, false, false, -1,
                                 1, mx::Device::cpu);
  mx::array idx = dsa_host::eval_on_host_gpu(y);
  EXPECT_EQ(idx.shape(), (mx::Shape{0, 1, 2, 512}));
  EXPECT_TRUE(dsa_host::dispatches().empty());
}

#endif

}  // namespace
