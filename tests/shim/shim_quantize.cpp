// extern "C" access to the CPU encoders for the Python tests (ctypes).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "encode/enc_limits.h"
#include "encode/encoders.h"
#include "tests/shim/shim_common.h"

using namespace zorvane;

// in_type: 0 float32, 1 float16, 2 bfloat16. Returns 0, or -1 on an exception
// whose message zq_shim_quantize_error() then returns.
extern "C" int zq_shim_quantize(const char* codec, const void* x, int in_type, uint8_t* out,
                                size_t n, const float* imatrix, size_t imatrix_len) {
  try {
    std::string c(codec);
    switch (in_type) {
      case 0: zorq_quantize_dispatch(static_cast<const float*>(x), out, n, c, imatrix, imatrix_len); break;
      case 1: zorq_quantize_dispatch(static_cast<const float16_t*>(x), out, n, c, imatrix, imatrix_len); break;
      case 2: zorq_quantize_dispatch(static_cast<const bfloat16_t*>(x), out, n, c, imatrix, imatrix_len); break;
      default: return -2;
    }
    return 0;
  } catch (const std::exception& e) {
    last_error = e.what();
    return -1;
  }
}

extern "C" const char* zq_shim_quantize_error() { return last_error.c_str(); }

// Lifts every codec's limit (1) or restores them (0): see zq_lift_encode_limits_for_tests.
extern "C" void zq_shim_lift_encode_limits(int lifted) { zq_lift_encode_limits_for_tests(lifted != 0); }
