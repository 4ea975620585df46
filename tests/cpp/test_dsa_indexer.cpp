// dsa_indexer_scores and dsa_indexer_score_decode: the fronts' checks, the
// nodes, and the launches their eval_gpu records on the host backend. The
// scores are held against numpy in tests/python/test_dsa_indexer.py.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <mlx/mlx.h>

#include "fused/dsa.h"
#include "tests/common/dsa_host.h"

namespace mx = mlx::core;
using namespace zorvane;

namespace {

// Returns the invalid_argument message, or "(accepted)" when the call returns.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

// float16 zeros unless a dtype is given.
mx::array z(mx::Shape s, mx::Dtype t = mx::float16) { return mx::zeros(s, t); }

TEST(DsaIndexerScores, FrontRefusals) {
  const std::string p = "[zorvane.dsa_indexer_scores] ";
  // Every call here is causal. Prefix and offset default to 0 and -1, ratio defaults to 1, and the
  // second flag stays false.
  auto call = [](mx::array q, mx::array k, mx::array w, int prefix = 0, int offset = -1,
                 int ratio = 1) {
    return refusal(
        [=] { dsa_indexer_scores(q, k, w, true, prefix, false, offset, ratio, mx::Device::cpu); });
  };
  // Accepted base: B 1, 32 heads, M 64, head dim 128, N 128 keys on one head, and rank-3 weights
  // laid out as [B, M, H].
  const mx::array q = z({1, 32, 64, 128}), k = z({1, 1, 128, 128}), w = z({1, 64, 32});
  EXPECT_EQ(call(q, k, z({1, 64})),
            p + "expected q/k rank 4 and weights rank 3 or 4, got (1,32,64,128), (1,1,128,128), (1,64).");
  EXPECT_EQ(call(q, z({1, 128, 128}), w),
            p + "expected q/k rank 4 and weights rank 3 or 4, got (1,32,64,128), (1,128,128), (1,64,32).");
  EXPECT_EQ(call(q, z({1, 2, 128, 128}), w),
            p + "incompatible q, k, weights shapes: (1,32,64,128), (1,2,128,128), (1,64,32).");
  EXPECT_EQ(call(q, k, z({1, 32, 64})),  // rank 3 is [B, M, H]
            p + "incompatible q, k, weights shapes: (1,32,64,128), (1,1,128,128), (1,32,64).");
  // Rank-4 weights must be [B, H, M, 1]; a trailing 2 is refused.
  EXPECT_EQ(call(q, k, z({1, 32, 64, 2})),
            p + "incompatible q, k, weights shapes: (1,32,64,128), (1,1,128,128), (1,32,64,2).");
  EXPECT_EQ(call(q, z({2, 1, 128, 128}), w),
            p + "incompatible q, k, weights shapes: (1,32,64,128), (2,1,128,128), (1,64,32).");
  // A head count other than 32 or 64, or a dim other than 128, is refused. 48 heads with matching
  // weights shows that the count itself is checked.
  EXPECT_EQ(call(z({1, 48, 64, 128}), k, z({1, 64, 48})),
            p + "expected 32 or 64 indexer heads of dim 128, got (1,48,64,128).");
  EXPECT_EQ(call(z({1, 64, 64, 64}), z({1, 1, 64, 64}), z({1, 64, 64})),
            p + "expected 32 or 64 indexer heads of dim 128, got (1,64,64,64).");
  // M 96 and M 0 both fail the multiple-of-64 rule, as does N 32 with M 64.
  EXPECT_EQ(call(z({1, 32, 96, 128}), k, z({1, 96, 32})),
            p + "M and N must be positive multiples of 64, got M 96, N 128.");
  EXPECT_EQ(call(z({1, 32, 0, 128}), k, z({1, 0, 32})),
            p + "M and N must be positive multiples of 64, got M 0, N 128.");
  EXPECT_EQ(call(q, z({1, 1, 32, 128}), w), p + "M and N must be positive multiples of 64, got M 64, N 32.");
  EXPECT_EQ(call(q, k, w, -1), p + "unused_causal_prefix_topk must be non-negative.");
  EXPECT_EQ(call(q, k, w, 0, -2), p + "causal_q_offset must be -1 or non-negative.");
  // The offset is checked before the ratio (-2 wins over ratio 0), and the ratio before the dtype
  // (ratio 0 wins over float32 weights).
  EXPECT_EQ(call(q, k, w, 0, -2, 0), p + "causal_q_offset must be -1 or non-negative.");
  EXPECT_EQ(call(q, k, w, 0, 0, 0), p + "compress_ratio must be >= 1.");
  EXPECT_EQ(call(q, k, z({1, 64, 32}, mx::float32), 0, 0, 0), p + "compress_ratio must be >= 1.");
  EXPECT_EQ(call(q, k, z({1, 64, 32}, mx::float32)), p + "expected fp16 or bf16 inputs, got float32.");
  // All-bf16 inputs with rank-4 weights, prefix 64 and offset 0 are accepted.
  EXPECT_EQ(call(z({1, 32, 64, 128}, mx::bfloat16), z({1, 1, 128, 128}, mx::bfloat16),
                 z({1, 32, 64, 1}, mx::bfloat16), 64, 0),
            "(accepted)");
  // The default offset N - M counts pooled rows: a position only at ratio 1,
  // and unused without the causal mask.
  const std::string ambiguous = p + "causal_q_offset -1 (N - M) counts pooled rows, not positions, when "
                                    "compress_ratio > 1; pass the absolute position of query row 0.";
  // Refused at ratios 4 and 2, and ahead of the float32 weights check; an explicit offset of 300
  // passes at ratio 4.
  EXPECT_EQ(call(q, k, w, 0, -1, 4), ambiguous);
  EXPECT_EQ(call(q, k, w, 0, -1, 2), ambiguous);
  EXPECT_EQ(call(q, k, z({1, 64, 32}, mx::float32), 0, -1, 2), ambiguous);  // before the dtype
  EXPECT_EQ(call(q, k, w, 0, -1, 1), "(accepted)");
  EXPECT_EQ(call(q, k, w, 0, 300, 4), "(accepted)");
  // Non-causal call: offset -1 with ratio 4 is accepted.
  EXPECT_EQ(refusal([=] { dsa_indexer_scores(q, k, w, false, 0, false, -1, 4, mx::Device::cpu); }),
            "(accepted)");
}

// Decode base: B 2, 64 heads, qL 2, dim 128, keys as rank 3 [B, P, 128] with P 10, and weights [B,
// qL, 64]. q_offset is 0 and ratio 4 by default.
TEST(DsaIndexerScoreDecode, FrontRefusals) {
  const std::string p = "[zorvane.dsa_indexer_score_decode] ";
  auto call = [](mx::array q, mx::array k, mx::array w, int q_offset = 0, int ratio = 4) {
    return refusal([=] { dsa_indexer_score_decode(q, k, w, q_offset, ratio, mx::Device::cpu); });
  };
  const mx::array q = z({2, 64, 2, 128}), k = z({2, 10, 128}), w = z({2, 2, 64});
  EXPECT_EQ(call(q, z({2, 1, 10, 128}), w),
            p + "expected q rank 4, keys rank 3 and weights rank 3, got (2,64,2,128), (2,1,10,128), (2,2,64).");
  // Only 64 heads are allowed here, unlike the 32 or 64 allowed for scores.
  EXPECT_EQ(call(z({2, 32, 2, 128}), k, w), p + "expected 64 indexer heads of dim 128, got (2,32,2,128).");
  // qL is held to 1 through 4; 5 and 0 are both refused, with a pointer to the prefill op.
  EXPECT_EQ(call(z({2, 64, 5, 128}), k, z({2, 5, 64})),
            p + "qL must be in [1, 4], got 5 (use dsa_indexer_scores for prefill widths).");
  EXPECT_EQ(call(z({2, 64, 0, 128}), k, z({2, 0, 64})),
            p + "qL must be in [1, 4], got 0 (use dsa_indexer_scores for prefill widths).");
  // An empty key set fails as a shape mismatch, as do weights for a single query row and keys with
  // batch 1.
  EXPECT_EQ(call(q, z({2, 0, 128}), w),
            p + "incompatible q, keys, weights shapes: (2,64,2,128), (2,0,128), (2,2,64).");
  EXPECT_EQ(call(q, k, z({2, 1, 64})),
            p + "incompatible q, keys, weights shapes: (2,64,2,128), (2,10,128), (2,1,64).");
  EXPECT_EQ(call(q, z({1, 10, 128}), w),
            p + "incompatible q, keys, weights shapes: (2,64,2,128), (1,10,128), (2,2,64).");
  // q_offset -1 and ratio 0 share one message.
  EXPECT_EQ(call(q, k, w, -1), p + "q_offset must be >= 0 and ratio >= 1.");
  EXPECT_EQ(call(q, k, w, 0, 0), p + "q_offset must be >= 0 and ratio >= 1.");
  // float32 weights are refused even when q and keys are bf16.
  EXPECT_EQ(call(z({2, 64, 2, 128}, mx::bfloat16), z({2, 10, 128}, mx::bfloat16),
                 z({2, 2, 64}, mx::float32)),
            p + "expected fp16 or bf16 inputs, got float32.");
  EXPECT_EQ(call(q, k, w), "(accepted)");
}

// Calls the node's eval_cpu directly, which must throw std::runtime_error with exactly msg; a
// normal return adds a failure.
void expect_no_cpu(const mx::array& y, const std::string& msg) {
  std::vector<mx::array> outs{y};
  try {
    y.primitive().eval_cpu(y.inputs(), outs);
    ADD_FAILURE() << "eval_cpu ran";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), msg);
  }
}

