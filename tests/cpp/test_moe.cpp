// The mixture-of-experts evaluations on the host backend: buffer slots and
// scalars of every kernel, kernel names under the lane and stem rules, the
// switches read once per process (each setting in a process of its own), the
// kernel-name log, and stacks whose layout is known only after evaluation.
#ifndef __APPLE__

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <unistd.h>

#include <mlx/mlx.h>

#include "core/codec.h"
#include "fused/moe.h"
#include "gpu/host.h"
#include "tests/common/fresh_process.h"

namespace mx = mlx::core;
using namespace zorvane;
using gpu::Size3;

namespace {

// Kernels are recorded on this GPU stream of the host backend, while the graph is built and its
// inputs prepared on the CPU device.
const mx::Stream kGpu(0, mx::Device::gpu);
const mx::Device kCpu = mx::Device::cpu;

// Rebuilds the node's primitive with the same parameters but bound to kGpu, trying each type in
// turn. Anything not matched is taken to be a ZorqMoERouterTopK, and the cast of the reference
// throws std::bad_cast if it is not one.
std::shared_ptr<mx::Primitive> on_gpu_stream(mx::Primitive& p) {
  if (auto* q = dynamic_cast<ZorqMoEGLU*>(&p))
    return std::make_shared<ZorqMoEGLU>(kGpu, q->alpha(), q->limit());
  if (dynamic_cast<ZorqGatherQMVBias*>(&p)) return std::make_shared<ZorqGatherQMVBias>(kGpu);
  if (auto* q = dynamic_cast<ZorqMoEGLUZQ*>(&p))
    return std::make_shared<ZorqMoEGLUZQ>(kGpu, q->zorq_type(), q->act(), q->limit());
  if (auto* q = dynamic_cast<ZorqGatherQMVZQ*>(&p))
    return std::make_shared<ZorqGatherQMVZQ>(kGpu, q->zorq_type());
  if (auto* q = dynamic_cast<ZorqMoEGLUShexpZQ*>(&p))
    return std::make_shared<ZorqMoEGLUShexpZQ>(kGpu, q->zorq_type(), q->act(),
                                               q->shexp_zorq_type());
  if (auto* q = dynamic_cast<ZorqGatherQMVMixZQ*>(&p))
    return std::make_shared<ZorqGatherQMVMixZQ>(kGpu, q->zorq_type(), q->shexp_zorq_type());
  if (auto* q = dynamic_cast<ZorqGatherQMVMixNSZQ*>(&p))
    return std::make_shared<ZorqGatherQMVMixNSZQ>(kGpu, q->zorq_type());
  auto& r = dynamic_cast<ZorqMoERouterTopK&>(p);
  return std::make_shared<ZorqMoERouterTopK>(kGpu, r.top_k(), r.norm_topk_prob(), r.shared_gate(),
                                             r.has_per_expert_scale(), r.has_bias(), r.scoring(),
                                             r.scale());
}

// The node's prepared inputs, evaluated on the CPU, handed to a copy of its
// primitive on the GPU stream.
struct GpuRun {
  // inputs are the evaluated arrays the primitive reads, and outputs the arrays it writes;
  // check_slots matches bound buffers against both by id.
  std::vector<mx::array> inputs, outputs;
};

// The nodes share one primitive and its inputs, as the router's two outputs do, so only nodes[0]
// supplies them. The function creates unallocated outputs in each node's shape and dtype, then
// clears kGpu's record before eval_gpu. Afterwards the record holds only what this evaluation
// issued.
GpuRun eval_on_gpu(const std::vector<mx::array>& nodes) {
  GpuRun r{nodes[0].inputs(), {}};
  mx::eval(r.inputs);
  for (const auto& n : nodes) r.outputs.emplace_back(n.shape(), n.dtype(), nullptr, std::vector<mx::array>{});
  gpu::host::reset(kGpu);
  on_gpu_stream(nodes[0].primitive())->eval_gpu(r.inputs, r.outputs);
  return r;
}

// It throws rather than asserting, so inside run_cases a wrong dispatch count becomes a reported
// failure instead of ending the child.
const gpu::host::DispatchRecord& only_dispatch() {
  const auto& d = gpu::host::dispatches(kGpu);
  if (d.size() != 1) throw std::runtime_error("expected one dispatch, got " + std::to_string(d.size()));
  return d[0];
}

// A zero-filled uint8 stack of E experts and N rows, each row holding K / weights_per_block blocks
// of bytes_per_block bytes. K must be a multiple of the codec's block size.
mx::array stack(const std::string& codec, int E, int N, int K) {
  const ZorqCodec* c = codec_by_name(codec);
  return mx::zeros({E, N, K / c->weights_per_block * c->bytes_per_block}, mx::uint8);
}

mx::array shexp(const std::string& codec, int N, int K) {
  const ZorqCodec* c = codec_by_name(codec);
  return mx::zeros({N, K / c->weights_per_block * c->bytes_per_block}, mx::uint8);
}

// Zero-filled int32 indices, T tokens by R slots, so every slot selects expert 0.
mx::array idx(int T, int R) { return mx::zeros({T, R}, mx::int32); }

// What a slot of a dispatch must hold: an input or output array, or a scalar.
struct Slot {
  int index;
  int array = -1;   // input number, or -2 for output 0, -3 for output 1
  // The int64_t minimum means no int32 is expected; no int32 can hold that value, so it cannot be
  // mistaken for one.
  int64_t i32 = std::numeric_limits<int64_t>::min();
  // When neither array nor i32 is set, check_slots takes the float branch and compares the bound
  // value with this field.
  float f32 = NAN;
};

// Returns an empty string when the single dispatch binds exactly the listed slots, and otherwise
// one message per mismatch, so an EXPECT_EQ against "" shows them all at once. Arrays must match
// by id and by bind kind. Scalars must be bound as 4 bytes holding the given value.
std::string check_slots(const GpuRun& run, const std::vector<Slot>& slots) {
  const auto& rec = only_dispatch();
  std::ostringstream err;
  if (rec.buffers.size() != slots.size()) err << " " << rec.buffers.size() << " slots bound;";
  for (const Slot& s : slots) {
    auto it = rec.buffers.find(s.index);
    if (it == rec.buffers.end()) {
      err << " slot " << s.index << " unbound;";
      continue;
    }
    const auto& b = it->second;
    if (s.array != -1) {
      // A negative array code maps to an output through -2 - array: -2 gives output 0 and -3 gives
      // output 1.
      const mx::array& a = s.array >= 0 ? run.inputs[size_t(s.array)] : run.outputs[size_t(-2 - s.array)];
      const auto want = s.array >= 0 ? gpu::host::BindKind::Input : gpu::host::BindKind::Output;
      if (b.kind != want || b.array_id != a.id()) err << " slot " << s.index << " holds another array;";
    } else if (s.i32 != std::numeric_limits<int64_t>::min()) {
      if (b.kind != gpu::host::BindKind::Bytes || b.bytes.size() != 4 || b.values<int32_t>()[0] != s.i32)
        err << " slot " << s.index << " is not int32 " << s.i32 << ";";
    } else if (b.kind != gpu::host::BindKind::Bytes || b.bytes.size() != 4 ||
               b.values<float>()[0] != s.f32) {
      err << " slot " << s.index << " is not float " << s.f32 << ";";
    }
  }
  return err.str();
}

// Builders for Slot. For example, out(2, 1) stores array -3, and f32 stores the int64_t minimum in
// i32 so the float branch is taken.
Slot in(int index, int input) { return {index, input}; }
Slot out(int index, int output = 0) { return {index, -2 - output}; }
Slot i32(int index, int64_t v) { return {index, -1, v}; }
Slot f32(int index, float v) { return {index, -1, std::numeric_limits<int64_t>::min(), v}; }

// Slot 3 counts the experts: 9 logit columns, less one for the shared gate, give 8. The second
// case has 8 columns and no gate. Slot 8 is 0 without a per-expert scale and 1 with one. Slot 11
// is 0 for softmax and 1 for sqrtsoftplus.
TEST(MoeDispatch, RouterBindsItsOptionalVectorsOrPlaceholders) {
  const mx::array logits = mx::zeros({2, 9});
  // Bias but no per-expert scale: two inputs, the logits stand in at slot 7.
  auto nodes = moe_router_topk(logits, 3, true, true, std::nullopt,
                               mx::zeros({8}, mx::bfloat16), "softmax", 0.75f, kCpu);
  ASSERT_EQ(nodes[0].inputs().size(), 2u);
  // The bfloat16 bias arrives as float32.
  EXPECT_EQ(nodes[0].inputs()[1].dtype(), mx::float32);
  GpuRun r = eval_on_gpu(nodes);
  EXPECT_EQ(check_slots(r, {in(0, 0), out(1, 0), out(2, 1), i32(3, 8), i32(4, 3), i32(5, 1),
                            i32(6, 1), in(7, 0), i32(8, 0), in(9, 1), i32(10, 0 + 1),
                            i32(11, 0), f32(12, 0.75f)}),
            "");
  EXPECT_EQ(only_dispatch().kernel, "zq_moe_router_topk_float");
  // One threadgroup of 256 threads for each of the 2 logit rows.
  EXPECT_EQ(only_dispatch().grid, (Size3{2, 1, 1}));
  EXPECT_EQ(only_dispatch().group, (Size3{256, 1, 1}));
  EXPECT_TRUE(only_dispatch().threadgroups);

  // Both vectors, no shared gate, sqrtsoftplus on float16 logits.
  nodes = moe_router_topk(mx::zeros({1, 8}, mx::float16), 2, true, false, mx::ones({8}, mx::int32),
                          mx::zeros({8}), "sqrtsoftplus", 1.0f, kCpu);
  ASSERT_EQ(nodes[0].inputs().size(), 3u);
  r = eval_on_gpu(nodes);
  EXPECT_EQ(check_slots(r, {in(0, 0), out(1, 0), out(2, 1), i32(3, 8), i32(4, 2), i32(5, 1),
                            i32(6, 0), in(7, 1), i32(8, 1), in(9, 2), i32(10, 1), i32(11, 1),
                            f32(12, 1.0f)}),
            "");
  EXPECT_EQ(only_dispatch().kernel, "zq_moe_router_topk_float16_t");
}

TEST(MoeDispatch, CodecKernelsBindTheirSlots) {
  const int K = 256, N = 16;
  const mx::array x2 = mx::zeros({3, K}, mx::float16);
  auto r = eval_on_gpu({moe_glu_gather_zq(x2, stack("q4_k", 4, N, K), stack("q4_k", 4, N, K),
                                          "q4_k", idx(3, 2), "silu_limit", 7.5f, kCpu)});
  // The expert indices, built as int32, arrive as uint32.
  EXPECT_EQ(r.inputs[3].dtype(), mx::uint32);
  EXPECT_EQ(check_slots(r, {in(0, 0), in(1, 1), in(2, 2), in(3, 3), out(4), i32(5, K),
                            i32(6, N), f32(7, 7.5f), i32(8, 4)}),
            "");
  // Grid x is N * lanes / 64, so N = 16 at 8 lanes gives 2; y is the R = 2 slots and z the T = 3
  // tokens.
  EXPECT_EQ(only_dispatch().grid, (Size3{2, 2, 3}));
  EXPECT_EQ(only_dispatch().group, (Size3{32, 2, 1}));

  r = eval_on_gpu({moe_glu_gather_shexp_zq(x2, stack("q4_k", 4, N, K), stack("q4_k", 4, N, K),
                                           shexp("q8_0", N, K), shexp("q8_0", N, K), "q4_k",
                                           idx(3, 2), "gelu", "q8_0", kCpu)});
  EXPECT_EQ(check_slots(r, {in(0, 0), in(1, 1), in(2, 2), in(3, 3), in(4, 4), in(5, 5), out(6),
                            i32(7, K), i32(8, N), i32(9, 0), i32(10, 4)}),
            "");
  // The shared codec differs from the routed one, so "_sx_q8_0" follows the routed codec in the
  // name.
  EXPECT_EQ(only_dispatch().kernel, "zq_q4_k_sx_q8_0_moe_glu_gather_shexp_gelu_float16_t");
  // Grid y is 3: the 2 routed slots plus one shared slot.
  EXPECT_EQ(only_dispatch().grid, (Size3{2, 3, 3}));

  const mx::array x3 = mx::zeros({3, 2, K}, mx::bfloat16);
  r = eval_on_gpu({gather_qmv_zq(x3, stack("q5_0", 4, N, K), "q5_0", idx(3, 2), kCpu)});
  EXPECT_EQ(check_slots(r, {in(0, 0), in(1, 1), in(2, 2), out(3), i32(4, K), i32(5, N), i32(6, 4)}),
            "");
  EXPECT_EQ(only_dispatch().kernel, "zq_q5_0_gather_qmv_bfloat16_t");
  EXPECT_EQ(only_dispatch().grid, (Size3{2, 2, 3}));

  r = eval_on_gpu({gather_qmv_mix_zq(x3, stack("q4_k", 4, N, K), shexp("q4_k", N, K), "q4_k",
                                     idx(3, 1), mx::zeros({3, 2}, mx::float16), "", kCpu)});
  // The per-slot weights, built as float16, arrive as float32.
  EXPECT_EQ(r.inputs[4].dtype(), mx::float32);
  // Slot 8 is S, the 2 of x3's second dimension, while idx has only 1 column.
  EXPECT_EQ(check_slots(r, {in(0, 0), in(1, 1), in(2, 2), in(3, 3), in(4, 4), out(5), i32(6, K),
                            i32(7, N), i32(8, 2), i32(9, 4)}),
            "");
  EXPECT_EQ(only_dispatch().kernel, "zq_q4_k_gather_qmv_mix_bfloat16_t");
  // For the mix kernel, grid y is 1 rather than the slot count.
  EXPECT_EQ(only_dispatch().grid, (Size3{2, 1, 3}));

  r = eval_on_gpu({gather_qmv_mix_ns_zq(x3, stack("iq2_xxs", 4, N, K), "iq2_xxs", idx(3, 2),
                                        mx::zeros({3, 2}), kCpu)});
  EXPECT_EQ(check_slots(r, {in(0, 0), in(1, 1), in(2, 2), in(3, 3), out(4), i32(5, K), i32(6, N),
                            i32(7, 2), i32(8, 4)}),
            "");
  EXPECT_EQ(only_dispatch().kernel, "zq_iq2_xxs_gather_qmv_mix_ns_bfloat16_t");
}

TEST(MoeDispatch, Mxfp4KernelsBindTheirSlots) {
  const int E = 3, N = 16, K = 64, T = 2, R = 2;
  // Each uint32 word holds eight weights (K / 8 words per row), and each uint8 scale covers 32
  // weights.
  auto w = [&] { return mx::zeros({E, N, K / 8}, mx::uint32); };
  auto s = [&] { return mx::zeros({E, N, K / 32}, mx::uint8); };
  auto r = eval_on_gpu({moe_glu_gather(mx::zeros({T, K}, mx::bfloat16), w(), s(),
                                       mx::zeros({E, N}, mx::bfloat16), w(), s(),
                                       mx::zeros({E, N}), idx(T, R), 1.5f, 6.0f, kCpu)});
  EXPECT_EQ(r.inputs[2].dtype(), mx::float32);
  EXPECT_EQ(check_slots(r, {in(0, 0), in(1, 1), in(2, 2), in(3, 3), in(4, 4), in(5, 5), in(6, 6),
                            in(7, 7), out(8), i32(9, K), i32(10, N), f32(11, 1.5f),
                            f32(12, 6.0f), i32(13, E)}),
            "");
  EXPECT_EQ(only_dispatch().kernel, "zq_moe_glu_gather_bfloat16_t");
  // The grid follows the same pattern as the codec kernels: 16 rows at 8 lanes give x = 2, then R
  // slots and T tokens.
  EXPECT_EQ(only_dispatch().grid, (Size3{2, R, T}));
  EXPECT_EQ(only_dispatch().group, (Size3{32, 2, 1}));

  r = eval_on_gpu({gather_qmv_bias(mx::zeros({T, R, K}, mx::float16), w(), s(), mx::zeros({E, N}),
                                   idx(T, R), kCpu)});
  EXPECT_EQ(check_slots(r, {in(0, 0), in(1, 1), in(2, 2), in(3, 3), in(4, 4), out(5), i32(6, K),
                            i32(7, N), i32(8, E)}),
            "");
  EXPECT_EQ(only_dispatch().kernel, "zq_gather_qmv_bias_float16_t");
}

// A zero-token input or a stack of zero rows gives an empty output, and evaluation issues no
// dispatch. eval_on_gpu clears the record first, so an empty record shows that this evaluation
// issued nothing.
TEST(MoeDispatch, EmptyResultsDispatchNothing) {
  const int K = 256;
  auto r = eval_on_gpu({gather_qmv_zq(mx::zeros({0, 2, K}, mx::float16), stack("q4_k", 2, 8, K),
                                      "q4_k", idx(0, 2), kCpu)});
  EXPECT_TRUE(gpu::host::dispatches(kGpu).empty());
  r = eval_on_gpu({moe_glu_gather_zq(mx::zeros({2, K}, mx::float16), stack("q4_k", 2, 0, K),
                                     stack("q4_k", 2, 0, K), "q4_k", idx(2, 2), "silu", 0.0f,
                                     kCpu)});
  EXPECT_TRUE(gpu::host::dispatches(kGpu).empty());
}

// is_equivalent compares every parameter. With a NaN alpha the float comparison fails, so a
// primitive is not equivalent even to an identical copy.
TEST(MoePrimitives, EquivalenceAndShapes) {
  const mx::Stream s = mx::default_stream(kCpu);
  EXPECT_TRUE(ZorqMoEGLU(s, 1.702f, 7.0f).is_equivalent(ZorqMoEGLU(s, 1.702f, 7.0f)));
  EXPECT_FALSE(ZorqMoEGLU(s, 1.702f, 7.0f).is_equivalent(ZorqMoEGLU(s, 1.702f, 6.0f)));
  EXPECT_FALSE(ZorqMoEGLU(s, NAN, 7.0f).is_equivalent(ZorqMoEGLU(s, NAN, 7.0f)));
  EXPECT_TRUE(ZorqGatherQMVBias(s).is_equivalent(ZorqGatherQMVBias(s)));
  EXPECT_FALSE(ZorqMoEGLUZQ(s, "q4_k", "silu", 0.0f).is_equivalent(ZorqMoEGLUZQ(s, "q4_k", "gelu", 0.0f)));
  EXPECT_FALSE(ZorqMoEGLUZQ(s, "q4_k", "silu", 0.0f).is_equivalent(ZorqMoEGLUZQ(s, "q4_k", "silu", 1.0f)));
  EXPECT_FALSE(ZorqMoEGLUShexpZQ(s, "q4_k", "silu", "q4_k")
                   .is_equivalent(ZorqMoEGLUShexpZQ(s, "q4_k", "silu", "q8_0")));
  EXPECT_FALSE(ZorqGatherQMVMixZQ(s, "q4_k", "q6_k").is_equivalent(ZorqGatherQMVMixZQ(s, "q4_k", "q8_0")));
  EXPECT_FALSE(ZorqGatherQMVZQ(s, "q4_k").is_equivalent(ZorqGatherQMVZQ(s, "q5_k")));
  EXPECT_TRUE(ZorqGatherQMVMixNSZQ(s, "q4_k").is_equivalent(ZorqGatherQMVMixNSZQ(s, "q4_k")));
  const ZorqMoERouterTopK router(s, 8, true, true, false, true, 0, 2.5f);
  EXPECT_TRUE(router.is_equivalent(ZorqMoERouterTopK(s, 8, true, true, false, true, 0, 2.5f)));
  EXPECT_FALSE(router.is_equivalent(ZorqMoERouterTopK(s, 8, true, true, false, false, 0, 2.5f)));
  EXPECT_FALSE(router.is_equivalent(ZorqMoERouterTopK(s, 8, true, true, false, true, 1, 2.5f)));

  // The shared expert resolves to the routed codec when empty.
  auto y = moe_glu_gather_shexp_zq(mx::zeros({2, 256}, mx::float16), stack("q4_k", 3, 8, 256),
                                   stack("q4_k", 3, 8, 256), shexp("q4_k", 8, 256),
                                   shexp("q4_k", 8, 256), "q4_k", idx(2, 4), "silu", "", kCpu);
  // T = 2 tokens, R = 4 routed slots plus the shared one = 5, and N = 8 rows.
  EXPECT_EQ(y.shape(), (mx::Shape{2, 5, 8}));
  EXPECT_EQ(static_cast<ZorqMoEGLUShexpZQ&>(y.primitive()).shexp_zorq_type(), "q4_k");
  EXPECT_EQ(y.primitive().output_shapes(y.inputs()), std::vector<mx::Shape>{y.shape()});
  auto m = gather_qmv_mix_zq(mx::zeros({2, 3, 256}, mx::bfloat16), stack("q4_k", 3, 8, 256),
                             shexp("q4_k", 8, 256), "q4_k", idx(2, 2), mx::zeros({2, 3}), "", kCpu);
  // The mix collapses its slots, giving one row of N per token.
  EXPECT_EQ(m.shape(), (mx::Shape{2, 8}));
  EXPECT_EQ(m.primitive().output_shapes(m.inputs()), std::vector<mx::Shape>{m.shape()});
  auto rt = moe_router_topk(mx::zeros({3, 9}), 4, true, true, std::nullopt, std::nullopt,
                            "softmax", 1.0f, kCpu);
  // The second router output has one column more than top_k: 5 against 4.
  EXPECT_EQ(rt[0].primitive().output_shapes(rt[0].inputs()),
            (std::vector<mx::Shape>{{3, 4}, {3, 5}}));
}

// A stack whose layout is known only once evaluated is made row-contiguous;
// one known not to be is refused.
TEST(MoeLayout, StacksOfUnknownLayout) {
  // Each q8_0 row is a single 34-byte block, two scale bytes then 32 int8 weights, so K is 32.
  const int E = 2, N = 8, K = 32;
  // q8_0 rows of one block: a scale of 1.0 and weights k - 16 for row n, k.
  std::vector<uint8_t> bytes;
  for (int e = 0; e < E; ++e)
    for (int n = 0; n < N; ++n) {
      bytes.push_back(0x00);
      bytes.push_back(0x3C);
      // A weight is (k - 16) * (e + 1) + n: expert 1 doubles the ramp and row n adds n. All values
      // lie between -32 and 37, inside int8.
      for (int k = 0; k < K; ++k) bytes.push_back(uint8_t(int8_t((k - 16) * (e + 1) + n)));
    }
  const mx::array w(bytes.begin(), {E, N, 34}, mx::uint8);
  const mx::array x = mx::ones({1, 1, K}, mx::float16);
  // Every index is 1, so only the second expert's rows are read.
  const mx::array ids = mx::ones({1, 1}, mx::uint32);
  const mx::array want = eval_on_gpu({gather_qmv_zq(x, w, "q8_0", ids, kCpu)}).outputs[0];

  // The same bytes stored [E, 34, N] and viewed through a lazy transpose.
  const mx::array wt = mx::contiguous(mx::transpose(w, {0, 2, 1}, kCpu), false, kCpu);
  mx::eval(wt);
  // The transpose back is logically [E, N, 34] but unevaluated, so its strides are unknown when
  // the node is built. It must be made row-contiguous when evaluated.
  const mx::array lazy = mx::transpose(wt, {0, 2, 1}, kCpu);
  const mx::array got = eval_on_gpu({gather_qmv_zq(x, lazy, "q8_0", ids, kCpu)}).outputs[0];
  ASSERT_EQ(got.nbytes(), want.nbytes());
  EXPECT_EQ(std::memcmp(got.data<uint8_t>(), want.data<uint8_t>(), want.nbytes()), 0);
  // Row 3 of expert 1 with x all ones and a scale of 1 traces to 2 * (496 - 512) + 3 * 32 = 64.
  EXPECT_EQ(want.data<float16_t>()[3], float16_t(float((K * (K - 1) / 2 - 16 * K) * 2 + 3 * K)));

  // Evaluated first, this view has known strides that are not row-contiguous, so building the node
  // throws at once.
  mx::array evaluated = mx::transpose(wt, {0, 2, 1}, kCpu);
  mx::eval(evaluated);
  try {
    gather_qmv_zq(x, evaluated, "q8_0", ids, kCpu);
    FAIL() << "an evaluated transposed stack was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[zorvane.gather_qmv_zq] weights must be row-contiguous.");
  }
}

