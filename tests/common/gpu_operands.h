// The inputs of a product node built on the CPU stream, laid out as its front
// lays them out for a GPU stream, so that tests can hand them to eval_gpu. A
// CPU node reads each matrix where it lies; the GPU kernels read rows one
// after another, and gather_qmm's sorted kernels the whole expert stack as one
// block, and float32 activations arrive cast to the node's bfloat16.
// Evaluated on the CPU.
#pragma once

#include <vector>

#include <mlx/mlx.h>

#include "core/codec.h"
#include "ops/gather_qmm.h"
#include "ops/quantized_matmul.h"

namespace zorvane::testing {

inline std::vector<mlx::core::array> gpu_operands(const mlx::core::array& y) {
  namespace mx = mlx::core;
  std::vector<mx::array> in = y.inputs();
  const mx::Stream cpu = mx::default_stream(mx::Device::cpu);
  in[0] = mx::astype(in[0], y.dtype(), cpu);
  for (size_t i = 0; i < 3 && i < in.size(); ++i) in[i] = zq_ensure_row_contiguous_matrix(in[i], cpu);
  if (const auto* g = dynamic_cast<const ZorqGatherQMM*>(&y.primitive())) {
    const ZorqCodec* c = codec_by_name(g->zorq_type());
    if (g->right_sorted() && g->transpose() && c && c->gather_rhs_contiguous)
      in[1] = mx::contiguous(in[1], false, cpu);
  }
  mx::eval(in);
  return in;
}

}  // namespace zorvane::testing
