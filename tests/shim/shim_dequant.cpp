// extern "C" entry points for the Python tests (ctypes).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/dequant.h"

using namespace zorvane;

// out_type: 0 float32, 1 float16, 2 bfloat16. Returns 0, or -1 on an exception.
extern "C" int zq_shim_dequantize(const char* codec, const uint8_t* src, void* dst, size_t n,
                                  int out_type) {
  try {
    std::string c(codec);
    switch (out_type) {
      case 0: zorq_dequantize_dispatch(src, static_cast<float*>(dst), n, c); break;
      case 1: zorq_dequantize_dispatch(src, static_cast<float16_t*>(dst), n, c); break;
      case 2: zorq_dequantize_dispatch(src, static_cast<bfloat16_t*>(dst), n, c); break;
      default: return -2;
    }
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}
