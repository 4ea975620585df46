// Batch matrices against one weight matrix: the batched CPU product equals
// each batch matrix computed alone, bit for bit, on every path, element type
// and batch layout, at several thread counts and with the integer kernels on
// and off; and the row path keeps the dot kernel's bits however its rows are
// split among the workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/zq_neon.h"
#include "core/zq_qmm_cpu.h"
#include "encode/encoders.h"
#include "tests/common/fresh_process.h"

using namespace zorvane;

namespace {

std::vector<float> uniform_values(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

// rows x cols weights of a codec, encoded from uniform values.
std::vector<uint8_t> encoded_weights(const std::string& codec, size_t rows, size_t cols, std::mt19937& rng) {
  const ZorqCodec* c = codec_by_name(codec);
  const std::vector<float> v = uniform_values(rows * cols, rng);
  std::vector<uint8_t> w(v.size() / c->weights_per_block * c->bytes_per_block);
  zorq_quantize_dispatch<float>(v.data(), w.data(), v.size(), codec, nullptr, 0);
  return w;
}

// Uniform activations rounded to T.
template <typename T>
std::vector<T> activations(size_t n, std::mt19937& rng) {
  const std::vector<float> v = uniform_values(n, rng);
  std::vector<T> x(n);
  for (size_t i = 0; i < n; ++i) zq_store(&x[i], v[i]);
  return x;
}

// Batch layouts over one activation buffer of four matrices: each entry names
// the matrix a batch matrix reads.
struct BatchLayout {
  const char* name;
  std::vector<int> reads;
};

const BatchLayout kBatchLayouts[] = {
    {"contiguous", {0, 1, 2, 3}},
    {"broadcast", {2, 2, 2}},           // stride 0
    {"broadcast inner", {0, 0, 3, 3}},  // (2, 1) read as (2, 2)
    {"broadcast outer", {1, 3, 1, 3}},  // (1, 2) read as (2, 2)
    {"strided", {0, 2}},                // every other matrix
    {"reversed", {3, 2, 1, 0}},         // a negative stride
};

// One case of the batched product against each batch matrix computed alone;
// returns the mismatches. Matrix 1 holds an infinity and matrix 3 a NaN, rows
// the row path gives to the float row kernel.
template <typename T>
int shared_weights_mismatches(const std::string& codec, int M, bool transpose, std::mt19937& rng) {
  const int wpb = codec_by_name(codec)->weights_per_block;
  // K past the GEMM path's reduction slice, N past an eight-row group; the
  // stored rows are a whole number of blocks.
  const int N = transpose ? 21 : 2 * wpb, K = transpose ? 9 * 256 : 40;
  const size_t MK = size_t(M) * K, MN = size_t(M) * N;
  auto w = transpose ? encoded_weights(codec, N, K, rng) : encoded_weights(codec, K, N, rng);
  auto x = activations<T>(4 * MK, rng);
  zq_store(&x[MK + 7], INFINITY);
  zq_store(&x[3 * MK + MK / 2], NAN);
  int bad = 0;
  for (const BatchLayout& layout : kBatchLayouts) {
    const size_t B = layout.reads.size();
    std::vector<const T*> xs;
    for (int r : layout.reads) xs.push_back(x.data() + size_t(r) * MK);
    std::vector<T> out(B * MN), alone(MN);
    std::memset(out.data(), 0xA5, out.size() * sizeof(T));
    zorq_qmm_cpu_shared<T>(out.data(), xs.data(), B, w.data(), M, N, K, transpose, codec);
    for (size_t j = 0; j < B; ++j) {
      zorq_qmm_cpu<T>(alone.data(), xs[j], w.data(), M, N, K, transpose, codec);
      if (std::memcmp(alone.data(), out.data() + j * MN, MN * sizeof(T)) != 0) {
        std::cerr << codec << " M=" << M << " transpose=" << transpose << " " << layout.name
                  << " element size " << sizeof(T) << " matrix " << j << "\n";
        ++bad;
      }
    }
  }
  return bad;
}

// Every codec family and element type, on the row path (its single-row and
// several-row kernels) and the GEMM path (both weight layouts).
int shared_weights_table() {
  std::mt19937 rng(21);
  int bad = 0;
  for (const std::string codec : {"q4_0", "q4_k", "iq4_xs"}) {
    for (const auto& [M, transpose] : {std::pair{1, true}, {3, true}, {16, true}, {17, true}, {2, false}}) {
      bad += shared_weights_mismatches<float>(codec, M, transpose, rng);
      bad += shared_weights_mismatches<float16_t>(codec, M, transpose, rng);
      bad += shared_weights_mismatches<bfloat16_t>(codec, M, transpose, rng);
    }
  }
  return bad;
}

// Mismatches of the integer row path against the dot kernel, row by row: 19
// weight rows run on the caller alone, 3000 (over 3/4 MiB) are split among the
// workers; one activation row takes the several-weight-rows kernel, three the
// several-activation-rows one.
int split_row_path_mismatches() {
  const NeonDotKernel* kernel = zq_neon_kernel("q4_k");
  if (!kernel) return 0;
  std::mt19937 rng(4);
  const int K = 512, nb = 2;
  const size_t row_bytes = size_t(nb) * codec_by_name("q4_k")->bytes_per_block;
  int bad = 0;
  for (const int N : {19, 3000}) {
    auto w = encoded_weights("q4_k", size_t(N), size_t(K), rng);
    for (const int M : {1, 3}) {
      auto x = activations<float>(size_t(M) * K, rng);
      std::vector<float> out(size_t(M) * N);
      zorq_qmm_cpu<float>(out.data(), x.data(), w.data(), M, N, K, true, "q4_k");
      std::vector<uint8_t> act(kernel->act_block_bytes * nb);
      for (int m = 0; m < M; ++m) {
        kernel->quantize_act_row(x.data() + size_t(m) * K, act.data(), K);
        for (int r = 0; r < N; ++r) {
          const float want = kernel->vec_dot(w.data() + size_t(r) * row_bytes, act.data(), nb);
          if (std::memcmp(&out[size_t(m) * N + r], &want, sizeof want) == 0) continue;
          std::cerr << "N " << N << " M " << M << " row " << r << "\n";
          ++bad;
        }
      }
    }
  }
  return bad;
}

}  // namespace

// Batch matrices sharing one weight matrix go through it together, and each
// result keeps the bits of its matrix computed alone, however the rows are
// split among the workers (one, three and eight threads), with the integer
// kernels and without.
TEST(QmmShared, BatchedEqualsEachBatchMatrixAlone) {
  for (const char* threads : {"1", "3", "8"}) {
    for (const char* neon : {"1", "0"}) {
      fresh_process::in_fresh_process({{"ZQ_CPU_THREADS", threads}, {"ZQ_CPU_NEON", neon}},
                                      shared_weights_table);
    }
  }
}

TEST(QmmShared, RowPathSplitAmongWorkersKeepsTheDotKernelBits) {
  for (const char* threads : {"1", "3", "8"}) {
    fresh_process::in_fresh_process({{"ZQ_CPU_THREADS", threads}}, split_row_path_mismatches);
  }
}

TEST(QmmShared, EmptyProductsWriteZerosOrNothing) {
  std::mt19937 rng(22);
  auto w = encoded_weights("q8_0", 32, 64, rng);
  auto x = activations<float>(64 * 32, rng);
  const float* xs[3] = {x.data(), x.data() + 32, x.data()};
  std::vector<float> out(3 * 2 * 32, -1.0f);
  zorq_qmm_cpu_shared<float>(out.data(), xs, 3, w.data(), 2, 32, 0, true, "q8_0");
  for (float v : out) EXPECT_EQ(v, 0.0f);
  std::fill(out.begin(), out.end(), -1.0f);
  zorq_qmm_cpu_shared<float>(out.data(), xs, 0, w.data(), 2, 32, 32, true, "q8_0");
  zorq_qmm_cpu_shared<float>(out.data(), xs, 3, w.data(), 0, 32, 32, true, "q8_0");
  for (float v : out) EXPECT_EQ(v, -1.0f);
  EXPECT_THROW(zorq_qmm_cpu_shared<float>(out.data(), xs, 3, w.data(), 2, 32, 32, true, "Q8_0"),
               std::runtime_error);
}
