// Host encoder kernels of the quantize operation: each block is encoded with
// the CPU block encoder of its codec, so the GPU path writes the CPU path's bytes.
//
// Buffers: 0 w (input), 1 wq (output), 2 block count (int32), 3 importance
// vector or w again, 4 has_imatrix (int32), 5 K (int32). The K-quants run one
// threadgroup of 256 threads per block, the 32-weight codecs one thread per block.
// A kernel cannot raise: a block holding a value its codec cannot hold (NaN,
// an infinity, a magnitude beyond the codec's limit), or whose importance
// values hold NaN, an infinity or a negative value, or whose written scale or
// minimum is not finite, is written as 0xFF bytes, whose scale decodes to NaN,
// so it never passes for an encoding.
#include <cstring>
#include <string>

#include "core/codec.h"
#include "encode/enc_limits.h"
#include "encode/encoders.h"
#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

template <typename T>
void encode_block(const Launch& l, const ZorqCodec& c, size_t b) {
  const size_t nblocks = size_t(l.scalar<int32_t>(2));
  const size_t K = size_t(l.scalar<int32_t>(5));
  if (b >= nblocks) return;
  const size_t B = size_t(c.weights_per_block);
  const T* w = l.in<T>(0, nblocks * B);
  uint8_t* wq = l.out<uint8_t>(1, nblocks * size_t(c.bytes_per_block));
  const float* slice = nullptr;
  if (l.scalar<int32_t>(4) == 1) {
    if (K == 0 || K % B != 0) l.fail(5, "K must be a positive multiple of the block size");
    slice = l.in<float>(3, K) + (b * B) % K;
  }
  uint8_t* block = wq + b * size_t(c.bytes_per_block);
  size_t bad = 0;
  if (!zq_holdable(w + b * B, B, zq_encode_limit(c.name, slice != nullptr)) ||
      (slice && zq_find_bad_importance(slice, B, bad))) {
    std::memset(block, 0xFF, size_t(c.bytes_per_block));
    return;
  }
  // One block alone: its importance slice starts at the pointer (length 0).
  zorq_quantize_dispatch(w + b * B, block, B, c.name, slice, 0);
  zq_poison_unwritable(*zq_scale_fields(c.name), block, size_t(c.bytes_per_block));
}

template <typename T>
gpu::host::KernelFn superblock_kernel(const ZorqCodec& c) {
  return [&c](const Launch& l, const Group& g) { encode_block<T>(l, c, g.id.x); };
}

template <typename T>
gpu::host::KernelFn per_thread_kernel(const ZorqCodec& c) {
  return [&c](const Launch& l, const Group& g) {
    g.for_each_thread([&](Size3 pos, Size3) { encode_block<T>(l, c, pos.x); });
  };
}

template <typename T>
void add_for_type(const char* type_word) {
  for (const char* name :
       {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"}) {
    const ZorqCodec& c = *codec_by_name(name);
    const std::string kname = "zorq_" + c.name + "_quantize_" + type_word + "_gs_" +
                              std::to_string(c.weights_per_block) + "_b_" + std::to_string(c.bits);
    if (c.weights_per_block >= 256) add_kernel(kname, superblock_kernel<T>(c));
    else add_kernel(kname, per_thread_kernel<T>(c));
  }
}

void register_quantize_kernels() {
  add_for_type<float>("float");
  add_for_type<float16_t>("float16_t");
  add_for_type<bfloat16_t>("bfloat16_t");
}

}  // namespace

ZQ_HOST_KERNELS(register_quantize_kernels);

}  // namespace zorvane::hostkernels
