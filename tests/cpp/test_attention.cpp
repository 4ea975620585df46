// The attention operations' GPU evaluation on the host backend: block and
// split counts, the recorded kernels, cache keys, constants, bindings and
// launch sizes, the evaluation-time checks, and what the fronts copy.
// The results themselves are held against numpy in tests/python.
#ifndef __APPLE__

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>

#include <mlx/mlx.h>

#include "fused/attention.h"
#include "gpu/host.h"

namespace mx = mlx::core;
using namespace zorvane;
using gpu::Size3;
using gpu::host::DispatchRecord;

namespace {

// Stream 0 on the GPU device. The host backend keys its recorded dispatches and temporaries by
// this stream.
const mx::Stream kGpu(0, mx::Device::gpu);

// Materialises zeros on the CPU so a front sees inputs that are already evaluated. The default
// dtype is float16.
mx::array ready(mx::Shape shape, mx::Dtype t = mx::float16) {
  mx::array a = mx::zeros(shape, t, mx::Device::cpu);
  mx::eval(a);
  return a;
}

// Evaluates the node built on the CPU stream by a copy of its primitive on the
// GPU stream, after evaluating its prepared inputs.
mx::array eval_on_gpu(const mx::array& y) {
  // The output array has no primitive, and reset clears this stream's records, so dispatches()
  // afterwards holds only this evaluation. The parameters are copied from the CPU node's
  // primitive. Any other primitive type makes the reference dynamic_cast throw std::bad_cast.
  std::vector<mx::array> inputs = y.inputs();
  mx::eval(inputs);
  std::vector<mx::array> outs = {mx::array(y.shape(), y.dtype(), nullptr, {})};
  gpu::host::reset(kGpu);
  const mx::Primitive& p = y.primitive();
  if (auto* a = dynamic_cast<const ZorqSDPA*>(&p))
    ZorqSDPA(kGpu, a->scale(), a->causal()).eval_gpu(inputs, outs);
  else if (auto* g = dynamic_cast<const ZorqSDPAGQA*>(&p))
    ZorqSDPAGQA(kGpu, g->scale(), g->splits(), g->tile_c()).eval_gpu(inputs, outs);
  else {
    auto& f = dynamic_cast<const ZorqSDPAFAVerify&>(p);
    ZorqSDPAFAVerify(kGpu, f.scale(), f.q_len(), f.splits()).eval_gpu(inputs, outs);
  }
  return outs[0];
}

// Formats a Size3 so launch sizes compare as strings with readable failures.
std::string text(Size3 s) {
  std::ostringstream o;
  o << "(" << s.x << "," << s.y << "," << s.z << ")";
  return o.str();
}

template <typename T>
T scalar(const DispatchRecord& r, int idx) {
  auto v = r.buffers.at(idx).values<T>();
  EXPECT_EQ(v.size(), 1u) << "buffer " << idx;
  return v.at(0);
}

// Finds a function constant by its index. A missing one records a failure and returns all ones, a
// value none of these tests expects.
uint32_t constant(const DispatchRecord& r, size_t index) {
  for (const auto& c : r.constants)
    if (c.index == index) return c.bits;
  ADD_FAILURE() << r.kernel << ": no constant " << index;
  return ~0u;
}

// Each test starts on the "host" architecture. TearDown removes the thread limit override (0) and
// the records, so no case leaks into the next.
class Attention : public ::testing::Test {
 protected:
  void SetUp() override { gpu::host::set_architecture("host", 0); }
  void TearDown() override {
    gpu::host::set_max_threads_per_threadgroup(0);
    gpu::host::set_architecture("host", 0);
    gpu::host::reset(kGpu);
  }
};

// Block counts per architecture string, key length and n. The empty string gives the same 64 as
// "applegpu_g14g" for kL 10 and n 4.
TEST_F(Attention, VectorBlockCounts) {
  struct Case {
    const char* arch;
    int kL, n, blocks;
  };
  for (const Case& c : std::vector<Case>{
           {"applegpu_g15d", 8192, 2, 128}, {"applegpu_g15d", 8193, 2, 256},
           {"applegpu_g15d", 16384, 6, 512}, {"applegpu_g15d", 10000, 6, 128},
           {"applegpu_g15d", 65536, 6, 1024}, {"applegpu_g15d", 100000, 5, 128},
           {"applegpu_g13s", 1024, 32, 64}, {"applegpu_g13s", 1025, 5, 128},
           {"applegpu_g13s", 1025, 4, 64}, {"applegpu_g13s", 32768, 8, 256},
           {"applegpu_g13s", 65536, 8, 512}, {"applegpu_g13s", 65537, 8, 1024},
           {"applegpu_g14g", 100000, 3, 32}, {"applegpu_g14g", 10, 4, 64}, {"", 10, 4, 64}})
    EXPECT_EQ(zq_sdpa_vector_blocks(c.arch, c.kL, c.n), c.blocks)
        << c.arch << " kL " << c.kL << " n " << c.n;
}

// The split count doubles at each threshold: 16 up to 8192 keys, 32 up to 24576, 64 up to 49152,
// and 128 beyond that.
TEST_F(Attention, SplitCounts) {
  for (auto [kL, S] : std::vector<std::pair<int, int>>{{1, 16},
                                                       {8192, 16},
                                                       {8193, 32},
                                                       {24576, 32},
                                                       {24577, 64},
                                                       {49152, 64},
                                                       {49153, 128}})
    EXPECT_EQ(zq_sdpa_split_count(kL), S) << kL;
}

TEST_F(Attention, VectorDispatches) {
  // B 2, Hq 4, Hkv 2, qL 3, kL 40 of a 50-key cache, on a 'd' device.
  gpu::host::set_architecture("applegpu_g15d", 15);
  // k is keys 5..44 of a 50-key cache and keeps the cache strides: 50*256 per head and 256 per
  // key, both checked in slots 7..10.
  mx::array cache = ready({2, 2, 50, 256});
  mx::array k = mx::slice(cache, {0, 0, 5, 0}, {2, 2, 45, 256});
  mx::eval(k);
  for (bool causal : {true, false}) {
    eval_on_gpu(sdpa_vector(ready({2, 4, 3, 256}), k, k, 0.25f, causal, mx::Device::cpu));
    const auto& rec = gpu::host::dispatches(kGpu);
    ASSERT_EQ(rec.size(), 2u);
    const auto &p1 = rec[0], &p2 = rec[1];
    EXPECT_EQ(p1.kernel, "zq_sdpa_vector_2pass_1_float16_t_256");
    // The pass-1 cache key adds the causal flag and block count. The merge key omits the causal
    // flag, so both runs share one merge pipeline.
    EXPECT_EQ(p1.hash_name, std::string("zq_sdpa_vector_2pass_1_float16_t_256") +
                                (causal ? "_c1" : "_c0") + "_b128");
    EXPECT_EQ(constant(p1, 0), causal ? 1u : 0u);
    EXPECT_EQ(constant(p1, 1), 128u);
    EXPECT_TRUE(p1.threadgroups);
    // Grid x and y are 2 and 2, the KV heads and batch here, and z is the 128 blocks. The group is
    // 32 threads by the 2 query heads per KV head by qL 3.
    EXPECT_EQ(text(p1.grid), "(2,2,128)");
    EXPECT_EQ(text(p1.group), "(32,2,3)");
    EXPECT_EQ(scalar<int32_t>(p1, 6), 40);
    EXPECT_EQ(scalar<int64_t>(p1, 7), 50 * 256);
    EXPECT_EQ(scalar<int64_t>(p1, 8), 256);
    EXPECT_EQ(scalar<int64_t>(p1, 9), 50 * 256);
    EXPECT_EQ(scalar<int64_t>(p1, 10), 256);
    EXPECT_EQ(scalar<float>(p1, 11), 0.25f);
    EXPECT_EQ(p1.buffers.size(), 12u);
    EXPECT_EQ(p1.buffers.at(3).dtype, mx::float16);  // partials in q's dtype
    // One merge pipeline for both mask settings.
    EXPECT_EQ(p2.kernel, "zq_sdpa_vector_2pass_2_float16_t_256");
    EXPECT_EQ(p2.hash_name, "zq_sdpa_vector_2pass_2_float16_t_256_b128");
    // There is one merge row per batch and query head (2*4 = 8) and per query position (3).
    EXPECT_EQ(text(p2.grid), "(8,3,1)");
    EXPECT_EQ(text(p2.group), "(1024,1,1)");
    EXPECT_EQ(p2.buffers.size(), 4u);
    EXPECT_EQ(p2.buffers.at(0).array_id, p1.buffers.at(3).array_id);
    EXPECT_EQ(gpu::host::temporaries(kGpu), 3u);
  }
}

TEST_F(Attention, SingleKeyValueHeadStepsByTheBatchStride) {
  // [B, L, 1, D] seen as [B, 1, L, D]: entry b's keys start at b * stride 0.
  mx::array x = ready({3, 9, 1, 512}, mx::bfloat16);
  // With one head the head stride has no effect, so the batch stride of 9*512 reaches the kernel
  // in slot 7 and the view is not copied.
  mx::array k = mx::transpose(x, {0, 2, 1, 3});
  mx::eval(k);
  mx::array y = sdpa_vector(ready({3, 2, 1, 512}, mx::bfloat16), k, k, 1.f, true, mx::Device::cpu);
  EXPECT_EQ(y.inputs()[1].id(), k.id());  // read in place
  eval_on_gpu(y);
  const auto& p1 = gpu::host::dispatches(kGpu).at(0);
  EXPECT_EQ(p1.kernel, "zq_sdpa_vector_2pass_1_bfloat16_t_512");
  EXPECT_EQ(text(p1.grid), "(1,3,32)");
  EXPECT_EQ(scalar<int64_t>(p1, 7), 9 * 512);
  EXPECT_EQ(scalar<int64_t>(p1, 8), 512);
}

TEST_F(Attention, GqaDispatches) {
  struct Case {
    // tile_c 0 and splits 0 let the front choose. The pass-1 suffix shows the head size, tile
    // height and, with depth 2, a "_p2" variant. The expected S values match SplitCounts.
    int qL, D, tile_c, splits, kL;
    bool sinks;
    std::string pass1;  // after "zq_sdpa_gqa_2pass_1_float16_t_"
    int S, depth;
  };
  for (const Case& c : std::vector<Case>{
           {1, 64, 0, 0, 20, false, "64_c32", 16, 1},
           {2, 128, 16, 0, 20, true, "128_c16_p2", 16, 1},
           {3, 256, 0, 5, 20, false, "256_c16_p2", 5, 2},
           {4, 512, 0, 128, 20, true, "512_c8_p2", 128, 2},
           {1, 128, 0, 0, 8193, false, "128_c32", 32, 1},
       }) {
    SCOPED_TRACE(c.pass1);
    const int B = 2, Hq = 6, Hkv = 2;
    std::optional<mx::array> sinks;
    if (c.sinks) sinks = ready({1, Hq});
    mx::array kv = ready({B, Hkv, c.kL, c.D});
    mx::array y = sdpa_decode_gqa(ready({B, Hq, c.qL, c.D}), kv, kv, 0.5f, sinks, c.splits,
                                  c.tile_c, mx::Device::cpu);
    ASSERT_EQ(y.inputs().size(), c.sinks ? 4u : 3u);
    if (c.sinks) {  // [1, Hq] float16 arrives as [Hq] float32
      EXPECT_EQ(y.inputs()[3].shape(), mx::Shape{Hq});
      EXPECT_EQ(y.inputs()[3].dtype(), mx::float32);
    }
    eval_on_gpu(y);
    const auto& rec = gpu::host::dispatches(kGpu);
    ASSERT_EQ(rec.size(), 2u);
    const auto &p1 = rec[0], &m = rec[1];
    const std::string s = "_s" + std::to_string(c.S);
    EXPECT_EQ(p1.kernel, "zq_sdpa_gqa_2pass_1_float16_t_" + c.pass1);
    EXPECT_EQ(p1.hash_name, p1.kernel + s);
    EXPECT_EQ(constant(p1, 2), uint32_t(c.S));
    // The grid is KV heads 2, batch 2 and S splits. The group is 32 by the 3 query heads per KV
    // head by the depth.
    EXPECT_EQ(text(p1.grid), "(2,2," + std::to_string(c.S) + ")");
    EXPECT_EQ(text(p1.group), "(32,3," + std::to_string(c.depth) + ")");
    EXPECT_EQ(scalar<int32_t>(p1, 6), c.kL);
    EXPECT_EQ(scalar<int64_t>(p1, 7), int64_t(c.kL) * c.D);
    EXPECT_EQ(scalar<int32_t>(p1, 12), c.qL);
    // Partials here are float32, unlike the vector path, which keeps q's dtype.
    EXPECT_EQ(p1.buffers.at(3).dtype, mx::float32);
    EXPECT_EQ(p1.buffers.size(), 13u);
    const std::string merge = "zq_sdpa_gqa_2pass_2_float16_t_" + std::to_string(c.D);
    EXPECT_EQ(m.kernel, merge);
    EXPECT_EQ(m.hash_name, merge + s + (c.sinks ? "_k1" : "_k0"));
    EXPECT_EQ(constant(m, 2), uint32_t(c.S));
    EXPECT_EQ(constant(m, 3), c.sinks ? 1u : 0u);
    // There is one merge row per query head (6), batch entry (2) and query position.
    EXPECT_EQ(text(m.grid), "(6,2," + std::to_string(c.qL) + ")");
    EXPECT_EQ(text(m.group), "(32,1,1)");
    EXPECT_EQ(scalar<int32_t>(m, 5), Hq);
    const auto& slot3 = m.buffers.at(3);
    if (c.sinks)
      EXPECT_EQ(slot3.array_id, y.inputs()[3].id());
    else
      EXPECT_EQ(slot3.array_id, m.buffers.at(1).array_id);  // sums as the placeholder
  }
}

TEST_F(Attention, FaVerifyDispatchesAndSharesTheGqaMerge) {
  struct Case {
    int R, D, q_len, splits, kL;
    std::string pass1;
    int S, warps;
  };
  // The row count R, together with the chosen split count, selects bq32 or bq64 and 4 or 8 warps.
  // The cases show R 33 moving to bq64, and D 512 moving to 8 warps at R 32.
  for (const Case& c : std::vector<Case>{{32, 256, 4, 0, 40, "256_bq32", 16, 4},
                                         {33, 256, 3, 0, 9000, "256_bq64", 32, 8},
                                         {64, 256, 4, 3, 40, "256_bq64", 3, 8},
                                         {32, 512, 8, 0, 40, "512_bq32", 16, 8}}) {
    SCOPED_TRACE(c.pass1);
    mx::array kv = ready({1, 2, c.kL, c.D}, mx::bfloat16);
    eval_on_gpu(sdpa_fa_verify(ready({1, 2, c.R, c.D}, mx::bfloat16), kv, kv, 0.5f, c.q_len,
                               c.splits, mx::Device::cpu));
    const auto& rec = gpu::host::dispatches(kGpu);
    ASSERT_EQ(rec.size(), 2u);
    const auto &p1 = rec[0], &m = rec[1];
    const std::string s = "_s" + std::to_string(c.S);
    EXPECT_EQ(p1.kernel, "zq_sdpa_fa_verify_2pass_1_bfloat16_t_" + c.pass1);
    EXPECT_EQ(p1.hash_name, p1.kernel + s);
    EXPECT_EQ(constant(p1, 2), uint32_t(c.S));
    EXPECT_EQ(constant(p1, 3), 0u);
    EXPECT_EQ(text(p1.grid), "(2,1," + std::to_string(c.S) + ")");
    EXPECT_EQ(text(p1.group), "(32," + std::to_string(c.warps) + ",1)");
    EXPECT_EQ(scalar<int32_t>(p1, 12), c.q_len);
    EXPECT_EQ(scalar<int32_t>(p1, 13), c.R);
    EXPECT_EQ(p1.buffers.size(), 14u);
    EXPECT_EQ(m.kernel, "zq_sdpa_gqa_2pass_2_bfloat16_t_" + std::to_string(c.D));
    EXPECT_EQ(m.hash_name, m.kernel + s + "_k0");
    EXPECT_EQ(constant(m, 3), 0u);
    // The merge is the GQA merge without sinks, with one row per head (2), batch entry (1) and
    // verified row (R).
    EXPECT_EQ(text(m.grid), "(2,1," + std::to_string(c.R) + ")");
    EXPECT_EQ(scalar<int32_t>(m, 5), 2);
    EXPECT_EQ(m.buffers.at(3).array_id, m.buffers.at(1).array_id);
  }
}

// The vector merge asks for 1024 threads per output row; a pipeline that
// allows fewer gets fewer whole SIMD groups and the same result.
TEST_F(Attention, VectorMergeFitsThePipelineLimit) {
  // Random inputs make the byte comparison across thread limits meaningful.
  mx::array q = mx::random::normal({2, 8, 1, 512}, mx::bfloat16);
  mx::array k = mx::random::normal({2, 2, 300, 512}, mx::bfloat16);
  mx::array v = mx::random::normal({2, 2, 300, 512}, mx::bfloat16);
  mx::eval(q, k, v);
  // Runs once under a given limit, lifts the limit again, and returns the merge group with the
  // output.
  auto run = [&](size_t limit) {
    gpu::host::set_max_threads_per_threadgroup(limit);
    mx::array out = eval_on_gpu(sdpa_vector(q, k, v, 0.0625f, true, mx::Device::cpu));
    gpu::host::set_max_threads_per_threadgroup(0);
    const auto& recs = gpu::host::dispatches(kGpu);
    EXPECT_EQ(recs.size(), 2u);
    return std::make_pair(recs.back().group, out);
  };
  const auto [g_default, want] = run(0);
  EXPECT_EQ(g_default, (Size3{1024, 1, 1}));
  for (size_t limit : {256u, 512u, 900u}) {
    const auto [g, got] = run(limit);
    // The limit is rounded down to whole 32-thread SIMD groups, so 900 gives 896.
    EXPECT_EQ(g, (Size3{limit / 32 * 32, 1, 1})) << limit;
    EXPECT_EQ(std::memcmp(got.data<void>(), want.data<void>(), want.nbytes()), 0) << limit;
  }
}

TEST_F(Attention, ThreadgroupLimitIsCheckedBeforeAnyDispatch) {
  struct Case {
    std::function<mx::array()> build;
    size_t limit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] {
         return sdpa_vector(ready({1, 32, 4, 256}), ready({1, 4, 8, 256}), ready({1, 4, 8, 256}),
                            1.f, true, mx::Device::cpu);
       },
       896, "[zorvane.sdpa_vector] threadgroup of 1024 threads exceeds this GPU's pipeline limit "
            "(896)."},
      {[] {
         return sdpa_decode_gqa(ready({1, 16, 3, 64}), ready({1, 1, 8, 64}),
                                ready({1, 1, 8, 64}), 1.f, std::nullopt, 0, 0, mx::Device::cpu);
       },
       1000, "[zorvane.sdpa_decode_gqa] threadgroup of 1024 threads exceeds this GPU's pipeline "
             "limit (1000)."},
      {[] {
         return sdpa_fa_verify(ready({1, 1, 8, 512}), ready({1, 1, 8, 512}),
                               ready({1, 1, 8, 512}), 1.f, 8, 0, mx::Device::cpu);
       },
       128, "[zorvane.sdpa_fa_verify] threadgroup of 256 threads exceeds this GPU's pipeline "
            "limit (128)."},
  };
  for (const Case& c : cases) {
    mx::array y = c.build();
    gpu::host::set_max_threads_per_threadgroup(c.limit);
    try {
      eval_on_gpu(y);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(gpu::host::dispatches(kGpu).empty());
    gpu::host::set_max_threads_per_threadgroup(0);
  }
  // At the limit itself the launch goes ahead.
  gpu::host::set_max_threads_per_threadgroup(1024);
  eval_on_gpu(cases[0].build());
  EXPECT_EQ(gpu::host::dispatches(kGpu).size(), 2u);
}

