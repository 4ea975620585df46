// Running a sparse-attention-family node on the host GPU backend: the node is
// built by its front on the CPU stream (checks, casts, copies), its prepared
// inputs are evaluated there, and a copy of its primitive on a GPU stream runs
// eval_gpu on them.
#pragma once

#ifndef __APPLE__

#include <memory>
#include <stdexcept>
#include <vector>

#include <mlx/mlx.h>

#include "fused/dsa.h"
#include "gpu/host.h"

namespace dsa_host {

namespace mx = mlx::core;
using namespace zorvane;

inline const mx::Stream& gpu_stream() {
  static const mx::Stream s(0, mx::Device::gpu);
  return s;
}

// The same primitive on stream `s`.
inline std::shared_ptr<mx::Primitive> on_stream(const mx::Primitive& p, const mx::Stream& s) {
  if (auto* a = dynamic_cast<const ZQDsaSparseAttention*>(&p))
    return std::make_shared<ZQDsaSparseAttention>(s, a->scale(), a->q_offset(),
                                                  a->compress_ratio(), a->local_window());
  if (auto* a = dynamic_cast<const ZQDsaIndexerScores*>(&p))
    return std::make_shared<ZQDsaIndexerScores>(s, a->causal(), a->weights_lh(),
                                                a->unused_causal_prefix_topk(),
                                                a->skip_causal_future_store(), a->causal_q_offset(),
                                                a->compress_ratio());
  if (auto* a = dynamic_cast<const ZQDsaTopKIndices*>(&p))
    return std::make_shared<ZQDsaTopKIndices>(s, a->topk(), a->bucketed(),
                                              a->causal_valid_prefix(), a->q_offset(),
                                              a->compress_ratio());
  if (auto* a = dynamic_cast<const ZQDsaIndexerScoreDecode*>(&p))
    return std::make_shared<ZQDsaIndexerScoreDecode>(s, a->q_offset(), a->ratio());
  if (dynamic_cast<const ZQDsaIndexerQat*>(&p)) return std::make_shared<ZQDsaIndexerQat>(s);
  if (auto* a = dynamic_cast<const ZQDsaKvQat*>(&p)) return std::make_shared<ZQDsaKvQat>(s, a->n_rot());
  throw std::logic_error("not a sparse-attention-family node");
}

// Evaluates the node `y` (built on the CPU stream) through eval_gpu on the
// host backend; the GPU stream's dispatch records are reset first.
inline mx::array eval_on_host_gpu(const mx::array& y) {
  std::vector<mx::array> inputs = y.inputs();
  mx::eval(inputs);
  gpu::host::reset(gpu_stream());
  std::vector<mx::array> outs{mx::array(y.shape(), y.dtype(), nullptr, {})};
  on_stream(y.primitive(), gpu_stream())->eval_gpu(inputs, outs);
  return outs[0];
}

inline const std::vector<gpu::host::DispatchRecord>& dispatches() {
  return gpu::host::dispatches(gpu_stream());
}

}  // namespace dsa_host

#endif
