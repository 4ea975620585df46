// The float matrix product under the CPU GEMM path: one panel at a time,
// single-threaded, called from many threads at once.
//
// On Apple this is Accelerate's SGEMM. Elsewhere it is our own engine: one
// body (Eigen's blocked product, header-only, built into the library under a
// namespace of its own, so no BLAS loaded in the process can take its symbols
// over) compiled once per instruction-set form and picked from the processor's
// features at run time. The engine keeps no state between calls, starts no
// threads and holds nothing that process exit tears down.
#pragma once

namespace zorvane::detail {

// C (M x cols, ldc) = A (M x depth, lda) . B + beta C, all row-major, with B
// stored depth x cols (ldb), or cols x depth when `b_trans`. beta = 0 never
// reads C. Sizes must be positive.
using SgemmFn = void (*)(bool b_trans, int M, int cols, int depth, const float* a, int lda,
                         const float* b, int ldb, float beta, float* c, int ldc);

struct SgemmForm {
  const char* name;  // "avx512", "avx2", "base" (SSE2 or NEON), "accelerate"
  SgemmFn fn;
  bool (*supported)();  // whether this processor runs it
  void (*prepare)();    // makes the engine's once-made state; run when the library loads
};

// Every form of this build, fastest first.
const SgemmForm* zq_sgemm_forms(int* count);

// The fastest form this processor runs, chosen and prepared when the library loads.
const SgemmForm& zq_sgemm_form();

void zq_sgemm(bool b_trans, int M, int cols, int depth, const float* a, int lda, const float* b,
              int ldb, float beta, float* c, int ldc);

}  // namespace zorvane::detail