// ---- names and switches, each setting in a fresh process ----

struct NameCase {
  std::string label;
  std::function<mx::array()> build;
  std::string kernel;
  Size3 grid;
};

// Builds and evaluates one case and compares only the kernel name and grid. It returns "" on a
// match, and otherwise the label followed by each difference.
std::string check_name(const NameCase& c) {
  eval_on_gpu({c.build()});
  const auto& rec = only_dispatch();
  std::ostringstream err;
  if (rec.kernel != c.kernel) err << " kernel " << rec.kernel;
  if (!(rec.grid == c.grid)) err << " grid (" << rec.grid.x << "," << rec.grid.y << "," << rec.grid.z << ")";
  return err.str().empty() ? "" : c.label + ":" + err.str();
}

// Runs every case even after a failure, printing each message to stderr, and returns the number of
// failures; each fresh-process body below returns that count.
int run_cases(const std::vector<NameCase>& cases) {
  int failures = 0;
  for (const auto& c : cases) {
    std::string e;
    try {
      e = check_name(c);
    } catch (const std::exception& ex) {
      e = c.label + ": threw " + ex.what();
    }
    if (!e.empty()) {
      std::cerr << e << "\n";
      ++failures;
    }
  }
  return failures;
}

// Builders with a one-expert stack; idx is all zeros, so every slot picks expert 0 and only names
// and grids vary.
mx::array glu(const std::string& codec, int K, int T, int R, int N, const char* act = "silu",
              mx::Dtype t = mx::float16) {
  return moe_glu_gather_zq(mx::zeros({T, K}, t), stack(codec, 1, N, K), stack(codec, 1, N, K),
                           codec, idx(T, R), act, 1.0f, kCpu);
}

