// Codec name -> block decoder, for each output type.
#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "core/codec.h"
#include "core/dequant.h"
#include "core/zq_x86_forms.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Rounds n floats to T, once each. A loop of nothing else, so that the
// processor-specific build vectorises the conversion.
template <typename T>
ZQ_DECODER_FORMS void store_floats_portable(const float* src, T* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) zq_store(dst + i, src[i]);
}

#if defined(__x86_64__) && defined(__GNUC__)
// float16 through F16C, eight at a time. The rounding is named in the
// instruction (nearest even), so it does not follow the process rounding mode,
// and a NaN keeps its sign and top payload bits with the quiet bit set: the
// same bits as zq_f32_to_f16.
__attribute__((target(ZQ_X86_AVX_F16C))) void store_floats_f16c(const float* src, float16_t* dst,
                                                                size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  store_floats_portable(src + i, dst + i, n - i);
}

// Read when the library loads rather than under a static's guard in the first
// product, where a fork() could catch the guard held.
const bool f16c_available = detail::zq_x86_has(ZQ_X86_AVX_F16C);
#endif

// Half-precision outputs: decode a piece to float, then round the piece. The
// decoders compute the same float either way and round once when they store,
// so the bits are those of decoding to T directly.
template <typename T>
void decode_through_float(const ZorqCodec& c, const uint8_t* src, T* dst, size_t n) {
  constexpr size_t kPiece = 4096;  // weights: a whole number of blocks of either size
  alignas(64) float tmp[kPiece];
  const DecodeFn<float> fn = select_decoder<float>(c.name);
  const size_t wpb = size_t(c.weights_per_block), bpb = size_t(c.bytes_per_block);
  n -= n % wpb;  // the decoders write whole blocks only
  for (size_t i = 0; i < n; i += kPiece) {
    const size_t len = std::min(kPiece, n - i);
    fn(src + i / wpb * bpb, tmp, len);
    zq_store_floats(tmp, dst + i, len);
  }
}

}  // namespace

template <typename T>
void zq_store_floats(const float* src, T* dst, size_t n, bool allow_forms) {
#if defined(__x86_64__) && defined(__GNUC__)
  if constexpr (std::is_same_v<T, float16_t>) {
    if (allow_forms && f16c_available) return store_floats_f16c(src, dst, n);
  }
#endif
  store_floats_portable(src, dst, n);
}

template void zq_store_floats<float16_t>(const float*, float16_t*, size_t, bool);
template void zq_store_floats<bfloat16_t>(const float*, bfloat16_t*, size_t, bool);

template <typename T>
void zorq_dequantize_dispatch(const uint8_t* src, T* dst, size_t n, const std::string& codec) {
  DecodeFn<T> fn = select_decoder<T>(codec);
  if (!fn) throw std::runtime_error("[zorvane] dequantize: unsupported codec: " + codec);
  if constexpr (!std::is_same_v<T, float>) {
    if (const ZorqCodec* c = codec_by_name(codec)) return decode_through_float(*c, src, dst, n);
  }
  fn(src, dst, n);
}

template void zorq_dequantize_dispatch<float>(const uint8_t*, float*, size_t, const std::string&);
template void zorq_dequantize_dispatch<float16_t>(const uint8_t*, float16_t*, size_t,
                                                  const std::string&);
template void zorq_dequantize_dispatch<bfloat16_t>(const uint8_t*, bfloat16_t*, size_t,
                                                   const std::string&);

ZqDequantFnF32 dequant_fn_f32(const std::string& codec) { return select_decoder<float>(codec); }

}  // namespace zorvane
