// The gathered quantized matmul's GPU kernel selection, pinned by a table of
// cases run on the host backend: kernel name, grid, threadgroup, the bound
// slots and scalars, and the specialisation of the sorted-rhs NAX GEMM. The
// NAX capability and ZQ_DISABLE_GATHER_RHS_ALU are fixed at their first use
// in a process, so each setting runs in a re-executed death-test child.
#ifndef __APPLE__

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include <mlx/mlx.h>

#include "core/codec.h"
#include "gpu/host.h"
#include "ops/gather_qmm.h"
#include "tests/common/fresh_process.h"
#include "tests/common/gpu_operands.h"

namespace mx = mlx::core;
using namespace zorvane;
using gpu::Size3;

namespace {

const mx::Stream kGpu(0, mx::Device::gpu);

struct Case {
  const char* codec;
  bool transpose;
  mx::Shape x_shape;  // [..., M, K]
  int N;
  int E;                              // experts in w [E, rows, bytes]; 0: a 2-D w
  std::optional<mx::Shape> lhs;       // values 0, 1, ... wrapped at the matrix count
  std::optional<mx::Shape> rhs;       // sorted values spread evenly over the experts
  bool sorted;
  std::string kernel;
  Size3 grid;
  mx::Dtype dtype = mx::float16;
  const char* arch = "host";
  int gen = 0;
  std::string hash = "";  // cache key of the specialised sorted-rhs NAX GEMM
};

mx::array index_values(const mx::Shape& shape, int64_t count, bool spread) {
  int64_t n = 1;
  for (int d : shape) n *= d;
  std::vector<uint32_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i)
    v[size_t(i)] = uint32_t(spread ? i * count / n : i % std::max<int64_t>(count, 1));
  return mx::array(v.begin(), shape, mx::uint32);
}

// Builds the node on the CPU stream and evaluates a copy of its primitive on
// the GPU stream; the output is left for the caller.
mx::array eval_on_gpu(const Case& c) {
  const ZorqCodec* z = codec_by_name(c.codec);
  const int K = c.x_shape.back();
  const int rows = c.transpose ? c.N : K, width = c.transpose ? K : c.N;
  mx::Shape ws = {rows, width / z->weights_per_block * z->bytes_per_block};
  if (c.E) ws.insert(ws.begin(), c.E);
  const mx::array x = mx::zeros(c.x_shape, c.dtype), w = mx::zeros(ws, mx::uint8);
  int64_t X = 1;
  for (size_t d = 0; d + 2 < c.x_shape.size(); ++d) X *= c.x_shape[d];
  std::optional<mx::array> lhs, rhs;
  if (c.lhs) lhs = index_values(*c.lhs, X, false);
  if (c.rhs) rhs = index_values(*c.rhs, std::max(c.E, 1), true);
  mx::array y = gather_qmm(x, w, mx::array({0}, mx::uint8), c.codec, lhs, rhs, c.transpose,
                           c.sorted, mx::Device::cpu);
  std::vector<mx::array> inputs = zorvane::testing::gpu_operands(y);
  const auto& p = static_cast<const ZorqGatherQMM&>(y.primitive());
  mx::array out(y.shape(), y.dtype(), nullptr, {});
  gpu::host::reset(kGpu);
  ZorqGatherQMM(kGpu, p.zorq_type(), p.group_size(), p.bits(), p.transpose(), p.left_sorted(),
                p.right_sorted(), p.lhs_default(), p.rhs_default())
      .eval_gpu(inputs, out);
  return out;
}

std::string text(Size3 s) {
  std::ostringstream o;
  o << "(" << s.x << "," << s.y << "," << s.z << ")";
  return o.str();
}

bool has(const std::string& s, const char* piece) { return s.find(piece) != std::string::npos; }

int32_t scalar(const gpu::host::DispatchRecord& r, int idx) {
  auto v = r.buffers.at(idx).values<int32_t>();
  return v.size() == 1 ? v[0] : -1;
}

