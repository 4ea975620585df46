// The engine's AVX2 + FMA form: this whole file is compiled for the features
// of ZQ_X86_AVX2_FMA (core/zq_x86_forms.h, see CMakeLists.txt), and
// core/zq_sgemm.cpp calls it only on processors that have all of them.
#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#define ZQ_SGEMM_NS sgemm_avx2
#define Eigen zq_eigen_avx2
#include "core/zq_sgemm_body.h"
#endif
