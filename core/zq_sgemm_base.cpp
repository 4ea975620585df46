// The engine's baseline form: SSE2 on x86-64, NEON on arm64. Not built on
// Apple, where the GEMM path multiplies with Accelerate.
#if !defined(__APPLE__)
#define ZQ_SGEMM_NS sgemm_base
#define Eigen zq_eigen_base
#include "core/zq_sgemm_body.h"
#endif
