// Products of float activations with wire-byte weight matrices: the quantized
// matmul and its decode-only form with the bias added inside the kernel.
#pragma once

#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/codec_primitive.h"
#include "ops/stream.h"

namespace zorvane {

// y = x . W^T (transpose: w holds N rows of K weights) or y = x . W (w holds K
// rows of N weights), in x's dtype (bfloat16 for float32 x). w is one 2-D
// matrix; leading dimensions of x are batch dimensions.
mlx::core::array quantized_matmul(mlx::core::array x, mlx::core::array w, mlx::core::array scales,
                                  const std::string& zorq_type, bool transpose,
                                  StreamOrDevice s = {});

// quantized_matmul whose messages begin with `prefix` ("[zorvane.<op>] "), for
// the operations that hand a plain product to it.
mlx::core::array zq_quantized_matmul(mlx::core::array x, mlx::core::array w,
                                     mlx::core::array scales, const std::string& zorq_type,
                                     bool transpose, StreamOrDevice s, const std::string& prefix);

// y = x . W^T + bias for exactly one activation row; q8_0 weights only.
mlx::core::array quantized_matmul_qmv_bias(mlx::core::array x, mlx::core::array w,
                                           mlx::core::array scales, mlx::core::array bias,
                                           const std::string& zorq_type, StreamOrDevice s = {});

// `a` when its last two dimensions are row-contiguous, else a row-major copy.
// Leading dimensions keep their strides (broadcast batches stay broadcast).
mlx::core::array zq_ensure_row_contiguous_matrix(const mlx::core::array& a, mlx::core::Stream s);

// A matrix input of a product on stream `s`: on the CPU `a` itself, whose
// evaluation reads each matrix where it lies (ops/cpu_matrices.h); on the GPU
// made row-contiguous in the graph, as the kernels read rows one after another.
mlx::core::array zq_matrix_operand(const mlx::core::array& a, mlx::core::Stream s);

// The activations of a product computing in `dtype` on stream `s`: on the CPU
// x itself, whose evaluation reads each matrix where it lies and rounds
// float32 to bfloat16 as it reads it (a cast node would write a broadcast x
// out whole); on the GPU cast to `dtype` and made row-contiguous in the graph.
mlx::core::array zq_activation_operand(const mlx::core::array& x, mlx::core::Dtype dtype,
                                       mlx::core::Stream s);

// Activation rows from which a transposed product takes the tiled kernels,
// by GPU architecture (name, generation) and matrix size.
int zq_qmm_row_threshold(const std::string& arch, int generation, int K, int N);
// Output features per threadgroup of the matrix-vector kernels.
int zorq_qmv_bn(const std::string& codec);
// Whether the codec has the verify matrix-vector kernels.
bool codec_has_verify_qmv(const std::string& codec);

class ZorqMatmul : public ZorqCodecPrimitive<mlx::core::UnaryPrimitive> {
 public:
  ZorqMatmul(mlx::core::Stream stream, std::string zorq_type, int group_size, int bits,
             bool transpose)
      : ZorqCodecPrimitive(stream, std::move(zorq_type), group_size, bits),
        transpose_(transpose) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
  std::vector<mlx::core::array> vjp(const std::vector<mlx::core::array>& primals,
                                    const std::vector<mlx::core::array>& cotangents,
                                    const std::vector<int>& argnums,
                                    const std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqMatmul"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  bool transpose() const { return transpose_; }

 private:
  bool transpose_;
};

class ZorqQmvBias : public ZorqCodecPrimitive<mlx::core::UnaryPrimitive> {
 public:
  ZorqQmvBias(mlx::core::Stream stream, std::string zorq_type, int group_size, int bits)
      : ZorqCodecPrimitive(stream, std::move(zorq_type), group_size, bits) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs, mlx::core::array& out) override;
  const char* name() const override { return "ZorqQmvBias"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;
};

}  // namespace zorvane