TEST_F(Attention, LazyViewsAreCopiedAtEvaluation) {
  // Unevaluated views pass the front as they come; their strides show only at
  // evaluation, where a view the kernels cannot address is copied.
  auto same_bits = [](const mx::array& a, const mx::array& b) {
    return a.nbytes() == b.nbytes() && std::memcmp(a.data<void>(), b.data<void>(), a.nbytes()) == 0;
  };
  mx::array square = mx::random::normal({1, 2, 256, 256}, mx::float16);
  mx::array q1 = mx::random::normal({1, 2, 1, 256}, mx::float16);
  mx::array q4 = mx::random::normal({1, 2, 4, 256}, mx::float16);
  mx::eval(square, q1, q4);
  // Transposing the square cache makes the head dimension strided, which the kernels cannot
  // address.
  auto k_t = [&] { return mx::transpose(square, {0, 1, 3, 2}); };  // head dim strided
  mx::array k_c = mx::contiguous(k_t());
  mx::eval(k_c);
  struct Case {
    std::function<mx::array(const mx::array&)> build;
  };
  const std::vector<Case> cases = {
      {[&](const mx::array& k) { return sdpa_vector(q1, k, square, 0.5f, true, mx::Device::cpu); }},
      {[&](const mx::array& k) {
         return sdpa_decode_gqa(q1, square, k, 0.5f, std::nullopt, 0, 0, mx::Device::cpu);
       }},
      {[&](const mx::array& k) { return sdpa_fa_verify(q4, k, square, 0.5f, 4, 0, mx::Device::cpu); }},
  };
  for (const Case& c : cases) {
    const mx::array lazy = eval_on_gpu(c.build(k_t()));
    const auto& recs = gpu::host::dispatches(kGpu);
    ASSERT_EQ(recs.size(), 3u);
    // The copy covers 256 by 256 by 2 heads, and the result must match an input made contiguous
    // beforehand bit for bit.
    EXPECT_EQ(recs[0].kernel, "zq_sdpa_kv_copy_float16_t");  // then the two passes
    EXPECT_EQ(recs[0].grid, (Size3{256, 256, 2}));
    const mx::array copied = eval_on_gpu(c.build(k_c));
    EXPECT_EQ(gpu::host::dispatches(kGpu).size(), 2u);
    EXPECT_TRUE(same_bits(lazy, copied));
  }
  // [B, L, H, D] seen as [B, H, L, D] with B > 1: the batch axis does not step
  // over whole head groups, so the view is copied too.
  mx::array bthd_src = mx::random::normal({2, 8, 2, 64}, mx::float16);
  mx::array q2 = mx::random::normal({2, 4, 1, 64}, mx::float16);
  mx::eval(bthd_src, q2);
  mx::array bthd_c = mx::contiguous(mx::transpose(bthd_src, {0, 2, 1, 3}));
  mx::eval(bthd_c);
  auto gqa = [&](const mx::array& kv) {
    return eval_on_gpu(sdpa_decode_gqa(q2, kv, kv, 0.125f, std::nullopt, 0, 0, mx::Device::cpu));
  };
  const mx::array lazy = gqa(mx::transpose(bthd_src, {0, 2, 1, 3}));
  EXPECT_TRUE(same_bits(lazy, gqa(bthd_c)));
  const uint16_t* bits = lazy.data<uint16_t>();
  // No element has the all-ones half pattern, which is a NaN, so the copied view was read in full.
  EXPECT_TRUE(std::none_of(bits, bits + lazy.size(), [](uint16_t x) { return x == 0xFFFF; }));
  // A lazily reversed view would put elements before the one the kernels are
  // given: refused at evaluation, before any dispatch.
  mx::array rev = mx::slice(bthd_c, {0, 0, 7, 0}, {2, 2, -9, 64}, {1, 1, -1, 1});
  try {
    gqa(rev);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "[zorvane.sdpa_decode_gqa] k/v views with a reversed axis "
                                     "must be evaluated before the call.");
  }
  EXPECT_TRUE(gpu::host::dispatches(kGpu).empty());
  // A q that is not row-contiguous never leaves the front; the primitive
  // still refuses one.
  mx::array q_t = mx::transpose(ready({1, 256, 1, 2}), {0, 3, 2, 1});
  mx::eval(q_t);
  std::vector<mx::array> outs = {mx::array({1, 2, 1, 256}, mx::float16, nullptr, {})};
  try {
    ZorqSDPA(kGpu, 1.f, true).eval_gpu({q_t, square, square}, outs);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "[zorvane.sdpa_vector] q must be row-contiguous.");
  }
}

