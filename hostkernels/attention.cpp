// Attention kernels: a first pass that splits the key axis into contiguous
// ranges and writes per-range softmax statistics (maximum score, sum of
// exponentials) with the matching sum of value rows, and a merge that rescales
// the ranges to the overall maximum and divides. Scores are scale * (q . k)
// in float; a row attends keys j <= last, its causal clamp.
//
// Keys and values are addressed by head and sequence strides (elements): key
// j of key-value head g in batch b starts at (b * Hkv + g) * head + j * seq.
//
// Kernels (T the dtype word, D the head dimension):
//   zq_sdpa_vector_2pass_1_<T>_<D>: buffers 0 q, 1 k, 2 v, 3 partials (T,
//     normalised per block), 4 sums, 5 maxs, 6 kL, 7-10 k/v strides, 11 scale;
//     constants 0 causal, 1 blocks; grid (Hkv, B, blocks) of (32, gqa, qL).
//   zq_sdpa_vector_2pass_2_<T>_<D>: 0 partials, 1 sums, 2 maxs, 3 out;
//     constant 1 blocks; grid (B * Hq, qL, 1), one group per output row.
//   zq_sdpa_gqa_2pass_1_<T>_<D>_c<tile>[_p2]: as the vector pass 1 with float
//     unnormalised partials, 12 qL; constant 2 splits; grid (Hkv, B, S) of
//     (32, gqa, ceil(qL / 2)).
//   zq_sdpa_gqa_2pass_2_<T>_<D>: 0 partials, 1 sums, 2 maxs, 3 sinks (read
//     only with constant 3), 4 out, 5 Hq; grid (Hq, B, rows) of (32, 1, 1).
//   zq_sdpa_fa_verify_2pass_1_<T>_<D>_bq<bq>: as the gqa pass 1 with 12 q_len,
//     13 R folded rows; grid (H, B, S) of (32, threads / 32, 1).
//   zq_sdpa_kv_copy_<T>: 0 a strided k or v [B, H, L, D], 1 its row-contiguous
//     copy, 2 the shape (4 int32), 3 the strides (4 int64, elements, none
//     negative); one thread per element over a (D, L, B * H) grid of threads.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "hostkernels/registry.h"