// Empty when the case holds, else what differed.
std::string check(const Case& c) {
  gpu::host::set_architecture(c.arch, c.gen);
  const mx::array out = eval_on_gpu(c);
  const auto& records = gpu::host::dispatches(kGpu);
  if (records.size() != 1) return c.kernel + ": dispatches " + std::to_string(records.size());
  const auto& r = records[0];
  std::ostringstream err;
  const bool sorted_rhs = has(c.kernel, "_gather_qmm_rhs_");
  const bool matvec = has(c.kernel, "_gather_qmv_");
  const Size3 group = matvec ? Size3{32, 2, 1} : Size3{32, 2, 2};
  if (r.kernel != c.kernel) err << " kernel " << r.kernel;
  if (!(r.grid == c.grid)) err << " grid " << text(r.grid);
  if (!(r.group == group)) err << " group " << text(r.group);
  if (!r.threadgroups) err << " grid counted in threads";
  if (r.hash_name != c.hash) err << " cache key '" << r.hash_name << "'";

  // Exactly the slots of the family: arrays, scalars, batch and index strides.
  const int last = sorted_rhs ? 8 : matvec ? 18 : 19;
  std::set<int> bound;
  for (const auto& [idx, b] : r.buffers) bound.insert(idx);
  std::set<int> want;
  for (int i = 0; i <= last; ++i) want.insert(i);
  if (bound != want) err << " bound slots " << bound.size() << " up to " << *bound.rbegin();
  const int out_slot = sorted_rhs ? 4 : 5;
  if (r.buffers.count(out_slot) && r.buffers.at(out_slot).kind != gpu::host::BindKind::Output)
    err << " slot " << out_slot << " is not the output";
  const int K = c.x_shape.back(), M = c.x_shape[c.x_shape.size() - 2];
  if (sorted_rhs) {
    if (scalar(r, 5) != int32_t(out.size() / c.N) || scalar(r, 6) != c.N || scalar(r, 7) != K ||
        scalar(r, 8) != c.E)
      err << " scalars R, N, K, E";
  } else if (scalar(r, 6) != K || scalar(r, 7) != c.N || (!matvec && scalar(r, 8) != M)) {
    err << " scalars K, N, M";
  }
  if (!err.str().empty()) return c.kernel + ":" + err.str();
  return {};
}

int report(const Case& c, const char* when = "") {
  std::string e;
  try {
    e = check(c);
  } catch (const std::exception& ex) {
    e = c.kernel + ": threw " + ex.what();
  }
  if (e.empty()) return 0;
  std::cerr << when << e << "\n";
  return 1;
}

// Runs the cases and then `extra` in a fresh process with `env` set first;
// exits 1 and reports every mismatch when one differs.
void run_in_fresh_process(const fresh_process::EnvSettings& env, const std::vector<Case>& cases,
                          const std::function<int()>& extra = [] { return 0; }) {
  fresh_process::in_fresh_process(env, [&] {
    int failures = 0;
    for (const Case& c : cases) failures += report(c);
    return failures + extra();
  });
}

// Expert-sorted prefill: 512 single rows over 8 experts, rhs only, sorted.
Case sorted_prefill(const char* arch = "host", int gen = 0) {
  return {"q4_k", true, {512, 1, 256}, 64, 8, std::nullopt, mx::Shape{512}, true,
          "zorq_q4_k_gather_qmm_rhs_nt_bfloat16_t_gs_256_b_4_bm_32_bn_64_bk_32_wm_2_wn_2_alN_true",
          {1, 16, 1}, mx::bfloat16, arch, gen};
}