TEST_F(Attention, FrontsCopyOnlyWhatTheKernelsCannotAddress) {
  mx::array cache = ready({2, 2, 64, 64});
  mx::array slice = mx::slice(cache, {0, 0, 0, 0}, {2, 2, 10, 64});
  mx::array strided_d = mx::transpose(ready({2, 2, 64, 10}), {0, 1, 3, 2});
  mx::array bthd = mx::transpose(ready({2, 10, 2, 64}), {0, 2, 1, 3});
  mx::eval(slice, strided_d, bthd);
  mx::array q = ready({2, 2, 1, 64});
  // Returns the inputs the front gives the node, so identities show which arrays it copied.
  auto inputs = [&](const mx::array& k) {
    return sdpa_decode_gqa(q, k, k, 1.f, std::nullopt, 0, 0, mx::Device::cpu).inputs();
  };
  // A sequence slice of a contiguous cache keeps its own identity, so it is read in place. A
  // strided head dimension and a batch axis that does not step over whole heads are each replaced
  // by a copy.
  EXPECT_EQ(inputs(slice)[1].id(), slice.id());
  EXPECT_EQ(inputs(slice)[0].id(), q.id());
  EXPECT_NE(inputs(strided_d)[1].id(), strided_d.id());
  EXPECT_NE(inputs(bthd)[2].id(), bthd.id());
  // The copies are row-contiguous and evaluate on the GPU stream.
  mx::array y = sdpa_decode_gqa(q, bthd, strided_d, 1.f, std::nullopt, 0, 0, mx::Device::cpu);
  eval_on_gpu(y);
  EXPECT_EQ(gpu::host::dispatches(kGpu).size(), 2u);
  // A reversed cache (negative sequence stride) is copied and read in its
  // own order.
  mx::array keys = mx::random::normal({2, 2, 10, 64}, mx::float16);
  mx::array reversed = mx::slice(keys, {0, 0, 9, 0}, {2, 2, -11, 64}, {1, 1, -1, 1});
  mx::array forward = mx::contiguous(reversed);
  mx::array qr = mx::random::normal({2, 2, 1, 64}, mx::float16);
  mx::eval(reversed, forward, qr);
  // The view must really have a negative sequence stride, or the comparison with the forward copy
  // would prove nothing.
  ASSERT_LT(reversed.strides(2), 0);
  EXPECT_NE(inputs(reversed)[1].id(), reversed.id());
  auto attend = [&](const mx::array& kv) {
    return eval_on_gpu(sdpa_decode_gqa(qr, kv, kv, 0.125f, std::nullopt, 0, 0, mx::Device::cpu));
  };
  const mx::array a = attend(reversed), b = attend(forward);
  const uint16_t* bits = a.data<uint16_t>();
  EXPECT_TRUE(std::none_of(bits, bits + a.size(), [](uint16_t x) { return x == 0xFFFF; }));
  EXPECT_EQ(std::memcmp(a.data<void>(), b.data<void>(), a.nbytes()), 0);
}

