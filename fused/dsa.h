// The DeepSeek-V4 sparse-attention family: lightning-indexer scores (prefill
// and decode widths), top-k selection of pooled rows, sparse attention over a
// sliding window plus the selected rows, and the two QAT round trips. GPU
// kernels only: every eval_cpu refuses.
#pragma once

#include <vector>

#include <mlx/array.h>
#include <mlx/primitives.h>

#include "ops/stream.h"

namespace zorvane {

// Attention of each query over its sliding window of local_kv rows, the
// pooled rows topk_indices selects for it, and one sink logit per head.
mlx::core::array dsa_sparse_attention(const mlx::core::array& q, const mlx::core::array& local_kv,
                                      const mlx::core::array& pooled,
                                      const mlx::core::array& topk_indices,
                                      const mlx::core::array& sinks, float scale, int q_offset,
                                      int compress_ratio, int local_window, StreamOrDevice s = {});

// Indexer relevance of every pooled key row for every query row, summed over
// heads after a ReLU and a per-head weight: [B, 1, M, N]. With causal, query
// row m at position causal_q_offset + m sees the pooled rows
// n < (position + 1) / compress_ratio. -1 means N - M, and is refused with a
// compress_ratio above 1, where pooled row counts give no position.
mlx::core::array dsa_indexer_scores(const mlx::core::array& queries, const mlx::core::array& keys,
                                    const mlx::core::array& weights, bool causal = true,
                                    int unused_causal_prefix_topk = 0,
                                    bool skip_causal_future_store = false,
                                    int causal_q_offset = -1, int compress_ratio = 1,
                                    StreamOrDevice s = {});

// Column indices of the topk largest scores of every row, as uint32. With
// causal_valid_prefix, row l at position q_offset + l scans only the columns
// it may see, by the indexer's causal rule. -1 means K - L, and is refused
// there with a compress_ratio above 1, as for the indexer.
mlx::core::array dsa_topk_indices(const mlx::core::array& scores, int topk, bool bucketed = false,
                                  bool causal_valid_prefix = false, int q_offset = -1,
                                  int compress_ratio = 1, StreamOrDevice s = {});

// The indexer scores for one to four query rows against the pooled key cache,
// with the causal visibility of the pooled rows applied.
mlx::core::array dsa_indexer_score_decode(const mlx::core::array& queries,
                                          const mlx::core::array& keys,
                                          const mlx::core::array& weights, int q_offset, int ratio,
                                          StreamOrDevice s = {});

// 128-point Hadamard transform, then an FP4 (E2M1) round trip per block of 32.
mlx::core::array dsa_indexer_qat(const mlx::core::array& x, StreamOrDevice s = {});

// FP8 (E4M3FN) round trip per block of 64 of the leading D - n_rot elements of
// each row, then the whole row rounded through float16.
mlx::core::array dsa_kv_qat(const mlx::core::array& x, int n_rot, StreamOrDevice s = {});

class ZQDsaSparseAttention : public mlx::core::Primitive {
 public:
  ZQDsaSparseAttention(mlx::core::Stream stream, float scale, int q_offset, int compress_ratio,
                       int local_window)
      : Primitive(stream),
        scale_(scale),
        q_offset_(q_offset),
        compress_ratio_(compress_ratio),
        local_window_(local_window) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZQDsaSparseAttention"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  float scale() const { return scale_; }
  int q_offset() const { return q_offset_; }
  int compress_ratio() const { return compress_ratio_; }
  int local_window() const { return local_window_; }

 private:
  float scale_;
  int q_offset_;
  int compress_ratio_;
  int local_window_;
};

class ZQDsaIndexerScores : public mlx::core::Primitive {
 public:
  ZQDsaIndexerScores(mlx::core::Stream stream, bool causal, bool weights_lh,
                     int unused_causal_prefix_topk, bool skip_causal_future_store,
                     int causal_q_offset, int compress_ratio = 1)
      : Primitive(stream),
        causal_(causal),
        weights_lh_(weights_lh),
        unused_causal_prefix_topk_(unused_causal_prefix_topk),
        skip_causal_future_store_(skip_causal_future_store),
        causal_q_offset_(causal_q_offset),
        compress_ratio_(compress_ratio) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZQDsaIndexerScores"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  bool causal() const { return causal_; }
  bool weights_lh() const { return weights_lh_; }
  int unused_causal_prefix_topk() const { return unused_causal_prefix_topk_; }
  bool skip_causal_future_store() const { return skip_causal_future_store_; }
  int causal_q_offset() const { return causal_q_offset_; }
  int compress_ratio() const { return compress_ratio_; }

 private:
  bool causal_;
  bool weights_lh_;  // weights [B, M, H] rather than [B, H, M, 1]
  int unused_causal_prefix_topk_;
  bool skip_causal_future_store_;
  int causal_q_offset_;  // -1: N - M (compress_ratio 1 only)
  int compress_ratio_;   // positions per pooled row
};

class ZQDsaTopKIndices : public mlx::core::Primitive {
 public:
  ZQDsaTopKIndices(mlx::core::Stream stream, int topk, bool bucketed, bool causal_valid_prefix,
                   int q_offset = -1, int compress_ratio = 1)
      : Primitive(stream),
        topk_(topk),
        bucketed_(bucketed),
        causal_valid_prefix_(causal_valid_prefix),
        q_offset_(q_offset),
        compress_ratio_(compress_ratio) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZQDsaTopKIndices"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  int topk() const { return topk_; }
  bool bucketed() const { return bucketed_; }
  bool causal_valid_prefix() const { return causal_valid_prefix_; }
  int q_offset() const { return q_offset_; }
  int compress_ratio() const { return compress_ratio_; }

 private:
  int topk_;
  bool bucketed_;
  bool causal_valid_prefix_;
  int q_offset_;  // -1: K - L (compress_ratio 1 only)
  int compress_ratio_;
};

class ZQDsaIndexerScoreDecode : public mlx::core::Primitive {
 public:
  ZQDsaIndexerScoreDecode(mlx::core::Stream stream, int q_offset, int ratio)
      : Primitive(stream), q_offset_(q_offset), ratio_(ratio) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZQDsaIndexerScoreDecode"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override;

  int q_offset() const { return q_offset_; }
  int ratio() const { return ratio_; }

 private:
  int q_offset_;
  int ratio_;
};

class ZQDsaIndexerQat : public mlx::core::Primitive {
 public:
  explicit ZQDsaIndexerQat(mlx::core::Stream stream) : Primitive(stream) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZQDsaIndexerQat"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override { return true; }
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override {
    return {inputs[0].shape()};
  }
};

class ZQDsaKvQat : public mlx::core::Primitive {
 public:
  ZQDsaKvQat(mlx::core::Stream stream, int n_rot) : Primitive(stream), n_rot_(n_rot) {}

  void eval_cpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  void eval_gpu(const std::vector<mlx::core::array>& inputs,
                std::vector<mlx::core::array>& outputs) override;
  const char* name() const override { return "ZQDsaKvQat"; }
  bool is_equivalent(const mlx::core::Primitive& other) const override;
  std::vector<mlx::core::Shape> output_shapes(const std::vector<mlx::core::array>& inputs) override {
    return {inputs[0].shape()};
  }

  int n_rot() const { return n_rot_; }

 private:
  int n_rot_;  // trailing rotary dimensions exempt from the FP8 step
};

}  // namespace zorvane
