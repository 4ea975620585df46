// extern "C" access to the forms of the GEMM path's float engine.
#include "core/zq_sgemm.h"

using zorvane::detail::SgemmForm;

namespace {

const SgemmForm* form_at(int i) {
  int n = 0;
  const SgemmForm* forms = zorvane::detail::zq_sgemm_forms(&n);
  return i >= 0 && i < n ? &forms[i] : nullptr;
}

}  // namespace

extern "C" {

int zq_shim_sgemm_form_count() {
  int n = 0;
  zorvane::detail::zq_sgemm_forms(&n);
  return n;
}

// The form's name, or null past the last form.
const char* zq_shim_sgemm_form_name(int i) {
  const SgemmForm* f = form_at(i);
  return f ? f->name : nullptr;
}

// 1 when this processor runs form i.
int zq_shim_sgemm_form_supported(int i) {
  const SgemmForm* f = form_at(i);
  return f && f->supported() ? 1 : 0;
}

// The name of the form the GEMM path uses here.
const char* zq_shim_sgemm_chosen() { return zorvane::detail::zq_sgemm_form().name; }

// C = A . B + beta C through form i (row-major; B cols x depth when b_trans).
// -1 when the form is unknown or not supported here.
int zq_shim_sgemm(int i, int b_trans, int M, int cols, int depth, const float* a, int lda,
                  const float* b, int ldb, float beta, float* c, int ldc) {
  const SgemmForm* f = form_at(i);
  if (!f || !f->supported()) return -1;
  f->fn(b_trans != 0, M, cols, depth, a, lda, b, ldb, beta, c, ldc);
  return 0;
}

}  // extern "C"
