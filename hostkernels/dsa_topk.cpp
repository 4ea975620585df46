// Top-k selection of indexer scores: one threadgroup of up to 1024 threads per row,
// a two-pass radix select over order-preserving 16-bit keys of the scores
// (high byte, then low byte) finds the threshold key; the row then emits every
// column above it and the first columns equal to it in column order.
//
// Kernel "zq_dsa_topk_indices_<type>_topk<k>_t1024", function constant 302
// (bool) bucketed: buffers 0 scores [rows, K], 1 indices [rows, topk]
// (uint32), 2 DsaTopKParams, 3 absolute position of row 0 of each batch
// entry, 4 compress_ratio (int32). Grid (rows, 1, 1) threadgroups of
// (1024, 1, 1), or of fewer whole SIMD groups where the pipeline allows fewer.
//
// bucketed emits all columns above the threshold before the tied ones; else
// columns come out in one scan of the row. With causal_valid_prefix, row r at
// position q_offset + (r mod L) is clamped to the columns it may see,
// n < (position + 1) / compress_ratio; when they fit in topk the row emits
// 0, 1, ... up to them and fills its later places with 0xFFFFFFFF, a row
// number no pooled cache reaches.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fused/dsa_params.h"
#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

constexpr size_t kThreads = 1024;
constexpr uint32_t kNoRow = 0xFFFFFFFFu;

// Keys order as the scores do; both zeros share one key.
inline uint32_t order_key(uint16_t bits) {
  if ((bits & 0x7FFF) == 0) bits = 0;
  return (bits & 0x8000) ? uint32_t(~bits & 0xFFFF) : uint32_t(bits | 0x8000);
}

// The topk-th largest key of keys[0, n) and how many places it gets (the
// columns above it take the rest).
struct Threshold {
  uint32_t key;
  int64_t ties;
};

Threshold radix_select(const std::vector<uint32_t>& keys, int64_t topk) {
  std::array<int64_t, 256> hist{};
  for (uint32_t k : keys) ++hist[k >> 8];
  int64_t above = 0;
  int hi = 255;
  while (above + hist[hi] < topk) above += hist[hi--];
  hist.fill(0);
  for (uint32_t k : keys)
    if (int(k >> 8) == hi) ++hist[k & 0xFF];
  int lo = 255;
  while (above + hist[lo] < topk) above += hist[lo--];
  return {uint32_t(hi << 8 | lo), topk - above};
}

template <typename T, int TOPK>
void topk_indices(const Launch& L, const Group& g) {
  if (g.size.x > kThreads || g.size.x % 32 != 0 || g.size.y != 1 || g.size.z != 1)
    L.fail(-1, "threadgroup must be whole SIMD groups, at most (1024, 1, 1)");
  const auto raw = L.values<uint8_t>(2);
  DsaTopKParams p;
  if (raw.size() != sizeof p) L.fail(2, "is not a DsaTopKParams record");
  std::memcpy(&p, raw.data(), sizeof p);
  if (p.topk != TOPK) L.fail(2, "topk differs from the kernel's");
  if (p.rows <= 0 || p.L <= 0 || p.rows % p.L != 0 || p.K < TOPK) L.fail(2, "bad row geometry");
  if (!(L.threadgroups_per_grid() == Size3{size_t(p.rows), 1, 1}))
    L.fail(-1, "grid must be (rows, 1, 1) threadgroups");
  const bool bucketed = L.constant<bool>(302);
  const int32_t q_offset = L.scalar<int32_t>(3);
  const int32_t ratio = L.scalar<int32_t>(4);
  if (ratio < 1) L.fail(4, "compress_ratio must be positive");

  const int64_t r = int64_t(g.id.x);
  const T* row = L.in<T>(0, size_t(p.rows) * p.K) + r * p.K;
  uint32_t* out = L.out<uint32_t>(1, size_t(p.rows) * TOPK) + r * TOPK;

  int64_t len = p.K;
  if (p.causal_valid_prefix) {
    len = std::min<int64_t>(p.K, dsa_causal_horizon(int64_t(q_offset) + r % p.L, ratio));
    if (len <= TOPK) {
      for (int64_t i = 0; i < TOPK; ++i) out[i] = i < len ? uint32_t(i) : kNoRow;
      return;
    }
  }

  std::vector<uint32_t> keys(static_cast<size_t>(len));
  for (int64_t i = 0; i < len; ++i) {
    uint16_t bits;
    std::memcpy(&bits, row + i, 2);
    keys[size_t(i)] = order_key(bits);
  }
  const Threshold t = radix_select(keys, TOPK);
  int64_t n = 0, ties = 0;
  auto emit_ties = [&](int64_t i) {
    if (keys[size_t(i)] == t.key && ties < t.ties) {
      out[n++] = uint32_t(i);
      ++ties;
    }
  };
  for (int64_t i = 0; i < len; ++i) {
    if (keys[size_t(i)] > t.key) out[n++] = uint32_t(i);
    else if (!bucketed) emit_ties(i);
  }
  if (bucketed)
    for (int64_t i = 0; i < len && ties < t.ties; ++i) emit_ties(i);
  if (n != TOPK) L.fail(-1, "selection did not fill the row");
}

void register_dsa_topk() {
  const std::string stem = "zq_dsa_topk_indices_";
  add_kernel(stem + "float16_t_topk512_t1024", topk_indices<float16_t, 512>);
  add_kernel(stem + "float16_t_topk2048_t1024", topk_indices<float16_t, 2048>);
  add_kernel(stem + "bfloat16_t_topk512_t1024", topk_indices<bfloat16_t, 512>);
  add_kernel(stem + "bfloat16_t_topk2048_t1024", topk_indices<bfloat16_t, 2048>);
}

}  // namespace

ZQ_HOST_KERNELS(register_dsa_topk);

}  // namespace zorvane::hostkernels