TEST(DsaIndexer, Nodes) {
  // float16 keys with bfloat16 queries compute in float32: refused; all
  // bfloat16 gives bfloat16. A transposed weight view is copied row-contiguous.
  mx::array w = mx::transpose(z({1, 32, 64}, mx::bfloat16), {0, 2, 1}, mx::Device::cpu);
  // Arguments: not causal, prefix 5, flag true, offset 3, ratio 1. The output is [B, 1, M, N] =
  // (1, 1, 64, 192).
  mx::array y = dsa_indexer_scores(z({1, 32, 64, 128}, mx::bfloat16), z({1, 1, 192, 128}, mx::bfloat16),
                                   w, false, 5, true, 3, 1, mx::Device::cpu);
  EXPECT_EQ(y.shape(), (mx::Shape{1, 1, 64, 192}));
  EXPECT_EQ(y.dtype(), mx::bfloat16);
  // Input 2 is the weights as recorded on the node; evaluating it shows the copy is
  // row-contiguous.
  mx::array wc = y.inputs()[2];
  mx::eval(wc);
  EXPECT_TRUE(wc.flags().row_contiguous);
  auto& p = static_cast<ZQDsaIndexerScores&>(y.primitive());
  EXPECT_STREQ(p.name(), "ZQDsaIndexerScores");
  // Rank-3 weights set weights_lh; the rank-4 call further down leaves it unset.
  EXPECT_TRUE(p.weights_lh());
  const mx::Stream s = p.stream();
  // Constructor order is causal, weights_lh, prefix, flag, offset, then an optional trailing
  // value. Flipping any one of these alone breaks equivalence, the trailing 4 included.
  EXPECT_TRUE(p.is_equivalent(ZQDsaIndexerScores(s, false, true, 5, true, 3)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaIndexerScores(s, true, true, 5, true, 3)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaIndexerScores(s, false, false, 5, true, 3)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaIndexerScores(s, false, true, 0, true, 3)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaIndexerScores(s, false, true, 5, false, 3)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaIndexerScores(s, false, true, 5, true, -1)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaIndexerScores(s, false, true, 5, true, 3, 4)));
  // The output shape [B, 1, M, N] is read from q and k: B 2, M 128, N 64.
  EXPECT_EQ(p.output_shapes({z({2, 64, 128, 128}), z({2, 1, 64, 128}), z({2, 128, 64})}),
            (std::vector<mx::Shape>{{2, 1, 128, 64}}));
  expect_no_cpu(y, "[zorvane.dsa_indexer_scores] has no CPU implementation.");
  // Called with defaults and rank-4 weights [B, H, M, 1], weights_lh is false.
  EXPECT_FALSE(static_cast<ZQDsaIndexerScores&>(
                   dsa_indexer_scores(z({1, 32, 64, 128}), z({1, 1, 64, 128}), z({1, 32, 64, 1}))
                       .primitive())
                   .weights_lh());

  // Decode with q_offset 7 and ratio 4 gives output [B, 1, qL, P] = (2, 1, 3, 9) in the inputs'
  // float16.
  mx::array d = dsa_indexer_score_decode(z({2, 64, 3, 128}), z({2, 9, 128}), z({2, 3, 64}), 7, 4,
                                         mx::Device::cpu);
  EXPECT_EQ(d.shape(), (mx::Shape{2, 1, 3, 9}));
  EXPECT_EQ(d.dtype(), mx::float16);
  auto& pd = static_cast<ZQDsaIndexerScoreDecode&>(d.primitive());
  EXPECT_STREQ(pd.name(), "ZQDsaIndexerScoreDecode");
  // Equivalence compares q_offset and ratio.
  EXPECT_TRUE(pd.is_equivalent(ZQDsaIndexerScoreDecode(pd.stream(), 7, 4)));
  EXPECT_FALSE(pd.is_equivalent(ZQDsaIndexerScoreDecode(pd.stream(), 8, 4)));
  EXPECT_FALSE(pd.is_equivalent(ZQDsaIndexerScoreDecode(pd.stream(), 7, 3)));
  EXPECT_EQ(pd.output_shapes({z({1, 64, 4, 128}), z({1, 5, 128}), z({1, 4, 64})}),
            (std::vector<mx::Shape>{{1, 1, 4, 5}}));
  expect_no_cpu(d, "[zorvane.dsa_indexer_score_decode] has no CPU implementation.");
}

