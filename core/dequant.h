// CPU block decoders: wire bytes of one codec -> float, float16 or bfloat16.
//
// Every decoder decodes floor(n / weights_per_block) whole blocks of `src`
// into `dst`, computing in float and rounding once on store (zq_store). A
// partial tail block is ignored and its part of `dst` left untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/zq_types.h"

namespace zorvane {

// The decoders are also built for x86-64-v3 (AVX2, FMA, F16C) and the loader
// picks that build where the processor runs it: there std::fma is one
// instruction instead of a library call, and the block loops are vectorised.
// fma is exactly rounded either way and vectorising reorders nothing, so both
// builds give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(ZQ_NO_DECODER_CLONES)
#define ZQ_DECODER_FORMS __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ZQ_DECODER_FORMS
#endif

#define ZQ_DECLARE_DECODER(codec) \
  template <typename T>           \
  void dequantize_##codec(const uint8_t* src, T* dst, size_t n);

ZQ_DECLARE_DECODER(q8_0)
ZQ_DECLARE_DECODER(q4_0)
ZQ_DECLARE_DECODER(q4_1)
ZQ_DECLARE_DECODER(q5_0)
ZQ_DECLARE_DECODER(q5_1)
ZQ_DECLARE_DECODER(q2_k)
ZQ_DECLARE_DECODER(q3_k)
ZQ_DECLARE_DECODER(q4_k)
ZQ_DECLARE_DECODER(q5_k)
ZQ_DECLARE_DECODER(q6_k)
ZQ_DECLARE_DECODER(iq4_nl)
ZQ_DECLARE_DECODER(iq4_xs)
ZQ_DECLARE_DECODER(iq3_s)
ZQ_DECLARE_DECODER(iq3_xxs)
ZQ_DECLARE_DECODER(iq2_xxs)
ZQ_DECLARE_DECODER(iq2_xs)
ZQ_DECLARE_DECODER(iq2_s)
ZQ_DECLARE_DECODER(iq1_s)
ZQ_DECLARE_DECODER(iq1_m)

#undef ZQ_DECLARE_DECODER

// Decode by codec name; throws std::runtime_error
// "[zorvane] dequantize: unsupported codec: <name>" for an unknown name.
// Instantiated for float, float16_t and bfloat16_t.
template <typename T>
void zorq_dequantize_dispatch(const uint8_t* src, T* dst, size_t n, const std::string& codec);

// Rounds n floats to float16 or bfloat16, each once, as zq_store does; x86
// processors with F16C convert float16 in hardware (same bits), unless
// `allow_forms` is false.
template <typename T>
void zq_store_floats(const float* src, T* dst, size_t n, bool allow_forms = true);

using ZqDequantFnF32 = void (*)(const uint8_t* src, float* dst, size_t n);

// The float decoder of a codec, or null when the name is not a codec.
ZqDequantFnF32 dequant_fn_f32(const std::string& codec);

}  // namespace zorvane
