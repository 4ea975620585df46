// CPU block encoders: float, float16 or bfloat16 values -> wire bytes.
//
// An encoder of B weights per block writes floor(n / B) blocks, block i from
// values [i*B, i*B + B); a shorter tail is ignored. Inputs are widened exactly
// to float32 before any arithmetic, so equal values of the three types give
// identical bytes. Importance values (optional) are one float per column: block
// i reads B of them from imatrix + (i*B mod imatrix_len), or imatrix + i*B when
// imatrix_len is 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/zq_types.h"

namespace zorvane {

// Encodes the ten legacy and K-quant codecs and hands every other name to
// zorq_iq_quantize_dispatch. Throws std::runtime_error ("[zorvane] quantize: "
// ...) for an importance length that is not 0 or a multiple of the block
// size, before anything is written. Instantiated for float, float16_t and
// bfloat16_t.
template <typename T>
void zorq_quantize_dispatch(const T* x, uint8_t* out, size_t n, const std::string& codec,
                            const float* imatrix, size_t imatrix_len);

// Encodes the nine IQ codecs; refuses any other name with std::runtime_error
// "[zorvane] quantize: IQ encode not implemented for codec: <name>".
template <typename T>
void zorq_iq_quantize_dispatch(const T* x, uint8_t* out, size_t n, const std::string& codec,
                               const float* imatrix, size_t imatrix_len);

// The K-quant superblock encoders (256 weights per block).
template <typename T>
void quantize_q2_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_q3_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T, int bits>
void quantize_q45_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_q6_k(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);

// The IQ encoders, reached through zorq_iq_quantize_dispatch.

// Position in kvalues_iq4nl of the value nearest to a (a tie to the larger
// value, NaN to 15).
int iq4_nearest(float a);
template <typename T>
void quantize_iq4_nl(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_iq4_xs(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);

// The 2-bit lattice encoders (256 weights per block). iq2_xxs and iq2_xs need
// importance values and refuse a null imatrix before writing anything.
template <typename T>
void quantize_iq2_xxs(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_iq2_xs(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_iq2_s(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);

// The lattice encoders of 3 and 1 bits (256 weights per block). iq1_s needs
// importance values and refuses a null imatrix before writing anything.
template <typename T>
void quantize_iq3_xxs(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_iq3_s(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_iq1_s(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
template <typename T>
void quantize_iq1_m(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);

}  // namespace zorvane
