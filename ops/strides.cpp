/*
 * Sends the batch shapes and strides that the batched quantized matmul kernels index with, and
 * merges dimensions that step contiguously in every stride vector so that fewer of them are sent.
 * Each binder fills consecutive encoder slots from a given index and returns the next free slot.
 */
#include "ops/strides.h"

#include <cstdint>
#include <limits>

namespace zorvane {

using mlx::core::array;
using mlx::core::Shape;
using mlx::core::Strides;

namespace {

// A rank-0 array has no dimensions to send, but a zero-length setBytes is
// invalid: bind one placeholder element, which the kernel never reads.
template <typename Vec>
void bind_vector(gpu::CommandEncoder& enc, const Vec& v, int idx) {
  if (v.empty()) {
    const typename Vec::value_type placeholder{};
    enc.set_bytes(placeholder, idx);
  } else {
    enc.set_vector_bytes(v, idx);
  }
}

}  // namespace

int add_strides_and_shapes(gpu::CommandEncoder& enc, bool skip, const array& x, const array& w,
                           const array& scales, int index) {
  // A skipped call returns 0, not index, so a caller must not chain the return value after a skip.
  if (skip) return 0;
  // For a 2-D w this batch rank is 0, yet the full shape and strides are still bound.
  const int32_t x_batch = int32_t(x.ndim()) - 2;
  const int32_t w_batch = int32_t(w.ndim()) - 2;
  enc.set_bytes(x_batch, index);
  bind_vector(enc, x.shape(), index + 1);
  bind_vector(enc, x.strides(), index + 2);
  enc.set_bytes(w_batch, index + 3);
  bind_vector(enc, w.shape(), index + 4);
  bind_vector(enc, w.strides(), index + 5);
  bind_vector(enc, scales.strides(), index + 6);
  return index + 7;
}

int add_gather_strides_and_shapes(gpu::CommandEncoder& enc, const array& lhs_indices,
                                  const array& rhs_indices, int index) {
  // Both index arrays share lhs_indices' shape, so each collapsed axis has one extent and two
  // strides.
  auto [shape, strides] =
      zq_collapse_contiguous_dims(lhs_indices.shape(), {lhs_indices.strides(), rhs_indices.strides()});
  const int32_t ndim = int32_t(shape.size());
  enc.set_bytes(ndim, index);
  bind_vector(enc, shape, index + 1);
  bind_vector(enc, strides[0], index + 2);
  bind_vector(enc, strides[1], index + 3);
  return index + 4;
}

std::tuple<Shape, std::vector<Strides>> zq_collapse_contiguous_dims(
    const Shape& shape, const std::vector<Strides>& strides) {
  const size_t n = shape.size();
  // Rank 0 gives an empty shape and one empty stride vector per input.
  if (n == 0) return {Shape{}, std::vector<Strides>(strides.size())};

  constexpr int64_t cap = std::numeric_limits<int32_t>::max();
  std::vector<int> axes;  // axis numbers, -1 marking a break between runs
  // A leading size-1 axis starts the product but never enters a run.
  if (shape[0] != 1) axes.push_back(0);
  int64_t size = shape[0];
  for (size_t i = 1; i < n; ++i) {
    size *= shape[i];
    // The cap holds even without stride vectors, so joined extents fit int32.
    bool joinable = size <= cap;
    for (size_t s = 0; joinable && s < strides.size(); ++s)
      joinable = strides[s][i - 1] == int64_t(shape[i]) * strides[s][i];
    if (!joinable) {
      axes.push_back(-1);
      // A break restarts the running product at this axis so that the int32 cap applies per run.
      size = shape[i];
    }
    if (shape[i] != 1) axes.push_back(int(i));
  }
  // The final -1 ends the last run, so the inner loop stops before reaching the end of axes.
  axes.push_back(-1);

  Shape out_shape;
  std::vector<Strides> out_strides(strides.size());
  for (size_t k = 0; k < axes.size();) {
    if (axes[k] < 0) {
      ++k;
      continue;
    }
    int64_t extent = 1;
    int last = axes[k];
    // A run's stride is the stride of its innermost axis.
    for (; axes[k] >= 0; ++k) {
      extent *= shape[axes[k]];
      last = axes[k];
    }
    out_shape.push_back(int32_t(extent));
    for (size_t s = 0; s < strides.size(); ++s) out_strides[s].push_back(strides[s][last]);
  }
  // All-size-1 shapes leave no runs, giving shape {1} with stride 0 in every vector.
  if (out_shape.empty()) {
    out_shape.push_back(1);
    for (auto& st : out_strides) st.push_back(0);
  }
  return {out_shape, out_strides};
}

}  // namespace zorvane
