// The engine's AVX-512 form (F, VL, DQ, BW with FMA): this whole file is
// compiled for the features of ZQ_X86_AVX512 (core/zq_x86_forms.h, see
// CMakeLists.txt), and core/zq_sgemm.cpp calls it only on processors that
// have all of them.
#if defined(__x86_64__) && defined(__AVX512F__)
#define ZQ_SGEMM_NS sgemm_avx512
#define Eigen zq_eigen_avx512
#include "core/zq_sgemm_body.h"
#endif
