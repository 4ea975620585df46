// Shared pieces of the sparse-attention family's fronts and evaluations.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/ops.h>
#include <mlx/utils.h>

namespace zorvane::dsa {

// Text of the arguments as the messages print them: shapes as (2,3), dtypes by name.
template <typename... Parts>
std::string text(const Parts&... parts) {
  std::ostringstream os;
  using mlx::core::operator<<;
  (os << ... << parts);
  return os.str();
}

[[noreturn]] inline void refuse(const char* op, const std::string& reason) {
  throw std::invalid_argument(std::string("[zorvane.") + op + "] " + reason);
}

[[noreturn]] inline void no_cpu(const char* op) {
  throw std::runtime_error(std::string("[zorvane.") + op + "] has no CPU implementation.");
}

inline bool is_half(mlx::core::Dtype t) {
  return t == mlx::core::float16 || t == mlx::core::bfloat16;
}

// The compute dtype of an op's float inputs: their promoted type, which must be
// half precision.
inline mlx::core::Dtype half_compute_type(const char* op,
                                          const std::vector<mlx::core::array>& inputs) {
  const mlx::core::Dtype t = mlx::core::result_type(inputs);
  if (!is_half(t)) refuse(op, text("expected fp16 or bf16 inputs, got ", t, "."));
  return t;
}

inline bool is_float_activation(mlx::core::Dtype t) {
  return is_half(t) || t == mlx::core::float32;
}

// Cast to the compute dtype and make row-contiguous. Always applied: the
// layout of an unevaluated array is not known yet.
inline mlx::core::array prepare(const mlx::core::array& a, mlx::core::Dtype t,
                                const mlx::core::Stream& s) {
  return mlx::core::contiguous(mlx::core::astype(a, t, s), false, s);
}

inline mlx::core::array prepare(const mlx::core::array& a, const mlx::core::Stream& s) {
  return mlx::core::contiguous(a, false, s);
}

}  // namespace zorvane::dsa