#ifndef __APPLE__

TEST(DsaIndexerGpu, ScoresLaunch) {
  // A dtype, the causal flag and whether weights are rank 3, plus the suffix these add to the
  // pipeline hash name.
  struct Case {
    mx::Dtype t;
    bool causal, lh;
    std::string key_tail;
  };
  const std::vector<Case> cases = {
      {mx::bfloat16, true, false, "_causal_t_wlh_n"},
      {mx::float16, false, true, "_causal_n_wlh_t"},
      {mx::float16, true, true, "_causal_t_wlh_t"},
  };
  const int B = 2, H = 32, M = 128, N = 192;
  for (const auto& c : cases) {
    const std::string word = c.t == mx::float16 ? "float16_t" : "bfloat16_t";
    // The kernel name depends only on dtype. Causal and the weights layout go in function
    // constants, so they appear only in hash_name.
    const std::string name = "zq_dsa_indexer_score_" + word + "_bm64_bn64_bk16_wm2_wn2";
    SCOPED_TRACE(name + c.key_tail);
    mx::array w = c.lh ? z({B, M, H}, c.t) : z({B, H, M, 1}, c.t);
    // B 2, 32 heads, M 128, N 192, prefix 7, flag true, offset 9, ratio 1.
    mx::array y = dsa_host::eval_on_host_gpu(dsa_indexer_scores(
        z({B, H, M, 128}, c.t), z({B, 1, N, 128}, c.t), w, c.causal, 7, true, 9, 1, mx::Device::cpu));
    const auto& recs = dsa_host::dispatches();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(r.kernel, name);
    EXPECT_EQ(r.hash_name, name + c.key_tail);
    // Constant 300 carries causal and 301 the weights layout, both as bool.
    ASSERT_EQ(r.constants.size(), 2u);
    EXPECT_EQ(r.constants[0].index, 300u);
    EXPECT_EQ(r.constants[0].type, gpu::ConstType::Bool);
    EXPECT_EQ(r.constants[0].as<bool>(), c.causal);
    EXPECT_EQ(r.constants[1].index, 301u);
    EXPECT_EQ(r.constants[1].type, gpu::ConstType::Bool);
    EXPECT_EQ(r.constants[1].as<bool>(), c.lh);
    // Buffers: q, k and weights in, the scores out, a 72-byte record, then heads, prefix, a flag
    // byte, offset and ratio as single values.
    ASSERT_EQ(r.buffers.size(), 10u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.buffers.at(i).kind, gpu::host::BindKind::Input);
    EXPECT_EQ(r.buffers.at(3).kind, gpu::host::BindKind::Output);
    const auto rec = r.buffers.at(4).values<uint8_t>();
    // The 72 bytes are read as eight int32 (32), three int64 (24) and three int32 (12) at offsets
    // 0, 32 and 56; the last 4 bytes are not checked.
    ASSERT_EQ(rec.size(), 72u);
    int32_t head[8];
    int64_t strides[3];
    int32_t tail[3];
    std::memcpy(head, rec.data(), 32);
    std::memcpy(strides, rec.data() + 32, 24);
    std::memcpy(tail, rec.data() + 56, 12);
    // Head values: M, N, three 128s, N, then N / 64 = 3 and M / 64 = 2, which match the grid
    // below.
    EXPECT_EQ(std::vector<int32_t>(head, head + 8),
              (std::vector<int32_t>{M, N, 128, 128, 128, N, N / 64, M / 64}));
    // Batch strides of q, k and the scores: 32 * 128 * 128 = 524288, 192 * 128 = 24576 and 128 *
    // 192 = 24576.
    EXPECT_EQ(std::vector<int64_t>(strides, strides + 3),
              (std::vector<int64_t>{int64_t(H) * M * 128, int64_t(N) * 128, int64_t(M) * N}));
    EXPECT_EQ(std::vector<int32_t>(tail, tail + 3), (std::vector<int32_t>{0, 8, 1}));
    EXPECT_EQ(r.buffers.at(5).values<int32_t>(), std::vector<int32_t>{H});
    EXPECT_EQ(r.buffers.at(6).values<int32_t>(), std::vector<int32_t>{7});
    EXPECT_EQ(r.buffers.at(9).values<int32_t>(), std::vector<int32_t>{1});  // compress_ratio
    EXPECT_EQ(r.buffers.at(7).values<uint8_t>(), std::vector<uint8_t>{1});
    EXPECT_EQ(r.buffers.at(8).values<int32_t>(), std::vector<int32_t>{9});
    EXPECT_TRUE(r.threadgroups);
    // Grid (N / 64, M / 64, B) = (3, 2, 2) of 128-thread groups.
    EXPECT_EQ(r.grid, (gpu::Size3{N / 64, M / 64, B}));
    EXPECT_EQ(r.group, (gpu::Size3{128, 1, 1}));
  }
}

