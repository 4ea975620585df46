#include "encode/quantize.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>

#include "core/codec.h"
#include "core/zq_memory.h"
#include "encode/enc_common.h"
#include "encode/enc_limits.h"
#include "encode/encoders.h"
#include "gpu/gpu.h"
#include "ops/cpu_task.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"
#include "ops/wire_front.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("[zorvane.quantize] " + what);
}

std::string shape_text(const mx::Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
  return s + ")";
}

bool is_iq(const std::string& codec) { return codec.rfind("iq", 0) == 0; }

bool encodable_dtype(mx::Dtype t) {
  return t == mx::float32 || t == mx::float16 || t == mx::bfloat16;
}

// Shortest decimal form that reads back as the same float; NaN and the
// infinities by name.
std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Row r of a tensor of `shape` (rows along the last axis), with its index
// when there is more than one leading axis.
std::string row_text(size_t r, const mx::Shape& shape) {
  std::string s = "row " + std::to_string(r);
  if (shape.size() <= 2) return s;
  std::string index;
  for (int a = int(shape.size()) - 2; a >= 0; --a) {
    const size_t n = size_t(shape[a]);
    index = std::to_string(r % n) + (index.empty() ? "" : ", ") + index;
    r /= n;
  }
  return s + " (index (" + index + "))";
}

[[noreturn]] void refuse_row(const std::string& codec, bool weighted, const ZqUnholdable& at,
                             const mx::Shape& shape) {
  throw std::runtime_error(
      "[zorvane.quantize] codec '" + codec + "' cannot hold " + row_text(at.row, shape) +
      ": its value at column " + std::to_string(at.column) + " is " + float_text(at.value) +
      "; the largest magnitude " + codec + " encodes" +
      (weighted ? " with an importance vector" : "") + " is " +
      float_text(zq_encode_limit(codec, weighted)) + ".");
}

[[noreturn]] void refuse_importance(const std::string& codec, size_t column, float value) {
  throw std::runtime_error("[zorvane.quantize] codec '" + codec +
                           "' cannot use the importance vector: its value at column " +
                           std::to_string(column) + " is " + float_text(value) +
                           "; importance values must be finite and not negative.");
}

// Encodes the rows in chunks of about 64 KiB of input, each scanned for a
// value the codec cannot hold while it is in the cache. The legacy codecs
// encode a chunk faster than a pass of its own would fetch it from memory, and
// their encoders take any value (rounding saturates), so their chunks are
// scanned just after they are encoded; the others' before. Every chunk's
// blocks are then read back for a scale or minimum that float16 could not
// hold: the limits come from sampling the searches, this check makes sure
// nothing non-finite passes for an encoding. Any refusal leaves the
// evaluation's outputs filled with all-one bits (zq_queue_cpu), whatever was
// encoded before it.
template <typename T>
void encode_rows(const mx::array& w, const float* imatrix, uint8_t* out, size_t n, size_t K,
                 const std::string& codec) {
  if (K == 0) return;
  const T* x = w.data<T>();
  const bool weighted = imatrix != nullptr;
  size_t bad = 0;
  if (weighted && zq_find_bad_importance(imatrix, K, bad)) {
    refuse_importance(codec, bad, imatrix[bad]);
  }
  const float limit = zq_encode_limit(codec, weighted);
  const ZorqCodec& c = *codec_by_name(codec);
  const bool legacy = c.weights_per_block == 32 && !is_iq(codec);
  // The vector as the searches read it, formed once here rather than for
  // every chunk: the dispatch finds each of its blocks in that form already
  // and reads it as it is. The legacy codecs read no importance.
  std::vector<float> scratch;
  const float* searched =
      legacy ? imatrix : zq_search_importance(imatrix, K, K, size_t(c.weights_per_block), scratch);
  const size_t row_bytes = K / size_t(c.weights_per_block) * size_t(c.bytes_per_block);
  const size_t rows = n / K, chunk = std::max<size_t>(1, (size_t(64) << 10) / (sizeof(T) * K));
  for (size_t r = 0; r < rows; r += chunk) {
    const size_t m = std::min(chunk, rows - r);
    auto scan = [&] {
      ZqUnholdable at;
      if (zq_find_unholdable(x + r * K, m, K, limit, at)) {
        at.row += r;
        refuse_row(codec, weighted, at, w.shape());
      }
    };
    if (!legacy) scan();
    zorq_quantize_dispatch(x + r * K, out + r * row_bytes, m * K, codec, searched, K);
    if (legacy) scan();
    zq_check_written_rows(codec, x + r * K, out + r * row_bytes, r, m, K, w.shape());
  }
}

