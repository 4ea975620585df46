// Fused RMS normalisation: rms_norm(x, w)_j = x_j * w_j / sqrt(eps + mean(x^2))
// over rows of the last axis, fused with the elementwise work around it in a
// transformer block. Activations are float16 or bfloat16; all arithmetic is
// float32. The only fused operations that also evaluate on the CPU.
#pragma once

#include <optional>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/stream.h"

namespace zorvane {

// (residual + rms_norm(h, weight)) * scale; scale is a one-element array of
// h's dtype, 1 when absent.
mlx::core::array add_rmsnorm(const mlx::core::array& h, const mlx::core::array& residual,
                             const mlx::core::array& weight, float eps,
                             std::optional<mlx::core::array> scale = std::nullopt,
                             StreamOrDevice s = {});

// rms_norm(x, w0), rms_norm(x, w1), rms_norm(x, w2) from one reduction.
std::vector<mlx::core::array> rmsnorm_multi3(const mlx::core::array& x, const mlx::core::array& w0,
                                             const mlx::core::array& w1,
                                             const mlx::core::array& w2, float eps,
                                             StreamOrDevice s = {});

// rms_norm(a, wa) + rms_norm(b, wb).
mlx::core::array rmsnorm2_add(const mlx::core::array& a, const mlx::core::array& wa,
                              const mlx::core::array& b, const mlx::core::array& wb, float eps,
                              StreamOrDevice s = {});

// The shapes the rows of each primitive rely on, given its inputs: the
// front's checks on shapes, with its errors. The CPU evaluation runs them
// again, since a shape-free compiled replay reaches it with new shapes.
void zq_add_rmsnorm_check_shapes(const std::vector<mlx::core::array>& inputs);
void zq_rmsnorm_multi3_check_shapes(const std::vector<mlx::core::array>& inputs);
void zq_rmsnorm2_add_check_shapes(const std::vector<mlx::core::array>& inputs);

// Threads per row of the GPU kernels: a quarter of the row, in whole
// simdgroups of 32, at most 1024 (and at most the pipeline's limit, which the
// dispatch applies).
int zq_rmsnorm_threads(int D);

// Inputs h, residual, weight [, scale]; one output shaped like h.
class ZorqAddRMSNorm : public mlx::core::Primitive {
 public:
  ZorqAddRMSNorm(mlx::core::Stream stream, float eps, bool has_scale)
      : Primitive(stream), eps_(eps), has_scale_(has_scale) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqAddRMSNorm"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  float eps() const { return eps_; }
  bool has_scale() const { return has_scale_; }

 private:
  float eps_;
  bool has_scale_;
};

// Inputs x, w0, w1, w2; three outputs shaped like x.
class ZorqRMSNormMulti3 : public mlx::core::Primitive {
 public:
  ZorqRMSNormMulti3(mlx::core::Stream stream, float eps) : Primitive(stream), eps_(eps) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqRMSNormMulti3"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  float eps() const { return eps_; }

 private:
  float eps_;
};

// Inputs a, wa, b, wb; one output shaped like a.
class ZorqRMSNorm2Add : public mlx::core::Primitive {
 public:
  ZorqRMSNorm2Add(mlx::core::Stream stream, float eps) : Primitive(stream), eps_(eps) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZorqRMSNorm2Add"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  float eps() const { return eps_; }

 private:
  float eps_;
};

}  // namespace zorvane
