// The gathered (mixture-of-experts) quantized matmul: for every position of an
// index grid, one activation matrix times one expert matrix of a wire-byte stack.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/codec_primitive.h"
#include "ops/stream.h"

namespace zorvane {

// out[p] = x[lhs[p]] . W[rhs[p]]^T (transpose: each expert holds N rows of K
// weights) or x[lhs[p]] . W[rhs[p]] (K rows of N weights), p over the
// broadcast shape of the two index arrays; the result is that shape followed
// by [M, N], in x's dtype (bfloat16 for float32 x). Without index arrays it is
// quantized_matmul.
mlx::core::array gather_qmm(const mlx::core::array& x, const mlx::core::array& w,
                            const mlx::core::array& scales, const std::string& zorq_type,
                            const std::optional<mlx::core::array>& lhs_indices,
                            const std::optional<mlx::core::array>& rhs_indices, bool transpose,
                            bool sorted_indices, StreamOrDevice s = {});

// Expert or matrix indices as the kernels' uint32. A value that names no
// uint32 (negative, 2^32 or more, or a float that is not finite) would wrap or
// saturate in the cast (2^32 + 1 naming matrix 1, inf and NaN matrix 0): it
// becomes 0xFFFFFFFF instead, which names no matrix or expert, so range checks
// refuse it and the GPU kernels read nothing for it. Narrower integers cast as
// they are.
mlx::core::array zq_as_index(const mlx::core::array& idx, mlx::core::Stream s);

// The given indices, or uint32 0, 1, ... over the leading dimensions of
// `shape` (all but the last two), shaped like them: a scalar 0 for 2-D.
mlx::core::array zq_indices_or_default(const std::optional<mlx::core::array>& indices,
                                       const mlx::core::Shape& shape, mlx::core::Stream s);

class ZorqGatherQMM : public ZorqCodecPrimitive<mlx::core::UnaryPrimitive> {
 public:
  // `lhs_default` / `rhs_default`: that index was left out, and stands for
  // 0, 1, ... over the leading dimensions of x / w as they are at each
  // evaluation (a shape-free compiled replay changes them).
  ZorqGatherQMM(mlx::core::Stream stream, std::string zorq_type, int group_size, int bits,
                bool transpose, bool left_sorted, bool right_sorted, bool lhs_default = false,
                bool rhs_default = false)
      : ZorqCodecPrimitive(stream, std::move(zorq_type), group_size, bits),
        transpose_(transpose),
        left_sorted_(left_sorted),
        right_sorted_(right_sorted),
        lhs_default_(lhs_default),
        rhs_default_(rhs_default) {}

  // Inputs: x, w, scales, lhs, rhs. The index arrays are broadcast against
  // each other by the evaluation. In place of a left-out index a GPU node has
  // the default of the shapes it was built with, a CPU node a scalar: the CPU
  // evaluation counts a left-out index from each position.
  void eval_cpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
  std::vector<mlx::core::array> vjp(const std::vector<mlx::core::array>& primals,
                                    const std::vector<mlx::core::array>& cotangents,
                                    const std::vector<int>& argnums,
                                    const std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqGatherQMM"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  bool transpose() const { return transpose_; }
  bool left_sorted() const { return left_sorted_; }
  bool right_sorted() const { return right_sorted_; }
  bool lhs_default() const { return lhs_default_; }
  bool rhs_default() const { return rhs_default_; }

  // The grid of positions for the inputs as they are now: the broadcast shape
  // of the two index shapes, a left-out index counting as the leading
  // dimensions of x or w. Throws MLX's broadcast error when there is none.
  mlx::core::Shape index_grid(const std::vector<mlx::core::array>& inputs) const;
  // Index array `which` (3: lhs, 4: rhs) over that grid: a broadcast view of
  // the input, or, for a left-out index whose input no longer fits the
  // shapes, a new array from `make` (called with the grid) filled here.
  mlx::core::array grid_indices(const std::vector<mlx::core::array>& inputs, int which,
                                const mlx::core::Shape& grid,
                                const std::function<mlx::core::array(mlx::core::Shape)>& make) const;

 private:
  bool transpose_;
  bool left_sorted_;
  bool right_sorted_;
  bool lhs_default_;
  bool rhs_default_;
};

namespace detail {

// One position of the CPU plan: its row-major place in the index grid and the
// activation matrix and expert it names.
struct GatherEntry {
  int64_t i;
  int64_t lhs;
  int64_t rhs;
};

// The CPU plan's products for `entries` (sorted by expert, every index in
// range): output position i is written at element i * M * N of out, whose
// dtype is the one the product computes in for x (bfloat16 for float32 x).
void gather_qmm_plan(const mlx::core::array& x, const mlx::core::array& w, mlx::core::array& out,
                     std::vector<GatherEntry> entries, bool transpose, const std::string& codec);

}  // namespace detail

}  // namespace zorvane
