// CPU quantized matmul and parallel dequantize: paths, bit-exact agreements
// between the parallel, batched and single forms, errors and empty products.
// Accuracy against float64 lives in tests/python/test_qmm_cpu.py.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/codec.h"
#include "core/dequant.h"
#include "core/zq_neon.h"
#include "core/zq_parallel.h"
#include "core/zq_qmm_cpu.h"
#include "tests/common/fresh_process.h"
#include "tests/common/guarded.h"

using namespace zorvane;

namespace {

// Offsets of the fp16 scale fields in one block of each codec.
std::vector<int> fp16_fields(const std::string& c) {
  if (c == "q4_1" || c == "q5_1" || c == "q4_k" || c == "q5_k") return {0, 2};
  if (c == "q2_k") return {80, 82};
  if (c == "q3_k") return {108};
  if (c == "q6_k") return {208};
  if (c == "iq1_m") return {};
  return {0};
}

// Random blocks whose scales are modest finite fp16 values, so that every
// decoded weight is finite and products compare meaningfully.
std::vector<uint8_t> random_blocks(const std::string& codec, size_t blocks, std::mt19937& rng) {
  const ZorqCodec* c = codec_by_name(codec);
  std::vector<uint8_t> w(blocks * c->bytes_per_block);
  for (auto& b : w) b = uint8_t(rng());
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* blk = w.data() + b * c->bytes_per_block;
    auto scale = [&] {  // sign, exponent 2^-8 .. 2^-4, any mantissa
      return uint16_t((rng() & 0x8000) | ((7 + rng() % 5) << 10) | (rng() & 0x3ff));
    };
    for (int off : fp16_fields(codec)) {
      const uint16_t h = scale();
      blk[off] = uint8_t(h);
      blk[off + 1] = uint8_t(h >> 8);
    }
    if (codec == "iq1_m") {  // fp16 scale spread over the top nibbles of four words
      const uint16_t h = scale();
      for (int j = 0; j < 4; ++j) {
        uint8_t& hi = blk[48 + 2 * j + 1];
        hi = uint8_t((hi & 0x0f) | (((h >> (4 * j)) & 0xf) << 4));
      }
    }
  }
  return w;
}

template <typename T>
std::vector<T> random_acts(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<T> x(n);
  for (auto& v : x) zq_store(&v, u(rng));
  return x;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Sets ZQ_CPU_NEON for one scope; the switch is read at every call.
struct NeonSwitch {
  explicit NeonSwitch(const char* v) {
    if (const char* old = std::getenv("ZQ_CPU_NEON")) saved = old, had = true;
    if (v) setenv("ZQ_CPU_NEON", v, 1);
    else unsetenv("ZQ_CPU_NEON");
  }
  ~NeonSwitch() {
    if (had) setenv("ZQ_CPU_NEON", saved.c_str(), 1);
    else unsetenv("ZQ_CPU_NEON");
  }
  std::string saved;
  bool had = false;
};

template <typename T>
void check_parallel_dequantize(const std::string& codec, std::mt19937& rng) {
  const ZorqCodec* c = codec_by_name(codec);
  const size_t blocks = 203;  // enough for many chunks
  const size_t n = blocks * c->weights_per_block + 17;  // a partial tail
  auto w = random_blocks(codec, blocks, rng);
  std::vector<T> one(n), par(n);
  std::memset(one.data(), 0xA5, n * sizeof(T));
  std::memset(par.data(), 0xA5, n * sizeof(T));
  zorq_dequantize_dispatch<T>(w.data(), one.data(), n, codec);
  zorq_dequantize_parallel<T>(w.data(), par.data(), n, codec);
  EXPECT_TRUE(same_bits(one, par)) << codec;
}

}  // namespace

TEST(QmmCpu, ParallelDequantizeEqualsOneThread) {
  std::mt19937 rng(1);
  for (const auto& codec : codec_names()) {
    check_parallel_dequantize<float>(codec, rng);
    check_parallel_dequantize<float16_t>(codec, rng);
    check_parallel_dequantize<bfloat16_t>(codec, rng);
  }
  // 300 q4_k weights: one block decoded, the last 44 values untouched.
  auto w = random_blocks("q4_k", 2, rng);
  std::vector<float> dst(300, -7.0f);
  zorq_dequantize_parallel<float>(w.data(), dst.data(), 300, "q4_k");
  for (int i = 256; i < 300; ++i) EXPECT_EQ(dst[i], -7.0f);
  EXPECT_NE(dst[0], -7.0f);
}

