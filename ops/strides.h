// Binding of batch shapes and strides for the batched quantized matmul kernels.
#pragma once

#include <tuple>
#include <vector>

#include <mlx/array.h>

#include "gpu/gpu.h"

namespace zorvane {

// Unless `skip`, binds at index..index+6: x's batch rank (rank - 2), shape and
// strides; the same for w; the strides of scales. Returns index + 7 (0 when skipped).
int add_strides_and_shapes(gpu::CommandEncoder& enc, bool skip, const mlx::core::array& x,
                           const mlx::core::array& w, const mlx::core::array& scales, int index);

// Binds the collapsed dimension count, shape, lhs strides and rhs strides of
// the two index arrays at index..index+3. Returns index + 4.
int add_gather_strides_and_shapes(gpu::CommandEncoder& enc, const mlx::core::array& lhs_indices,
                                  const mlx::core::array& rhs_indices, int index);

// Merges dimensions that are contiguous in every stride vector (joined
// extents stay below 2^31); size-1 dimensions are dropped.
std::tuple<mlx::core::Shape, std::vector<mlx::core::Strides>> zq_collapse_contiguous_dims(
    const mlx::core::Shape& shape, const std::vector<mlx::core::Strides>& strides);

}  // namespace zorvane
