// The GEMM path's float engine, every form this processor runs: accuracy
// against float64, the BLAS contract (strides, beta, both layouts of B), and
// the same bytes when many threads call it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/zq_qmm_cpu.h"
#include "core/zq_sgemm.h"
#include "core/zq_x86_forms.h"

using namespace zorvane;
using detail::SgemmForm;

namespace {

std::vector<const SgemmForm*> runnable_forms() {
  int n = 0;
  const SgemmForm* forms = detail::zq_sgemm_forms(&n);
  std::vector<const SgemmForm*> out;
  for (int i = 0; i < n; ++i) {
    if (forms[i].supported()) out.push_back(&forms[i]);
  }
  return out;
}

std::vector<float> uniform(size_t n, std::mt19937& rng, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& e : v) e = d(rng);
  return v;
}

struct Shape {
  bool b_trans;
  int M, cols, depth, lda, ldb, ldc;
  float beta;
};

// Each output within the float bound of a depth-term sum against float64
// (2 depth u sum |a b|, plus the beta term's rounding), and every element
// outside the M x cols window of C untouched.
void check_against_float64(const SgemmForm& form, const Shape& s, std::mt19937& rng) {
  const auto a = uniform(size_t(s.M) * s.lda, rng);
  const auto b = uniform(size_t(s.b_trans ? s.cols : s.depth) * s.ldb, rng);
  auto c = uniform(size_t(s.M) * s.ldc, rng);
  if (s.beta == 0.0f) {
    for (int m = 0; m < s.M; ++m) c[size_t(m) * s.ldc] = std::nanf("");  // must not be read
  }
  const auto c0 = c;
  form.fn(s.b_trans, s.M, s.cols, s.depth, a.data(), s.lda, b.data(), s.ldb, s.beta, c.data(), s.ldc);
  int bad = 0;
  for (int m = 0; m < s.M; ++m) {
    for (int j = 0; j < s.ldc; ++j) {
      const size_t i = size_t(m) * s.ldc + j;
      if (j >= s.cols) {
        bad += std::memcmp(&c[i], &c0[i], sizeof(float)) != 0;
        continue;
      }
      double ref = s.beta == 0.0f ? 0.0 : double(s.beta) * c0[i], mag = std::fabs(ref);
      for (int k = 0; k < s.depth; ++k) {
        const double p = double(a[size_t(m) * s.lda + k]) *
                         (s.b_trans ? b[size_t(j) * s.ldb + k] : b[size_t(k) * s.ldb + j]);
        ref += p;
        mag += std::fabs(p);
      }
      bad += !(std::fabs(c[i] - ref) <= 2.0 * (s.depth + 2) * 0x1p-24 * mag);
    }
  }
  EXPECT_EQ(bad, 0) << form.name << " b_trans " << s.b_trans << " M " << s.M << " cols " << s.cols
                    << " depth " << s.depth << " beta " << s.beta;
}

}  // namespace

TEST(Sgemm, EveryFormAgreesWithFloat64) {
  const Shape shapes[] = {
      // b_trans, M, cols, depth, lda, ldb, ldc, beta
      {true, 1, 1, 1, 1, 1, 1, 0.0f},
      {false, 3, 5, 7, 9, 6, 8, 0.0f},
      {true, 17, 128, 512, 520, 512, 300, 0.0f},
      {false, 17, 128, 512, 600, 128, 200, 1.0f},
      {true, 64, 100, 256, 256, 260, 128, 1.0f},
      {false, 64, 256, 96, 96, 256, 256, 0.5f},
      {true, 130, 33, 1000, 1000, 1001, 40, 1.0f},
      {false, 4, 1, 300, 300, 1, 1, 0.0f},
  };
  for (const SgemmForm* form : runnable_forms()) {
    std::mt19937 rng(42);
    for (const Shape& s : shapes) check_against_float64(*form, s, rng);
  }
}

TEST(Sgemm, ChosenFormIsTheFastestThisProcessorRuns) {
  const auto forms = runnable_forms();
  ASSERT_FALSE(forms.empty());
  EXPECT_STREQ(detail::zq_sgemm_form().name, forms.front()->name);
#if defined(__x86_64__)
  if (detail::zq_x86_has(ZQ_X86_AVX2_FMA)) {
    EXPECT_NE(std::string(detail::zq_sgemm_form().name), "base");
  }
#endif
}

