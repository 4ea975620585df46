// Sparse attention over a sliding window of latent rows, the pooled rows
// selected per query and one sink logit per head (64 heads, rows of 512 that
// are key and value at once). Scores, exponentials and weighted sums in float.
//
// The keys of query row i of batch b: the window rows of local_kv[b] that end
// at its own row localL - qL + i, at most local_window of them, then the
// selected slots n < N of topk_indices[b, 0, i] below the causal horizon
// (q_offset + i + 1) / compress_ratio, each naming a pooled row (a number at
// or beyond P is skipped, never read). Both runs are cut into blocks of BK
// keys: nblocks = ceil(min(localL, local_window) / BK) + ceil(N / BK).
//
// "zq_dsa_sparse_attention_<type>_bk<BK>_dc32_h64_d512_wm8": buffers 0 q,
// 1 local_kv, 2 pooled, 3 topk_indices, 4 sinks, 5 out, 6 DsaSparseAttnParams.
// Grid (qL, B, 1) threadgroups of (32, 8, 1), all heads of one query each.
//
// "zq_dsa_sparse_attention_split_<type>_bk<BK>_dc32_h64_d512_wm8": buffers
// 0-3 as above, 4 partials [B, qL, S, 64, 512], 5 sums and 6 maxs
// [B, qL, S, 64] (float32), 7 the record. Grid (S, qL, B) threadgroups of
// (32, 8, 1); split s takes blocks [s * nblocks / S, (s + 1) * nblocks / S)
// and writes their maximum score, the sum of exp(score - maximum) and the
// matching weighted row sum (-inf, 0 and zeros without keys).
//
// "zq_dsa_sparse_attention_merge_<type>_d512": buffers 0 partials, 1 sums,
// 2 maxs, 3 sinks, 4 out, 5 the record, 6 S (int32). Grid (64, qL, B)
// threadgroups of (32, 1, 1), one head of one query each.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fused/dsa_params.h"
#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

constexpr int kHeads = 64;
constexpr int kD = 512;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

DsaSparseAttnParams attn_params(const Launch& L, int idx) {
  const auto raw = L.values<uint8_t>(idx);
  DsaSparseAttnParams p;
  if (raw.size() != sizeof p) L.fail(idx, "is not a DsaSparseAttnParams record");
  std::memcpy(&p, raw.data(), sizeof p);
  bool ok = p.B > 0 && p.H == kHeads && p.qL > 0 && p.localL >= p.qL && p.P > 0 && p.N > 0 &&
            p.local_window > 0 && p.compress_ratio > 0 && p.q_offset >= 0;
  for (int64_t s : {p.q_stride[0], p.q_stride[1], p.q_stride[2], p.kv_stride[0], p.kv_stride[1],
                    p.kv_stride[2], p.pooled_stride[0], p.pooled_stride[1], p.topk_stride[0],
                    p.topk_stride[1], p.topk_stride[2], p.out_stride[0], p.out_stride[1],
                    p.out_stride[2]})
    ok = ok && s >= 0;
  if (!ok) L.fail(idx, "inconsistent sparse-attention parameters");
  return p;
}

// Elements spanned by the strided index ranges, the last axis contiguous.
size_t span(std::initializer_list<std::pair<int64_t, int64_t>> extents_strides, int64_t last) {
  int64_t far = 0;
  for (auto [n, s] : extents_strides) far += (n - 1) * s;
  return size_t(far + last);
}

size_t out_span(const DsaSparseAttnParams& p) {
  return span({{p.B, p.out_stride[0]}, {kHeads, p.out_stride[1]}, {p.qL, p.out_stride[2]}}, kD);
}

// The inputs every attention kernel reads, and the key blocks of one query.
template <typename T>
struct Keys {
  const DsaSparseAttnParams& p;
  int64_t bk;
  const T* q;
  const T* kv;
  const T* pooled;
  const uint32_t* topk;

  Keys(const Launch& L, const DsaSparseAttnParams& prm, int64_t block)
      : p(prm),
        bk(block),
        q(L.in<T>(0, span({{p.B, p.q_stride[0]}, {kHeads, p.q_stride[1]}, {p.qL, p.q_stride[2]}},
                          kD))),
        kv(L.in<T>(1, span({{p.B, p.kv_stride[0]}, {p.localL, p.kv_stride[2]}}, kD))),
        pooled(L.in<T>(2, span({{p.B, p.pooled_stride[0]}, {p.P, p.pooled_stride[1]}}, kD))),
        topk(L.in<uint32_t>(3, span({{p.B, p.topk_stride[0]}, {p.qL, p.topk_stride[2]}}, p.N))) {}

