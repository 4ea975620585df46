// Small helpers shared by the operation fronts, their CPU paths and their
// GPU dispatches; internal to the library.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include <mlx/array.h>
#include <mlx/ops.h>

namespace zorvane {

// Whether `a` has been scheduled or evaluated. The flags and strides of an
// array not yet evaluated are only a guess (row-contiguous by default): a lazy
// view gets its own when evaluated.
inline bool zq_evaluated(const mlx::core::array& a) {
  return a.status() != mlx::core::array::Status::unscheduled;
}

// `a` when evaluated and row-contiguous, else a contiguous node over it (which
// shares the buffer when the evaluated result is row-contiguous after all).
inline mlx::core::array zq_row_contiguous(const mlx::core::array& a, mlx::core::Stream s) {
  if (zq_evaluated(a) && a.flags().row_contiguous) return a;
  return mlx::core::contiguous(a, false, s);
}

// The element type of a product with activations `x`: float32 activations
// compute in bfloat16.
inline mlx::core::Dtype zq_compute_dtype(const mlx::core::array& x) {
  return x.dtype() == mlx::core::float32 ? mlx::core::bfloat16 : x.dtype();
}

// Whether `out` has the dtype a product with activations `x` computes in;
// a CPU evaluation re-checks it before reading x and writing out.
inline bool zq_computes_in(const mlx::core::array& x, const mlx::core::array& out) {
  return out.dtype() == zq_compute_dtype(x);
}

// Location in elements of flat element `e` of `a`, honouring every stride.
inline int64_t zq_strided_location(const mlx::core::array& a, int64_t e) {
  int64_t loc = 0;
  for (int d = int(a.ndim()) - 1; d >= 0 && e > 0; --d) {
    const int64_t extent = a.shape(d);
    loc += (e % extent) * a.strides()[d];
    e /= extent;
  }
  return loc;
}

// A dimension an operation computes (a decoded width, a byte width, a product
// of dimensions) as one of MLX's 32-bit dimensions; `arg` names the argument
// it comes from and its size, `prefix` ("[zorvane.<op>] ") leads the message.
inline int zq_dim(int64_t v, const std::string& prefix, const std::string& arg) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (v <= kMax) return int(v);
  throw std::invalid_argument(prefix + arg + " gives a dimension of " + std::to_string(v) +
                              ", past the limit of " + std::to_string(kMax) + " (2^31 - 1).");
}

// Threadgroups along one grid axis covering `n` items, `per` a group.
inline size_t zq_groups(int64_t n, int64_t per) { return size_t((n + per - 1) / per); }

// `v` as a kernel's 32-bit argument; `op` names the operation in the error.
inline int32_t zq_kernel_int(int64_t v, const char* op, const char* what) {
  if (v > std::numeric_limits<int32_t>::max())
    throw std::runtime_error(std::string("[zorvane.") + op + "] " + what + " (" +
                             std::to_string(v) + ") exceeds the kernels' 32-bit range.");
  return int32_t(v);
}

}  // namespace zorvane
