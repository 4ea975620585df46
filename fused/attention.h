// Attention over a long key-value cache, GPU only: vector attention (head
// dims 256 and 512), GQA decode/verify attention (64 to 512) and the
// flash-verify attention of a GQA-folded query tile. Each splits the key axis,
// writes per-split partial results and merges them in a second pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "gpu/gpu.h"
#include "ops/stream.h"

namespace zorvane {

// softmax(scale * q k^T) v for q [B, Hq, qL, D] against k, v [B, Hkv, kL, D],
// D 256 or 512, gqa * qL <= 32; `causal` masks row i to keys <= kL - qL + i.
mlx::core::array sdpa_vector(const mlx::core::array& q, const mlx::core::array& k,
                             const mlx::core::array& v, float scale, bool causal,
                             StreamOrDevice s = {});

// Decode (qL 1) and verify (qL 2 to 4) attention, D 64 to 512, gqa <= 16,
// each row clamped to its own trailing key; `sinks` adds one logit per query
// head without a value row. `splits` 0 and `tile_c` 0 pick their defaults.
mlx::core::array sdpa_decode_gqa(const mlx::core::array& q, const mlx::core::array& k,
                                 const mlx::core::array& v, float scale,
                                 const std::optional<mlx::core::array>& sinks = std::nullopt,
                                 int splits = 0, int tile_c = 0, StreamOrDevice s = {});

// Verify attention for q [1, H, R, D] holding the query group folded into R =
// gqa * q_len rows per key-value head; folded row r sees keys <= kL - q_len +
// (r % q_len).
mlx::core::array sdpa_fa_verify(const mlx::core::array& q, const mlx::core::array& k,
                                const mlx::core::array& v, float scale, int q_len,
                                int splits = 0, StreamOrDevice s = {});

// Evaluation-time layout checks shared by the three primitives: q
// row-contiguous and k, v with a contiguous head dimension.
void zq_sdpa_check_layout(const std::string& op, const mlx::core::array& q,
                          const mlx::core::array& k, const mlx::core::array& v);
// Throws when the pass-1 threadgroup exceeds the pipeline's thread limit.
void zq_sdpa_check_threadgroup(const std::string& op, const gpu::Kernel* kernel,
                               gpu::Size3 group);

// Key blocks of sdpa_vector for a GPU architecture name, kL keys and n =
// gqa * qL query rows per threadgroup.
int zq_sdpa_vector_blocks(const std::string& arch, int kL, int n);
// Default key chunks of sdpa_decode_gqa and sdpa_fa_verify for kL keys.
int zq_sdpa_split_count(int kL);

class ZorqSDPA : public mlx::core::Primitive {
 public:
  ZorqSDPA(mlx::core::Stream stream, float scale, bool causal)
      : Primitive(stream), scale_(scale), causal_(causal) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;

  const char* name() const override { return "ZorqSDPA"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  float scale() const { return scale_; }
  bool causal() const { return causal_; }

 private:
  float scale_;
  bool causal_;
};

class ZorqSDPAGQA : public mlx::core::Primitive {
 public:
  ZorqSDPAGQA(mlx::core::Stream stream, float scale, int splits, int tile_c)
      : Primitive(stream), scale_(scale), splits_(splits), tile_c_(tile_c) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;

  const char* name() const override { return "ZorqSDPAGQA"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  float scale() const { return scale_; }
  int splits() const { return splits_; }  // 0: chosen by the key length
  int tile_c() const { return tile_c_; }

 private:
  float scale_;
  int splits_;
  int tile_c_;
};

class ZorqSDPAFAVerify : public mlx::core::Primitive {
 public:
  ZorqSDPAFAVerify(mlx::core::Stream stream, float scale, int q_len, int splits)
      : Primitive(stream), scale_(scale), q_len_(q_len), splits_(splits) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;

  const char* name() const override { return "ZorqSDPAFAVerify"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  float scale() const { return scale_; }
  int q_len() const { return q_len_; }
  int splits() const { return splits_; }

 private:
  float scale_;
  int q_len_;
  int splits_;
};

}  // namespace zorvane