TEST(QmmCpu, UnknownCodecFailsBeforeWriting) {
  std::vector<uint8_t> w(144 * 4, 0);
  std::vector<float> x(256, 1.0f), out(4, -1.0f);
  for (const char* name : {"Q4_K", "q4_k ", "", "mxfp4"}) {
    try {
      zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), 1, 4, 256, true, name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[zorvane] quantized_matmul: unsupported codec: ") + name);
    }
    ZQmvTask<float> task{out.data(), x.data(), w.data(), 1};
    try {
      zorq_qmm_cpu_batch<float>(&task, 1, 4, 256, name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[zorvane] quantized_matmul: unsupported codec: ") + name);
    }
    try {
      zorq_dequantize_parallel<float>(w.data(), out.data(), 4, name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[zorvane] dequantize: unsupported codec: ") + name);
    }
    for (float v : out) EXPECT_EQ(v, -1.0f);
    // An empty batch does not look the codec up.
    EXPECT_NO_THROW(zorq_qmm_cpu_batch<float>(&task, 0, 4, 256, name));
  }
}

TEST(QmmCpu, EmptyProductsNeverReachTheBlas) {
  std::mt19937 rng(2);
  auto w = random_blocks("q8_0", 64, rng);
  auto x = random_acts<float>(64 * 32, rng);
  for (bool transpose : {true, false}) {
    for (int M : {1, 20}) {
      // K = 0: all-zero output of the right size, on every path.
      std::vector<float> out(size_t(M) * 32, -1.0f);
      zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), M, 32, 0, transpose, "q8_0");
      for (float v : out) EXPECT_EQ(v, 0.0f);
      std::vector<bfloat16_t> outh(size_t(M) * 32, bfloat16_t(-1.0f));
      std::vector<bfloat16_t> xh(64 * 32, bfloat16_t(1.0f));
      zorq_qmm_cpu<bfloat16_t>(outh.data(), xh.data(), w.data(), M, 32, 0, transpose, "q8_0");
      for (auto v : outh) EXPECT_EQ(float(v), 0.0f);
    }
    // M = 0 or N = 0: nothing to write, no error.
    std::vector<float> out(4, -1.0f);
    zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), 0, 32, 64, transpose, "q8_0");
    zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), 20, 0, 64, transpose, "q8_0");
    zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), 1, 0, 64, transpose, "q8_0");
    for (float v : out) EXPECT_EQ(v, -1.0f);
  }
}

TEST(QmmCpu, FloatRowPathWhenIntegerKernelsAreOff) {
  NeonSwitch off("0");
  ASSERT_EQ(zq_neon_kernel("q4_k"), nullptr);
  std::mt19937 rng(3);
  const int N = 37, K = 512;
  for (const std::string codec : {"q4_k", "q4_0", "iq2_xxs", "q6_k"}) {
    const ZorqCodec* c = codec_by_name(codec);
    const int wpb = c->weights_per_block;
    const size_t row_bytes = size_t(K / wpb) * c->bytes_per_block;
    auto w = random_blocks(codec, size_t(N) * (K / wpb), rng);
    for (int M : {1, 16}) {
      auto x = random_acts<float>(size_t(M) * K, rng);
      std::vector<float> out(size_t(M) * N), expect(size_t(M) * N);
      zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), M, N, K, true, codec);
      // The vectorised block sums match the portable ones bit for bit.
      detail::qmv_fused_rows_portable(expect.data(), x.data(), w.data(), M, N, K, row_bytes, wpb,
                                      c->bytes_per_block, dequant_fn_f32(codec), 0, N);
      EXPECT_TRUE(same_bits(out, expect)) << codec << " M=" << M;
    }
  }
}

