// dsa_indexer_qat and dsa_kv_qat: the fronts' checks, the nodes, and the
// launches their eval_gpu records on the host backend. The round trips are
// held against MLX and numpy in tests/python/test_dsa_qat.py.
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

// Runs the front only, on the CPU device, with no evaluation.
std::string indexer(const mx::array& x) {
  return refusal([&] { dsa_indexer_qat(x, mx::Device::cpu); });
}

std::string kv(const mx::array& x, int n_rot) {
  return refusal([&] { dsa_kv_qat(x, n_rot, mx::Device::cpu); });
}

TEST(DsaQat, IndexerFront) {
  const std::string p = "[zorvane.dsa_indexer_qat] ";
  // The trailing-dim check runs first: an int32 input of the wrong width, and a scalar whose shape
  // prints as (), both get this message.
  const std::string dim = p + "expected a trailing dim of 128 (the V4 indexer head dim), got shape ";
  EXPECT_EQ(indexer(mx::zeros({4, 64}, mx::int32)), dim + "(4,64).");  // shape before dtype
  EXPECT_EQ(indexer(mx::array(1.0f)), dim + "().");
  // A 128-wide int32 input reaches the dtype check; fp32 is accepted alongside fp16 and bf16.
  EXPECT_EQ(indexer(mx::zeros({3, 128}, mx::int32)), p + "expected fp16/bf16/fp32 input, got int32.");
  for (mx::Dtype t : {mx::float16, mx::bfloat16, mx::float32})
    EXPECT_EQ(indexer(mx::zeros({2, 1, 128}, t)), "(accepted)");
}

TEST(DsaQat, KvFront) {
  const std::string p = "[zorvane.dsa_kv_qat] ";
  // n_rot must leave a multiple of 64 below D. With D 576, n_rot 64 leaves 512 and passes, while
  // 63 leaves 513 and is refused.
  const std::string rot =
      p + "needs 0 <= n_rot < D and (D - n_rot) % 64 == 0 (64-wide fp8 blocks), got D = ";
  // Rank is checked first, then n_rot against D, then dtype, so n_rot 576 on an int32 input gets
  // the n_rot message.
  EXPECT_EQ(kv(mx::array(1.0f), 0), p + "x must have rank >= 1.");
  EXPECT_EQ(kv(mx::zeros({2, 576}, mx::int32), 576), rot + "576, n_rot = 576.");
  EXPECT_EQ(kv(mx::zeros({2, 576}), -1), rot + "576, n_rot = -1.");
  EXPECT_EQ(kv(mx::zeros({2, 100}), 0), rot + "100, n_rot = 0.");
  EXPECT_EQ(kv(mx::zeros({2, 576}), 63), rot + "576, n_rot = 63.");
  EXPECT_EQ(kv(mx::zeros({2, 576}, mx::int32), 64), p + "expected fp16/bf16/fp32 input, got int32.");
  EXPECT_EQ(kv(mx::zeros({2, 576}, mx::bfloat16), 64), "(accepted)");
  // D 64 with n_rot 0 leaves one 64-wide block and passes.
  EXPECT_EQ(kv(mx::zeros({64}, mx::float32), 0), "(accepted)");
}

TEST(DsaQat, Nodes) {
  // Non-contiguous inputs reach the nodes row-contiguous and keep their dtype.
  mx::array x = mx::transpose(mx::zeros({128, 3}, mx::float32), {1, 0}, mx::Device::cpu);
  mx::array a = dsa_indexer_qat(x, mx::Device::cpu);
  EXPECT_EQ(a.shape(), (mx::Shape{3, 128}));
  EXPECT_EQ(a.dtype(), mx::float32);
  mx::array in = a.inputs()[0];
  mx::eval(in);
  EXPECT_TRUE(in.flags().row_contiguous);
  auto& pa = static_cast<ZQDsaIndexerQat&>(a.primitive());
  EXPECT_STREQ(pa.name(), "ZQDsaIndexerQat");
  EXPECT_TRUE(pa.is_equivalent(ZQDsaIndexerQat(pa.stream())));
  // The output shape equals the input shape.
  EXPECT_EQ(pa.output_shapes({mx::zeros({5, 128})}), (std::vector<mx::Shape>{{5, 128}}));

  mx::array b = dsa_kv_qat(mx::zeros({2, 3, 576}, mx::float16), 64, mx::Device::cpu);
  EXPECT_EQ(b.shape(), (mx::Shape{2, 3, 576}));
  EXPECT_EQ(b.dtype(), mx::float16);
  auto& pb = static_cast<ZQDsaKvQat&>(b.primitive());
  EXPECT_STREQ(pb.name(), "ZQDsaKvQat");
  // The node keeps n_rot, and equivalence compares it.
  EXPECT_EQ(pb.n_rot(), 64);
  EXPECT_TRUE(pb.is_equivalent(ZQDsaKvQat(pb.stream(), 64)));
  EXPECT_FALSE(pb.is_equivalent(ZQDsaKvQat(pb.stream(), 0)));

  const std::vector<std::pair<mx::array, std::string>> nodes = {
      {a, "[zorvane.dsa_indexer_qat] has no CPU implementation."},
      {b, "[zorvane.dsa_kv_qat] has no CPU implementation."}};
  // Both nodes must refuse eval_cpu with their own runtime_error message.
  for (const auto& [y, msg] : nodes) {
    std::vector<mx::array> outs{y};
    try {
      y.primitive().eval_cpu(y.inputs(), outs);
      ADD_FAILURE() << "eval_cpu ran";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), msg);
    }
  }
}

