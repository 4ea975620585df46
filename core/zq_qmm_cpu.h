// CPU side of the quantized linear operations: parallel block decoding and the
// product of float activations with wire-byte weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dequant.h"
#include "core/zq_neon.h"
#include "core/zq_types.h"

namespace zorvane {

// One small product of a batch: out (M x N) = x (M x K) . w^T, with w holding
// N rows of K weights in wire bytes. X is the activations' element type.
template <typename T, typename X = T>
struct ZQmvTask {
  T* out;
  const X* x;
  const uint8_t* w;
  int M;
};

// Where the elements of an activation matrix lie: element (r, c) at
// x[r * row + c * col], in elements (row-major: row = K, col = 1).
struct ZqSteps {
  int64_t row, col;
};

// Decodes floor(n / weights_per_block) whole blocks on the worker pool; a tail
// that does not fill a block is left untouched.
template <typename T>
void zorq_dequantize_parallel(const uint8_t* src, T* dst, size_t n, const std::string& codec);

// out (M x N) = x (M x K) . W^T with transpose (w: N rows of K weights), else
// x . W (w: K rows of N weights). Transposed products of at most 16 rows run
// row by row on the wire bytes (an activation row the integer kernels cannot
// represent through the float row kernel: one holding a NaN or an infinity,
// which the float kernel keeps, or a nonzero block of activations all below
// 127 * FLT_MIN in magnitude, too small for an 8-bit scale); the rest decode the
// weights panel by panel, each panel multiplied by a single-threaded SGEMM on
// the worker pool.
template <typename T>
void zorq_qmm_cpu(T* out, const T* x, const uint8_t* w, int M, int N, int K, bool transpose,
                  const std::string& codec);

// B products against one weight matrix: out holds their M x N results one
// after another, xs[j] points at batch matrix j (M rows of K). Each result has
// the bits zorq_qmm_cpu gives for its matrix alone, and the path is chosen per
// matrix as there. The matrices go through the weights together: on the row
// path their rows are stacked, on the GEMM path each decoded weight panel
// serves every matrix. Matrices at the same address are computed once.
template <typename T>
void zorq_qmm_cpu_shared(T* out, const T* const* xs, size_t B, const uint8_t* w, int M, int N,
                         int K, bool transpose, const std::string& codec);

// zorq_qmm_cpu_shared over activation matrices of element type X lying at
// `steps`. Float activations of a bfloat16 product (X float, T bfloat16_t) are
// rounded to bfloat16 as they are read, as casting x to bfloat16 rounds them:
// the result has the bits of the product of the rounded x.
template <typename X, typename T>
void zorq_qmm_cpu_strided(T* out, const X* const* xs, size_t B, ZqSteps steps, const uint8_t* w,
                          int M, int N, int K, bool transpose, const std::string& codec);

// Runs `count` transposed products sharing N, K and the codec in one parallel
// loop; tasks with the same x and M share one prepared activation copy.
template <typename T>
void zorq_qmm_cpu_batch(const ZQmvTask<T>* tasks, int count, int N, int K,
                        const std::string& codec);

// zorq_qmm_cpu_batch over activation matrices of element type X lying at
// `steps`, read as zorq_qmm_cpu_strided reads them.
template <typename X, typename T>
void zorq_qmm_cpu_batch_strided(const ZQmvTask<T, X>* tasks, int count, ZqSteps steps, int N,
                                int K, const std::string& codec);

namespace detail {

// The float row kernel: weight rows [r0, r1) of out (M x N), decoding one
// block at a time with `deq` and applying it to every activation row.
void qmv_fused_rows(float* out, const float* x, const uint8_t* w, int M, int N, int K,
                    size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq, size_t r0, size_t r1);

// The same rows through the portable block dot product, whatever the processor
// offers; the vectorised kernels must match it bit for bit.
void qmv_fused_rows_portable(float* out, const float* x, const uint8_t* w, int M, int N, int K,
                             size_t row_bytes, int wpb, int bpb, ZqDequantFnF32 deq, size_t r0,
                             size_t r1);

// out (M x N) = x (M x K) . w^T on the row path, as zorq_qmm_cpu computes a
// float product of at most 16 rows, with the integer kernels of `form`
// whatever the processor's fastest form and ZQ_CPU_NEON. For tests that check
// every form; throws std::invalid_argument for a form this processor lacks,
// an empty product, or K not a whole number of blocks.
void qmm_rows_form(float* out, const float* x, const uint8_t* w, int M, int N, int K,
                   const std::string& codec, NeonForm form);

}  // namespace detail
}  // namespace zorvane
