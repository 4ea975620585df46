// Standalone arm64 check (run under an emulator): the GEMM path's float engine
// built for NEON agrees with float64 on both layouts of B, and gives the same
// bytes when several threads call it at once.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/zq_sgemm.h"

namespace {

// Every call draws from the one shared rng, so the order of calls fixes every operand the test
// uses.
std::vector<float> uniform(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& e : v) e = d(rng);
  return v;
}

}  // namespace

int main() {
  using zorvane::detail::zq_sgemm;
  std::mt19937 rng(5);
  int bad = 0;
  // With bt true, B is read as cols rows of depth (b[j*ldb+k]); with bt false, as depth rows of
  // cols (b[k*ldb+j]), as the reference loop indexes it.
  for (bool bt : {false, true}) {
    for (int M : {1, 7, 64}) {
      // Each leading dimension is longer than its row (lda 303 for depth 300), so the engine must
      // follow the strides rather than assume packed rows.
      const int cols = 72, depth = 300, lda = depth + 3, ldb = (bt ? depth : cols) + 1,
                ldc = cols + 5;
      const auto a = uniform(size_t(M) * lda, rng);
      const auto b = uniform(size_t(bt ? cols : depth) * ldb, rng);
      auto c = uniform(size_t(M) * ldc, rng);
      // The reference starts from c0, so with the 1.0f argument the product is checked as added to
      // C's earlier values.
      const auto c0 = c;
      zq_sgemm(bt, M, cols, depth, a.data(), lda, b.data(), ldb, 1.0f, c.data(), ldc);
      for (int m = 0; m < M; ++m) {
        for (int j = 0; j < cols; ++j) {
          // mag sums the magnitudes of the start value and of each product, which bounds the
          // float32 rounding error.
          double ref = c0[size_t(m) * ldc + j], mag = std::fabs(ref);
          for (int k = 0; k < depth; ++k) {
            const double p =
                double(a[size_t(m) * lda + k]) * (bt ? b[size_t(j) * ldb + k] : b[size_t(k) * ldb + j]);
            ref += p;
            mag += std::fabs(p);
          }
          // For depth 300 the bound is 604 * 2^-24 * mag, about 3.6e-5 * mag; the negated <= also
          // counts a NaN result as a mismatch.
          bad += !(std::fabs(c[size_t(m) * ldc + j] - ref) <= 2.0 * (depth + 2) * 0x1p-24 * mag);
        }
      }
    }
  }
  // Several threads at once, each against the product computed alone.
  const int M = 33, cols = 128, depth = 512;
  const auto a = uniform(size_t(M) * depth, rng), b = uniform(size_t(cols) * depth, rng);
  std::vector<float> expect(size_t(M) * cols);
  zq_sgemm(true, M, cols, depth, a.data(), depth, b.data(), depth, 0.0f, expect.data(), cols);
  std::vector<int> thread_bad(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> c(expect.size());
      for (int r = 0; r < 20; ++r) {
        // Each thread writes into its own c, and memcmp demands the exact bytes of the lone run.
        zq_sgemm(true, M, cols, depth, a.data(), depth, b.data(), depth, 0.0f, c.data(), cols);
        thread_bad[size_t(t)] += std::memcmp(c.data(), expect.data(), c.size() * sizeof(float)) != 0;
      }
    });
  }
  // Every thread must be joined before thread_bad is read.
  for (auto& th : threads) th.join();
  for (int v : thread_bad) bad += v;
  std::printf("%s sgemm %s (%d mismatches)\n", bad ? "FAIL" : "ok  ",
              zorvane::detail::zq_sgemm_form().name, bad);
  return bad ? 1 : 0;
}
