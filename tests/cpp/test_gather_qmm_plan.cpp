// The gathered matmul's CPU plan at positions past 2^31: driven over a sparse
// output of 2^31 + 4 float16 results (a 4 GiB reservation of which only the
// written pages are ever backed), each position's result lands at its own
// place on the batched and on the per-expert path.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <mlx/mlx.h>

#include "core/zq_qmm_cpu.h"
#include "gpu/zq_nocopy.h"
#include "ops/gather_qmm.h"

namespace mx = mlx::core;
using namespace zorvane;

TEST(GatherQmmPlan, PositionsPast2To31LandInPlace) {
  if (!nocopy_available()) GTEST_SKIP() << "no no-copy buffers";
  const int64_t n = (int64_t(1) << 31) + 4;
  auto region = nocopy_alloc(size_t(n) * sizeof(float16_t));
  if (!region) GTEST_SKIP() << "no 4 GiB address-space reservation";
  auto out = nocopy_wrap_region(*region, {2, (1 << 30) + 2, 1, 1}, mx::float16, nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(int64_t(out->size()), n);

  // Three activation matrices [1, 32] and one q8_0 expert of one row.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float16_t> xv(3 * 32);
  for (auto& v : xv) v = float16_t(u(rng));
  std::vector<uint8_t> wv(34);
  for (auto& b : wv) b = uint8_t(rng());
  wv[0] = 0x00, wv[1] = 0x24;  // scale 2^-6
  mx::array x(xv.data(), {3, 1, 32}, mx::float16);
  mx::array w(wv.data(), {1, 1, 34}, mx::uint8);
  mx::eval(x, w);

  auto* o = out->data<uint16_t>();
  // Two positions of one expert: the batched path. Seventeen: the per-expert
  // path, one product of the stacked rows, which gives the expected values.
  for (int count : {2, 17}) {
    std::vector<detail::GatherEntry> entries;
    std::vector<float16_t> stacked;
    for (int k = 0; k < count; ++k) {
      const int64_t lhs = k == count - 1 ? 2 : k % 3;
      entries.push_back({k == count - 1 ? n - 1 : k, lhs, 0});
      stacked.insert(stacked.end(), xv.begin() + 32 * lhs, xv.begin() + 32 * lhs + 32);
    }
    std::vector<uint16_t> want(static_cast<size_t>(count));
    zorq_qmm_cpu<float16_t>(reinterpret_cast<float16_t*>(want.data()), stacked.data(), wv.data(), count, 1, 32,
                            true, "q8_0");
    std::memset(o, 0, 64);
    o[n - 1] = 0;
    detail::gather_qmm_plan(x, w, *out, entries, true, "q8_0");
    EXPECT_EQ(o[n - 1], want[size_t(count - 1)]) << count;
    for (int k = 0; k + 1 < count; ++k) EXPECT_EQ(o[k], want[size_t(k)]) << count << " " << k;
  }
}
