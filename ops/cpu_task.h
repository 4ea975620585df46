// The CPU evaluations' outputs, allocated, computed on a stream's thread, and
// what they hold when the evaluation fails.
//
// MLX counts a node's outputs as evaluated once the work it queued has run,
// even when that work threw: a second mx.eval returns at once and reads see
// whatever the buffers hold, which after a failure half way is a partial
// product that looks like a result. So before an error leaves an evaluation
// whose outputs are allocated, every output is filled with all-one bits: a NaN
// in every element of a floating output (all-one bits are a NaN in every IEEE
// format) and, in wire bytes, blocks whose scales decode to NaN (the fp16 scale
// of every codec reads 0xFFFF; iq1_m assembles its scale from the top nibbles
// of its scale words, 0xFFFF too). Now and then MLX has not yet counted the
// node as evaluated when the error reaches the caller; the next read then
// computes it again.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <mlx/array.h>
#include <mlx/backend/cpu/encoder.h>

#include "core/zq_memory.h"
#include "ops/kernel_access.h"

namespace zorvane {

// Fills every allocated output as a failed evaluation leaves it.
inline void zq_poison(std::span<mlx::core::array> outputs) noexcept {
  for (mlx::core::array& o : outputs) {
    if (!o.data_shared_ptr() || !o.buffer().ptr()) continue;  // never allocated
    std::memset(o.data<uint8_t>(), 0xFF, o.nbytes());
  }
}

// Runs `step`, a part of the CPU evaluation of operation `op` that comes
// after its outputs are allocated. A failed allocation in it is reported
// under `op`, a bare std::bad_alloc as memory for `what`; whatever it throws,
// the outputs are filled first (zq_poison). Work on the worker pool has ended
// by then: a parallel loop returns or throws only once all its chunks have.
template <typename F>
void zq_output_step(const char* op, const char* what, std::span<mlx::core::array> outputs,
                    F&& step) {
  try {
    zq_name_failures(op, what, std::forward<F>(step));
  } catch (...) {
    zq_poison(outputs);
    throw;
  }
}

// Gives every output a buffer (zq_alloc). When one cannot have one, the
// error leaves on the calling thread, where MLX computes the node again at
// the next evaluation; those already allocated are filled all the same.
inline void zq_alloc_outputs(std::span<mlx::core::array> outputs, const char* op) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    try {
      zq_alloc(outputs[i], op);
    } catch (...) {
      zq_poison(outputs.first(i));
      throw;
    }
  }
}

// Queues `work` on the CPU thread of stream `s` for a node of operation `op`
// whose outputs are allocated. `work` is called with (weak copies of) the
// node's inputs and outputs and runs as a step (zq_output_step) whose own
// allocations are for `what`. The queueing's own allocations (the task, the
// copies, MLX's encoder) are named as the task's; a failure there leaves on
// the calling thread without filling the outputs: the task may be queued
// already, and MLX computes the node again at the next evaluation.
template <typename F>
void zq_queue_cpu(const char* op, const char* what, const mlx::core::Stream& s,
                  const std::vector<mlx::core::array>& inputs,
                  std::span<mlx::core::array> outputs, F&& work) {
  zq_name_failures(op, "the task queued on MLX's CPU stream", [&] {
    auto& enc = zq_cpu_encoder(s);
    std::vector<mlx::core::array> ins, outs;
    ins.reserve(inputs.size());
    outs.reserve(outputs.size());
    for (const mlx::core::array& in : inputs) {
      enc.set_input_array(in);
      ins.push_back(mlx::core::array::unsafe_weak_copy(in));
    }
    for (mlx::core::array& o : outputs) {
      enc.set_output_array(o);
      outs.push_back(mlx::core::array::unsafe_weak_copy(o));
    }
    enc.dispatch([op, what, ins = std::move(ins), outs = std::move(outs),
                  work = std::forward<F>(work)]() mutable {
      zq_output_step(op, what, outs, [&] {
        work(std::span<const mlx::core::array>(ins), std::span<mlx::core::array>(outs));
      });
    });
  });
}

}  // namespace zorvane