TEST(QmmCpu, IntegerPathUsesTheDotKernels) {
  // On one thread the whole product is one range of rows, so the weight-rows
  // kernels take eight-row groups (16 rows: the last group ends the weights)
  // and a tail beyond them (19); on more threads a small product's ranges may
  // hold fewer than eight rows. The weights end where reading faults.
  fresh_process::in_fresh_process({{"ZQ_CPU_THREADS", "1"}}, [] {
    if (zq_cpu_threads() != 1) return 1;
    std::mt19937 rng(4);
    int mismatches = 0;
    for (const auto& codec : codec_names()) {
      const NeonDotKernel* kernel = zq_neon_kernel(codec);
      if (!kernel) continue;
      const ZorqCodec* c = codec_by_name(codec);
      const int K = 512, nb = K / c->weights_per_block;
      const size_t row_bytes = size_t(nb) * c->bytes_per_block;
      // One activation row takes the several-weight-rows kernel, more rows the
      // several-activation-rows one.
      for (const int M : {1, 3}) {
        for (const int N : {16, 19}) {
          const auto blocks = random_blocks(codec, size_t(N) * nb, rng);
          GuardedBytes w(blocks.size());
          std::copy(blocks.begin(), blocks.end(), w.data());
          auto x = random_acts<float>(size_t(M) * K, rng);
          std::vector<float> out(size_t(M) * N);
          zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), M, N, K, true, codec);
          std::vector<uint8_t> act(kernel->act_block_bytes * nb);
          for (int m = 0; m < M; ++m) {
            kernel->quantize_act_row(x.data() + m * K, act.data(), K);
            for (int r = 0; r < N; ++r) {
              const float want = kernel->vec_dot(w.data() + r * row_bytes, act.data(), nb);
              if (std::memcmp(&out[m * N + r], &want, sizeof want) == 0) continue;
              std::cerr << codec << " M " << M << " N " << N << " row " << r << ": " << out[m * N + r]
                        << " vs " << want << "\n";
              ++mismatches;
            }
          }
        }
      }
    }
    return mismatches;
  });
}

namespace {

// Three tasks over two weight matrices: tasks 0 and 2 share x and M, task 1
// has the same x with fewer rows. `unrepresentable` puts an infinity in row 2
// and a NaN in row 9 of x, and scales the first 256 activations of row 4 by 1e-37.
template <typename T>
void check_batch_equals_single_calls(const std::string& codec, std::mt19937& rng, bool unrepresentable = false) {
  const ZorqCodec* c = codec_by_name(codec);
  const int N = 23, K = 2 * 256;
  const size_t blocks = size_t(N) * (K / c->weights_per_block);
  auto w0 = random_blocks(codec, blocks, rng), w1 = random_blocks(codec, blocks, rng);
  auto x = random_acts<T>(16 * size_t(K), rng);
  if (unrepresentable) {
    zq_store(&x[2 * size_t(K) + 100], -INFINITY);
    zq_store(&x[9 * size_t(K) + 300], NAN);
    for (size_t k = 0; k < 256; ++k) zq_store(&x[4 * size_t(K) + k], zq_load(&x[4 * size_t(K) + k]) * 1e-37f);
  }
  const int Ms[3] = {16, 5, 16};
  const uint8_t* ws[3] = {w0.data(), w0.data(), w1.data()};
  std::vector<std::vector<T>> outs(3), singles(3);
  std::vector<ZQmvTask<T>> tasks;
  for (int t = 0; t < 3; ++t) {
    outs[t].assign(size_t(Ms[t]) * N, T(0.0f));
    singles[t].assign(size_t(Ms[t]) * N, T(0.0f));
    tasks.push_back({outs[t].data(), x.data(), ws[t], Ms[t]});
    zorq_qmm_cpu<T>(singles[t].data(), x.data(), ws[t], Ms[t], N, K, true, codec);
  }
  zorq_qmm_cpu_batch<T>(tasks.data(), 3, N, K, codec);
  for (int t = 0; t < 3; ++t) EXPECT_TRUE(same_bits(outs[t], singles[t])) << codec << " task " << t;
}

}  // namespace

TEST(QmmCpu, BatchEqualsSingleCalls) {
  std::mt19937 rng(5);
  for (const char* neon : {static_cast<const char*>(nullptr), "0"}) {
    NeonSwitch sw(neon);
    for (const auto& codec : codec_names()) {
      check_batch_equals_single_calls<float>(codec, rng);
      check_batch_equals_single_calls<float16_t>(codec, rng);
      check_batch_equals_single_calls<bfloat16_t>(codec, rng);
    }
  }
}