mx::array glu_shexp(const std::string& codec, const std::string& shared, int K, int T, int R,
                    int N, const char* act = "silu", mx::Dtype t = mx::float16) {
  // An empty shared codec stands for the routed one, so the shared matrices are then built in the
  // routed codec's layout.
  const std::string sc = shared.empty() ? codec : shared;
  return moe_glu_gather_shexp_zq(mx::zeros({T, K}, t), stack(codec, 1, N, K),
                                 stack(codec, 1, N, K), shexp(sc, N, K), shexp(sc, N, K), codec,
                                 idx(T, R), act, shared, kCpu);
}

mx::array qmv(const std::string& codec, int K, int T, int R, int N, mx::Dtype t = mx::float16) {
  return gather_qmv_zq(mx::zeros({T, R, K}, t), stack(codec, 1, N, K), codec, idx(T, R), kCpu);
}

mx::array mix(const std::string& codec, const std::string& shared, int K, int T, int S, int N,
              mx::Dtype t = mx::float16) {
  const std::string sc = shared.empty() ? codec : shared;
  // idx gets S - 1 columns while x and the per-slot weights have S; mix_ns below gives idx all S.
  return gather_qmv_mix_zq(mx::zeros({T, S, K}, t), stack(codec, 1, N, K), shexp(sc, N, K), codec,
                           idx(T, S - 1), mx::zeros({T, S}), shared, kCpu);
}

