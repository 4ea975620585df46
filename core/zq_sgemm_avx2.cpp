// The engine's AVX2 + FMA form (x86-64-v3): this whole file is compiled for
// that target (see CMakeLists.txt); core/zq_sgemm.cpp calls it only on
// processors that have it.
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#define ZQ_SGEMM_NS sgemm_avx2
#define Eigen zq_eigen_avx2
#include "core/zq_sgemm_body.h"
#endif
