// The GEMM path keeps its buffers from call to call, leased by whichever
// thread computes. A failed allocation while one of them grows must leave it
// usable: the error reaches the caller, and later products give the same
// bytes as before the failure.
//
// This file replaces the program's array operator new so that one chosen
// request size can be made to fail; every other request goes through as usual.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <new>
#include <random>
#include <vector>

#include "core/codec.h"
#include "core/zq_qmm_cpu.h"
#include "tests/common/fresh_process.h"

namespace {

// Array allocations of exactly this many bytes fail while it is non-zero.
std::atomic<size_t> failing_bytes{0};
std::atomic<int> failures{0};

}  // namespace

void* operator new[](std::size_t n) {
  if (n != 0 && n == failing_bytes.load(std::memory_order_relaxed)) {
    failures.fetch_add(1);
    throw std::bad_alloc();
  }
  return ::operator new(n);
}

namespace {

using namespace zorvane;

struct Product {
  int M, N, K;
  std::vector<uint8_t> w;
  std::vector<float16_t> x;

  std::vector<float16_t> run() const {
    std::vector<float16_t> out(size_t(M) * size_t(N));
    zorq_qmm_cpu<float16_t>(out.data(), x.data(), w.data(), M, N, K, true, "q8_0");
    return out;
  }
};

Product make_product(int M, int N, int K, std::mt19937& rng) {
  const ZorqCodec* c = codec_by_name("q8_0");
  Product p{M, N, K, {}, {}};
  p.w.resize(size_t(N) * size_t(K / c->weights_per_block) * size_t(c->bytes_per_block));
  for (size_t b = 0; b < p.w.size(); b += size_t(c->bytes_per_block)) {
    const uint16_t scale = uint16_t(0x2000 | (rng() & 0x3ff));  // about 2^-7
    std::memcpy(&p.w[b], &scale, 2);
    for (int i = 2; i < c->bytes_per_block; ++i) p.w[b + size_t(i)] = uint8_t(rng());
  }
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  p.x.resize(size_t(M) * size_t(K));
  for (auto& v : p.x) zq_store(&v, u(rng));
  return p;
}

bool same_bytes(const std::vector<float16_t>& a, const std::vector<float16_t>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 2) == 0;
}

struct AllocCase {
  const char* buffer;  // the reused buffer whose growth fails
  int N;               // one panel of 128 columns runs on the caller alone
  int M;               // rows of the larger product
  size_t failing;      // its request for the larger product, in bytes
};

// Float16 products go through the GEMM path (more than 16 rows) with a float
// copy of the activations and float panel outputs, both kept between calls.
// The smaller product first sizes the buffers; the larger one must grow them
// (each case asks for more than any earlier one left behind) and fails; then
// both run again. In a process of its own, so that no earlier product has
// grown the kept buffers already.
TEST(QmmCpuAlloc, AFailedGrowthLeavesTheReusedBuffersUsable) {
  fresh_process::in_fresh_process([] {
    constexpr int kSmall = 20, K = 256;
    const AllocCase cases[] = {
        {"activation copy", 128, 2000, size_t(2000) * K * sizeof(float)},
        {"panel outputs, one panel", 128, 2040, size_t(2040) * 128 * sizeof(float)},
        {"panel outputs, many panels", 128 * 48, 2046, size_t(2046) * 128 * sizeof(float)},
    };
    int bad = 0;
    auto expect = [&](bool ok, const AllocCase& c, const char* what) {
      if (!ok) std::cerr << c.buffer << ": " << what << "\n";
      bad += !ok;
    };
    for (const AllocCase& c : cases) {
      std::mt19937 rng(7);
      const Product small = make_product(kSmall, c.N, K, rng);
      const Product large = make_product(c.M, c.N, K, rng);
      const auto small_before = small.run();
      failures = 0;
      failing_bytes = c.failing;
      bool threw = false;
      try {
        large.run();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failing_bytes = 0;
      expect(threw && failures.load() >= 1, c, "the growth did not fail");
      expect(same_bytes(small.run(), small_before), c, "the smaller product changed");
      const auto large_after = large.run();
      expect(same_bytes(large.run(), large_after), c, "the larger product is not repeatable");
    }
    return bad;
  });
}

}  // namespace
