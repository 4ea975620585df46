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
// The NEON vocabulary's edge cases on the x86 forms (test_neon_forms_*.cpp).
int neon_avx2_vocabulary_mismatches(const neon_cases::Report& report);
int neon_avxvnni_vocabulary_mismatches(const neon_cases::Report& report);
int neon_avx512vnni_vocabulary_mismatches(const neon_cases::Report& report);
#endif

namespace {

neon_cases::Report gtest_report() {
  return [](const std::string& msg) { ADD_FAILURE() << msg; };
}

const NeonForm kAllForms[] = {NeonForm::kBaseline, NeonForm::kAvx2, NeonForm::kAvxVnni, NeonForm::kAvx512Vnni};

const char* form_name(NeonForm form) {
  switch (form) {
    case NeonForm::kBaseline: return "baseline";
    case NeonForm::kAvx2: return "avx2";
    case NeonForm::kAvxVnni: return "avxvnni";
    case NeonForm::kAvx512Vnni: return "avx512vnni";
  }
  return "?";
}

bool form_runs(NeonForm form) { return detail::zq_neon_kernel_form("q4_k", form) != nullptr; }

}  // namespace

TEST(NeonForms, FormRecords) {
  // The forms ignore the switch that hides the public records.
  const char* old = std::getenv("ZQ_CPU_NEON");
  const std::string saved = old ? old : "";
  setenv("ZQ_CPU_NEON", "0", 1);
  const NeonDotKernel* base = detail::zq_neon_kernel_form("q4_k", NeonForm::kBaseline);
  const bool avx2 = form_runs(NeonForm::kAvx2);
  if (old) setenv("ZQ_CPU_NEON", saved.c_str(), 1);
  else unsetenv("ZQ_CPU_NEON");
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->act_block_bytes, 292u);
  EXPECT_EQ(detail::zq_neon_kernel_form("q8_0", NeonForm::kBaseline)->act_block_bytes, 36u);
#if defined(__x86_64__)
  EXPECT_EQ(avx2, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
  // The byte dot-product forms build on the AVX2 one.
  if (!avx2) {
    EXPECT_FALSE(form_runs(NeonForm::kAvxVnni) || form_runs(NeonForm::kAvx512Vnni));
  }
#else
  EXPECT_FALSE(avx2);
#endif
  for (const char* miss : {"Q4_K", "q4_k ", "mxfp4", ""}) {
    EXPECT_EQ(detail::zq_neon_kernel_form(miss, NeonForm::kBaseline), nullptr) << miss;
  }
}

TEST(NeonForms, EveryFormMatchesReference) {
  for (NeonForm form : kAllForms) {
    if (!form_runs(form)) continue;
    SCOPED_TRACE(form_name(form));
    const neon_cases::Lookup lookup = [form](const std::string& codec) {
      return detail::zq_neon_kernel_form(codec, form);
    };
    EXPECT_EQ(neon_cases::check_quantizers(gtest_report(), lookup), 0);
    for (const auto& c : neon_cases::codecs()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(neon_cases::check_codec(c, gtest_report(), lookup), 0);
    }
  }
}

TEST(NeonForms, X86VocabularySemantics) {
#if defined(__x86_64__)
  const struct {
    NeonForm form;
    int (*mismatches)(const neon_cases::Report&);
  } checks[] = {{NeonForm::kAvx2, neon_avx2_vocabulary_mismatches},
                {NeonForm::kAvxVnni, neon_avxvnni_vocabulary_mismatches},
                {NeonForm::kAvx512Vnni, neon_avx512vnni_vocabulary_mismatches}};
  for (const auto& check : checks) {
    if (!form_runs(check.form)) continue;
    SCOPED_TRACE(form_name(check.form));
    EXPECT_EQ(check.mismatches(gtest_report()), 0);
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}