namespace zorvane::hostkernels {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

template <typename T>
struct KV {
  const T* base;
  int64_t head, seq;
  const T* row(int64_t bg, int64_t j) const { return base + bg * head + j * seq; }
};

// k or v bound at `idx` with its strides at `head_idx`, `seq_idx`, for `bg`
// batch-head pairs of kL keys: the extent read is checked against the binding.
template <typename T>
KV<T> bind_kv(const Launch& L, int idx, int head_idx, int seq_idx, int64_t bg, int64_t kL,
              int D) {
  const int64_t head = L.scalar<int64_t>(head_idx), seq = L.scalar<int64_t>(seq_idx);
  if (head < 0 || seq < 0) L.fail(idx, "negative strides");
  const int64_t extent = (bg - 1) * head + (kL - 1) * seq + D;
  return {L.in<T>(idx, size_t(extent)), head, seq};
}

// What every first pass reads and writes: q, k, v of `bg` batch-head pairs
// and kL keys, and the results of `chunks` key ranges for each of `rows` query
// rows (partials of type P).
template <typename T, typename P>
struct Pass1Buffers {
  const T* q;
  KV<T> k, v;
  P* partials;
  float* sums;
  float* maxs;
};

template <typename T, typename P>
Pass1Buffers<T, P> bind_pass1(const Launch& L, int64_t rows, int64_t bg, int64_t kL,
                              int64_t chunks, int D) {
  // Braced initialisation binds the slots in order.
  return {L.in<T>(0, size_t(rows * D)),
          bind_kv<T>(L, 1, 7, 8, bg, kL, D),
          bind_kv<T>(L, 2, 9, 10, bg, kL, D),
          L.out<P>(3, size_t(rows * chunks * D)),
          L.out<float>(4, size_t(rows * chunks)),
          L.out<float>(5, size_t(rows * chunks))};
}

// Running softmax state of one query row over a range of keys.
struct RowState {
  float max = kNegInf;
  float sum = 0.f;
  std::vector<float> acc;
};

// Streams keys [j0, j1) in tiles: scores of a tile, one rescale to the new
// maximum, then the tile's weights and value rows.
template <typename T>
void attend(const T* qrow, const KV<T>& k, const KV<T>& v, int64_t bg, int64_t j0, int64_t j1,
            int D, float scale, int tile, RowState& st) {
  st.max = kNegInf;
  st.sum = 0.f;
  st.acc.assign(size_t(D), 0.f);
  std::vector<float> q(static_cast<size_t>(D)), s(static_cast<size_t>(tile));
  for (int d = 0; d < D; ++d) q[d] = zq_load(qrow + d);
  for (int64_t t = j0; t < j1; t += tile) {
    const int n = int(std::min<int64_t>(tile, j1 - t));
    float tile_max = kNegInf;
    for (int i = 0; i < n; ++i) {
      const T* kr = k.row(bg, t + i);
      float dot = 0.f;
      for (int d = 0; d < D; ++d) dot += q[d] * zq_load(kr + d);
      s[i] = scale * dot;
      tile_max = std::max(tile_max, s[i]);
    }
    const float m = std::max(st.max, tile_max);
    if (m == kNegInf) continue;
    const float c = std::exp(st.max - m);  // 0 before the first key
    st.sum *= c;
    for (float& a : st.acc) a *= c;
    for (int i = 0; i < n; ++i) {
      const float w = std::exp(s[i] - m);
      st.sum += w;
      const T* vr = v.row(bg, t + i);
      for (int d = 0; d < D; ++d) st.acc[d] += w * zq_load(vr + d);
    }
    st.max = m;
  }
}

// Contiguous range c of n covering [0, kL) in order.
std::pair<int64_t, int64_t> range_of(int64_t c, int64_t n, int64_t kL) {
  return {c * kL / n, (c + 1) * kL / n};
}

void expect_group(const Launch& L, Size3 want) {
  if (!(L.threads_per_threadgroup() == want)) L.fail(-1, "unexpected threadgroup size");
}

// ---- vector attention ---------------------------------------------------------

template <typename T>
void vector_pass1(const Launch& L, const Group& g, int D) {
  const bool causal = L.constant<bool>(0);
  const int blocks = L.constant<int32_t>(1);
  const Size3 grid = L.threadgroups_per_grid(), tg = L.threads_per_threadgroup();
  if (tg.x != 32) L.fail(-1, "threadgroups are one 32-wide SIMD group per row");
  if (int64_t(grid.z) != blocks) L.fail(-1, "grid depth is not the block count");
  const int64_t Hkv = grid.x, B = grid.y, gqa = tg.y, qL = tg.z, Hq = Hkv * gqa;
  const int64_t kL = L.scalar<int32_t>(6);
  const float scale = L.scalar<float>(11);
  if (kL < qL) L.fail(6, "fewer keys than query rows");
  const auto io = bind_pass1<T, T>(L, B * Hq * qL, B * Hkv, kL, blocks, D);

  const int64_t kv_head = g.id.x, b = g.id.y, blk = g.id.z;
  const auto [j0, j1] = range_of(blk, blocks, kL);
  RowState st;
  for (int64_t y = 0; y < gqa; ++y)
    for (int64_t i = 0; i < qL; ++i) {
      const int64_t h = kv_head * gqa + y, row = (b * Hq + h) * qL + i;
      const int64_t end = causal ? std::min(j1, kL - qL + i + 1) : j1;
      attend(io.q + row * D, io.k, io.v, b * Hkv + kv_head, j0, end, D, scale, 32, st);
      const int64_t at = row * blocks + blk;
      io.maxs[at] = st.max;
      io.sums[at] = st.sum;
      // Held normalised, so that the half-precision partials cannot overflow.
      for (int d = 0; d < D; ++d)
        zq_store(io.partials + at * D + d, st.sum > 0.f ? st.acc[d] / st.sum : 0.f);
    }
}

template <typename T>
void vector_pass2(const Launch& L, const Group& g, int D) {
  const int blocks = L.constant<int32_t>(1);
  const Size3 grid = L.threadgroups_per_grid();
  if (grid.z != 1) L.fail(-1, "grid is (B * Hq, qL, 1)");
  const Size3 tg = L.threads_per_threadgroup();
  if (tg.x > 1024 || tg.x % 32 != 0 || tg.x == 0 || tg.y != 1 || tg.z != 1)
    L.fail(-1, "threadgroups are whole SIMD groups, at most 1024 threads, one row each");
  const int64_t rows = int64_t(grid.x) * int64_t(grid.y);
  const T* partials = L.in<T>(0, size_t(rows * blocks * D));
  const float* sums = L.in<float>(1, size_t(rows * blocks));
  const float* maxs = L.in<float>(2, size_t(rows * blocks));
  T* out = L.out<T>(3, size_t(rows * D));

  const int64_t row = int64_t(g.id.x) * int64_t(grid.y) + int64_t(g.id.y);
  const float* m = maxs + row * blocks;
  const float* s = sums + row * blocks;
  const float top = *std::max_element(m, m + blocks);
  std::vector<float> acc(size_t(D), 0.f);
  float denom = 0.f;
  for (int c = 0; c < blocks; ++c) {
    if (s[c] == 0.f) continue;  // a block without admissible keys
    const float w = s[c] * std::exp(m[c] - top);
    denom += w;
    const T* p = partials + (row * blocks + c) * D;
    for (int d = 0; d < D; ++d) acc[d] += w * zq_load(p + d);
  }
  for (int d = 0; d < D; ++d) zq_store(out + row * D + d, acc[d] / denom);
}

// ---- split passes of the GQA decode and flash-verify attention ------------------

// Writes the unnormalised float statistics of one (row, chunk).
template <typename T>
void store_chunk(const RowState& st, int64_t at, int D, const Pass1Buffers<T, float>& io) {
  io.maxs[at] = st.max;
  io.sums[at] = st.sum;
  std::copy(st.acc.begin(), st.acc.end(), io.partials + at * D);
}

template <typename T>
void gqa_pass1(const Launch& L, const Group& g, int D, int tile, bool two_rows) {
  const int S = L.constant<int32_t>(2);
  const Size3 grid = L.threadgroups_per_grid(), tg = L.threads_per_threadgroup();
  const int64_t qL = L.scalar<int32_t>(12);
  if (qL < 1 || qL > 4) L.fail(12, "query length outside 1 to 4");
  if (!two_rows && qL != 1) L.fail(12, "the single-row kernel serves qL 1 only");
  if (tg.x != 32 || int64_t(tg.z) != (qL + 1) / 2)
    L.fail(-1, "threadgroups are (32, gqa, ceil(qL / 2))");
  if (int64_t(grid.z) != S) L.fail(-1, "grid depth is not the split count");
  const int64_t Hkv = grid.x, B = grid.y, gqa = tg.y, Hq = Hkv * gqa;
  const int64_t kL = L.scalar<int32_t>(6);
  const float scale = L.scalar<float>(11);
  if (kL < qL) L.fail(6, "fewer keys than query rows");
  const auto io = bind_pass1<T, float>(L, B * Hq * qL, B * Hkv, kL, S, D);

  const int64_t kv_head = g.id.x, b = g.id.y, c = g.id.z;
  const auto [j0, j1] = range_of(c, S, kL);
  RowState st;
  for (int64_t y = 0; y < gqa; ++y)
    for (int64_t i = 0; i < qL; ++i) {  // layer i / 2 carries rows i and i + 1
      const int64_t h = kv_head * gqa + y, row = (b * Hq + h) * qL + i;
      attend(io.q + row * D, io.k, io.v, b * Hkv + kv_head, j0, std::min(j1, kL - qL + i + 1), D,
             scale, tile, st);
      store_chunk(st, row * S + c, D, io);
    }
}

template <typename T>
void fa_verify_pass1(const Launch& L, const Group& g, int D, int bq) {
  const int S = L.constant<int32_t>(2);
  const Size3 grid = L.threadgroups_per_grid();
  const int threads = D == 512 ? 256 : 4 * bq;
  expect_group(L, {32, size_t(threads / 32), 1});
  if (int64_t(grid.z) != S) L.fail(-1, "grid depth is not the split count");
  const int64_t q_len = L.scalar<int32_t>(12), R = L.scalar<int32_t>(13);
  if (q_len < 1 || R < q_len || R > bq || R % q_len != 0)
    L.fail(13, "folded rows do not fit the query tile");
  const int64_t H = grid.x, B = grid.y;
  const int64_t kL = L.scalar<int32_t>(6);
  const float scale = L.scalar<float>(11);
  if (kL < q_len) L.fail(6, "fewer keys than q_len");
  const auto io = bind_pass1<T, float>(L, B * H * R, B * H, kL, S, D);

  const int64_t head = g.id.x, b = g.id.y, c = g.id.z;
  const auto [j0, j1] = range_of(c, S, kL);
  RowState st;
  for (int64_t r = 0; r < R; ++r) {
    const int64_t row = (b * H + head) * R + r;
    attend(io.q + row * D, io.k, io.v, b * H + head, j0, std::min(j1, kL - q_len + r % q_len + 1),
           D, scale, 32, st);
    store_chunk(st, row * S + c, D, io);
  }
}

template <typename T>
void gqa_merge(const Launch& L, const Group& g, int D) {
  const int S = L.constant<int32_t>(2);
  const bool has_sinks = L.constant<bool>(3);
  const Size3 grid = L.threadgroups_per_grid();
  expect_group(L, {32, 1, 1});
  const int64_t Hq = L.scalar<int32_t>(5);
  if (int64_t(grid.x) != Hq) L.fail(5, "grid width is not the head count");
  const int64_t B = grid.y, qL = grid.z, rows = B * Hq * qL;
  const float* partials = L.in<float>(0, size_t(rows * S * D));
  const float* sums = L.in<float>(1, size_t(rows * S));
  const float* maxs = L.in<float>(2, size_t(rows * S));
  const float* sinks = has_sinks ? L.in<float>(3, size_t(Hq)) : nullptr;
  T* out = L.out<T>(4, size_t(rows * D));

  const int64_t h = g.id.x, b = g.id.y, i = g.id.z, row = (b * Hq + h) * qL + i;
  const float* m = maxs + row * S;
  const float* s = sums + row * S;
  float top = *std::max_element(m, m + S);
  if (sinks) top = std::max(top, sinks[h]);
  std::vector<float> acc(size_t(D), 0.f);
  // The sink is one more logit without a value row: it only adds to the sum.
  float denom = sinks ? std::exp(sinks[h] - top) : 0.f;
  for (int c = 0; c < S; ++c) {
    if (s[c] == 0.f) continue;  // a chunk without admissible keys
    const float w = std::exp(m[c] - top);
    denom += s[c] * w;
    const float* p = partials + (row * S + c) * D;
    for (int d = 0; d < D; ++d) acc[d] += w * p[d];
  }
  for (int d = 0; d < D; ++d) zq_store(out + row * D + d, acc[d] / denom);
}

// ---- copy of a k or v view the passes cannot address ----------------------------

template <typename T>
void kv_copy(const Launch& L, const Group& g) {
  const auto shape = L.values<int32_t>(2);
  const auto strides = L.values<int64_t>(3);
  if (shape.size() != 4 || strides.size() != 4) L.fail(2, "expects four dimensions and strides");
  int64_t span = 1, count = 1;
  for (int i = 0; i < 4; ++i) {
    if (shape[i] < 1 || strides[i] < 0) L.fail(2, "bad shape or stride");
    span += (int64_t(shape[i]) - 1) * strides[i];
    count *= shape[i];
  }
  const Size3 grid{size_t(shape[3]), size_t(shape[2]), size_t(shape[0]) * size_t(shape[1])};
  if (!(L.threads_per_grid() == grid)) L.fail(-1, "grid must be (D, L, B * H) threads");
  const T* src = L.in<T>(0, size_t(span));
  T* dst = L.out<T>(1, size_t(count));
  g.for_each_thread([&](Size3 pos, Size3) {
    const int64_t b = int64_t(pos.z) / shape[1], h = int64_t(pos.z) % shape[1];
    const int64_t at = b * strides[0] + h * strides[1] + int64_t(pos.y) * strides[2] +
                       int64_t(pos.x) * strides[3];
    dst[(int64_t(pos.z) * shape[2] + int64_t(pos.y)) * shape[3] + int64_t(pos.x)] = src[at];
  });
}

// ---- registration -------------------------------------------------------------

template <typename T>
void add_for_type(const std::string& word) {
  add_kernel("zq_sdpa_kv_copy_" + word, kv_copy<T>);
  for (int D : {256, 512}) {
    const std::string tail = word + "_" + std::to_string(D);
    add_kernel("zq_sdpa_vector_2pass_1_" + tail,
               [D](const Launch& L, const Group& g) { vector_pass1<T>(L, g, D); });
    add_kernel("zq_sdpa_vector_2pass_2_" + tail,
               [D](const Launch& L, const Group& g) { vector_pass2<T>(L, g, D); });
  }
  for (int D : {64, 128, 256, 512}) {
    const std::string tail = word + "_" + std::to_string(D);
    add_kernel("zq_sdpa_gqa_2pass_2_" + tail,
               [D](const Launch& L, const Group& g) { gqa_merge<T>(L, g, D); });
    const std::vector<int> tiles = D <= 128 ? std::vector<int>{16, 32}
                                   : D == 256 ? std::vector<int>{8, 16}
                                              : std::vector<int>{8};
    for (int tile : tiles)
      for (bool two_rows : {false, true})
        add_kernel("zq_sdpa_gqa_2pass_1_" + tail + "_c" + std::to_string(tile) +
                       (two_rows ? "_p2" : ""),
                   [D, tile, two_rows](const Launch& L, const Group& g) {
                     gqa_pass1<T>(L, g, D, tile, two_rows);
                   });
  }
  for (auto [D, bq] : {std::pair{256, 32}, std::pair{256, 64}, std::pair{512, 32}})
    add_kernel("zq_sdpa_fa_verify_2pass_1_" + word + "_" + std::to_string(D) + "_bq" +
                   std::to_string(bq),
               [D, bq](const Launch& L, const Group& g) { fa_verify_pass1<T>(L, g, D, bq); });
}

void register_attention() {
  add_for_type<float16_t>("float16_t");
  add_for_type<bfloat16_t>("bfloat16_t");
}

}  // namespace

ZQ_HOST_KERNELS(register_attention);

}  // namespace zorvane::hostkernels
