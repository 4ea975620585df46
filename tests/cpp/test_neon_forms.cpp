// The instruction-set forms of the dot kernels. The entry points run only the
// fastest form the processor has, so every form is checked here through its
// own records, against the same scalar reference as the entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "core/zq_neon.h"
#include "core/zq_x86_forms.h"
#include "tests/common/guarded.h"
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
  EXPECT_EQ(avx2, detail::zq_x86_has(ZQ_X86_AVX2_FMA_F16C));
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

// The several-rows kernels: each output equals the one-row reference of its
// row, for row counts around the four-row tile and rows of mixed activations.
TEST(NeonForms, RowsKernelsMatchReference) {
  neon_cases::Rng g(0x705E5);
  for (NeonForm form : kAllForms) {
    if (!form_runs(form)) continue;
    SCOPED_TRACE(form_name(form));
    for (const auto& c : neon_cases::codecs()) {
      SCOPED_TRACE(c.name);
      const detail::NeonDotRows rows = detail::zq_neon_dot_rows_form(c.name, form);
      ASSERT_NE(rows, nullptr);
      const size_t ab = size_t(neon_ref::act_bytes(c.name));
      for (int nb : {0, 1, 3, 8}) {
        for (int nrows : {1, 2, 3, 4, 5, 7, 9, 16}) {
          const auto wm = nrows % 3 == 0 ? neon_cases::WeightMode::kExtremeScales : neon_cases::WeightMode::kRandom;
          std::vector<uint8_t> w = neon_cases::make_weights(c, nb, g, wm);
          // Rows one activation block apart beyond the row itself: the stride is honoured.
          const size_t stride = ab * size_t(nb) + ab;
          std::vector<uint8_t> acts(stride * size_t(nrows) + 1, 0xA5);
          for (int r = 0; r < nrows; ++r) {
            const auto mode = neon_cases::kEveryActMode[size_t(r) % std::size(neon_cases::kEveryActMode)];
            std::vector<float> x = neon_cases::make_acts(nb * c.weights, g, mode);
            neon_ref::quantize(c.name, x.data(), acts.data() + size_t(r) * stride, nb * c.weights);
          }
          std::vector<float> got(size_t(nrows) + 1, 7.0f);
          rows(w.data(), acts.data(), stride, nrows, nb, got.data());
          EXPECT_EQ(got[size_t(nrows)], 7.0f) << "wrote past the rows";
          for (int r = 0; r < nrows; ++r) {
            const float want = neon_ref::vec_dot(c.name, w.data(), acts.data() + size_t(r) * stride, nb);
            EXPECT_TRUE(neon_cases::same(got[size_t(r)], want))
                << "nb " << nb << " rows " << nrows << " row " << r << ": " << got[size_t(r)] << " vs " << want;
          }
        }
      }
    }
  }
}

// The several-weight-rows kernels: each output equals the one-row reference of
// its weight row, for row counts around the eight-row tile, rows padded apart,
// every weight mode among the rows and every activation mode (huge ones whose
// intermediates overflow included); no kernel reads
// past the last row.
TEST(NeonForms, WeightRowsKernelsMatchReference) {
  neon_cases::Rng g(0x3E16B7);
  const neon_cases::WeightMode modes[] = {neon_cases::WeightMode::kRandom, neon_cases::WeightMode::kExtremeScales,
                                          neon_cases::WeightMode::kMaxCodes};
  for (NeonForm form : kAllForms) {
    if (!form_runs(form)) continue;
    SCOPED_TRACE(form_name(form));
    for (const auto& c : neon_cases::codecs()) {
      SCOPED_TRACE(c.name);
      const detail::NeonDotWeightRows rows = detail::zq_neon_dot_weight_rows_form(c.name, form);
      ASSERT_NE(rows, nullptr);
      for (int nb : {0, 1, 3, 8}) {
        for (int nrows : {1, 7, 8, 9, 16, 19}) {
          // Rows one weight block apart beyond the row itself: the stride is honoured. That
          // block leads each row, so the last row ends where reading faults.
          const size_t row_bytes = size_t(c.bytes) * size_t(nb + 1);
          GuardedBytes rows_bytes(row_bytes * size_t(nrows));
          for (int r = 0; r < nrows; ++r) {
            const auto row = neon_cases::make_weights(c, nb + 1, g, modes[size_t(r) % std::size(modes)]);
            std::copy(row.begin(), row.end(), rows_bytes.data() + size_t(r) * row_bytes);
          }
          const uint8_t* w = rows_bytes.data() + c.bytes;
          for (const auto mode : neon_cases::kEveryActMode) {
            std::vector<uint8_t> act(size_t(neon_ref::act_bytes(c.name)) * size_t(nb) + 1);
            std::vector<float> x = neon_cases::make_acts(nb * c.weights, g, mode);
            neon_ref::quantize(c.name, x.data(), act.data(), nb * c.weights);
            std::vector<float> got(size_t(nrows) + 1, 7.0f);
            rows(w, row_bytes, nrows, act.data(), nb, got.data());
            EXPECT_EQ(got[size_t(nrows)], 7.0f) << "wrote past the rows";
            for (int r = 0; r < nrows; ++r) {
              const float want = neon_ref::vec_dot(c.name, w + size_t(r) * row_bytes, act.data(), nb);
              EXPECT_TRUE(neon_cases::same(got[size_t(r)], want))
                  << "nb " << nb << " rows " << nrows << " row " << r << ": " << got[size_t(r)] << " vs " << want;
            }
          }
        }
      }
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
