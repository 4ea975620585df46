// The quantize operation: float weights -> wire bytes of one codec.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/codec_primitive.h"
#include "ops/stream.h"

namespace zorvane {

class ZorqQuantize : public ZorqCodecPrimitive<> {
 public:
  ZorqQuantize(mlx::core::Stream stream, std::string zorq_type, int group_size, int bits)
      : ZorqCodecPrimitive(stream, std::move(zorq_type), group_size, bits) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;

  const char* name() const override { return "ZorqQuantize"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
};

// Encodes `w` (rows along its last axis, K values each) into the codec's
// blocks: returns {wq, scales}, wq uint8 of w's shape with K replaced by
// K / weights_per_block * bytes_per_block, and a one-byte placeholder. An
// optional float32 importance vector of shape [K] steers the K-quant and IQ
// searches. IQ codecs always run on the CPU. Throws std::invalid_argument
// ("[zorvane.quantize] ...") for refused arguments; computes nothing.
std::vector<mlx::core::array> quantize(const mlx::core::array& w, const std::string& zorq_type,
                                       const std::optional<mlx::core::array>& imatrix = std::nullopt,
                                       StreamOrDevice stream = {});

// Reads back the scale and minimum fields of `rows` encoded rows of `codec`
// (at `out`, from input rows `x` of K values) and throws std::runtime_error
// "[zorvane.quantize] codec '...' cannot hold row N: ..." for the first block
// whose field float16 could not hold, naming its columns and largest
// magnitude; rows count from `first_row` in a tensor of `shape`. The CPU
// evaluation runs it on every chunk it encodes. T is float, float16_t or
// bfloat16_t.
template <typename T>
void zq_check_written_rows(const std::string& codec, const T* x, const uint8_t* out,
                           size_t first_row, size_t rows, size_t K, const mlx::core::Shape& shape);

}  // namespace zorvane