mx::array mix_ns(const std::string& codec, int K, int T, int S, int N, mx::Dtype t = mx::float16) {
  return gather_qmv_mix_ns_zq(mx::zeros({T, S, K}, t), stack(codec, 1, N, K), codec, idx(T, S),
                              mx::zeros({T, S}), kCpu);
}

using fresh_process::in_fresh_process;

const mx::Dtype BF = mx::bfloat16;

// Worked case of the rule: at K 512, T 1, 8 slots and N 2040, T * slots * N = 16320 < 16384 gives
// nx16, while N 2048 reaches 16384 and stays plain. The "_ext" stem depends on codec and K: q8_0
// with K 480, 768 or 2880 takes it, but not with K 2048.
TEST(MoeNamesDeathTest, BuiltInLaneWidthsAndStems) {
  in_fresh_process([] {
    unsetenv("ZQ_MOE_NX");
    int failures = run_cases({
        // GLU: 16 lanes for K > 511 while T * slots * N < 16384.
        {"glu 2040", [] { return glu("q4_k", 512, 1, 8, 2040); },
         "zq_q4_k_moe_glu_gather_silu_nx16_float16_t", {510, 8, 1}},
        {"glu 2048", [] { return glu("q4_k", 512, 1, 8, 2048); },
         "zq_q4_k_moe_glu_gather_silu_float16_t", {256, 8, 1}},
        {"glu small K", [] { return glu("q8_0", 480, 1, 1, 8, "gelu"); },
         "zq_q8_0_ext_moe_glu_gather_gelu_float16_t", {1, 1, 1}},
        {"glu q8_0 nx16", [] { return glu("q8_0", 768, 1, 2, 16, "silu_limit", BF); },
         "zq_q8_0_ext_moe_glu_gather_silu_limit_nx16_bfloat16_t", {4, 2, 1}},
        {"glu q8_0 plain", [] { return glu("q8_0", 768, 1, 8, 2048); },
         "zq_q8_0_moe_glu_gather_silu_float16_t", {256, 8, 1}},
        // The shared slot counts: R 7 gives 8 slots.
        {"shexp 2040", [] { return glu_shexp("q4_k", "", 512, 1, 7, 2040, "silu", BF); },
         "zq_q4_k_moe_glu_gather_shexp_silu_nx16_bfloat16_t", {510, 8, 1}},
        {"shexp 2048", [] { return glu_shexp("q4_k", "q4_k", 512, 1, 7, 2048); },
         "zq_q4_k_moe_glu_gather_shexp_silu_float16_t", {256, 8, 1}},
        {"shexp q6_k", [] { return glu_shexp("q6_k", "", 512, 1, 1, 16, "gelu"); },
         "zq_q6_k_ext_moe_glu_gather_shexp_gelu_nx16_float16_t", {4, 2, 1}},
        {"shexp mixed", [] { return glu_shexp("q4_k", "q8_0", 512, 1, 1, 16, "silu", BF); },
         "zq_q4_k_sx_q8_0_moe_glu_gather_shexp_silu_nx16_bfloat16_t", {4, 2, 1}},
        {"shexp mixed q8_0 K", [] { return glu_shexp("q4_0", "q8_0", 480, 2, 1, 8); },
         "zq_q4_0_sx_q8_0_moe_glu_gather_shexp_silu_float16_t", {1, 2, 2}},
        // Down projections: 8 lanes.
        {"qmv q8_0 2880", [] { return qmv("q8_0", 2880, 1, 2, 8, BF); },
         "zq_q8_0_ext_gather_qmv_bfloat16_t", {1, 2, 1}},
        {"qmv q8_0 2048", [] { return qmv("q8_0", 2048, 1, 1, 8); },
         "zq_q8_0_gather_qmv_float16_t", {1, 1, 1}},
        {"qmv N 4096", [] { return qmv("q4_k", 256, 1, 1, 4096); },
         "zq_q4_k_gather_qmv_float16_t", {512, 1, 1}},
        {"mix q8_0 2880", [] { return mix("q8_0", "", 2880, 2, 3, 8, BF); },
         "zq_q8_0_ext_gather_qmv_mix_bfloat16_t", {1, 1, 2}},
        {"mix mixed", [] { return mix("iq4_xs", "q6_k", 256, 1, 3, 8); },
         "zq_iq4_xs_sx_q6_k_gather_qmv_mix_float16_t", {1, 1, 1}},
        {"mix_ns q8_0 2880", [] { return mix_ns("q8_0", 2880, 2, 3, 8, BF); },
         "zq_q8_0_gather_qmv_mix_ns_bfloat16_t", {1, 1, 2}},
    });
    // Read once: setting the override now changes nothing.
    setenv("ZQ_MOE_NX", "16", 1);
    failures += run_cases({{"late override", [] { return qmv("q4_k", 256, 1, 1, 16); },
                            "zq_q4_k_gather_qmv_float16_t", {2, 1, 1}}});
    return failures;
  });
}

