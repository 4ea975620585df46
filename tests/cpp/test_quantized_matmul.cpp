// The quantized matmul's GPU kernel selection, pinned by a table of cases run
// on the host backend. The environment switches are read once per process, so
// every setting runs in a process of its own (a re-executed death-test child).
#ifndef __APPLE__

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include <mlx/mlx.h>

#include "core/codec.h"
#include "core/dequant.h"
#include "gpu/host.h"
#include "ops/quantized_matmul.h"
#include "tests/common/fresh_process.h"
#include "tests/common/gpu_operands.h"

namespace mx = mlx::core;
using namespace zorvane;
using gpu::Size3;

namespace {

// Every dispatch is read back from the host backend's record for this stream, and `eval_on_gpu`
// resets the record just before each evaluation, so `check` can require exactly one entry.
const mx::Stream kGpu(0, mx::Device::gpu);

// One expected selection: a codec, a weight layout, an activation shape and N, with the kernel
// name and grid it must produce. The trailing fields have defaults, so most table entries stop
// after the grid.
struct Case {
  const char* codec;
  bool transpose;
  mx::Shape x_shape;  // [..., M, K]
  // Output columns. With transposed weights this is also the number of stored weight rows (see
  // `wire_zeros`).
  int N;
  std::string kernel;
  // Counted in threadgroups; `check` reports a dispatch whose grid is counted in threads.
  Size3 grid;
  bool broadcast = false;  // x's leading axis broadcast (stride 0): no row folding
  mx::Dtype dtype = mx::float16;
  // Passed to `set_architecture` before every check, together with `gen`; "host" and 0 are what
  // most cases run with.
  const char* arch = "host";
  int gen = 0;
};

// `check` expects this threadgroup shape for every kernel that `is_tiled` rejects: matrix-vector,
// verify and extended kernels.
Size3 vector_group() { return {32, 2, 1}; }
Size3 tiled_group() { return {32, 2, 2}; }

// A substring test. "_qmv_", "_mv_ext_" and the verify names never contain "_qmm_", while both
// "qmm_t" (including the NAX form) and "qmm_n" do.
bool is_tiled(const std::string& kernel) { return kernel.find("_qmm_") != std::string::npos; }

// Builds zero bytes in the stored layout. Transposed weights are N rows of K weights; untransposed
// weights are K rows of N weights. Each row takes `per_row / weights_per_block` blocks. With 32
// weights and 34 bytes per block, K = 4096 gives 128 blocks, or 4352 bytes per row. The values
// never matter, since only the dispatch is checked.
mx::array wire_zeros(const Case& c) {
  const ZorqCodec* z = codec_by_name(c.codec);
  const int K = c.x_shape.back();
  const int stored = c.transpose ? c.N : K, per_row = c.transpose ? K : c.N;
  return mx::zeros({stored, per_row / z->weights_per_block * z->bytes_per_block}, mx::uint8);
}

// The broadcast form builds a leading axis of 1 and broadcasts it. Axis 0 then has stride 0, so
// the rows cannot be folded into one matrix and the batch strides must be bound.
mx::array activations(const Case& c) {
  if (!c.broadcast) return mx::zeros(c.x_shape, c.dtype);
  mx::Shape one = c.x_shape;
  one[0] = 1;
  return mx::broadcast_to(mx::zeros(one, c.dtype), c.x_shape);
}

// The node as the front builds it on the CPU stream, its inputs evaluated,
// then evaluated by a copy of its primitive on the GPU stream.
mx::array eval_on_gpu(const mx::array& x, const mx::array& w, const char* codec, bool transpose) {
  // `x` is evaluated before the node is built, so the node's inputs are already evaluated, as they
  // are when the front builds it.
  mx::array xe = x;
  mx::eval(xe);
  mx::array y = quantized_matmul(xe, w, mx::array({0}, mx::uint8), codec, transpose, mx::Device::cpu);
  std::vector<mx::array> inputs = zorvane::testing::gpu_operands(y);
  // The cast holds because the node comes from `quantized_matmul`. Only its parameters are reused,
  // in a new primitive bound to the GPU stream.
  const auto& p = static_cast<const ZorqMatmul&>(y.primitive());
  mx::array out(y.shape(), y.dtype(), nullptr, {});
  // The reset clears this stream's record before the evaluation, so `dispatches` afterwards holds
  // only this evaluation's kernels.
  gpu::host::reset(kGpu);
  ZorqMatmul(kGpu, p.zorq_type(), p.group_size(), p.bits(), p.transpose()).eval_gpu(inputs, out);
  return out;
}

std::string text(Size3 s) {
  std::ostringstream o;
  o << "(" << s.x << "," << s.y << "," << s.z << ")";
  return o.str();
}

// Empty when the case holds, else what differed.
std::string check(const Case& c) {
  // The architecture is set before evaluation so that the selection sees it. The NAX capability is
  // fixed at the first tiled dispatch of a process, which is why the NaxHardware cases all use one
  // architecture.
  gpu::host::set_architecture(c.arch, c.gen);
  eval_on_gpu(activations(c), wire_zeros(c), c.codec, c.transpose);
  const auto& records = gpu::host::dispatches(kGpu);
  std::ostringstream err;
  // Nothing else is compared when the count is wrong, because a single record is needed to compare
  // against.
  if (records.size() != 1) return "dispatches: " + std::to_string(records.size());
  const auto& r = records[0];
  const bool tiled = is_tiled(c.kernel);
  const Size3 group = tiled ? tiled_group() : vector_group();
  if (r.kernel != c.kernel) err << " kernel " << r.kernel;
  if (!(r.grid == c.grid)) err << " grid " << text(r.grid);
  if (!(r.group == group)) err << " group " << text(r.group);
  if (!r.threadgroups) err << " grid counted in threads";
  // Batch strides follow the batch tag; verify and extended kernels get none.
  const bool batched = c.kernel.find("_batch_1") != std::string::npos;
  // Extended kernels ("_mv_ext_") contain no "_qmv_", so like verify kernels they count as not
  // matvec.
  const bool matvec = c.kernel.find("_qmv_") != std::string::npos &&
                      c.kernel.find("_verify_") == std::string::npos;
  // Seven stride slots are checked: 6 to 12 for plain matrix-vector kernels, 7 to 13 for all
  // others. For "..._qmv_fast_..._batch_1", slots 6 to 12 must each be bound once. For
  // "..._verify_qmv_fine_..._batch_0", slots 7 to 13 must all be empty.
  const int strides_at = matvec ? 6 : 7;
  for (int i = strides_at; i < strides_at + 7; ++i) {
    if (r.buffers.count(i) != (batched ? 1u : 0u)) err << " binding " << i;
  }
  if (!err.str().empty()) return c.kernel + ":" + err.str();
  return {};
}

// Runs the cases, then `extra`, in a fresh process with `env` set first;
// reports every mismatch.
template <typename Extra>
void run_in_fresh_process(const fresh_process::EnvSettings& env, const std::vector<Case>& cases,
                          Extra&& extra) {
  // The lambda's return value is the failure count: one per mismatching case, plus whatever
  // `extra` returns.
  fresh_process::in_fresh_process(env, [&] {
    int failures = 0;
    for (const Case& c : cases) {
      std::string e;
      // A throwing case is counted as a failure with its message, and the remaining cases still
      // run.
      try {
        e = check(c);
      } catch (const std::exception& ex) {
        e = c.kernel + ": threw " + ex.what();
      }
      if (!e.empty()) {
        std::cerr << e << "\n";
        ++failures;
      }
    }
    // `extra` runs after every case, in the same process, so the environment switches have already
    // been read by then.
    return failures + extra();
  });
}

void run_in_fresh_process(const fresh_process::EnvSettings& env, const std::vector<Case>& cases) {
  run_in_fresh_process(env, cases, [] { return 0; });
}

const std::string F16 = "float16_t", BF16 = "bfloat16_t";

// In the table, matrix-vector grids are {rows, ceil(N / bn), batches}. For example, q4_k has bn 4
// (see FeaturesPerThreadgroupAndVerifyCodecs), so N = 66 gives 17. Fine verify uses N / 2 (4096 →
// 2048) and extended kernels use N / 8. Tiled grids are {ceil(N / 64), ceil(M / 64), batches}:
// q8_0 with M = 65 and N = 4000 gives {63, 2, 1}, and alN is false because 4000 % 64 != 0.
TEST(QmmSelection, Defaults) {
  const std::vector<Case> cases = {
      // Decode: matrix-vector, fast when N % bn == 0 and K % 256 == 0.
      {"q4_k", true, {1, 4096}, 4096, "zorq_q4_k_qmv_fast_float16_t_gs_256_b_4_batch_0", {1, 1024, 1}},
      {"q4_0", true, {1, 4000}, 64, "zorq_q4_0_qmv_float16_t_gs_32_b_4_batch_0", {1, 8, 1}},
      {"q4_k", true, {1, 256}, 66, "zorq_q4_k_qmv_float16_t_gs_256_b_4_batch_0", {1, 17, 1}},
      // Small batches: extended from 3 rows (from 2 for IQ codecs), verify at 2.
      {"q8_0", true, {3, 4096}, 4096, "zorq_q8_0_mv_ext_float16_t_gs_32_b_8_m3", {512, 1, 1}},
      {"q8_0", true, {2, 4096}, 4096, "zorq_q8_0_verify_qmv_fine_float16_t_gs_32_b_8_batch_0", {1, 2048, 1}},
      {"q6_k", true, {2, 256}, 64, "zorq_q6_k_verify_qmv_float16_t_gs_256_b_6_batch_0", {1, 8, 1}},
      {"q4_k", true, {2, 256}, 64, "zorq_q4_k_verify_qmv_bfloat16_t_gs_256_b_4_batch_0", {1, 16, 1},
       false, mx::bfloat16},
      {"q4_k", true, {2, 256}, 66, "zorq_q4_k_qmv_float16_t_gs_256_b_4_batch_0", {2, 17, 1}},
      {"iq2_xxs", true, {2, 256}, 64, "zorq_iq2_xxs_mv_ext_float16_t_gs_256_b_2_m2", {8, 1, 1}},
      {"q5_0", true, {12, 64}, 64, "zorq_q5_0_mv_ext_float16_t_gs_32_b_5_m12", {8, 1, 1}},
      {"q5_0", true, {13, 256}, 64, "zorq_q5_0_qmv_fast_float16_t_gs_32_b_5_batch_0", {13, 8, 1}},
      // Row folding: a row-contiguous batch is one matrix of 14 rows...
      {"q4_k", true, {2, 7, 256}, 64, "zorq_q4_k_qmv_fast_float16_t_gs_256_b_4_batch_0", {14, 16, 1}},
      // ...a broadcast batch stays two matrices of 7 rows, with the batch strides bound.
      {"q4_k", true, {2, 7, 256}, 64, "zorq_q4_k_qmv_fast_float16_t_gs_256_b_4_batch_1", {7, 16, 2},
       true},
      // Row thresholds by GPU and matrix size.
      {"q4_k", true, {16, 256}, 4096, "zorq_q4_k_qmv_fast_float16_t_gs_256_b_4_batch_0", {16, 1024, 1},
       false, mx::float16, "applegpu_g15d", 15},
      {"q4_k", true, {18, 256}, 4096, "zorq_q4_k_qmm_t_float16_t_gs_256_b_4_alN_true_batch_0",
       {64, 1, 1}, false, mx::float16, "applegpu_g15d", 15},
      {"q4_0", true, {2, 6, 256}, 8192, "zorq_q4_0_qmm_t_float16_t_gs_32_b_4_alN_true_batch_1",
       {128, 1, 2}, true, mx::float16, "applegpu_g13s", 13},
      {"q4_0", true, {6, 256}, 8192, "zorq_q4_0_mv_ext_float16_t_gs_32_b_4_m6", {1024, 1, 1}, false,
       mx::float16, "applegpu_g13s", 13},
      {"q4_0", true, {13, 256}, 8192, "zorq_q4_0_qmm_t_float16_t_gs_32_b_4_alN_true_batch_0",
       {128, 1, 1}, false, mx::float16, "applegpu_g13s", 13},
      {"q4_0", true, {2, 5, 256}, 8192, "zorq_q4_0_qmv_fast_float16_t_gs_32_b_4_batch_1",
       {5, 1024, 2}, true, mx::float16, "applegpu_g14g", 14},
      {"q4_0", true, {11, 256}, 2048, "zorq_q4_0_mv_ext_float16_t_gs_32_b_4_m11", {256, 1, 1}, false,
       mx::float16, "applegpu_g14g", 14},
      {"q8_0", true, {17, 256}, 2048, "zorq_q8_0_qmv_fast_float16_t_gs_32_b_8_batch_0", {17, 256, 1}},
      {"q8_0", true, {65, 256}, 4000, "zorq_q8_0_qmm_t_float16_t_gs_32_b_8_alN_false_batch_0",
       {63, 2, 1}},
      // Untransposed weights always take the plain tiled kernel.
      {"q4_0", false, {1, 64}, 256, "zorq_q4_0_qmm_n_float16_t_gs_32_b_4_batch_0", {8, 1, 1}},
      {"q4_0", false, {2, 3, 64}, 256, "zorq_q4_0_qmm_n_float16_t_gs_32_b_4_batch_1", {8, 1, 2}, true},
      // No NAX on this GPU.
      {"q6_k", true, {64, 256}, 64, "zorq_q6_k_qmm_t_bfloat16_t_gs_256_b_6_alN_true_batch_0",
       {1, 1, 1}, false, mx::bfloat16},
  };
  run_in_fresh_process({}, cases, [] {
    // The switches were read above; setting them now changes nothing.
    setenv("ZQ_VERIFY_EXT", "0", 1);
    setenv("ZQ_DISABLE_VERIFY_QMV", "1", 1);
    setenv("ZQ_VERIFY_FINE", "0", 1);
    int failures = 0;
    // Read fresh, these values would change both picks: q8_0 at 3 rows would drop to a verify
    // kernel, and at 2 rows to the coarse kernel or to qmv_fast. The unchanged picks show that the
    // first reading still rules.
    for (const Case& c : {
             Case{"q8_0", true, {3, 256}, 64, "zorq_q8_0_mv_ext_float16_t_gs_32_b_8_m3", {8, 1, 1}},
             Case{"q8_0", true, {2, 256}, 64, "zorq_q8_0_verify_qmv_fine_float16_t_gs_32_b_8_batch_0",
                  {1, 32, 1}}}) {
      std::string e = check(c);
      if (!e.empty()) {
        std::cerr << "after changing the switches: " << e << "\n";
        ++failures;
      }
    }
    return failures;
  });
}

// With fine verify off, q8_0 at 2 rows takes the coarse kernel, and its grid shrinks from N / 2 to
// N / 8: 4096 gives 512 instead of 2048.
TEST(QmmSelection, VerifyFineOff) {
  run_in_fresh_process(
      {{"ZQ_VERIFY_FINE", "0"}},
      {{"q8_0", true, {2, 4096}, 4096, "zorq_q8_0_verify_qmv_float16_t_gs_32_b_8_batch_0", {1, 512, 1}},
       {"q6_k", true, {2, 256}, 64, "zorq_q6_k_verify_qmv_float16_t_gs_256_b_6_batch_0", {1, 8, 1}}});
}

// Setting 1 brings q6_k onto the fine kernel, which by default it is not. q8_0 stays fine and q4_k
// stays coarse.
TEST(QmmSelection, VerifyFineForQ6K) {
  run_in_fresh_process(
      {{"ZQ_VERIFY_FINE", "1"}},
      {{"q6_k", true, {2, 256}, 64, "zorq_q6_k_verify_qmv_fine_float16_t_gs_256_b_6_batch_0", {1, 32, 1}},
       {"q8_0", true, {2, 256}, 64, "zorq_q8_0_verify_qmv_fine_float16_t_gs_32_b_8_batch_0", {1, 32, 1}},
       {"q4_k", true, {2, 256}, 64, "zorq_q4_k_verify_qmv_float16_t_gs_256_b_4_batch_0", {1, 16, 1}}});
}

// With verify disabled, 2 rows fall back to qmv_fast, which counts rows in the grid (x = 2). The
// extended choice at 3 rows is unaffected.
TEST(QmmSelection, VerifyDisabled) {
  run_in_fresh_process(
      {{"ZQ_DISABLE_VERIFY_QMV", "1"}},
      {{"q8_0", true, {2, 4096}, 4096, "zorq_q8_0_qmv_fast_float16_t_gs_32_b_8_batch_0", {2, 512, 1}},
       {"q8_0", true, {3, 256}, 64, "zorq_q8_0_mv_ext_float16_t_gs_32_b_8_m3", {8, 1, 1}}});
}

TEST(QmmSelection, ExtendedNever) {
  for (const char* value : {"0", "no"}) {  // a value without digits counts as 0
    // Each value gets its own process, because the switch is read once. IQ codecs fall back to
    // matrix-vector kernels. iq4_nl's N = 20 is not a multiple of its bn of 8, so it takes the
    // plain form with grid ceil(20 / 8) = 3. q8_0 at 3 rows becomes verify.
    run_in_fresh_process(
        {{"ZQ_VERIFY_EXT", value}},
        {{"iq2_xxs", true, {2, 256}, 64, "zorq_iq2_xxs_qmv_fast_float16_t_gs_256_b_2_batch_0", {2, 16, 1}},
         {"iq4_nl", true, {5, 64}, 20, "zorq_iq4_nl_qmv_float16_t_gs_32_b_4_batch_0", {5, 3, 1}},
         {"q8_0", true, {3, 256}, 64, "zorq_q8_0_verify_qmv_fine_float16_t_gs_32_b_8_batch_0", {1, 32, 1}},
         {"q8_0", true, {9, 256}, 64, "zorq_q8_0_qmv_fast_float16_t_gs_32_b_8_batch_0", {9, 8, 1}}});
  }
}

TEST(QmmSelection, ExtendedAlways) {
  // Forcing extended kernels takes q8_0 at 2 rows off verify. The broadcast batch still gets the
  // batched qmv_fast kernel.
  run_in_fresh_process(
      {{"ZQ_VERIFY_EXT", "1"}},
      {{"q8_0", true, {2, 256}, 64, "zorq_q8_0_mv_ext_float16_t_gs_32_b_8_m2", {8, 1, 1}},
       {"q4_k", true, {2, 3, 256}, 64, "zorq_q4_k_qmv_fast_float16_t_gs_256_b_4_batch_1", {3, 16, 2},
        true}});
}

// Random q8_0 blocks with modest scales, decoded with the library's decoders
// (checked against gguf elsewhere) for a float64 reference.
struct Q8Weights {
  mx::array wire;
  // Row-major, rows × K floats, in the same order as the wire blocks.
  std::vector<float> decoded;
};

// The layout is 34 bytes per block of 32 weights, with the first two bytes a little-endian float16
// scale. All bytes are filled at random first, then each scale is overwritten, so the quantized
// values stay random. This requires `rows * K` to be a multiple of 32.
Q8Weights q8_weights(int rows, int K, std::mt19937& rng) {
  const int blocks = rows * K / 32;
  std::vector<uint8_t> bytes(size_t(blocks) * 34);
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : bytes) b = uint8_t(byte(rng));
  for (int i = 0; i < blocks; ++i) {  // scale 2^-7 .. 2^-6 as float16
    const uint16_t h = uint16_t(0x2000 + byte(rng));
    bytes[size_t(i) * 34] = uint8_t(h & 0xFF);
    bytes[size_t(i) * 34 + 1] = uint8_t(h >> 8);
  }
  std::vector<float> decoded(size_t(rows) * K);
  // The reference is decoded from the very bytes the kernel reads, so any difference comes from
  // the product itself.
  zorq_dequantize_dispatch<float>(bytes.data(), decoded.data(), decoded.size(), "q8_0");
  // K = 128 gives 4 blocks, so each of the `rows` rows holds 136 bytes.
  mx::array wire(bytes.begin(), {rows, K / 32 * 34}, mx::uint8);
  return {wire, decoded};
}

