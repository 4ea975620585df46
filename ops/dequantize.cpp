#include "ops/dequantize.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>

#include "core/codec.h"
#include "core/zq_memory.h"
#include "core/zq_qmm_cpu.h"
#include "gpu/gpu.h"
#include "ops/cpu_task.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"
#include "ops/wire_front.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

const char* const kDequantize = "[zorvane.dequantize] ";

[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument(kDequantize + what);
}

mx::Shape decoded_shape(const mx::Shape& w_shape, const ZorqCodec& c) {
  mx::Shape shape = w_shape;
  const int64_t weights = int64_t(shape.back()) / c.bytes_per_block * c.weights_per_block;
  shape.back() = zq_dim(weights, kDequantize, zq_wire_row_arg(shape.back()));
  return shape;
}

// The decoders read whole blocks; checked by the front and again by the CPU
// evaluation, which a shape-free compiled replay reaches with new shapes.
void check_whole_blocks(const mx::array& w, const ZorqCodec& c) {
  const int last = w.shape().back();
  if (last % c.bytes_per_block != 0)
    refuse("Last dim (" + std::to_string(last) + ") must be a multiple of bytes_per_block (" +
           std::to_string(c.bytes_per_block) + ") for codec '" + c.name + "'.");
}

// The GPU kernel counts elements in a 32-bit signed integer.
constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

// MLX hands large buffers straight to malloc, which maps them afresh for every
// call, so decoding would fault the output in one 4 KiB page at a time. Huge
// pages let the kernel do it 2 MiB at a time. Advice only: the buffer stays
// MLX's, its contents are unchanged, and a refusal changes nothing.
void prefer_huge_pages(void* p, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  constexpr size_t kHugePage = size_t(2) << 20;
  if (bytes < 2 * kHugePage) return;  // too small to hold an aligned huge page
  const uintptr_t page = uintptr_t(getpagesize());
  const uintptr_t lo = (uintptr_t(p) + page - 1) & ~(page - 1);
  const uintptr_t hi = (uintptr_t(p) + bytes) & ~(page - 1);
  madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
}

template <typename T>
void decode(const mx::array& w, mx::array& out, const std::string& codec) {
  prefer_huge_pages(out.data<T>(), out.nbytes());
  zorq_dequantize_parallel(w.data<uint8_t>(), out.data<T>(), out.size(), codec);
}

}  // namespace

mx::array dequantize(const mx::array& w, const mx::array& scales, const std::string& zorq_type,
                     std::optional<mx::Dtype> dtype, StreamOrDevice s) {
  if (w.dtype() != mx::uint8) refuse("w must be uint8 (raw GGUF wire bytes).");
  if (w.ndim() < 1) refuse("w must have at least 1 dimension.");
  const ZorqCodec* c = codec_by_name(zorq_type);
  if (!c) refuse(zq_unknown_codec(zorq_type));
  check_whole_blocks(w, *c);
  const mx::Dtype out_type = dtype.value_or(mx::float16);
  zq_refuse_float64(out_type, "dtype", "[zorvane.dequantize] ");
  if (!mx::issubdtype(out_type, mx::floating))
    refuse("Only real floating output dtypes are supported.");
  mx::Stream stream = zq_to_stream(s);
  // The CPU decoders count in 64 bits; only the GPU kernel's grid is 32-bit.
  const int64_t weights = int64_t(w.size()) / c->bytes_per_block * c->weights_per_block;
  if (stream.device == mx::Device::gpu && (int64_t(w.size()) > kMaxElements || weights > kMaxElements))
    refuse("w of " + std::to_string(w.size()) + " bytes decodes to " + std::to_string(weights) +
           " weights; on the GPU both must stay below 2^31.");

  mx::array wc = zq_row_contiguous(w, stream);
  auto prim = std::make_shared<ZorqDequantize>(stream, zorq_type, c->weights_per_block, c->bits);
  return mx::array(decoded_shape(w.shape(), *c), out_type, std::move(prim), {wc, scales});
}

void ZorqDequantize::eval_cpu(const std::vector<mx::array>& inputs,
                              std::vector<mx::array>& outputs) {
  check_whole_blocks(inputs[0], *codec_by_name(zorq_type_));
  zq_alloc(outputs[0], "dequantize");
  zq_queue_cpu("dequantize", "the decoding", stream(), inputs, outputs,
               [codec = zorq_type_](auto in, auto outs) {
    const mx::array& w = in[0];
    mx::array& out = outs[0];
    switch (out.dtype()) {
      case mx::float32: decode<float>(w, out, codec); break;
      case mx::float16: decode<float16_t>(w, out, codec); break;
      case mx::bfloat16: decode<bfloat16_t>(w, out, codec); break;
      default:
        throw std::runtime_error(
            "[zorvane] dequantize: only float32/float16/bfloat16 outputs are supported.");
    }
  });
}

void ZorqDequantize::eval_gpu(const std::vector<mx::array>& inputs,
                              std::vector<mx::array>& outputs) {
  const mx::array& w = inputs[0];
  const mx::array& scales = inputs[1];
  mx::array& out = outputs[0];
  zq_alloc(out, "dequantize");
  if (out.size() == 0) return;  // nothing to decode: no dispatch
  const int32_t n = zq_kernel_int(int64_t(out.size()), "dequantize", "output elements");

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const std::string kname = zq_kname_prefix(zorq_type_) + "dequantize_" +
                            zq_type_string(out.dtype()) + "_gs_" + std::to_string(group_size_) +
                            "_b_" + std::to_string(bits_);
  gpu::Kernel* kernel = zq_get_kernel(d, kname);
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(w, 0);
  enc.set_input_array(scales, 1);
  enc.set_output_array(out, 2);
  enc.set_bytes(n, 3);
  const size_t group = std::min<size_t>(size_t(n), gpu::max_threads_per_threadgroup(kernel));
  enc.dispatch_threads({size_t(n), 1, 1}, {group, 1, 1});
}

bool ZorqDequantize::is_equivalent(const mx::Primitive& other) const {
  return same_codec(static_cast<const ZorqDequantize&>(other));
}

std::vector<mx::Shape> ZorqDequantize::output_shapes(const std::vector<mx::array>& inputs) {
  const ZorqCodec* c = codec_by_name(zorq_type_);
  if (!c) throw std::invalid_argument("[zorvane.dequantize] Unknown zorq_type: '" + zorq_type_ + "'.");
  return {decoded_shape(inputs[0].shape(), *c)};
}

}  // namespace zorvane