TEST(DsaIndexerGpu, DecodeLaunch) {
  // One kernel per qL from 1 to 4 and per dtype. The name ends in _ql and the width, and no
  // function constants are set.
  for (int qL = 1; qL <= 4; ++qL) {
    for (mx::Dtype t : {mx::float16, mx::bfloat16}) {
      const int B = 3, P = 70;
      const std::string name = std::string("zq_dsa_indexer_score_decode_") +
                               (t == mx::float16 ? "float16_t" : "bfloat16_t") + "_ql" +
                               std::to_string(qL);
      SCOPED_TRACE(name);
      // B 3, P 70, q_offset 11, ratio 3.
      mx::array y = dsa_host::eval_on_host_gpu(dsa_indexer_score_decode(
          z({B, 64, qL, 128}, t), z({B, P, 128}, t), z({B, qL, 64}, t), 11, 3, mx::Device::cpu));
      const auto& recs = dsa_host::dispatches();
      ASSERT_EQ(recs.size(), 1u);
      const auto& r = recs[0];
      EXPECT_EQ(r.kernel, name);
      EXPECT_EQ(r.hash_name, name);
      EXPECT_TRUE(r.constants.empty());
      // Seven buffers: three inputs, the output, then P, q_offset and ratio as single values.
      ASSERT_EQ(r.buffers.size(), 7u);
      EXPECT_EQ(r.buffers.at(3).kind, gpu::host::BindKind::Output);
      EXPECT_EQ(r.buffers.at(4).values<int32_t>(), std::vector<int32_t>{P});
      EXPECT_EQ(r.buffers.at(5).values<int32_t>(), std::vector<int32_t>{11});
      EXPECT_EQ(r.buffers.at(6).values<int32_t>(), std::vector<int32_t>{3});
      EXPECT_TRUE(r.threadgroups);
      // For P 70 the grid is (3, 1, B), in groups of 32 by 4 threads.
      EXPECT_EQ(r.grid, (gpu::Size3{3, 1, B}));
      EXPECT_EQ(r.group, (gpu::Size3{32, 4, 1}));
    }
  }
}

#endif

}  // namespace
