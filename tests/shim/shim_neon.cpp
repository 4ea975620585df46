// extern "C" access to the integer dot kernels for the Python tests (ctypes).
#include <cstdint>
#include <string>

#include "core/zq_neon.h"

using namespace zorvane;

// Bytes of one activation block of the codec's kernel, or -1 without a kernel.
extern "C" int zq_shim_neon_act_bytes(const char* codec) {
  const NeonDotKernel* k = zq_neon_kernel(codec);
  return k ? int(k->act_block_bytes) : -1;
}

extern "C" int zq_shim_neon_quantize(const char* codec, const float* x, void* dst, int k) {
  const NeonDotKernel* kern = zq_neon_kernel(codec);
  if (!kern) return -1;
  kern->quantize_act_row(x, dst, k);
  return 0;
}

extern "C" int zq_shim_neon_dot(const char* codec, const uint8_t* w, const void* act, int nb, float* out) {
  const NeonDotKernel* kern = zq_neon_kernel(codec);
  if (!kern) return -1;
  *out = kern->vec_dot(w, act, nb);
  return 0;
}