#ifndef __APPLE__

TEST(DsaQatGpu, IndexerLaunch) {
  // The kernel name ends in the dtype's word, which is float for float32.
  const std::vector<std::pair<mx::Dtype, std::string>> types = {
      {mx::float32, "float"}, {mx::float16, "float16_t"}, {mx::bfloat16, "bfloat16_t"}};
  for (const auto& [t, word] : types) {
    mx::array x = mx::astype(mx::random::normal({5, 13, 128}), t);  // 65 rows: 3 threadgroups
    mx::array y = dsa_host::eval_on_host_gpu(dsa_indexer_qat(x, mx::Device::cpu));
    const auto& recs = dsa_host::dispatches();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    const std::string name = "zq_dsa_indexer_qat_" + word;
    EXPECT_EQ(r.kernel, name);
    EXPECT_EQ(r.hash_name, name);
    EXPECT_TRUE(r.constants.empty());
    ASSERT_EQ(r.buffers.size(), 4u);
    EXPECT_EQ(r.buffers.at(0).kind, gpu::host::BindKind::Input);
    EXPECT_EQ(r.buffers.at(1).kind, gpu::host::BindKind::Output);
    EXPECT_EQ(r.buffers.at(1).dtype, t);
    // Buffer 2 is the row count, 5 * 13 = 65, and buffer 3 holds a fixed 32-bit pattern that is
    // the same for every dtype. The output keeps the input dtype.
    EXPECT_EQ(r.buffers.at(2).values<int32_t>(), std::vector<int32_t>{65});
    EXPECT_EQ(r.buffers.at(3).values<uint32_t>(), std::vector<uint32_t>{0x3DB504F3});
    EXPECT_TRUE(r.threadgroups);
    EXPECT_EQ(r.grid, (gpu::Size3{3, 1, 1}));
    EXPECT_EQ(r.group, (gpu::Size3{256, 1, 1}));
    EXPECT_EQ(y.dtype(), t);
  }
}

TEST(DsaQatGpu, KvLaunch) {
  const std::vector<std::pair<mx::Dtype, std::string>> types = {
      {mx::float32, "float"}, {mx::float16, "float16_t"}, {mx::bfloat16, "bfloat16_t"}};
  for (const auto& [t, word] : types) {
    // 2 * 3 rows of 576, one threadgroup per row, so the grid is 6.
    mx::array x = mx::astype(mx::random::normal({2, 3, 576}), t);
    mx::array y = dsa_host::eval_on_host_gpu(dsa_kv_qat(x, 64, mx::Device::cpu));
    const auto& recs = dsa_host::dispatches();
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    const std::string name = "zq_dsa_kv_qat_" + word;
    EXPECT_EQ(r.kernel, name);
    EXPECT_EQ(r.hash_name, name);
    EXPECT_TRUE(r.constants.empty());
    ASSERT_EQ(r.buffers.size(), 4u);
    EXPECT_EQ(r.buffers.at(1).kind, gpu::host::BindKind::Output);
    // Buffers 2 and 3 carry D 576 and n_rot 64.
    EXPECT_EQ(r.buffers.at(2).values<int32_t>(), std::vector<int32_t>{576});
    EXPECT_EQ(r.buffers.at(3).values<int32_t>(), std::vector<int32_t>{64});
    EXPECT_TRUE(r.threadgroups);
    EXPECT_EQ(r.grid, (gpu::Size3{6, 1, 1}));
    EXPECT_EQ(r.group, (gpu::Size3{256, 1, 1}));
    EXPECT_EQ(y.dtype(), t);
    // A pipeline allowing fewer threads gets fewer whole SIMD groups per row.
    gpu::host::set_max_threads_per_threadgroup(100);
    mx::array z = dsa_host::eval_on_host_gpu(dsa_kv_qat(x, 64, mx::Device::cpu));
    // The cap is reset right after the evaluation, before any check, so it does not carry over to
    // later launches. A cap of 100 gives 96 threads, three whole 32-thread groups, and the output
    // bytes must match the 256-thread run.
    gpu::host::set_max_threads_per_threadgroup(0);
    EXPECT_EQ(dsa_host::dispatches().at(0).group, (gpu::Size3{96, 1, 1}));
    EXPECT_EQ(std::memcmp(z.data<void>(), y.data<void>(), y.nbytes()), 0);
  }
}

TEST(DsaQatGpu, EmptyInputsDispatchNothing) {
  // Zero rows launch no kernel, and the empty kv result keeps its (2, 0, 64) shape.
  mx::array a = dsa_host::eval_on_host_gpu(dsa_indexer_qat(mx::zeros({0, 128}), mx::Device::cpu));
  EXPECT_TRUE(dsa_host::dispatches().empty());
  mx::array b = dsa_host::eval_on_host_gpu(dsa_kv_qat(mx::zeros({2, 0, 64}), 0, mx::Device::cpu));
  EXPECT_TRUE(dsa_host::dispatches().empty());
  EXPECT_EQ(b.shape(), (mx::Shape{2, 0, 64}));
}

#endif

}  // namespace
