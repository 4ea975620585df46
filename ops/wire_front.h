// Front checks shared by the ops that multiply by wire-byte weights. `prefix`
// ("[zorvane.<op>] ") leads every message.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include <mlx/array.h>
#include <mlx/dtype.h>
#include <mlx/utils.h>

#include "core/codec.h"
#include "ops/op_helpers.h"

namespace zorvane {

// The refusal of a codec name that is not in the catalogue, naming the ones that are.
inline std::string zq_unknown_codec(const std::string& zorq_type) {
  std::string names;
  for (const std::string& n : codec_names()) names += (names.empty() ? "" : ", ") + n;
  return "Unknown zorq_type: '" + zorq_type + "'. Expected one of zorvane.codecs(): " + names + ".";
}

// The codec named `zorq_type` (never null), for weights `w` that must be raw
// wire bytes.
inline const ZorqCodec* zq_wire_codec(const mlx::core::array& w, const std::string& zorq_type,
                                      const std::string& prefix) {
  if (w.dtype() != mlx::core::uint8)
    throw std::invalid_argument(prefix + "w must be uint8 (raw GGUF wire bytes).");
  const ZorqCodec* c = codec_by_name(zorq_type);
  if (!c) throw std::invalid_argument(prefix + zq_unknown_codec(zorq_type));
  return c;
}

// `a` (the argument called `name`) must have at least `rank` dimensions.
inline void zq_require_rank(const mlx::core::array& a, const char* name, size_t rank,
                            const std::string& prefix) {
  if (a.ndim() >= rank) return;
  std::ostringstream msg;
  msg << prefix << name << " must have at least " << rank
      << (rank == 1 ? " dimension" : " dimensions") << " but got rank " << a.ndim() << " (shape "
      << a.shape() << ").";
  throw std::invalid_argument(msg.str());
}

// The weights a wire row of `row_bytes` bytes expands to; the row must hold
// whole blocks of codec `c`.
inline int64_t zq_expanded_width(int64_t row_bytes, const ZorqCodec& c,
                                 const std::string& prefix) {
  if (row_bytes % c.bytes_per_block != 0)
    throw std::invalid_argument(prefix + "w last dim (" + std::to_string(row_bytes) +
                                " bytes) is not a whole number of " +
                                std::to_string(c.bytes_per_block) + "-byte " + c.name +
                                " blocks.");
  return row_bytes / c.bytes_per_block * c.weights_per_block;
}

// Activations `x` must end in the inner dimension of the product with
// wire-byte weights `w`: the expanded row width when transposed, else the
// row count. `with_transpose` adds the transpose flag to the message.
inline void zq_check_inner(const mlx::core::array& x, const mlx::core::array& w,
                           const ZorqCodec& c, bool transpose, const std::string& prefix,
                           bool with_transpose = true) {
  const int64_t width = zq_expanded_width(w.shape(-1), c, prefix);
  const int64_t inner = transpose ? width : int64_t(w.shape(-2));
  if (int64_t(x.shape(-1)) == inner) return;
  throw std::invalid_argument(
      prefix + "x last dim (" + std::to_string(x.shape(-1)) +
      ") does not match the expanded quantized matrix inner dim (" + std::to_string(inner) +
      ") for codec '" + c.name + "'" +
      (with_transpose ? std::string(" with transpose=") + (transpose ? "true" : "false") : "") +
      ".");
}

// How a message names weights `w` by their wire rows.
inline std::string zq_wire_row_arg(int64_t row_bytes) {
  return "w (last dim of " + std::to_string(row_bytes) + " bytes)";
}

// The width a wire row of `w` expands to, as an output dimension.
inline int zq_expanded_dim(const mlx::core::array& w, const ZorqCodec& c,
                           const std::string& prefix) {
  return zq_dim(zq_expanded_width(w.shape(-1), c, prefix), prefix, zq_wire_row_arg(w.shape(-1)));
}

// Refuses float64 for the argument `name`: no kernel, CPU or GPU, computes in it.
inline void zq_refuse_float64(mlx::core::Dtype t, const char* name, const std::string& prefix) {
  if (t == mlx::core::float64)
    throw std::invalid_argument(prefix + name + " is float64, which no kernel computes in; use " +
                                "float32, float16 or bfloat16.");
}

// The compute dtype of activations `x`, which must be real floating.
inline mlx::core::Dtype zq_floating_compute_dtype(const mlx::core::array& x,
                                                  const std::string& prefix) {
  zq_refuse_float64(x.dtype(), "x", prefix);
  const mlx::core::Dtype t = zq_compute_dtype(x);
  if (!mlx::core::issubdtype(t, mlx::core::floating))
    throw std::invalid_argument(prefix + "Only real floating x dtypes are supported.");
  return t;
}

}  // namespace zorvane