// Here the variable is set before first use, and each later change, including its removal, applies
// at the next evaluation. In BuiltInLaneWidthsAndStems it was unset at first use, and setting it
// later was ignored.
TEST(MoeNamesDeathTest, LaneOverride) {
  in_fresh_process([] {
    setenv("ZQ_MOE_NX", "16", 1);
    int failures = run_cases({
        {"qmv 16", [] { return qmv("q4_k", 256, 1, 1, 4096); },
         "zq_q4_k_gather_qmv_nx16_float16_t", {1024, 1, 1}},
        {"glu 16", [] { return glu("q4_k", 256, 1, 1, 16); },
         "zq_q4_k_moe_glu_gather_silu_nx16_float16_t", {4, 1, 1}},
        {"mix q6_k 16", [] { return mix("q6_k", "", 256, 1, 2, 16); },
         "zq_q6_k_ext_gather_qmv_mix_nx16_float16_t", {4, 1, 1}},
        {"mix_ns q6_k 16", [] { return mix_ns("q6_k", 256, 1, 2, 16); },
         "zq_q6_k_gather_qmv_mix_ns_nx16_float16_t", {4, 1, 1}},
        {"mix_ns q8_0 16", [] { return mix_ns("q8_0", 2880, 1, 2, 16); },
         "zq_q8_0_gather_qmv_mix_ns_nx16_float16_t", {4, 1, 1}},
    });
    // A leading space is accepted: " 32" selects 32 lanes.
    setenv("ZQ_MOE_NX", " 32", 1);
    failures += run_cases({
        {"qmv 32", [] { return qmv("q4_k", 2048, 1, 1, 4096); },
         "zq_q4_k_gather_qmv_nx32_float16_t", {2048, 1, 1}},
        {"glu q6_k 32", [] { return glu("q6_k", 256, 1, 1, 8); },
         "zq_q6_k_ext_moe_glu_gather_silu_nx32_float16_t", {4, 1, 1}},
    });
    // Values other than 8, 16 and 32 leave the built-in choice.
    for (const char* v : {"12", "64", "-8", "abc", "0", "99999999999"}) {
      setenv("ZQ_MOE_NX", v, 1);
      failures += run_cases({{std::string("override ") + v, [] { return glu("q4_k", 512, 1, 1, 8); },
                              "zq_q4_k_moe_glu_gather_silu_nx16_float16_t", {2, 1, 1}},
                             {std::string("override ") + v, [] { return qmv("q4_k", 256, 1, 1, 8); },
                              "zq_q4_k_gather_qmv_float16_t", {1, 1, 1}}});
    }
    // 8 forces the plain kernel where the built-in rule picks nx16 (K 512, T * slots * N = 8).
    setenv("ZQ_MOE_NX", "8", 1);
    failures += run_cases({{"override 8", [] { return glu("q4_k", 512, 1, 1, 8); },
                            "zq_q4_k_moe_glu_gather_silu_float16_t", {1, 1, 1}}});
    // Removing the variable restores the built-in nx16 choice for the same GLU.
    unsetenv("ZQ_MOE_NX");
    failures += run_cases({{"removed", [] { return glu("q4_k", 512, 1, 1, 8); },
                            "zq_q4_k_moe_glu_gather_silu_nx16_float16_t", {2, 1, 1}}});
    return failures;
  });
}

