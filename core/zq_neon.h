// Integer dot kernels: one row of wire-byte weight blocks times one row of
// activations quantized to 8-bit blocks, with exact 32-bit integer sums and a
// fixed order of float operations per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvane {

// Activation blocks. Every weight block pairs with one activation block. A
// block of activations holding a NaN or an infinity has d = NaN (in q81 also
// s = NaN) and codes 0, so every product with it is NaN.

// 256 activations: activation k ~ d * qs[k]; bsums[j] = sum of qs[16j .. 16j + 15].
struct ZqActBlockQ8K {
  float d;
  int8_t qs[256];
  int16_t bsums[16];
};

// 32 activations.
struct ZqActBlockQ80 {
  float d;
  int8_t qs[32];
};

// 32 activations with s = d * (sum of qs), for codecs with a block minimum.
struct ZqActBlockQ81 {
  float d;
  float s;
  int8_t qs[32];
};

static_assert(sizeof(ZqActBlockQ8K) == 292);
static_assert(sizeof(ZqActBlockQ80) == 36);
static_assert(sizeof(ZqActBlockQ81) == 40);

struct NeonDotKernel {
  // Dot product of n_blocks weight blocks with n_blocks activation blocks.
  float (*vec_dot)(const uint8_t* weight_blocks, const void* act_blocks, int n_blocks);
  size_t act_block_bytes;
  // Quantizes k floats into k / (block size) activation blocks; a partial tail is ignored.
  void (*quantize_act_row)(const float* x, void* dst, int k);
};

// The kernel record of a codec (exact name), or null: for names outside the
// catalogue, when ZQ_CPU_NEON is "0" (read at every call), and on arm64 builds
// without the dot-product extension.
const NeonDotKernel* zq_neon_kernel(const std::string& codec);

// Whether the integer kernels are in use (zq_neon_kernel("q4_k") is non-null).
bool zq_cpu_neon_available();

void quantize_act_row_q8k(const float* x, void* dst, int k);
void quantize_act_row_q80(const float* x, void* dst, int k);
void quantize_act_row_q81(const float* x, void* dst, int k);

#define ZQ_DECLARE_VEC_DOT(codec) float vec_dot_##codec(const uint8_t* w, const void* a, int nb);
ZQ_DECLARE_VEC_DOT(q2_k)
ZQ_DECLARE_VEC_DOT(q3_k)
ZQ_DECLARE_VEC_DOT(q4_k)
ZQ_DECLARE_VEC_DOT(q5_k)
ZQ_DECLARE_VEC_DOT(q6_k)
ZQ_DECLARE_VEC_DOT(q4_0)
ZQ_DECLARE_VEC_DOT(q4_1)
ZQ_DECLARE_VEC_DOT(q5_0)
ZQ_DECLARE_VEC_DOT(q5_1)
ZQ_DECLARE_VEC_DOT(q8_0)
ZQ_DECLARE_VEC_DOT(iq4_nl)
ZQ_DECLARE_VEC_DOT(iq4_xs)
ZQ_DECLARE_VEC_DOT(iq3_s)
ZQ_DECLARE_VEC_DOT(iq3_xxs)
ZQ_DECLARE_VEC_DOT(iq2_xxs)
ZQ_DECLARE_VEC_DOT(iq2_xs)
ZQ_DECLARE_VEC_DOT(iq2_s)
ZQ_DECLARE_VEC_DOT(iq1_s)
ZQ_DECLARE_VEC_DOT(iq1_m)
#undef ZQ_DECLARE_VEC_DOT

namespace detail {

// Instruction-set forms of the kernels, all giving the same bits. x86-64
// builds carry a baseline (SSE2) form, an AVX2 + FMA form, and two forms that
// add byte dot products (AVX-VNNI; AVX-512 VNNI with VL); the entry points
// above use the fastest one the processor runs. Other builds carry one form.
enum class NeonForm { kBaseline, kAvx2, kAvxVnni, kAvx512Vnni };

// The record of `codec` whose functions are those of `form`, whatever
// ZQ_CPU_NEON says; null for names outside the catalogue and for a form this
// build or processor lacks. For tests that check every form.
const NeonDotKernel* zq_neon_kernel_form(const std::string& codec, NeonForm form);

// One weight row against `nrows` activation rows `act_stride` bytes apart:
// out[r] = vec_dot(w, acts + r * act_stride, nb), bit for bit. The wide x86
// forms build each weight code vector once for up to four rows.
using NeonDotRows = void (*)(const uint8_t* w, const void* acts, size_t act_stride, int nrows, int nb,
                             float* out);

// The several-rows kernel of `codec` in the form the entry points use, or
// null where zq_neon_kernel(codec) is null.
NeonDotRows zq_neon_dot_rows(const std::string& codec);

// The several-rows kernel of `codec` in `form`, like zq_neon_kernel_form.
NeonDotRows zq_neon_dot_rows_form(const std::string& codec, NeonForm form);

// `nrows` weight rows `row_bytes` apart against one activation row:
// out[r] = vec_dot(w + r * row_bytes, act, nb), bit for bit. The wide x86
// forms take eight weight rows per pass for the K-quants and iq4_xs, reducing
// their block sums together and reading each activation block once.
using NeonDotWeightRows = void (*)(const uint8_t* w, size_t row_bytes, int nrows, const void* act, int nb,
                                   float* out);

// The weight-rows kernel of `codec` in the form the entry points use, or null
// where zq_neon_kernel(codec) is null; and in `form`, like zq_neon_kernel_form.
NeonDotWeightRows zq_neon_dot_weight_rows(const std::string& codec);
NeonDotWeightRows zq_neon_dot_weight_rows_form(const std::string& codec, NeonForm form);

}  // namespace detail

}  // namespace zorvane