TEST(GatherQmmSelection, Defaults) {
  const Case prefill = sorted_prefill();
  std::vector<Case> cases = {
      prefill,
      // Rows per expert pick the row tile: 4 -> 16, 384 -> 64.
      {"q8_0", true, {32, 1, 64}, 100, 8, std::nullopt, mx::Shape{32}, true,
       "zorq_q8_0_gather_qmm_rhs_nt_float16_t_gs_32_b_8_bm_16_bn_64_bk_32_wm_2_wn_2_alN_false",
       {2, 2, 1}},
      {"q4_0", true, {384, 1, 32}, 8, 1, std::nullopt, mx::Shape{384}, true,
       "zorq_q4_0_gather_qmm_rhs_nt_float16_t_gs_32_b_4_bm_64_bn_64_bk_32_wm_2_wn_2_alN_false",
       {1, 6, 1}},
      // Not the sorted-rhs path: 15 positions, 16 rows over 5 experts, lhs
      // given, two rows per matrix, no sorted hint, a broadcast rhs.
      {"q4_k", true, {15, 1, 256}, 64, 4, std::nullopt, mx::Shape{15}, true,
       "zorq_q4_k_gather_qmv_fast_float16_t_gs_256_b_4", {1, 16, 15}},
      {"q4_k", true, {16, 1, 256}, 64, 5, std::nullopt, mx::Shape{16}, true,
       "zorq_q4_k_gather_qmv_fast_float16_t_gs_256_b_4", {1, 16, 16}},
      {"q4_k", true, {16, 1, 256}, 64, 4, mx::Shape{16}, mx::Shape{16}, true,
       "zorq_q4_k_gather_qmv_fast_float16_t_gs_256_b_4", {1, 16, 16}},
      {"q4_k", true, {16, 2, 256}, 64, 4, std::nullopt, mx::Shape{16}, true,
       "zorq_q4_k_gather_qmv_fast_float16_t_gs_256_b_4", {2, 16, 16}},
      {"q4_k", true, {16, 1, 256}, 64, 4, std::nullopt, mx::Shape{16}, false,
       "zorq_q4_k_gather_qmv_fast_float16_t_gs_256_b_4", {1, 16, 16}},
      {"q4_k", true, {16, 1, 256}, 64, 4, std::nullopt, mx::Shape{1}, true,
       "zorq_q4_k_gather_qmv_fast_float16_t_gs_256_b_4", {1, 16, 16}},
      // Untransposed: always the tiled routine, without an alignment tag.
      {"q4_0", false, {16, 1, 64}, 64, 4, std::nullopt, mx::Shape{16}, true,
       "zorq_q4_0_gather_qmm_n_float16_t_gs_32_b_4", {2, 1, 16}},
      {"q6_k", false, {2, 5, 64}, 256, 3, mx::Shape{2}, mx::Shape{2}, false,
       "zorq_q6_k_gather_qmm_n_bfloat16_t_gs_256_b_6", {8, 1, 2}, mx::bfloat16},
      // Row threshold L: 18 on this GPU at these sizes; 14 on generation 13;
      // 18 on a generation-15 GPU at K = N = 1024.
      {"q4_k", true, {2, 18, 256}, 40, 3, std::nullopt, mx::Shape{2}, false,
       "zorq_q4_k_gather_qmm_t_float16_t_gs_256_b_4_alN_false", {2, 1, 2}},
      {"q4_k", true, {2, 17, 256}, 40, 3, std::nullopt, mx::Shape{2}, false,
       "zorq_q4_k_gather_qmv_fast_float16_t_gs_256_b_4", {17, 10, 2}},
      {"q5_1", true, {14, 64}, 96, 2, std::nullopt, mx::Shape{3}, false,
       "zorq_q5_1_gather_qmm_t_float16_t_gs_32_b_5_alN_true", {3, 1, 3}, mx::float16,
       "applegpu_g13s", 13},
      {"q5_1", true, {13, 64}, 96, 2, std::nullopt, mx::Shape{3}, false,
       "zorq_q5_1_gather_qmv_float16_t_gs_32_b_5", {13, 12, 3}, mx::float16, "applegpu_g13s",
       13},
      {"q4_0", true, {8, 1024}, 1024, 0, mx::Shape{1}, std::nullopt, false,
       "zorq_q4_0_gather_qmv_fast_float16_t_gs_32_b_4", {8, 128, 1}, mx::float16,
       "applegpu_g15s", 15},
      {"q4_0", true, {18, 1024}, 1024, 0, mx::Shape{1}, std::nullopt, false,
       "zorq_q4_0_gather_qmm_t_float16_t_gs_32_b_4_alN_true", {32, 1, 1}, mx::float16,
       "applegpu_g15s", 15},
      // Matrix-vector variants: K not a multiple of 256, N not one of bn.
      {"q4_0", true, {1, 4000}, 64, 2, mx::Shape{1}, mx::Shape{1}, false,
       "zorq_q4_0_gather_qmv_float16_t_gs_32_b_4", {1, 8, 1}},
      {"iq2_xxs", true, {2, 1, 256}, 66, 2, std::nullopt, mx::Shape{2}, false,
       "zorq_iq2_xxs_gather_qmv_bfloat16_t_gs_256_b_2", {1, 17, 2}, mx::bfloat16},
      // No NAX on this GPU: the tiled ALU kernel for bfloat16 too.
      {"q6_k", true, {64, 256}, 64, 2, mx::Shape{1}, std::nullopt, false,
       "zorq_q6_k_gather_qmm_t_bfloat16_t_gs_256_b_6_alN_true", {2, 2, 2}, mx::bfloat16},
  };
  run_in_fresh_process({}, cases, [prefill] {
    int failures = 0;
    // The row tile switch is read at every dispatch; 48 is not a tile.
    Case c = prefill;
    setenv("ZQ_GATHER_RHS_BM", "16", 1);
    c.kernel = "zorq_q4_k_gather_qmm_rhs_nt_bfloat16_t_gs_256_b_4_bm_16_bn_64_bk_32_wm_2_wn_2_alN_true";
    c.grid = {1, 32, 1};
    failures += report(c, "BM 16: ");
    setenv("ZQ_GATHER_RHS_BM", "64x", 1);
    c.kernel = "zorq_q4_k_gather_qmm_rhs_nt_bfloat16_t_gs_256_b_4_bm_64_bn_64_bk_32_wm_2_wn_2_alN_true";
    c.grid = {1, 8, 1};
    failures += report(c, "BM 64x: ");
    setenv("ZQ_GATHER_RHS_BM", "48", 1);
    failures += report(prefill, "BM 48: ");
    unsetenv("ZQ_GATHER_RHS_BM");
    // Latched at the first evaluation: setting it now changes nothing.
    setenv("ZQ_DISABLE_GATHER_RHS_ALU", "1", 1);
    failures += report(prefill, "after disabling the ALU GEMM late: ");
    return failures;
  });
}