  int64_t window_blocks() const {
    return (std::min<int64_t>(p.localL, p.local_window) + bk - 1) / bk;
  }
  int64_t blocks() const { return window_blocks() + (p.N + bk - 1) / bk; }

  // The rows of blocks [first, last) of query (b, i), as floats.
  std::vector<float> rows(int64_t b, int64_t i, int64_t first, int64_t last) const {
    const int64_t pos = p.localL - p.qL + i;
    const int64_t w0 = std::max<int64_t>(0, pos - p.local_window + 1);
    const int64_t nw = pos - w0 + 1;
    const int64_t horizon = dsa_causal_horizon(int64_t(p.q_offset) + i, p.compress_ratio);
    const int64_t nwb = window_blocks();
    std::vector<float> out;
    auto take = [&](const T* row) {
      for (int d = 0; d < kD; ++d) out.push_back(zq_load(row + d));
    };
    for (int64_t blk = first; blk < last; ++blk) {
      if (blk < nwb) {
        for (int64_t t = blk * bk; t < std::min((blk + 1) * bk, nw); ++t)
          take(kv + b * p.kv_stride[0] + (w0 + t) * p.kv_stride[2]);
        continue;
      }
      const int64_t k = blk - nwb;
      for (int64_t n = k * bk; n < std::min<int64_t>((k + 1) * bk, p.N); ++n) {
        if (n >= horizon) break;
        const uint32_t r = topk[b * p.topk_stride[0] + i * p.topk_stride[2] + n];
        if (r >= uint32_t(p.P)) continue;
        take(pooled + b * p.pooled_stride[0] + int64_t(r) * p.pooled_stride[1]);
      }
    }
    return out;
  }

  const T* query(int64_t b, int64_t h, int64_t i) const {
    return q + b * p.q_stride[0] + h * p.q_stride[1] + i * p.q_stride[2];
  }
};

// Softmax state of one head over a set of keys: the maximum score, the sum of
// exp(score - max) and the matching weighted row sum.
struct Partial {
  float max = kNegInf;
  float sum = 0.0f;
  std::vector<float> acc = std::vector<float>(kD, 0.0f);
};

template <typename T>
Partial attend(const T* qrow, const std::vector<float>& rows, float scale) {
  Partial r;
  const size_t n = rows.size() / kD;
  std::vector<float> qf(kD), scores(n);
  for (int d = 0; d < kD; ++d) qf[d] = zq_load(qrow + d);
  for (size_t k = 0; k < n; ++k) {
    float dot = 0.0f;
    for (int d = 0; d < kD; ++d) dot += qf[d] * rows[k * kD + d];
    scores[k] = scale * dot;
    r.max = std::max(r.max, scores[k]);
  }
  for (size_t k = 0; k < n; ++k) {
    const float e = std::exp(scores[k] - r.max);
    r.sum += e;
    for (int d = 0; d < kD; ++d) r.acc[d] += e * rows[k * kD + d];
  }
  return r;
}

// out = acc / sum after folding in the sink, as weights relative to the
// larger of the sink and every partial's maximum.
template <typename T>
void finish(const std::vector<const Partial*>& parts, float sink, T* out) {
  float m = sink;
  for (const Partial* p : parts) m = std::max(m, p->max);
  float sum = std::exp(sink - m);
  std::vector<float> acc(kD, 0.0f);
  for (const Partial* p : parts) {
    if (p->max == kNegInf) continue;  // no keys
    const float f = std::exp(p->max - m);
    sum += p->sum * f;
    for (int d = 0; d < kD; ++d) acc[d] += p->acc[d] * f;
  }
  for (int d = 0; d < kD; ++d) zq_store(out + d, acc[d] / sum);
}

void check_group(const Launch& L, const Group& g, Size3 want) {
  if (!(g.size == want)) L.fail(-1, "unexpected threadgroup size");
}

template <typename T, int BK>
void sparse_attention(const Launch& L, const Group& g) {
  check_group(L, g, {32, 8, 1});
  const DsaSparseAttnParams p = attn_params(L, 6);
  if (!(L.threadgroups_per_grid() == Size3{size_t(p.qL), size_t(p.B), 1}))
    L.fail(-1, "grid must be (qL, B, 1) threadgroups");
  const Keys<T> keys(L, p, BK);
  const T* sinks = L.in<T>(4, kHeads);
  T* out = L.out<T>(5, out_span(p));

  const int64_t i = int64_t(g.id.x), b = int64_t(g.id.y);
  const std::vector<float> rows = keys.rows(b, i, 0, keys.blocks());
  for (int64_t h = 0; h < kHeads; ++h) {
    const Partial part = attend(keys.query(b, h, i), rows, p.scale);
    finish({&part}, zq_load(sinks + h),
           out + b * p.out_stride[0] + h * p.out_stride[1] + i * p.out_stride[2]);
  }
}

