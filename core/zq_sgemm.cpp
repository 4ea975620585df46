#include "core/zq_sgemm.h"

#include <iterator>

#include "core/zq_memory.h"
#include "core/zq_x86_forms.h"

#if defined(__APPLE__)
#include <Accelerate/Accelerate.h>
#endif

namespace zorvane {

#define ZQ_SGEMM_DECLARE(ns)                                                                     \
  namespace ns {                                                                                 \
  void sgemm(bool b_trans, int M, int cols, int depth, const float* a, int lda, const float* b, \
             int ldb, float beta, float* c, int ldc);                                            \
  void prepare();                                                                                \
  }
#if defined(__x86_64__)
ZQ_SGEMM_DECLARE(sgemm_avx512)
ZQ_SGEMM_DECLARE(sgemm_avx2)
#endif
#if !defined(__APPLE__)
ZQ_SGEMM_DECLARE(sgemm_base)
#endif
#undef ZQ_SGEMM_DECLARE

namespace detail {
namespace {

#if defined(__APPLE__)
void accelerate_sgemm(bool b_trans, int M, int cols, int depth, const float* a, int lda,
                      const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, b_trans ? CblasTrans : CblasNoTrans, M, cols, depth,
              1.0f, a, lda, b, ldb, beta, c, ldc);
}
#endif

bool always() { return true; }
[[maybe_unused]] void nothing() {}

#if defined(__x86_64__)
// Each form's file is compiled for exactly the list its check names.
bool has_avx512() { return zq_x86_has(ZQ_X86_AVX512); }
bool has_avx2() { return zq_x86_has(ZQ_X86_AVX2_FMA); }
#endif

const SgemmForm kForms[] = {
#if defined(__APPLE__)
    {"accelerate", accelerate_sgemm, always, nothing},
#else
#if defined(__x86_64__)
    {"avx512", sgemm_avx512::sgemm, has_avx512, sgemm_avx512::prepare},
    {"avx2", sgemm_avx2::sgemm, has_avx2, sgemm_avx2::prepare},
#endif
    {"base", sgemm_base::sgemm, always, sgemm_base::prepare},
#endif
};

}  // namespace

const SgemmForm* zq_sgemm_forms(int* count) {
  *count = int(std::size(kForms));
  return kForms;
}

namespace {

// Chosen when the library loads, not under a static's guard inside the first
// product: a fork() catching a thread there would leave the child waiting on
// that guard for ever.
const SgemmForm& choose_form() {
  const SgemmForm* chosen = &kForms[std::size(kForms) - 1];
  for (const SgemmForm& f : kForms) {
    if (f.supported()) {
      chosen = &f;
      break;
    }
  }
  chosen->prepare();
  return *chosen;
}

const SgemmForm& chosen_form = choose_form();

}  // namespace

const SgemmForm& zq_sgemm_form() { return chosen_form; }

void zq_sgemm(bool b_trans, int M, int cols, int depth, const float* a, int lda, const float* b,
              int ldb, float beta, float* c, int ldc) {
  // Large products allocate their packing buffers on the heap.
  zq_allocating("the float GEMM's packing buffers", [&] {
    zq_sgemm_form().fn(b_trans, M, cols, depth, a, lda, b, ldb, beta, c, ldc);
  });
}

}  // namespace detail
}  // namespace zorvane