TEST_F(Attention, EmptyOutputsDispatchNothing) {
  // No query rows, batch entries or heads: a launch would have an empty grid
  // or threadgroup.
  mx::array kv = ready({0, 2, 4, 64}), kv256 = ready({1, 2, 4, 256}), none = ready({1, 0, 4, 256});
  for (const mx::array& y :
       {sdpa_vector(ready({1, 2, 0, 256}), kv256, kv256, 1.f, true, mx::Device::cpu),
        sdpa_vector(ready({1, 0, 1, 256}), kv256, kv256, 1.f, true, mx::Device::cpu),
        sdpa_decode_gqa(ready({0, 2, 1, 64}), kv, kv, 1.f, std::nullopt, 0, 0, mx::Device::cpu),
        sdpa_fa_verify(ready({1, 0, 4, 256}), none, none, 1.f, 4, 0, mx::Device::cpu)}) {
    EXPECT_EQ(eval_on_gpu(y).size(), 0u);
    EXPECT_TRUE(gpu::host::dispatches(kGpu).empty());
  }
}

TEST_F(Attention, PrimitivesCompareEveryField) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  EXPECT_TRUE(ZorqSDPA(s, 0.5f, true).is_equivalent(ZorqSDPA(s, 0.5f, true)));
  EXPECT_FALSE(ZorqSDPA(s, 0.5f, true).is_equivalent(ZorqSDPA(s, 0.5f, false)));
  // A NaN scale never equals itself, so two primitives with NaN scales are not equivalent.
  EXPECT_FALSE(ZorqSDPA(s, nan, true).is_equivalent(ZorqSDPA(s, nan, true)));
  EXPECT_TRUE(ZorqSDPAGQA(s, 0.5f, 0, 16).is_equivalent(ZorqSDPAGQA(s, 0.5f, 0, 16)));
  EXPECT_FALSE(ZorqSDPAGQA(s, 0.5f, 0, 16).is_equivalent(ZorqSDPAGQA(s, 0.5f, 16, 16)));
  EXPECT_FALSE(ZorqSDPAGQA(s, 0.5f, 0, 16).is_equivalent(ZorqSDPAGQA(s, 0.5f, 0, 8)));
  EXPECT_FALSE(ZorqSDPAFAVerify(s, 0.5f, 4, 0).is_equivalent(ZorqSDPAFAVerify(s, 0.5f, 2, 0)));
  EXPECT_FALSE(ZorqSDPAFAVerify(s, 0.5f, 4, 0).is_equivalent(ZorqSDPAFAVerify(s, 0.5f, 4, 8)));
  EXPECT_STREQ(ZorqSDPA(s, 1.f, true).name(), "ZorqSDPA");
  EXPECT_STREQ(ZorqSDPAGQA(s, 1.f, 0, 8).name(), "ZorqSDPAGQA");
  EXPECT_STREQ(ZorqSDPAFAVerify(s, 1.f, 1, 0).name(), "ZorqSDPAFAVerify");
  // The tile height is resolved by the front; the split count is kept as given.
  mx::array kv = ready({1, 1, 4, 256});
  mx::array y = sdpa_decode_gqa(ready({1, 1, 1, 256}), kv, kv, 1.f, std::nullopt, 0, 0);
  const auto& g = static_cast<const ZorqSDPAGQA&>(y.primitive());
  // For head size 256 the front resolves tile height 0 to 16, the same as the "256_c16" case
  // above. The split count 0 is kept for evaluation to resolve.
  EXPECT_EQ(g.tile_c(), 16);
  EXPECT_EQ(g.splits(), 0);
}

}  // namespace

#endif