// Panel products of the GEMM path's shapes from eight threads at once, each
// compared byte for byte with the same product computed alone.
TEST(Sgemm, EveryFormGivesTheSameBytesFromManyThreadsAtOnce) {
  const Shape shapes[] = {{true, 17, 128, 2048, 4096, 2048, 4096, 0.0f},
                          {false, 64, 128, 2048, 4096, 128, 4096, 0.0f},
                          {true, 12, 128, 512, 512, 512, 512, 1.0f},
                          {false, 4, 256, 1024, 1024, 256, 256, 1.0f}};
  constexpr int kThreads = 8, kRounds = 25;
  for (const SgemmForm* form : runnable_forms()) {
    std::mt19937 rng(7);
    struct Case {
      Shape s;
      std::vector<float> a, b, c0, expect;
    };
    std::vector<Case> cases;
    for (const Shape& s : shapes) {
      Case k{s, uniform(size_t(s.M) * s.lda, rng),
             uniform(size_t(s.b_trans ? s.cols : s.depth) * s.ldb, rng),
             uniform(size_t(s.M) * s.ldc, rng), {}};
      k.expect = k.c0;
      form->fn(s.b_trans, s.M, s.cols, s.depth, k.a.data(), s.lda, k.b.data(), s.ldb, s.beta,
               k.expect.data(), s.ldc);
      cases.push_back(std::move(k));
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          const Case& k = cases[size_t(t + r) % cases.size()];
          auto c = k.c0;
          form->fn(k.s.b_trans, k.s.M, k.s.cols, k.s.depth, k.a.data(), k.s.lda, k.b.data(),
                   k.s.ldb, k.s.beta, c.data(), k.s.ldc);
          if (std::memcmp(c.data(), k.expect.data(), c.size() * sizeof(float)) != 0) ++bad;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0) << form->name;
  }
}

// The GEMM path itself (both weight layouts, small and larger row counts),
// called from eight threads at once, each call compared byte for byte with the
// same product computed alone.
TEST(Sgemm, GemmPathGivesTheSameBytesFromManyThreadsAtOnce) {
  struct Case {
    const char* codec;
    int M, N, K;
    bool transpose;
    std::vector<uint8_t> w;
    std::vector<float> x, expect;
  };
  std::mt19937 rng(3);
  std::vector<Case> cases = {{"q8_0", 12, 512, 512, false, {}, {}, {}},
                             {"q4_k", 17, 384, 1024, true, {}, {}, {}},
                             {"iq4_xs", 64, 256, 2048, true, {}, {}, {}},
                             {"q8_0", 4, 640, 512, false, {}, {}, {}}};
  for (Case& k : cases) {
    const ZorqCodec* c = codec_by_name(k.codec);
    k.w.resize(size_t(k.N) * k.K / c->weights_per_block * c->bytes_per_block);
    for (auto& b : k.w) b = uint8_t(rng());
    // A modest first fp16 scale field keeps every product finite.
    for (size_t off = 0; off < k.w.size(); off += c->bytes_per_block) {
      k.w[off] = uint8_t(rng());
      k.w[off + 1] = uint8_t(0x20 + rng() % 8);
    }
    k.x = uniform(size_t(k.M) * k.K, rng);
    k.expect.assign(size_t(k.M) * k.N, 0.0f);
    zorq_qmm_cpu<float>(k.expect.data(), k.x.data(), k.w.data(), k.M, k.N, k.K, k.transpose, k.codec);
  }
  constexpr int kThreads = 8;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> bad{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<float> out;
      for (int r = 0; r < 2000 && std::chrono::steady_clock::now() < deadline; ++r) {
        const Case& k = cases[size_t(t + r) % cases.size()];
        out.assign(k.expect.size(), -1.0f);
        zorq_qmm_cpu<float>(out.data(), k.x.data(), k.w.data(), k.M, k.N, k.K, k.transpose, k.codec);
        if (std::memcmp(out.data(), k.expect.data(), out.size() * sizeof(float)) != 0) ++bad;
        ++calls;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0) << "of " << calls.load() << " calls";
}
