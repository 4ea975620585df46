// The instruction-set forms of the dot kernels. The entry points run only the
// fastest form the processor has, so every form is checked here through its
// own records, against the same scalar reference as the entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/zq_neon.h"
#include "tests/common/neon_cases.h"

using namespace zorvane;
using detail::NeonForm;

#if defined(__x86_64__)
// The AVX2 forms of the NEON vocabulary (tests/cpp/test_neon_forms_avx2.cpp).
int neon_avx2_vocabulary_mismatches(const neon_cases::Report& report);
#endif

namespace {

neon_cases::Report gtest_report() {
  return [](const std::string& msg) { ADD_FAILURE() << msg; };
}

bool cpu_has_avx2_fma() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

}  // namespace

TEST(NeonForms, FormRecords) {
  // The forms ignore the switch that hides the public records.
  const char* old = std::getenv("ZQ_CPU_NEON");
  const std::string saved = old ? old : "";
  setenv("ZQ_CPU_NEON", "0", 1);
  const NeonDotKernel* base = detail::zq_neon_kernel_form("q4_k", NeonForm::kBaseline);
  const NeonDotKernel* avx2 = detail::zq_neon_kernel_form("q4_k", NeonForm::kAvx2);
  if (old) setenv("ZQ_CPU_NEON", saved.c_str(), 1);
  else unsetenv("ZQ_CPU_NEON");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->act_block_bytes, 292u);
  EXPECT_EQ(detail::zq_neon_kernel_form("q8_0", NeonForm::kBaseline)->act_block_bytes, 36u);
#if defined(__x86_64__)
  EXPECT_EQ(avx2 != nullptr, cpu_has_avx2_fma());
#else
  EXPECT_EQ(avx2, nullptr);
#endif
  for (const char* miss : {"Q4_K", "q4_k ", "mxfp4", ""}) {
    EXPECT_EQ(detail::zq_neon_kernel_form(miss, NeonForm::kBaseline), nullptr) << miss;
  }
}

TEST(NeonForms, EveryFormMatchesReference) {
  for (NeonForm form : {NeonForm::kBaseline, NeonForm::kAvx2}) {
    const neon_cases::Lookup lookup = [form](const std::string& codec) {
      return detail::zq_neon_kernel_form(codec, form);
    };
    if (!lookup("q4_k")) continue;
    SCOPED_TRACE(form == NeonForm::kBaseline ? "baseline form" : "avx2 form");
    EXPECT_EQ(neon_cases::check_quantizers(gtest_report(), lookup), 0);
    for (const auto& c : neon_cases::codecs()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(neon_cases::check_codec(c, gtest_report(), lookup), 0);
    }
  }
}

TEST(NeonForms, Avx2VocabularySemantics) {
#if defined(__x86_64__)
  if (!cpu_has_avx2_fma()) GTEST_SKIP() << "processor without AVX2 and FMA";
  EXPECT_EQ(neon_avx2_vocabulary_mismatches(gtest_report()), 0);
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}