TEST(GatherQmmSelection, SortedAluDisabledForTheProcess) {
  // Present with an empty value disables; latched by the first evaluation
  // even though that one takes another path, so removing it changes nothing.
  Case prefill = sorted_prefill();
  Case instead = prefill;
  instead.kernel = "zorq_q4_k_gather_qmv_fast_bfloat16_t_gs_256_b_4";
  instead.grid = {1, 16, 512};
  const Case first = {"q8_0", true, {2, 64}, 8, 2, mx::Shape{1}, std::nullopt, false,
                      "zorq_q8_0_gather_qmv_float16_t_gs_32_b_8", {2, 1, 2}};
  run_in_fresh_process({{"ZQ_DISABLE_GATHER_RHS_ALU", ""}}, {first, instead}, [instead] {
    unsetenv("ZQ_DISABLE_GATHER_RHS_ALU");
    return report(instead, "after removing the variable: ");
  });
}

// NAX hardware: the capability is computed once, so the architecture is set
// before the first decision. ZQ_DISABLE_NAX is read at every decision.
TEST(GatherQmmSelection, NaxHardware) {
  const char* arch = "applegpu_g17s";
  Case prefill = sorted_prefill(arch, 17);
  prefill.kernel = "zorq_q4_k_gather_qmm_rhs_nax_nt_bfloat16_t_gs_256_b_4_bm_64_bn_64_bk_64_wm_2_wn_2";
  prefill.grid = {1, 8, 1};
  prefill.hash = prefill.kernel + "_align_M_t_align_N_t_align_K_t";
  Case ragged = {"q8_0", true, {40, 1, 64}, 100, 2, std::nullopt, mx::Shape{40}, true,
                 "zorq_q8_0_gather_qmm_rhs_nax_nt_float16_t_gs_32_b_8_bm_64_bn_64_bk_64_wm_2_wn_2",
                 {2, 1, 1}, mx::float16, arch, 17};
  ragged.hash = ragged.kernel + "_align_M_n_align_N_n_align_K_t";
  const std::vector<Case> cases = {
      prefill,
      ragged,
      // K = 96 is no multiple of 64: the ALU GEMM serves the sorted rows.
      {"q8_0", true, {32, 1, 96}, 64, 4, std::nullopt, mx::Shape{32}, true,
       "zorq_q8_0_gather_qmm_rhs_nt_float16_t_gs_32_b_8_bm_16_bn_64_bk_32_wm_2_wn_2_alN_true",
       {1, 2, 1}, mx::float16, arch, 17},
      {"q4_k", true, {2, 64, 256}, 100, 2, mx::Shape{2}, mx::Shape{2}, false,
       "zorq_q4_k_gather_qmm_t_nax_float16_t_gs_256_b_4_bm64_bn64_bk64_wm2_wn2_alN_false",
       {2, 1, 2}, mx::float16, arch, 17},
      {"q4_0", true, {32, 96}, 64, 2, mx::Shape{1}, std::nullopt, false,
       "zorq_q4_0_gather_qmm_t_float16_t_gs_32_b_4_alN_true", {2, 1, 2}, mx::float16, arch, 17},
      {"q4_0", false, {32, 64}, 64, 2, mx::Shape{1}, std::nullopt, false,
       "zorq_q4_0_gather_qmm_n_float16_t_gs_32_b_4", {2, 1, 2}, mx::float16, arch, 17},
  };
  run_in_fresh_process({}, cases, [prefill, arch] {
    int failures = 0;
    setenv("ZQ_DISABLE_NAX", "1", 1);
    failures += report(sorted_prefill(arch, 17), "NAX disabled: ");
    failures += report({"q4_k", true, {2, 64, 256}, 100, 2, mx::Shape{2}, mx::Shape{2}, false,
                        "zorq_q4_k_gather_qmm_t_float16_t_gs_256_b_4_alN_false", {4, 2, 2},
                        mx::float16, arch, 17},
                       "NAX disabled: ");
    setenv("ZQ_DISABLE_NAX", "0", 1);
    failures += report(prefill, "ZQ_DISABLE_NAX=0: ");
    return failures;
  });
}