// Rows the integer kernels cannot represent (a NaN, an infinity, a block too
// small for an 8-bit scale) take the same float row kernel in the batch as in
// single calls, and leave the other rows alone.
TEST(QmmCpu, BatchKeepsUnrepresentableRowsAsSingleCallsDo) {
  std::mt19937 rng(7);
  for (const auto& codec : codec_names()) {
    check_batch_equals_single_calls<float>(codec, rng, true);
    check_batch_equals_single_calls<bfloat16_t>(codec, rng, true);
  }
}

TEST(QmmCpu, BatchRefusesTooManyRowsOnTheFloatRowPath) {
  NeonSwitch off("0");
  std::mt19937 rng(6);
  auto w = random_blocks("q8_0", 8, rng);
  auto x = random_acts<float>(17 * 32, rng);
  std::vector<float> out(17 * 8, -1.0f);
  for (int M : {17, -1}) {
    ZQmvTask<float> tasks[2] = {{out.data(), x.data(), w.data(), 1}, {out.data(), x.data(), w.data(), M}};
    EXPECT_THROW(zorq_qmm_cpu_batch<float>(tasks, 2, 8, 32, "q8_0"), std::invalid_argument);
    for (float v : out) ASSERT_EQ(v, -1.0f);  // refused before any output
  }
}

template <typename T>
void expect_half_gemm_path_rounds_the_float_product_once() {
  // float16 / bfloat16 products on the GEMM path: the float product of the same
  // (exactly widened) activations, rounded once, for both weight layouts and
  // for row counts whose float panel outputs are too large to keep per thread.
  std::mt19937 rng(12);
  const int N = 256, K = 256;
  auto w = random_blocks("q4_k", size_t(N) * K / 256, rng);
  for (int M : {17, 2300}) {
    const auto x = random_acts<T>(size_t(M) * K, rng);
    std::vector<float> xf(x.size());
    for (size_t i = 0; i < x.size(); ++i) xf[i] = zq_load(&x[i]);
    for (bool transpose : {true, false}) {
      std::vector<float> of(size_t(M) * N);
      std::vector<T> out(of.size());
      zorq_qmm_cpu<float>(of.data(), xf.data(), w.data(), M, N, K, transpose, "q4_k");
      zorq_qmm_cpu<T>(out.data(), x.data(), w.data(), M, N, K, transpose, "q4_k");
      int bad = 0;
      for (size_t i = 0; i < of.size(); ++i) {
        T expect;
        zq_store(&expect, of[i]);
        bad += std::memcmp(&expect, &out[i], sizeof(T)) != 0;
      }
      EXPECT_EQ(bad, 0) << "M " << M << " transpose " << transpose;
    }
  }
}

TEST(QmmCpu, HalfGemmPathRoundsTheFloatProductOnce) {
  expect_half_gemm_path_rounds_the_float_product_once<float16_t>();
  expect_half_gemm_path_rounds_the_float_product_once<bfloat16_t>();
}

// The GEMM path's kept buffers are shared by every thread that computes:
// callers on several threads at once, with products of different sizes that
// make the buffers grow, each get the bits their product gives alone.
TEST(QmmCpu, ConcurrentCallersShareTheKeptBuffersSafely) {
  struct Job {
    int M, N, K;
    std::vector<uint8_t> w;
    std::vector<float16_t> x, alone;
    void run(std::vector<float16_t>& out) const {
      out.assign(size_t(M) * size_t(N), float16_t{});
      zorq_qmm_cpu<float16_t>(out.data(), x.data(), w.data(), M, N, K, true, "q4_k");
    }
  };
  std::mt19937 rng(21);
  std::vector<Job> jobs;
  for (const auto& [M, N, K] : {std::tuple{17, 384, 512}, {40, 256, 1024}, {130, 512, 256},
                                {64, 1024, 512}, {3, 512, 512}, {300, 128, 768}}) {
    Job j{M, N, K, random_blocks("q4_k", size_t(N) * size_t(K / 256), rng),
          random_acts<float16_t>(size_t(M) * size_t(K), rng), {}};
    j.run(j.alone);
    jobs.push_back(std::move(j));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (size_t t = 0; t < jobs.size(); ++t) {
    callers.emplace_back([&, t] {
      std::vector<float16_t> out;
      for (int rep = 0; rep < 20; ++rep) {
        const Job& j = jobs[(t + size_t(rep)) % jobs.size()];
        j.run(out);
        if (!same_bits(out, j.alone)) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(mismatches.load(), 0);
}
