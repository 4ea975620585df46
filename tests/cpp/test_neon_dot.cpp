#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/zq_neon.h"
#include "tests/common/neon_cases.h"

using namespace zorvane;

namespace {

neon_cases::Report gtest_report() {
  return [](const std::string& msg) { ADD_FAILURE() << msg; };
}

// Sets ZQ_CPU_NEON for one scope and restores the previous state.
class NeonEnv {
 public:
  explicit NeonEnv(const char* value) {
    if (const char* old = std::getenv("ZQ_CPU_NEON")) old_ = old;
    if (value) setenv("ZQ_CPU_NEON", value, 1);
    else unsetenv("ZQ_CPU_NEON");
  }
  ~NeonEnv() {
    if (old_) setenv("ZQ_CPU_NEON", old_->c_str(), 1);
    else unsetenv("ZQ_CPU_NEON");
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace

TEST(NeonDot, QuantizersMatchReference) { EXPECT_EQ(neon_cases::check_quantizers(gtest_report()), 0); }

TEST(NeonDot, KernelsMatchReference) {
  NeonEnv env(nullptr);
  for (const auto& c : neon_cases::codecs()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(neon_cases::check_codec(c, gtest_report()), 0);
  }
}

// Hand-worked blocks that pin down the rounding and sign conventions.
TEST(NeonDot, QuantizerExamples) {
  float x[256] = {};
  ZqActBlockQ8K k8;
  // The only nonzero value is negative: it gets code -127 and d is positive.
  x[5] = -3.0f;
  quantize_act_row_q8k(x, &k8, 256);
  EXPECT_EQ(k8.qs[5], -127);
  EXPECT_EQ(k8.bsums[0], -127);
  EXPECT_EQ(k8.d, 1.0f / (-127.0f / -3.0f));
  EXPECT_GT(k8.d, 0.0f);
  // The first of equal magnitudes is the reference: +2 -> -127, -2 -> +127.
  x[5] = 0.0f;
  x[0] = 2.0f;
  x[1] = -2.0f;
  quantize_act_row_q8k(x, &k8, 256);
  EXPECT_EQ(k8.qs[0], -127);
  EXPECT_EQ(k8.qs[1], 127);
  EXPECT_LT(k8.d, 0.0f);
  // An all-zero block is all-zero bytes.
  std::memset(x, 0, sizeof(x));
  std::memset(&k8, 0x5A, sizeof(k8));
  quantize_act_row_q8k(x, &k8, 256);
  for (size_t i = 0; i < sizeof(k8); ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&k8)[i], 0) << i;

  // q80 with amax 127: d = 1 and exact halves round to even.
  float y[32] = {127.0f, 2.5f, -3.5f, 0.5f, -0.5f, 1.5f};
  ZqActBlockQ80 b80;
  quantize_act_row_q80(y, &b80, 32);
  EXPECT_EQ(b80.d, 1.0f);
  EXPECT_EQ(b80.qs[1], 2);
  EXPECT_EQ(b80.qs[2], -4);
  EXPECT_EQ(b80.qs[3], 0);
  EXPECT_EQ(b80.qs[4], 0);
  EXPECT_EQ(b80.qs[5], 2);
  ZqActBlockQ81 b81;
  quantize_act_row_q81(y, &b81, 32);
  EXPECT_EQ(b81.s, float(127 + 2 - 4 + 2));

  // A block whose inverse scale overflows must not wrap codes to the wrong sign.
  float tiny[32] = {};
  tiny[0] = 1.0e-38f;
  tiny[1] = -1.0e-38f;
  quantize_act_row_q80(tiny, &b80, 32);
  EXPECT_EQ(b80.qs[0], 127);
  EXPECT_EQ(b80.qs[1], -127);
  EXPECT_EQ(b80.qs[2], 0);
}

// One q4_0 block worked by hand: d = 1, low codes 0, high codes 1, d_a = 0.5.
TEST(NeonDot, HandWorkedQ40) {
  uint8_t w[18] = {0x00, 0x3C};
  std::memset(w + 2, 0x98, 16);
  ZqActBlockQ80 a;
  a.d = 0.5f;
  for (int k = 0; k < 32; ++k) a.qs[k] = int8_t(k - 16);
  EXPECT_EQ(vec_dot_q4_0(w, &a, 1), 0.5f * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12 + 13 + 14 + 15));
}

TEST(NeonDot, KernelRecords) {
  NeonEnv env(nullptr);
  for (const auto& c : neon_cases::codecs()) {
    const NeonDotKernel* k = zq_neon_kernel(c.name);
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(k, zq_neon_kernel(c.name));
    // Every kernel gives +0 for an empty row.
    const float z = k->vec_dot(nullptr, nullptr, 0);
    EXPECT_EQ(neon_cases::bits_of(z), 0u) << c.name;
    const auto want = k->act_block_bytes == 292   ? quantize_act_row_q8k
                      : k->act_block_bytes == 40 ? quantize_act_row_q81
                                                 : quantize_act_row_q80;
    EXPECT_EQ(k->quantize_act_row, want) << c.name;
  }
  for (const char* miss : {"Q4_K", "q4_k ", "mxfp4", "", "q8_k"}) EXPECT_EQ(zq_neon_kernel(miss), nullptr) << miss;
  EXPECT_EQ(zq_neon_kernel("q4_k")->vec_dot, vec_dot_q4_k);
  EXPECT_EQ(zq_neon_kernel("q8_0")->vec_dot, vec_dot_q8_0);
}

TEST(NeonDot, EnvironmentSwitch) {
  {
    NeonEnv off("0");
    EXPECT_FALSE(zq_cpu_neon_available());
    for (const auto& c : neon_cases::codecs()) EXPECT_EQ(zq_neon_kernel(c.name), nullptr) << c.name;
  }
  for (const char* on : {"00", "false", "1", "", " 0", "0 "}) {
    NeonEnv env(on);
    EXPECT_TRUE(zq_cpu_neon_available()) << '"' << on << '"';
  }
  NeonEnv unset(nullptr);
  EXPECT_TRUE(zq_cpu_neon_available());
}

TEST(NeonDot, IntrinsicSemantics) { EXPECT_EQ(neon_cases::check_intrinsics(gtest_report()), 0); }