TEST(GatherQmmSelection, NaxServesWithTheAluGemmDisabled) {
  const char* arch = "applegpu_g18p";
  Case prefill = sorted_prefill(arch, 18);
  prefill.kernel = "zorq_q4_k_gather_qmm_rhs_nax_nt_bfloat16_t_gs_256_b_4_bm_64_bn_64_bk_64_wm_2_wn_2";
  prefill.grid = {1, 8, 1};
  prefill.hash = prefill.kernel + "_align_M_t_align_N_t_align_K_t";
  run_in_fresh_process({{"ZQ_DISABLE_GATHER_RHS_ALU", "0"}}, {prefill}, [arch] {
    setenv("ZQ_DISABLE_NAX", "1", 1);
    Case c = sorted_prefill(arch, 18);
    c.kernel = "zorq_q4_k_gather_qmv_fast_bfloat16_t_gs_256_b_4";
    c.grid = {1, 16, 512};
    return report(c, "NAX disabled, ALU GEMM disabled: ");
  });
}

TEST(GatherQmmPrimitive, EquivalenceAndName) {
  const mx::Stream s(0, mx::Device::cpu);
  const ZorqGatherQMM a(s, "q4_k", 256, 4, true, false, true);
  EXPECT_TRUE(a.is_equivalent(ZorqGatherQMM(s, "q4_k", 256, 4, true, false, true)));
  for (const ZorqGatherQMM& b :
       {ZorqGatherQMM(s, "q5_k", 256, 4, true, false, true),
        ZorqGatherQMM(s, "q4_k", 32, 4, true, false, true),
        ZorqGatherQMM(s, "q4_k", 256, 5, true, false, true),
        ZorqGatherQMM(s, "q4_k", 256, 4, false, false, true),
        ZorqGatherQMM(s, "q4_k", 256, 4, true, true, true),
        ZorqGatherQMM(s, "q4_k", 256, 4, true, false, false),
        ZorqGatherQMM(s, "q4_k", 256, 4, true, false, true, true, false),
        ZorqGatherQMM(s, "q4_k", 256, 4, true, false, true, false, true)}) {
    EXPECT_FALSE(a.is_equivalent(b));
  }
  EXPECT_STREQ(a.name(), "ZorqGatherQMM");
}

// The sorted hint marks the side whose indices were given alone; a transposed
// node sorted by expert alone gets its whole expert stack contiguous (a
// strided stack of row-contiguous matrices is otherwise kept as it is).
TEST(GatherQmmPrimitive, SortedFlagsAndWholeStackContiguity) {
  const mx::array idx = mx::array({0u, 1u}, mx::uint32);
  mx::array w = mx::slice(mx::zeros({4, 8, 34}, mx::uint8), {0, 0, 0}, {4, 8, 34}, {2, 1, 1});
  mx::eval(w);
  ASSERT_FALSE(w.flags().row_contiguous);
  struct {
    bool lhs, rhs, sorted, transpose, left, right, whole;
  } cases[] = {
      {true, true, true, true, false, false, false},  {false, true, true, true, false, true, true},
      {false, true, true, false, false, true, false}, {true, false, true, true, true, false, false},
      {false, true, false, true, false, false, false},
  };
  // The stack is made contiguous for the GPU's sorted kernels only; the CPU
  // reads each expert where it lies. Its rows are row-major already, so w
  // itself is the input unless the whole stack must be contiguous.
  for (const auto& c : cases) {
    for (const mx::Stream& s : {mx::Stream(0, mx::Device::cpu), mx::Stream(0, mx::Device::gpu)}) {
      const int K = c.transpose ? 32 : 8;
      mx::array y = gather_qmm(mx::zeros({2, 1, K}, mx::float16), w, mx::array({0}, mx::uint8),
                               "q8_0", c.lhs ? std::optional(idx) : std::nullopt,
                               c.rhs ? std::optional(idx) : std::nullopt, c.transpose, c.sorted, s);
      const auto& p = static_cast<const ZorqGatherQMM&>(y.primitive());
      EXPECT_EQ(p.left_sorted(), c.left) << c.lhs << c.rhs << c.sorted << c.transpose;
      EXPECT_EQ(p.right_sorted(), c.right) << c.lhs << c.rhs << c.sorted << c.transpose;
      const bool copied = y.inputs()[1].id() != w.id();
      EXPECT_EQ(copied, c.whole && s.device == mx::Device::gpu)
          << c.lhs << c.rhs << c.sorted << c.transpose << s.device.type;
    }
  }
}

