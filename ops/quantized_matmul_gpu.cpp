#include <stdexcept>

#include "ops/quantized_matmul.h"

namespace zorvane {

void ZorqMatmul::eval_gpu(const std::vector<mlx::core::array>&, mlx::core::array&) {
  throw std::runtime_error("[zorvane.quantized_matmul] GPU evaluation is not available yet.");
}

void ZorqQmvBias::eval_gpu(const std::vector<mlx::core::array>&, mlx::core::array&) {
  throw std::runtime_error("[zorvane.quantized_matmul_qmv_bias] GPU evaluation is not available yet.");
}

}  // namespace zorvane