void encode_tensor(const mx::array& w, const float* imatrix, uint8_t* out, size_t n, size_t K,
                   const std::string& codec) {
  switch (w.dtype()) {
    case mx::float32:
      encode_rows<float>(w, imatrix, out, n, K, codec);
      break;
    case mx::float16:
      encode_rows<float16_t>(w, imatrix, out, n, K, codec);
      break;
    case mx::bfloat16:
      encode_rows<bfloat16_t>(w, imatrix, out, n, K, codec);
      break;
    default:
      throw std::runtime_error(
          "[zorvane] quantize: only float32/float16/bfloat16 inputs are supported.");
  }
}

// The shapes the encoders rely on; checked by the front and again by the CPU
// evaluation, which a shape-free compiled replay reaches with new shapes.
void check_whole_blocks(int K, const ZorqCodec& c) {
  if (K % c.weights_per_block != 0) {
    refuse("Last dim (" + std::to_string(K) + ") must be a multiple of weights_per_block (" +
           std::to_string(c.weights_per_block) + ") for codec '" + c.name + "'.");
  }
}

void check_imatrix_length(const mx::array& imatrix, int K) {
  if (imatrix.ndim() != 1 || imatrix.shape(0) != K) {
    refuse("imatrix shape must be [K]=(" + std::to_string(K) + ",) but got " +
           shape_text(imatrix.shape()) + ".");
  }
}

void alloc_outputs(std::vector<mx::array>& outputs) {
  zq_alloc_outputs(outputs, "quantize");
  // The placeholder is never encoded into; a zero keeps whatever the heap
  // held before out of the caller's hands.
  outputs[1].data<uint8_t>()[0] = 0;
}

}  // namespace

template <typename T>
void zq_check_written_rows(const std::string& codec, const T* x, const uint8_t* out,
                           size_t first_row, size_t rows, size_t K, const mx::Shape& shape) {
  const ZorqCodec& c = *codec_by_name(codec);
  const size_t B = size_t(c.weights_per_block), per_row = K / B;
  size_t block = 0;
  bool minimum = false;
  if (!zq_find_unwritable(*zq_scale_fields(codec), out, rows * per_row,
                          size_t(c.bytes_per_block), block, minimum)) {
    return;
  }
  const T* first = x + block / per_row * K + block % per_row * B;
  float amax = 0;
  for (size_t k = 0; k < B; ++k) amax = std::max(amax, std::fabs(zq_load(first + k)));
  const size_t column = block % per_row * B;
  throw std::runtime_error("[zorvane.quantize] codec '" + codec + "' cannot hold " +
                           row_text(first_row + block / per_row, shape) +
                           ": its block of columns " +
                           std::to_string(column) + " to " + std::to_string(column + B - 1) +
                           " (largest magnitude " + float_text(amax) + ") needs a " +
                           (minimum ? "minimum" : "scale") + " beyond float16's range.");
}

#define ZQ_INSTANTIATE(T)                                                                     \
  template void zq_check_written_rows<T>(const std::string&, const T*, const uint8_t*, size_t, \
                                         size_t, size_t, const mx::Shape&);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

std::vector<mx::array> quantize(const mx::array& w, const std::string& zorq_type,
                                const std::optional<mx::array>& imatrix, StreamOrDevice stream) {
  const ZorqCodec* codec = codec_by_name(zorq_type);
  if (!codec) refuse(zq_unknown_codec(zorq_type));
  if (!codec->encode_supported) refuse("Encode is not supported for codec '" + zorq_type + "'.");
  zq_refuse_float64(w.dtype(), "w", "[zorvane.quantize] ");
  if (!mx::issubdtype(w.dtype(), mx::floating)) {
    refuse("w must be a real floating tensor (float32, float16, or bfloat16).");
  }
  if (w.ndim() == 0) refuse("w must have at least 1 dimension.");
  const int K = w.shape(-1);
  check_whole_blocks(K, *codec);
  if (imatrix) {
    if (imatrix->dtype() != mx::float32) refuse("imatrix must be float32.");
    check_imatrix_length(*imatrix, K);
  } else if (codec->requires_imatrix) {
    refuse("codec '" + zorq_type +
           "' requires an importance matrix (imatrix); ggml rejects encoding it without one.");
  }

  mx::Stream s = zq_to_stream(stream);
  // The IQ codecs have CPU encoders only. A CPU stream of the caller's is kept:
  // it may be the only one with a thread, as in a child made by fork().
  if (is_iq(zorq_type) && s.device.type != mx::Device::cpu)
    s = mx::default_stream(mx::Device(mx::Device::cpu, 0));

  std::vector<mx::array> inputs{zq_row_contiguous(w, s)};
  if (imatrix) inputs.push_back(zq_row_contiguous(*imatrix, s));

  auto prim = std::make_shared<ZorqQuantize>(s, zorq_type, codec->weights_per_block, codec->bits);
  auto shapes = prim->output_shapes(inputs);
  return mx::array::make_arrays(std::move(shapes), {mx::uint8, mx::uint8}, std::move(prim),
                                std::move(inputs));
}