TEST(GatherQmmPrimitive, LeftOutIndicesFollowTheInputsOnTheGpu) {
  // A node built for 2 matrices and 2 experts evaluated with 3 of each, as a
  // shape-free replay does: the left-out indices are made for the new shapes.
  auto random = [](mx::Shape shape, mx::Dtype t) {
    const mx::array u = mx::random::uniform(0.0f, 255.0f, std::move(shape), mx::float32,
                                            mx::random::key(7));
    return mx::astype(u, t);
  };
  const mx::array x3 = random({3, 1, 32}, mx::float16), w3 = random({3, 4, 34}, mx::uint8);
  const mx::array x2 = mx::slice(x3, {0, 0, 0}, {2, 1, 32});
  const mx::array w2 = mx::slice(w3, {0, 0, 0}, {2, 4, 34});
  const std::optional<mx::array> none, rhs = mx::array({2u, 0u, 1u}, mx::uint32);
  auto on_gpu = [](const mx::array& y, std::vector<mx::array> inputs) {
    mx::eval(inputs);
    const auto& p = static_cast<const ZorqGatherQMM&>(y.primitive());
    ZorqGatherQMM g(kGpu, p.zorq_type(), p.group_size(), p.bits(), p.transpose(), p.left_sorted(),
                    p.right_sorted(), p.lhs_default(), p.rhs_default());
    mx::array out(g.output_shapes(inputs)[0], y.dtype(), nullptr, {});
    gpu::host::reset(kGpu);
    g.eval_gpu(inputs, out);
    return out;
  };
  for (const auto& [lhs_given, rhs_given] : {std::pair{none, none}, std::pair{none, rhs}}) {
    const mx::array wide = gather_qmm(x3, w3, mx::array({0}, mx::uint8), "q8_0", lhs_given,
                                      rhs_given, true, false, mx::Device::cpu);
    const mx::array built = gather_qmm(x2, w2, mx::array({0}, mx::uint8), "q8_0", lhs_given,
                                       rhs_given ? std::optional(mx::slice(*rhs_given, {0}, {2}))
                                                 : none,
                                       true, false, mx::Device::cpu);
    std::vector<mx::array> replay = wide.inputs();
    replay[3] = built.inputs()[3];  // the indices made for 2 matrices and 2 experts
    if (!rhs_given) replay[4] = built.inputs()[4];
    const mx::array want = on_gpu(wide, wide.inputs()), got = on_gpu(built, replay);
    ASSERT_EQ(got.shape(), (mx::Shape{3, 1, 4})) << bool(rhs_given);
    EXPECT_EQ(std::memcmp(got.data<uint8_t>(), want.data<uint8_t>(), want.nbytes()), 0)
        << bool(rhs_given);
  }
}

TEST(GatherQmmPrimitive, Float64FailsOnTheGpuForLackOfAKernelName) {
  // The front refuses float64 activations; the node's inputs are made here.
  std::vector<mx::array> inputs = {mx::zeros({2, 1, 32}, mx::float64),
                                   mx::zeros({2, 8, 34}, mx::uint8), mx::array({0}, mx::uint8),
                                   mx::array({0u, 1u}, mx::uint32), mx::array({1u, 0u}, mx::uint32)};
  mx::eval(inputs);
  mx::array out({2, 1, 8}, mx::float64, nullptr, {});
  try {
    ZorqGatherQMM(kGpu, "q8_0", 32, 8, true, false, false).eval_gpu(inputs, out);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "[zorvane] Unsupported output dtype float64 (expected float32, float16, or "
                 "bfloat16).");
  }
}

}  // namespace

#endif  // !__APPLE__