template <typename T, int BK>
void sparse_attention_split(const Launch& L, const Group& g) {
  check_group(L, g, {32, 8, 1});
  const DsaSparseAttnParams p = attn_params(L, 7);
  const Size3 grid = L.threadgroups_per_grid();
  const size_t S = grid.x;
  if (S < 1 || S > 32 || grid.y != size_t(p.qL) || grid.z != size_t(p.B))
    L.fail(-1, "grid must be (S <= 32, qL, B) threadgroups");
  const Keys<T> keys(L, p, BK);
  const size_t slots = size_t(p.B) * p.qL * S * kHeads;
  float* partials = L.out<float>(4, slots * kD);
  float* sums = L.out<float>(5, slots);
  float* maxs = L.out<float>(6, slots);

  const int64_t s = int64_t(g.id.x), i = int64_t(g.id.y), b = int64_t(g.id.z);
  const int64_t n = keys.blocks();
  const std::vector<float> rows = keys.rows(b, i, s * n / int64_t(S), (s + 1) * n / int64_t(S));
  for (int64_t h = 0; h < kHeads; ++h) {
    const Partial part = attend(keys.query(b, h, i), rows, p.scale);
    const size_t at = size_t(((b * p.qL + i) * int64_t(S) + s) * kHeads + h);
    maxs[at] = part.max;
    sums[at] = part.sum;
    std::copy(part.acc.begin(), part.acc.end(), partials + at * kD);
  }
}

template <typename T>
void sparse_attention_merge(const Launch& L, const Group& g) {
  check_group(L, g, {32, 1, 1});
  const DsaSparseAttnParams p = attn_params(L, 5);
  const int32_t S = L.scalar<int32_t>(6);
  if (S < 1 || S > 32) L.fail(6, "split count out of range");
  if (!(L.threadgroups_per_grid() == Size3{kHeads, size_t(p.qL), size_t(p.B)}))
    L.fail(-1, "grid must be (64, qL, B) threadgroups");
  const size_t slots = size_t(p.B) * p.qL * S * kHeads;
  const float* partials = L.in<float>(0, slots * kD);
  const float* sums = L.in<float>(1, slots);
  const float* maxs = L.in<float>(2, slots);
  const T* sinks = L.in<T>(3, kHeads);
  T* out = L.out<T>(4, out_span(p));

  const int64_t h = int64_t(g.id.x), i = int64_t(g.id.y), b = int64_t(g.id.z);
  std::vector<Partial> parts(static_cast<size_t>(S));
  std::vector<const Partial*> refs;
  for (int64_t s = 0; s < S; ++s) {
    const size_t at = size_t(((b * p.qL + i) * S + s) * kHeads + h);
    Partial& part = parts[size_t(s)];
    part.max = maxs[at];
    part.sum = sums[at];
    std::copy(partials + at * kD, partials + (at + 1) * kD, part.acc.begin());
    refs.push_back(&part);
  }
  finish(refs, zq_load(sinks + h), out + b * p.out_stride[0] + h * p.out_stride[1] + i * p.out_stride[2]);
}

template <typename T>
void add_typed(const std::string& word) {
  const std::string stem = "zq_dsa_sparse_attention_";
  const std::string tail = "_dc32_h64_d512_wm8";
  add_kernel(stem + word + "_bk128" + tail, sparse_attention<T, 128>);
  add_kernel(stem + word + "_bk256" + tail, sparse_attention<T, 256>);
  add_kernel(stem + "split_" + word + "_bk128" + tail, sparse_attention_split<T, 128>);
  add_kernel(stem + "split_" + word + "_bk256" + tail, sparse_attention_split<T, 256>);
  add_kernel(stem + "merge_" + word + "_d512", sparse_attention_merge<T>);
}

void register_dsa_attention() {
  add_typed<float16_t>("float16_t");
  add_typed<bfloat16_t>("bfloat16_t");
}

}  // namespace

ZQ_HOST_KERNELS(register_dsa_attention);

}  // namespace zorvane::hostkernels
