// Standalone arm64 check (run under an emulator): the NEON block dot product of
// the float row path gives the portable one's bits for both block sizes.
#include <cstdio>
#include <cstring>
#include <random>

#include "core/zq_block_dot.h"

int main() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  float y[256], b[256];
  int bad = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    for (int i = 0; i < 256; ++i) y[i] = u(rng), b[i] = u(rng) * (trial % 7 == 0 ? 1e-30f : 1.0f);
    for (int wpb : {32, 256}) {
      const float p = zorvane::detail::block_dot_portable(y, b, wpb);
      const float n = zorvane::detail::block_dot_neon(y, b, wpb);
      bad += std::memcmp(&p, &n, sizeof p) != 0;
    }
  }
  std::printf("%s block_dot_neon (%d mismatches)\n", bad ? "FAIL" : "ok  ", bad);
  return bad ? 1 : 0;
}
