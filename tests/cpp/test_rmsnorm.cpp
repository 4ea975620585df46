// The fused RMSNorm nodes: properties, the CPU task's dtype refusal, and the
// GPU bindings on the host backend (numerics are held against numpy in Python).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <mlx/mlx.h>

#include "fused/rmsnorm.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

mx::array act(mx::Shape shape, mx::Dtype t = mx::bfloat16) {
  mx::array a = mx::ones(shape, t);
  mx::eval(a);
  return a;
}

TEST(RMSNormNode, PropertiesAndEquivalence) {
  mx::array h = act({2, 3, 8});
  mx::array w = act({8});
  mx::array y = add_rmsnorm(h, h, w, 1e-5f, std::nullopt, mx::Device::cpu);
  EXPECT_EQ(y.shape(), h.shape());
  EXPECT_EQ(y.inputs().size(), 3u);
  auto& p = static_cast<ZorqAddRMSNorm&>(y.primitive());
  EXPECT_STREQ(p.name(), "ZorqAddRMSNorm");
  const mx::Stream s = p.stream();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(p.is_equivalent(ZorqAddRMSNorm(s, 1e-5f, false)));
  EXPECT_FALSE(p.is_equivalent(ZorqAddRMSNorm(s, 1e-5f, true)));
  EXPECT_FALSE(p.is_equivalent(ZorqAddRMSNorm(s, 1e-6f, false)));
  EXPECT_FALSE(ZorqAddRMSNorm(s, nan, false).is_equivalent(ZorqAddRMSNorm(s, nan, false)));
  mx::array scaled = add_rmsnorm(h, h, w, 1e-5f, mx::array({2.0f}, {1, 1}, mx::bfloat16), s);
  EXPECT_EQ(scaled.inputs().size(), 4u);
  EXPECT_TRUE(static_cast<const ZorqAddRMSNorm&>(scaled.primitive()).has_scale());

  auto three = rmsnorm_multi3(h, w, w, w, 0.5f, s);
  ASSERT_EQ(three.size(), 3u);
  for (const auto& o : three) {
    EXPECT_EQ(o.shape(), h.shape());
    EXPECT_EQ(o.primitive_id(), three[0].primitive_id());  // one node, three outputs
  }
  auto& m = three[0].primitive();
  EXPECT_STREQ(m.name(), "ZorqRMSNormMulti3");
  EXPECT_EQ(m.output_shapes(three[0].inputs()).size(), 3u);
  EXPECT_TRUE(m.is_equivalent(ZorqRMSNormMulti3(s, 0.5f)));
  EXPECT_FALSE(ZorqRMSNormMulti3(s, nan).is_equivalent(ZorqRMSNormMulti3(s, nan)));

  mx::array z = rmsnorm2_add(h, w, h, w, 0.25f, s);
  EXPECT_STREQ(z.primitive().name(), "ZorqRMSNorm2Add");
  EXPECT_TRUE(z.primitive().is_equivalent(ZorqRMSNorm2Add(s, 0.25f)));
  EXPECT_FALSE(z.primitive().is_equivalent(ZorqRMSNorm2Add(s, 0.5f)));
}

