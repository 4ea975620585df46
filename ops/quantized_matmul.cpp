#include "ops/quantized_matmul.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/utils.h>

#include "core/codec.h"
#include "core/zq_memory.h"
#include "core/zq_qmm_cpu.h"
#include "ops/cpu_matrices.h"
#include "ops/cpu_task.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"
#include "ops/wire_front.h"

namespace zorvane {

using mlx::core::array;
using mlx::core::Dtype;
using mlx::core::Shape;
using mlx::core::Stream;

namespace {

// Strings made once: the checks an evaluation repeats take them without an allocation.
const std::string kQmm = "[zorvane.quantized_matmul] ";
const std::string kQmvBias = "[zorvane.quantized_matmul_qmv_bias] ";

// The batch matrices of x (leading dimensions broadcast, strided or not) all
// against the one weight matrix, which they go through together. X is x's
// element type, T the result's (bfloat16 for float32 x).
template <typename X, typename T>
void qmm_batches(const array& x, const array& w, array& out, int M, int N, int K, int64_t B,
                 bool transpose, const std::string& codec) {
  ZqMatrices<X> matrices(x);
  std::vector<const X*> xs =
      zq_vector<const X*>(size_t(B), "the list of pointers to the batch matrices of x");
  for (int64_t j = 0; j < B; ++j) xs[size_t(j)] = matrices.at(j);
  ZqRowMajorMatrices<uint8_t> weights(w);
  zorq_qmm_cpu_strided<X, T>(out.data<T>(), xs.data(), size_t(B), matrices.steps(), weights[0], M,
                             N, K, transpose, codec);
}

// The shapes the product relies on; checked by the front and again by the
// CPU evaluation, which a shape-free compiled replay reaches with new shapes.
void check_qmm_shapes(const array& x, const array& w, const ZorqCodec& c, bool transpose,
                      const std::string& prefix = kQmm) {
  zq_require_rank(w, "w", 2, prefix);
  zq_require_rank(x, "x", 1, prefix);
  // One weight matrix per call: a stacked w would otherwise be read as its
  // first matrix only. Stacks of experts go through gather_qmm.
  if (w.ndim() >= 3)
    throw std::invalid_argument(prefix +
                                "batched (>2D) weights are not supported; use gather_qmm for "
                                "mixture-of-experts.");
  zq_check_inner(x, w, c, transpose, prefix);
}

}  // namespace

array zq_ensure_row_contiguous_matrix(const array& a, Stream s) {
  // The strides of an array not yet evaluated are only a guess (a lazy view
  // gets its own when evaluated), so such an array goes through a contiguous
  // node, which shares the buffer when the result is row-contiguous after all.
  if (a.ndim() == 0) return a;
  if (zq_evaluated(a) && zq_rows_row_major(a)) return a;
  return mlx::core::contiguous(a, false, s);
}

array zq_matrix_operand(const array& a, Stream s) {
  if (s.device.type == mlx::core::Device::DeviceType::cpu) return a;
  return zq_ensure_row_contiguous_matrix(a, s);
}

array zq_activation_operand(const array& x, Dtype dtype, Stream s) {
  if (s.device.type == mlx::core::Device::DeviceType::cpu) return x;
  return zq_ensure_row_contiguous_matrix(mlx::core::astype(x, dtype, s), s);
}

array quantized_matmul(array x, array w, array scales, const std::string& zorq_type,
                       bool transpose, StreamOrDevice s) {
  return zq_quantized_matmul(std::move(x), std::move(w), std::move(scales), zorq_type, transpose,
                             s, kQmm);
}

array zq_quantized_matmul(array x, array w, array scales, const std::string& zorq_type,
                          bool transpose, StreamOrDevice s, const std::string& prefix) {
  const ZorqCodec* c = zq_wire_codec(w, zorq_type, prefix);
  check_qmm_shapes(x, w, *c, transpose, prefix);
  const Dtype dtype = zq_floating_compute_dtype(x, prefix);

  const Stream stream = zq_to_stream(s);
  x = zq_activation_operand(x, dtype, stream);
  w = zq_matrix_operand(w, stream);
  scales = zq_matrix_operand(scales, stream);
  Shape out_shape = x.shape();
  out_shape.back() = transpose ? w.shape(-2) : zq_expanded_dim(w, *c, prefix);
  return array(std::move(out_shape), dtype,
               std::make_shared<ZorqMatmul>(stream, zorq_type, c->weights_per_block, c->bits,
                                            transpose),
               {x, w, scales});
}

std::vector<Shape> ZorqMatmul::output_shapes(const std::vector<array>& inputs) {
  const ZorqCodec* c = codec_by_name(zorq_type_);
  if (!c) throw std::runtime_error("[zorvane] quantized_matmul: unsupported codec: " + zorq_type_);
  const array& x = inputs[0];
  const array& w = inputs[1];
  Shape shape = x.shape();
  shape.back() = transpose_ ? w.shape(-2) : zq_expanded_dim(w, *c, kQmm);
  return {shape};
}

bool ZorqMatmul::is_equivalent(const mlx::core::Primitive& other) const {
  const auto& o = static_cast<const ZorqMatmul&>(other);
  return same_codec(o) && transpose_ == o.transpose_;
}

std::vector<array> ZorqMatmul::vjp(const std::vector<array>& primals,
                                   const std::vector<array>& cotangents,
                                   const std::vector<int>& argnums, const std::vector<array>&) {
  std::vector<array> grads;
  for (int arg : argnums) {
    if (arg == 0) {
      // Back to x's own dtype, as through a cast of x to the compute dtype.
      grads.push_back(mlx::core::astype(quantized_matmul(cotangents[0], primals[1], primals[2],
                                                         zorq_type_, !transpose_, stream()),
                                        primals[0].dtype(), stream()));
    } else if (arg == 1) {
      throw std::invalid_argument(
          "[zorvane] quantized_matmul vjp: no gradient wrt the quantized weights (the zorq base "
          "is frozen).");
    } else {
      throw std::invalid_argument("[zorvane] quantized_matmul vjp: no gradient wrt scales.");
    }
  }
  return grads;
}

void ZorqMatmul::eval_cpu(const std::vector<array>& inputs, array& out) {
  check_qmm_shapes(inputs[0], inputs[1], *codec_by_name(zorq_type_), transpose_);
  zq_alloc(out, "quantized_matmul");
  zq_queue_cpu("quantized_matmul", "the product's lists", stream(), inputs, std::span(&out, 1),
               [transpose = transpose_, codec = zorq_type_](auto in, auto outs) {
    const array &x = in[0], &w = in[1];
    array& out = outs[0];
    const int K = x.shape(-1);
    const int M = x.ndim() >= 2 ? x.shape(-2) : 1;
    const int N = out.shape(-1);
    // Counted from the output so that K = 0 still writes its zeros.
    const int64_t mn = int64_t(M) * N;
    const int64_t B = mn == 0 ? 0 : int64_t(out.size()) / mn;
    if (zq_computes_in(x, out)) {
      switch (x.dtype()) {
        case mlx::core::float32:
          return qmm_batches<float, bfloat16_t>(x, w, out, M, N, K, B, transpose, codec);
        case mlx::core::float16:
          return qmm_batches<float16_t, float16_t>(x, w, out, M, N, K, B, transpose, codec);
        case mlx::core::bfloat16:
          return qmm_batches<bfloat16_t, bfloat16_t>(x, w, out, M, N, K, B, transpose, codec);
        default:
          break;
      }
    }
    throw std::runtime_error(
        "[zorvane] quantized_matmul: only float32/float16/bfloat16 inputs are supported.");
  });
}

// ---- bias-fused matrix-vector ----

namespace {

// The shapes the bias-fused product relies on: x one row of w's expanded
// width, bias one value per row of w.
void check_qmv_bias_shapes(const array& x, const array& w, const array& bias, const ZorqCodec& c) {
  zq_require_rank(x, "x", 1, kQmvBias);
  zq_check_inner(x, w, c, true, kQmvBias, false);
  const int64_t N = w.shape(0);
  if (bias.ndim() != 1 || int64_t(bias.shape(0)) != N) {
    std::ostringstream msg;
    msg << kQmvBias << "bias must be 1D with length " << N << " (the output dim), got shape "
        << bias.shape() << ".";
    throw std::invalid_argument(msg.str());
  }
  // Counted from the leading dimensions, as a row of K = 0 is still a row; an
  // x of size 0 may have more rows than 64 bits count.
  const Shape& shape = x.shape();
  if (std::any_of(shape.begin(), shape.end() - 1, [](int d) { return d != 1; })) {
    int64_t rows = 1;
    bool past = false;
    for (auto d = shape.begin(); d + 1 < shape.end(); ++d)
      past = __builtin_mul_overflow(rows, int64_t(*d), &rows) || past;
    const bool none = std::find(shape.begin(), shape.end() - 1, 0) != shape.end() - 1;
    throw std::invalid_argument(std::string(kQmvBias) +
                                "decode-only: x must carry exactly one row (got " +
                                (none ? "0" : past ? "at least 2^63" : std::to_string(rows)) +
                                "). Use quantized_matmul() + a separate add for prefill/verify "
                                "shapes.");
  }
}

}  // namespace

array quantized_matmul_qmv_bias(array x, array w, array scales, array bias,
                                const std::string& zorq_type, StreamOrDevice s) {
  if (zorq_type != "q8_0")
    throw std::invalid_argument(std::string(kQmvBias) + "only zorq_type 'q8_0' is wired so far, got '" +
                                zorq_type + "'.");
  if (w.dtype() != mlx::core::uint8)
    throw std::invalid_argument(std::string(kQmvBias) + "w must be uint8 (raw GGUF wire bytes).");
  if (w.ndim() != 2)
    throw std::invalid_argument(std::string(kQmvBias) +
                                "w must be 2D (this op is not batched); use gather_qmm for "
                                "mixture-of-experts.");
  const ZorqCodec* c = codec_by_name(zorq_type);
  check_qmv_bias_shapes(x, w, bias, *c);
  const Dtype dtype = zq_floating_compute_dtype(x, kQmvBias);

  const Stream stream = zq_to_stream(s);
  x = zq_activation_operand(x, dtype, stream);
  w = zq_matrix_operand(w, stream);
  scales = zq_matrix_operand(scales, stream);
  bias = zq_row_contiguous(mlx::core::astype(bias, dtype, stream), stream);
  Shape out_shape = x.shape();
  out_shape.back() = w.shape(0);
  return array(std::move(out_shape), dtype,
               std::make_shared<ZorqQmvBias>(stream, zorq_type, c->weights_per_block, c->bits),
               {x, w, scales, bias});
}

std::vector<Shape> ZorqQmvBias::output_shapes(const std::vector<array>& inputs) {
  Shape shape = inputs[0].shape();
  shape.back() = inputs[1].shape(-2);
  return {shape};
}

bool ZorqQmvBias::is_equivalent(const mlx::core::Primitive& other) const {
  return same_codec(static_cast<const ZorqQmvBias&>(other));
}

namespace {

// out[n] += bias[n], one addition in the element type per element.
template <typename T>
void add_bias(T* out, const T* bias, int N) {
  for (int n = 0; n < N; ++n) zq_store(out + n, zq_load(out + n) + zq_load(bias + n));
}

template <typename X, typename T>
void qmv_bias_cpu(const array& x, const array& w, const array& bias, array& out,
                  const std::string& codec) {
  const int K = x.shape(-1), N = out.shape(-1);
  ZqMatrices<X> row(x);
  const X* first = row.at(0);
  ZqRowMajorMatrices<uint8_t> weights(w);
  zorq_qmm_cpu_strided<X, T>(out.data<T>(), &first, 1, row.steps(), weights[0], 1, N, K, true,
                             codec);
  add_bias(out.data<T>(), bias.data<T>(), N);
}

}  // namespace

void ZorqQmvBias::eval_cpu(const std::vector<array>& inputs, array& out) {
  check_qmv_bias_shapes(inputs[0], inputs[1], inputs[3], *codec_by_name(zorq_type_));
  zq_alloc(out, "quantized_matmul_qmv_bias");
  zq_queue_cpu("quantized_matmul_qmv_bias", "the product's lists", stream(), inputs,
               std::span(&out, 1), [codec = zorq_type_](auto in, auto outs) {
    const array &x = in[0], &w = in[1], &bias = in[3];
    array& out = outs[0];
    if (zq_computes_in(x, out) && bias.dtype() == out.dtype()) {
      switch (x.dtype()) {
        case mlx::core::float32:
          return qmv_bias_cpu<float, bfloat16_t>(x, w, bias, out, codec);
        case mlx::core::float16:
          return qmv_bias_cpu<float16_t, float16_t>(x, w, bias, out, codec);
        case mlx::core::bfloat16:
          return qmv_bias_cpu<bfloat16_t, bfloat16_t>(x, w, bias, out, codec);
        default:
          break;
      }
    }
    throw std::runtime_error(
        "[zorvane] quantized_matmul_qmv_bias: only float32/float16/bfloat16 inputs are "
        "supported.");
  });
}

}  // namespace zorvane