bool ZorqQuantize::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZorqQuantize&>(other);
  return zorq_type_ == o.zorq_type_ && group_size_ == o.group_size_ && bits_ == o.bits_;
}

std::vector<mx::Shape> ZorqQuantize::output_shapes(const std::vector<mx::array>& inputs) {
  const ZorqCodec* codec = codec_by_name(zorq_type_);
  mx::Shape wq = inputs[0].shape();
  const int64_t row_bytes = int64_t(codec->bytes_per_block) * (wq.back() / codec->weights_per_block);
  wq.back() = zq_dim(row_bytes, "[zorvane.quantize] ",
                     "w (last dim of " + std::to_string(wq.back()) + " weights)");
  return {wq, {1}};
}

void ZorqQuantize::eval_cpu(const std::vector<mx::array>& inputs,
                            std::vector<mx::array>& outputs) {
  const mx::array& w = inputs[0];
  const bool has_imatrix = inputs.size() > 1;
  check_whole_blocks(w.shape(-1), *codec_by_name(zorq_type_));
  if (has_imatrix) check_imatrix_length(inputs[1], w.shape(-1));
  // Refuse here rather than in the closure, so the error reaches the
  // evaluating thread instead of MLX's stream worker.
  if (!encodable_dtype(w.dtype())) {
    throw std::runtime_error(
        "[zorvane] quantize: only float32/float16/bfloat16 inputs are supported.");
  }
  alloc_outputs(outputs);
  const size_t n = w.size();
  const uint64_t K = uint64_t(w.shape(-1));
  zq_queue_cpu("quantize", "the encoding", stream(), inputs, outputs,
               [has_imatrix, n, K, codec = zorq_type_](auto in, auto outs) {
    const float* im = has_imatrix ? in[1].template data<float>() : nullptr;
    encode_tensor(in[0], im, outs[0].template data<uint8_t>(), n, size_t(K), codec);
  });
}

void ZorqQuantize::eval_gpu(const std::vector<mx::array>& inputs,
                            std::vector<mx::array>& outputs) {
  gpu::Device& device = gpu::device(stream().device);
  alloc_outputs(outputs);
  const mx::array& w = inputs[0];
  mx::array& wq = outputs[0];
  const bool has_imatrix = inputs.size() > 1;
  const ZorqCodec* codec = codec_by_name(zorq_type_);

  // The dtype word refuses float64 before anything is fetched or encoded.
  std::ostringstream kname;
  kname << zq_kname_prefix(zorq_type_) << "quantize_" << zq_type_string(w.dtype()) << "_gs_"
        << group_size_ << "_b_" << bits_;

  const size_t blocks = wq.size() / size_t(codec->bytes_per_block);
  if (blocks == 0) return;  // nothing to encode: launch nothing
  if (blocks > size_t(INT_MAX)) {
    throw std::runtime_error("[zorvane] quantize: too many blocks for one GPU dispatch.");
  }
  const int32_t nblocks = int32_t(blocks);

  auto& enc = gpu::get_command_encoder(stream());
  gpu::Kernel* kernel = zq_get_kernel(device, kname.str());
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(w, 0);
  enc.set_output_array(wq, 1);
  enc.set_bytes(nblocks, 2);
  enc.set_input_array(has_imatrix ? inputs[1] : w, 3);
  enc.set_bytes(int32_t(has_imatrix ? 1 : 0), 4);
  enc.set_bytes(int32_t(w.shape(-1)), 5);
  if (group_size_ >= 256) {
    enc.dispatch_threadgroups({blocks, 1, 1}, {256, 1, 1});
  } else {
    const size_t group = std::min(gpu::max_threads_per_threadgroup(kernel), blocks);
    enc.dispatch_threads({blocks, 1, 1}, {group, 1, 1});
  }
}

}  // namespace zorvane
