// extern "C" access to the IQ decoders themselves, bypassing the name dispatch.
#include <cstdint>
#include <cstring>

#include "core/dequant.h"

using namespace zorvane;

namespace {

template <typename T>
int decode_iq(const char* codec, const uint8_t* src, T* dst, size_t n) {
#define ZQ_IQ_CASE(name)                      \
  if (std::strcmp(codec, #name) == 0) {       \
    dequantize_##name<T>(src, dst, n);        \
    return 0;                                 \
  }
  ZQ_IQ_CASE(iq4_nl)
  ZQ_IQ_CASE(iq4_xs)
  ZQ_IQ_CASE(iq3_s)
  ZQ_IQ_CASE(iq3_xxs)
  ZQ_IQ_CASE(iq2_xxs)
  ZQ_IQ_CASE(iq2_xs)
  ZQ_IQ_CASE(iq2_s)
  ZQ_IQ_CASE(iq1_s)
  ZQ_IQ_CASE(iq1_m)
#undef ZQ_IQ_CASE
  return -1;
}

}  // namespace

// out_type: 0 float32, 1 float16, 2 bfloat16. Returns 0, -1 for a name that is
// not an IQ codec, -2 for a bad out_type.
extern "C" int zq_shim_dequantize_iq(const char* codec, const uint8_t* src, void* dst, size_t n,
                                     int out_type) {
  switch (out_type) {
    case 0: return decode_iq(codec, src, static_cast<float*>(dst), n);
    case 1: return decode_iq(codec, src, static_cast<float16_t*>(dst), n);
    case 2: return decode_iq(codec, src, static_cast<bfloat16_t*>(dst), n);
    default: return -2;
  }
}