// NAX-capable hardware: the capability is computed once, so the architecture
// is set before the first tiled dispatch of the process. ZQ_DISABLE_NAX is
// read at every decision.
TEST(QmmSelection, NaxHardware) {
  const char* arch = "applegpu_g17s";
  // The third case (K = 4000) and the untransposed fourth case keep the plain kernels on this
  // hardware. The batched NAX case has N = 100, giving ceil(100 / 64) = 2 column tiles with alN
  // false.
  const std::vector<Case> cases = {
      {"q6_k", true, {64, 256}, 64,
       "zorq_q6_k_qmm_t_nax_bfloat16_t_gs_256_b_6_bm64_bn64_bk64_wm2_wn2_alN_true_batch_0", {1, 1, 1},
       false, mx::bfloat16, arch, 17},
      {"q4_0", true, {2, 40, 256}, 100,
       "zorq_q4_0_qmm_t_nax_float16_t_gs_32_b_4_bm64_bn64_bk64_wm2_wn2_alN_false_batch_1", {2, 1, 2},
       true, mx::float16, arch, 17},
      {"q4_0", true, {64, 4000}, 64, "zorq_q4_0_qmm_t_float16_t_gs_32_b_4_alN_true_batch_0", {1, 1, 1},
       false, mx::float16, arch, 17},
      {"q4_0", false, {64, 256}, 64, "zorq_q4_0_qmm_n_float16_t_gs_32_b_4_batch_0", {2, 1, 1}, false,
       mx::float16, arch, 17},
  };
  run_in_fresh_process({}, cases, [arch] {
    int failures = 0;
    auto expect = [&](const Case& c) {
      std::string e = check(c);
      if (!e.empty()) {
        std::cerr << e << "\n";
        ++failures;
      }
    };
    const Case nax{"q4_k", true, {64, 256}, 64,
                   "zorq_q4_k_qmm_t_nax_float16_t_gs_256_b_4_bm64_bn64_bk64_wm2_wn2_alN_true_batch_0",
                   {1, 1, 1}, false, mx::float16, arch, 17};
    Case plain = nax;
    plain.kernel = "zorq_q4_k_qmm_t_float16_t_gs_256_b_4_alN_true_batch_0";
    // "1" selects the plain kernel, while both "0" and unset select NAX. All three run in one
    // process, which shows the switch is not cached.
    setenv("ZQ_DISABLE_NAX", "1", 1);
    expect(plain);
    setenv("ZQ_DISABLE_NAX", "0", 1);
    expect(nax);
    unsetenv("ZQ_DISABLE_NAX");
    expect(nax);

    // The NAX kernel computes the product: float64 reference over the decoded weights.
    std::mt19937 rng(7);
    // M = 70 and N = 72 are not multiples of 64, so both dimensions end in partial tiles. K = 128
    // is four q8_0 blocks per row.
    const int M = 70, N = 72, K = 128;
    // N rows of K weights, the transposed layout that `eval_on_gpu` is asked for.
    Q8Weights w = q8_weights(N, K, rng);
    std::vector<float> xs(size_t(M) * K);
    std::uniform_real_distribution<float> u(-1, 1);
    for (auto& v : xs) v = u(rng);
    // The reference reads x back as bfloat16, so the rounding of the inputs is excluded from the
    // error.
    mx::array x = mx::astype(mx::array(xs.begin(), {M, K}), mx::bfloat16);
    mx::eval(x);
    const mx::array y = eval_on_gpu(x, w.wire, "q8_0", true);
    const auto& r = gpu::host::dispatches(kGpu).at(0);
    if (r.kernel.find("_qmm_t_nax_bfloat16_t_") == std::string::npos) {
      std::cerr << "product ran " << r.kernel << "\n";
      ++failures;
    }
    for (int m = 0; m < M; ++m) {
      for (int n = 0; n < N; ++n) {
        double ref = 0, mag = 0;
        for (int k = 0; k < K; ++k) {
          const double p = double(zq_load(x.data<bfloat16_t>() + m * K + k)) *
                           w.decoded[size_t(n) * K + k];
          ref += p;
          mag += std::fabs(p);
        }
        const double got = zq_load(y.data<bfloat16_t>() + m * N + n);
        // bfloat16 rounding of the result plus float sums of 128 products.
        if (!(std::fabs(got - ref) <= std::ldexp(std::fabs(ref), -8) + std::ldexp(mag, -16))) {
          std::cerr << "out[" << m << "," << n << "] = " << got << ", want " << ref << "\n";
          // The loop stops at the first mismatch, so only one output is reported.
          return failures + 1;
        }
      }
    }
    return failures;
  });
}

