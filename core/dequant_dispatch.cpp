// Codec name -> block decoder, for each output type.
#include <stdexcept>

#include "core/dequant.h"

namespace zorvane {

namespace {

template <typename T>
using DecodeFn = void (*)(const uint8_t*, T*, size_t);

// Exact name comparison in a fixed order; null when the name is not a codec.
template <typename T>
DecodeFn<T> select_decoder(const std::string& codec) {
  if (codec == "q8_0") return &dequantize_q8_0<T>;
  if (codec == "q4_0") return &dequantize_q4_0<T>;
  if (codec == "q4_1") return &dequantize_q4_1<T>;
  if (codec == "q5_0") return &dequantize_q5_0<T>;
  if (codec == "q5_1") return &dequantize_q5_1<T>;
  if (codec == "q4_k") return &dequantize_q4_k<T>;
  if (codec == "q5_k") return &dequantize_q5_k<T>;
  if (codec == "q6_k") return &dequantize_q6_k<T>;
  if (codec == "q3_k") return &dequantize_q3_k<T>;
  if (codec == "q2_k") return &dequantize_q2_k<T>;
  if (codec == "iq4_nl") return &dequantize_iq4_nl<T>;
  if (codec == "iq4_xs") return &dequantize_iq4_xs<T>;
  if (codec == "iq3_s") return &dequantize_iq3_s<T>;
  if (codec == "iq3_xxs") return &dequantize_iq3_xxs<T>;
  if (codec == "iq2_xxs") return &dequantize_iq2_xxs<T>;
  if (codec == "iq2_xs") return &dequantize_iq2_xs<T>;
  if (codec == "iq2_s") return &dequantize_iq2_s<T>;
  if (codec == "iq1_s") return &dequantize_iq1_s<T>;
  if (codec == "iq1_m") return &dequantize_iq1_m<T>;
  return nullptr;
}

}  // namespace

template <typename T>
void zorq_dequantize_dispatch(const uint8_t* src, T* dst, size_t n, const std::string& codec) {
  DecodeFn<T> fn = select_decoder<T>(codec);
  if (!fn) throw std::runtime_error("[zorvane] dequantize: unsupported codec: " + codec);
  fn(src, dst, n);
}

template void zorq_dequantize_dispatch<float>(const uint8_t*, float*, size_t, const std::string&);
template void zorq_dequantize_dispatch<float16_t>(const uint8_t*, float16_t*, size_t,
                                                  const std::string&);
template void zorq_dequantize_dispatch<bfloat16_t>(const uint8_t*, bfloat16_t*, size_t,
                                                   const std::string&);

ZqDequantFnF32 dequant_fn_f32(const std::string& codec) { return select_decoder<float>(codec); }

}  // namespace zorvane