// The CPU task itself refuses a dtype the fronts never let through.
TEST(RMSNormNode, CpuTaskRefusesOtherDtypes) {
  const mx::Stream s = mx::default_stream(mx::Device::cpu);
  mx::array x = act({2, 4}, mx::float32), w = act({4}, mx::float32);
  struct Case {
    mx::array y;
    const char* message;
  };
  std::vector<Case> cases = {
      {mx::array({2, 4}, mx::float32, std::make_shared<ZorqAddRMSNorm>(s, 0.f, false), {x, x, w}),
       "[zorvane.add_rmsnorm] only float16/bfloat16 inputs are supported."},
      {mx::array::make_arrays({{2, 4}, {2, 4}, {2, 4}}, {mx::float32, mx::float32, mx::float32},
                              std::make_shared<ZorqRMSNormMulti3>(s, 0.f), {x, w, w, w})[0],
       "[zorvane.rmsnorm_multi3] only float16/bfloat16 inputs are supported."},
      {mx::array({2, 4}, mx::float32, std::make_shared<ZorqRMSNorm2Add>(s, 0.f), {x, w, x, w}),
       "[zorvane.rmsnorm2_add] only float16/bfloat16 inputs are supported."},
  };
  for (auto& c : cases) {
    try {
      mx::eval(c.y);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

#ifndef __APPLE__

const mx::Stream kGpu(0, mx::Device::gpu);

std::vector<mx::array> eval_gpu(std::vector<mx::array> ys) {
  gpu::host::reset(kGpu);
  ys[0].primitive().eval_gpu(ys[0].inputs(), ys);
  return ys;
}

const gpu::host::DispatchRecord& only_dispatch() {
  const auto& recs = gpu::host::dispatches(kGpu);
  EXPECT_EQ(recs.size(), 1u);
  return recs.at(0);
}

TEST(RMSNormGpu, BufferTables) {
  using gpu::host::BindKind;
  mx::array h = act({3, 100}, mx::float16), r = act({3, 100}, mx::float16);
  mx::array w0 = act({100}, mx::float16), w1 = act({100}, mx::float16), w2 = act({100}, mx::float16);
  mx::array sc = act({1}, mx::float16);

  // Without a scale, slot 3 holds h again and slot 7 says so.
  auto outs = eval_gpu({add_rmsnorm(h, r, w0, 0.125f, std::nullopt, kGpu)});
  {
    const auto& d = only_dispatch();
    EXPECT_EQ(d.kernel, "zq_add_rmsnorm_float16_t");
    EXPECT_EQ(d.grid, (gpu::Size3{3, 1, 1}));
    EXPECT_EQ(d.group, (gpu::Size3{32, 1, 1}));
    EXPECT_TRUE(d.threadgroups);
    ASSERT_EQ(d.buffers.size(), 8u);
    EXPECT_EQ(d.buffers.at(0).array_id, h.id());
    EXPECT_EQ(d.buffers.at(1).array_id, r.id());
    EXPECT_EQ(d.buffers.at(2).array_id, w0.id());
    EXPECT_EQ(d.buffers.at(3).array_id, h.id());
    EXPECT_EQ(d.buffers.at(4).array_id, outs[0].id());
    EXPECT_EQ(d.buffers.at(4).kind, BindKind::Output);
    EXPECT_EQ(d.buffers.at(5).values<int32_t>(), std::vector<int32_t>{100});
    EXPECT_EQ(d.buffers.at(6).values<float>(), std::vector<float>{0.125f});
    EXPECT_EQ(d.buffers.at(7).values<uint32_t>(), std::vector<uint32_t>{0});
  }
  eval_gpu({add_rmsnorm(h, r, w0, 0.125f, sc, kGpu)});
  {
    const auto& d = only_dispatch();
    EXPECT_EQ(d.buffers.at(3).array_id, sc.id());
    EXPECT_EQ(d.buffers.at(7).values<uint32_t>(), std::vector<uint32_t>{1});
  }

  outs = eval_gpu(rmsnorm_multi3(h, w0, w1, w2, 0.5f, kGpu));
  {
    const auto& d = only_dispatch();
    EXPECT_EQ(d.kernel, "zq_rmsnorm_multi3_float16_t");
    ASSERT_EQ(d.buffers.size(), 9u);
    const mx::array ins[] = {h, w0, w1, w2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.buffers.at(i).array_id, ins[i].id()) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.buffers.at(4 + i).array_id, outs[i].id()) << i;
    EXPECT_EQ(d.buffers.at(7).values<int32_t>(), std::vector<int32_t>{100});
    EXPECT_EQ(d.buffers.at(8).values<float>(), std::vector<float>{0.5f});
  }

  outs = eval_gpu({rmsnorm2_add(h, w0, r, w1, 0.5f, kGpu)});
  {
    const auto& d = only_dispatch();
    EXPECT_EQ(d.kernel, "zq_rmsnorm2_add_float16_t");
    ASSERT_EQ(d.buffers.size(), 7u);
    const mx::array ins[] = {h, w0, r, w1, outs[0]};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.buffers.at(i).array_id, ins[i].id()) << i;
    EXPECT_EQ(d.buffers.at(5).values<int32_t>(), std::vector<int32_t>{100});
    EXPECT_EQ(d.buffers.at(6).values<float>(), std::vector<float>{0.5f});
  }
}

// The kernels ask for up to 1024 threads per row; a pipeline that allows fewer
// gets fewer whole SIMD groups, each thread covering more of the row, and the
// same results up to the order of the float reduction over the row (within a
// unit in the last place of the stored values).
TEST(RMSNormGpu, ThreadgroupsFitThePipelineLimit) {
  // The outputs hold their data but stay unscheduled for MLX: read the bits.
  auto ulp_close = [](const mx::array& a, const mx::array& b) {
    auto value = [](const mx::array& x, size_t i) {
      return float(x.data<mx::bfloat16_t>()[i]);
    };
    for (size_t i = 0; i < b.size(); ++i) {
      const float x = value(a, i), y = value(b, i);
      // One bfloat16 step, and at least one step at the inputs' unit scale: a
      // different reduction order moves the norm in its last bits, which a sum
      // that cancels turns into a larger relative change of a small output.
      if (!(std::fabs(x - y) <= (std::fabs(y) + 1.0f) / 128)) return false;
    }
    return true;
  };
  mx::random::seed(7);
  for (int D : {4096, 8192}) {
    mx::array h = mx::random::normal({3, D}, mx::bfloat16);
    mx::array r = mx::random::normal({3, D}, mx::bfloat16);
    mx::array w0 = mx::random::normal({D}, mx::bfloat16);
    mx::array w1 = mx::random::normal({D}, mx::bfloat16);
    mx::array w2 = mx::random::normal({D}, mx::bfloat16);
    mx::eval(h, r, w0, w1, w2);
    auto run = [&](size_t limit) {
      gpu::host::set_max_threads_per_threadgroup(limit);
      std::vector<mx::array> outs = eval_gpu({add_rmsnorm(h, r, w0, 1e-5f, std::nullopt, kGpu)});
      const size_t g0 = only_dispatch().group.x;
      auto three = eval_gpu(rmsnorm_multi3(h, w0, w1, w2, 1e-5f, kGpu));
      EXPECT_EQ(only_dispatch().group.x, g0);
      outs.insert(outs.end(), three.begin(), three.end());
      outs.push_back(eval_gpu({rmsnorm2_add(h, w0, r, w1, 1e-5f, kGpu)})[0]);
      EXPECT_EQ(only_dispatch().group, (gpu::Size3{g0, 1, 1}));
      gpu::host::set_max_threads_per_threadgroup(0);
      return std::make_pair(g0, outs);
    };
    const auto [g_default, want] = run(0);
    EXPECT_EQ(g_default, 1024u) << D;
    for (size_t limit : {256u, 512u, 1000u}) {
      const auto [g, got] = run(limit);
      EXPECT_EQ(g, limit / 32 * 32) << D << " " << limit;
      for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(ulp_close(got[i], want[i])) << D << " " << limit << " " << i;
    }
  }
}

#endif

}  // namespace
