// extern "C" access to the worker pool, the parallel decoder and the CPU
// quantized matmul. Element type codes: 0 float32, 1 float16, 2 bfloat16.
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/zq_neon.h"
#include "core/zq_parallel.h"
#include "core/zq_qmm_cpu.h"
#include "tests/shim/shim_common.h"

using namespace zorvane;

namespace {

template <typename T>
void batch(void* const* outs, void* const* xs, const uint8_t* const* ws, const int* Ms, int count,
           int N, int K, const std::string& codec) {
  std::vector<ZQmvTask<T>> tasks;
  for (int t = 0; t < count; ++t) {
    tasks.push_back({static_cast<T*>(outs[t]), static_cast<const T*>(xs[t]), ws[t], Ms[t]});
  }
  zorq_qmm_cpu_batch<T>(tasks.data(), count, N, K, codec);
}

}  // namespace

extern "C" {

const char* zq_shim_last_error() { return last_error.c_str(); }

int zq_shim_cpu_threads() { return zq_cpu_threads(); }

// One parallel loop over n indices whose ranges do nothing: the pool's own cost.
void zq_shim_parallel_noop(size_t n) {
  zq_parallel_for(n, 1, [](size_t, size_t) {});
}

int zq_shim_cpu_neon_available() { return zq_cpu_neon_available() ? 1 : 0; }

int zq_shim_dequantize_parallel(const char* codec, const uint8_t* src, void* dst, size_t n,
                                int type) {
  return guarded([&] {
    switch (type) {
      case 0: zorq_dequantize_parallel(src, static_cast<float*>(dst), n, codec); break;
      case 1: zorq_dequantize_parallel(src, static_cast<float16_t*>(dst), n, codec); break;
      case 2: zorq_dequantize_parallel(src, static_cast<bfloat16_t*>(dst), n, codec); break;
      default: throw std::logic_error("bad type");
    }
  });
}

int zq_shim_qmm(void* out, const void* x, const uint8_t* w, int M, int N, int K, int transpose,
                const char* codec, int type) {
  return guarded([&] {
    switch (type) {
      case 0:
        zorq_qmm_cpu(static_cast<float*>(out), static_cast<const float*>(x), w, M, N, K,
                     transpose != 0, codec);
        break;
      case 1:
        zorq_qmm_cpu(static_cast<float16_t*>(out), static_cast<const float16_t*>(x), w, M, N, K,
                     transpose != 0, codec);
        break;
      case 2:
        zorq_qmm_cpu(static_cast<bfloat16_t*>(out), static_cast<const bfloat16_t*>(x), w, M, N, K,
                     transpose != 0, codec);
        break;
      default: throw std::logic_error("bad type");
    }
  });
}

// Whether this processor runs the integer kernels' form (0 baseline, 1 AVX2,
// 2 AVX-VNNI, 3 AVX-512 VNNI).
int zq_shim_neon_form_runs(int form) {
  return form >= 0 && form <= 3 && detail::zq_neon_kernel_form("q4_k", detail::NeonForm(form)) ? 1 : 0;
}

// A float product of at most 16 rows on the row path, with the integer
// kernels of one form.
int zq_shim_qmm_rows_form(float* out, const float* x, const uint8_t* w, int M, int N, int K,
                          const char* codec, int form) {
  return guarded([&] { detail::qmm_rows_form(out, x, w, M, N, K, codec, detail::NeonForm(form)); });
}

int zq_shim_qmm_batch(void* const* outs, void* const* xs, const uint8_t* const* ws, const int* Ms,
                      int count, int N, int K, const char* codec, int type) {
  return guarded([&] {
    switch (type) {
      case 0: batch<float>(outs, xs, ws, Ms, count, N, K, codec); break;
      case 1: batch<float16_t>(outs, xs, ws, Ms, count, N, K, codec); break;
      case 2: batch<bfloat16_t>(outs, xs, ws, Ms, count, N, K, codec); break;
      default: throw std::logic_error("bad type");
    }
  });
}

}  // extern "C"
