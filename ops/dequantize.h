// dequantize: wire bytes -> float weights, as an MLX operation.
#pragma once

#include <optional>
#include <string>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/codec_primitive.h"
#include "ops/stream.h"

namespace zorvane {

// Decodes the blocks of `w` (uint8, last dimension a whole number of blocks)
// into `dtype` (float16 when absent). `scales` is a placeholder: the scales
// live inside the blocks.
mlx::core::array dequantize(const mlx::core::array& w, const mlx::core::array& scales,
                            const std::string& zorq_type,
                            std::optional<mlx::core::Dtype> dtype = std::nullopt,
                            StreamOrDevice s = {});

class ZorqDequantize : public ZorqCodecPrimitive<> {
 public:
  ZorqDequantize(mlx::core::Stream stream, std::string zorq_type, int group_size, int bits)
      : ZorqCodecPrimitive(stream, std::move(zorq_type), group_size, bits) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;

  const char* name() const override { return "ZorqDequantize"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
};

}  // namespace zorvane