// The generation is passed separately from the name, and the expected values show that it matters:
// "applegpu_g15d" yields 32, 18 or 12 for gens 15, 13 and 14 with their K and N. Empty names are
// covered too.
TEST(QmmSelection, RowThresholdTable) {
  struct Row {
    const char* arch;
    int gen, K, N, L;
  };
  for (const Row& r : {Row{"applegpu_g15d", 15, 2048, 2048, 32}, Row{"applegpu_g15d", 13, 4096, 64, 18},
                       Row{"applegpu_g15d", 14, 4097, 64, 12}, Row{"applegpu_g13s", 13, 2048, 2048, 14},
                       Row{"applegpu_g14g", 14, 2049, 4096, 10}, Row{"applegpu_g14g", 14, 64, 8192, 6},
                       Row{"applegpu_g15s", 15, 1, 1, 18}, Row{"", 13, 4096, 4096, 10},
                       Row{"", 0, 4096, 4097, 10}, Row{"host", 16, 3000, 100, 12}}) {
    EXPECT_EQ(zq_qmm_row_threshold(r.arch, r.gen, r.K, r.N), r.L) << r.arch << " " << r.gen << " "
                                                                  << r.K << " " << r.N;
  }
}

// bn is 4 for q2_k through q5_k and for IQ codecs other than iq4_nl, and 8 for all others. Only
// non-IQ codecs have a verify kernel. An upper-case name matches neither rule, so it gets 8 and no
// verify kernel.
TEST(QmmSelection, FeaturesPerThreadgroupAndVerifyCodecs) {
  for (const std::string& c : codec_names()) {
    const bool four = c == "q2_k" || c == "q3_k" || c == "q4_k" || c == "q5_k" ||
                      (c.rfind("iq", 0) == 0 && c != "iq4_nl");
    EXPECT_EQ(zorq_qmv_bn(c), four ? 4 : 8) << c;
    EXPECT_EQ(codec_has_verify_qmv(c), c.rfind("iq", 0) != 0) << c;
  }
  EXPECT_EQ(zorq_qmv_bn("Q4_K"), 8);
  EXPECT_FALSE(codec_has_verify_qmv("Q8_0"));
}