// Runs `body` with stderr sent to a file; returns what was written.
template <typename Body>
std::string captured_stderr(Body&& body) {
  std::fflush(stderr);
  FILE* f = std::tmpfile();
  const int saved = dup(2);
  dup2(fileno(f), 2);
  body();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string s;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(char(c));
  std::fclose(f);
  return s;
}

// Four evaluations but three kernel names: the two qmv calls differ only in T and share
// "zq_q4_k_gather_qmv_float16_t".
void evaluate_family() {
  eval_on_gpu({qmv("q4_k", 256, 1, 1, 8)});
  eval_on_gpu({qmv("q4_k", 256, 2, 1, 8)});
  eval_on_gpu(moe_router_topk(mx::zeros({1, 9}), 2, true, true, std::nullopt, std::nullopt,
                              "softmax", 1.0f, kCpu));
  eval_on_gpu({gather_qmv_bias(mx::zeros({1, 1, 32}, mx::float16), mx::zeros({1, 8, 4}, mx::uint32),
                               mx::zeros({1, 8, 1}, mx::uint8), mx::zeros({1, 8}), idx(1, 1),
                               kCpu)});
}

// Present at first use, even with an empty value, the log prints each distinct name once, in
// first-use order, across both rounds.
TEST(MoeLogDeathTest, EachNameOnceWhenPresentAtFirstUse) {
  in_fresh_process([] {
    setenv("ZQ_MOE_NX_LOG", "", 1);
    const std::string log = captured_stderr([] {
      evaluate_family();
      evaluate_family();
    });
    const std::string want =
        "[zq_moe] zq_q4_k_gather_qmv_float16_t\n"
        "[zq_moe] zq_moe_router_topk_float\n"
        "[zq_moe] zq_gather_qmv_bias_float16_t\n";
    if (log != want) std::cerr << "log:\n" << log;
    return log == want ? 0 : 1;
  });
}

// Absent at first use, the log stays off even after the variable is set between the two rounds.
TEST(MoeLogDeathTest, AbsentAtFirstUseStaysOff) {
  in_fresh_process([] {
    unsetenv("ZQ_MOE_NX_LOG");
    const std::string log = captured_stderr([] {
      evaluate_family();
      setenv("ZQ_MOE_NX_LOG", "1", 1);
      evaluate_family();
    });
    if (!log.empty()) std::cerr << "log:\n" << log;
    return log.empty() ? 0 : 1;
  });
}

}  // namespace

#endif
