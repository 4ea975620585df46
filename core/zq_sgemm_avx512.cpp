// The engine's AVX-512 form (F, VL, DQ, BW with FMA): this whole file is
// compiled for that target (see CMakeLists.txt); core/zq_sgemm.cpp calls it
// only on processors that have it.
#if defined(__x86_64__) && defined(__AVX512F__)
#define ZQ_SGEMM_NS sgemm_avx512
#define Eigen zq_eigen_avx512
#include "core/zq_sgemm_body.h"
#endif