// A ZorqMatmul matches only when codec, group size, bits and transpose all agree. For ZorqQmvBias,
// the pairs shown differ only in bits.
TEST(QmmPrimitive, Equivalence) {
  const mx::Stream s(0, mx::Device::cpu);
  ZorqMatmul a(s, "q4_k", 256, 4, true);
  EXPECT_TRUE(a.is_equivalent(ZorqMatmul(s, "q4_k", 256, 4, true)));
  EXPECT_FALSE(a.is_equivalent(ZorqMatmul(s, "q4_k", 256, 4, false)));
  EXPECT_FALSE(a.is_equivalent(ZorqMatmul(s, "q5_k", 256, 4, true)));
  EXPECT_FALSE(a.is_equivalent(ZorqMatmul(s, "q4_k", 32, 4, true)));
  EXPECT_FALSE(a.is_equivalent(ZorqMatmul(s, "q4_k", 256, 5, true)));
  ZorqQmvBias b(s, "q8_0", 32, 8);
  EXPECT_TRUE(b.is_equivalent(ZorqQmvBias(s, "q8_0", 32, 8)));
  EXPECT_FALSE(b.is_equivalent(ZorqQmvBias(s, "q8_0", 32, 4)));
  EXPECT_STREQ(a.name(), "ZorqMatmul");
  EXPECT_STREQ(b.name(), "ZorqQmvBias");
}

}  // namespace

#endif  // !__APPLE__
