// Mixture-of-experts prefill over activations already sorted by expert: a
// tile map cutting each run of equal expert ids into tiles of at most 64
// rows, built on the GPU, and the segment GEMM that walks it. GPU only.
#pragma once

#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/codec_primitive.h"
#include "ops/stream.h"

namespace zorvane {

// Rows per tile of the map.
inline constexpr int kSegTileRows = 64;

// [map, counts] for sorted 1-D uint32 expert ids: map is uint32 [cap, 3] of
// (expert, row_start, num_rows) tiles in any order, counts uint32 [1] the
// number of tiles the ids need; cap = min(n, n_experts) + n / 64 bounds that
// number for ids sorted ascending and below n_experts. Map rows at or beyond
// the count are not written. Ids that need more than cap tiles leave a count
// above cap and only cap tiles written, so the excess shows.
std::vector<mlx::core::array> expert_tile_map(const mlx::core::array& indices, int n_experts,
                                              StreamOrDevice s = {});

// out[j] = x[j] . W_e^T for every row j of every valid tile (e, s, r) of map
// (rows s .. s + r - 1); rows no valid tile covers are left unwritten. x is
// [rows, K], w is [n_experts, N, bytes_per_row] wire bytes; tiles naming
// experts or rows outside x and w are skipped.
mlx::core::array gather_qmm_seg(const mlx::core::array& x, const mlx::core::array& w,
                                const mlx::core::array& scales, const std::string& zorq_type,
                                const mlx::core::array& map, const mlx::core::array& counts,
                                StreamOrDevice s = {});

class ZorqExpertTileMap : public mlx::core::Primitive {
 public:
  ZorqExpertTileMap(mlx::core::Stream stream, int n_experts)
      : Primitive(stream), n_experts_(n_experts) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqExpertTileMap"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  int n_experts() const { return n_experts_; }

 private:
  int n_experts_;
};

class ZorqGatherQMMSeg : public ZorqCodecPrimitive<> {
 public:
  ZorqGatherQMMSeg(mlx::core::Stream stream, std::string zorq_type, int group_size, int bits)
      : ZorqCodecPrimitive(stream, std::move(zorq_type), group_size, bits) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqGatherQMMSeg"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
};

}  // namespace zorvane
