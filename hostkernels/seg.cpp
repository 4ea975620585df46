// Kernels of the expert tile map and the segment GEMM.
//
// "zq_seg_zero_counts": 0 counts (uint32 [1]); one thread sets it to 0.
//
// "zq_expert_tile_map": 0 ids (uint32 [n]), 1 map (uint32 [cap, 3]), 2 counts,
// 3 n (int32), 4 cap (int32); threadgroups of 256, one thread per id. The
// thread at the start of each run of equal ids walks to the run's end and
// claims one map slot per 64 rows from the counter (an atomic add on the
// GPU), writing (expert, row_start, num_rows) into slots below cap. The
// counter ends at the number of tiles the ids need, which exceeds cap only
// for ids that are unsorted or not below the expert count.
//
// "zq_seg_zero_rows_<T>": 0 out (T [rows, N]), 1 N, 2 rows (int32); one
// thread per element over a (N, rows, 1) grid of threads, any threadgroup
// width. It zeroes the output before the segment GEMM writes the rows its
// valid tiles cover, so rows no tile covers read as zeros.
//
// "zorq_<codec>_gather_qmm_seg_t_<T>_gs_<wpb>_b_<bits>_alN_<true|false>":
// 0 w (uint8 [E, N, row bytes]), 1 scales (unused), 2 x (T [rows, K]), 3 map,
// 4 counts, 5 out (T [rows, N]), 6 K, 7 N, 8 rows, 9 E (int32); threadgroups
// (ceil(N / 64), map rows, 1) of (32, 2, 2). Threadgroup (c, t) serves output
// columns [64c, 64c + 64) of the rows of tile slot t when t is below the
// count: out[j, n] = sum_k x[j, k] W_e[n, k], summed in float in k order and
// rounded once. Tiles naming an expert >= E, rows beyond x or more than 64
// rows are skipped.
#include <algorithm>
#include <vector>

#include "hostkernels/common.h"

namespace zorvane::hostkernels {

namespace {

void expect(const Launch& L, bool ok, const std::string& what) {
  if (!ok) L.fail(-1, what);
}

void zero_counts(const Launch& L, const Group&) {
  expect(L, L.threads_per_grid() == Size3{1, 1, 1} && L.threads_per_threadgroup() == Size3{1, 1, 1},
         "expects a single thread");
  if (L.bound(1)) L.fail(1, "is bound, but this kernel reads nothing there");
  L.out<uint32_t>(0, 1)[0] = 0;
}

void tile_map(const Launch& L, const Group& g) {
  const int32_t n = L.scalar<int32_t>(3);
  const int32_t cap = L.scalar<int32_t>(4);
  if (n < 1) L.fail(3, "n = " + std::to_string(n));
  if (cap < 1) L.fail(4, "cap = " + std::to_string(cap));
  const Size3 groups{(size_t(n) + 255) / 256, 1, 1};
  expect(L, L.threads_per_threadgroup() == Size3{256, 1, 1} && L.threadgroups_per_grid() == groups,
         "launch " + text(L.threadgroups_per_grid()) + " x " + text(L.threads_per_threadgroup()) +
             ", expected " + text(groups) + " x (256,1,1)");
  const uint32_t* ids = L.in<uint32_t>(0, size_t(n));
  uint32_t* map = L.out<uint32_t>(1, size_t(cap) * 3);
  uint32_t* counter = L.out<uint32_t>(2, 1);
  g.for_each_thread([&](Size3 pos, Size3) {
    const size_t i = pos.x;
    if (i >= size_t(n) || (i > 0 && ids[i] == ids[i - 1])) return;
    size_t end = i + 1;
    while (end < size_t(n) && ids[end] == ids[i]) ++end;
    for (size_t start = i; start < end; start += 64) {
      const uint32_t slot = (*counter)++;
      if (slot >= uint32_t(cap)) continue;
      map[3 * size_t(slot) + 0] = ids[i];
      map[3 * size_t(slot) + 1] = uint32_t(start);
      map[3 * size_t(slot) + 2] = uint32_t(std::min<size_t>(64, end - start));
    }
  });
}

template <typename T>
void zero_rows(const Launch& L, const Group& g) {
  const int32_t N = L.scalar<int32_t>(1), rows = L.scalar<int32_t>(2);
  if (N < 1 || rows < 1) L.fail(1, "bad dimensions");
  expect(L, L.threads_per_grid() == Size3{size_t(N), size_t(rows), 1},
         "grid must be (N, rows, 1) threads");
  expect(L, L.threads_per_threadgroup().y == 1 && L.threads_per_threadgroup().z == 1,
         "threadgroups must be one row of threads");
  T* out = L.out<T>(0, size_t(rows) * size_t(N));
  g.for_each_thread([&](Size3 pos, Size3) { zq_store(out + pos.y * size_t(N) + pos.x, 0.0f); });
}

template <typename T>
void seg_gemm(const Launch& L, const Group& g, const Codec& c, bool aligned) {
  const int32_t K = L.scalar<int32_t>(6), N = L.scalar<int32_t>(7);
  const int32_t rows = L.scalar<int32_t>(8), E = L.scalar<int32_t>(9);
  if (K < 0 || K % c.wpb != 0) L.fail(6, "K = " + std::to_string(K));
  if (N < 1 || rows < 0 || E < 0) L.fail(7, "bad dimensions");
  if (aligned != (N % 64 == 0)) L.fail(7, "N does not match the alignment tag");
  const size_t slots = L.threadgroups_per_grid().y;
  const Size3 groups{(size_t(N) + 63) / 64, slots, 1};
  expect(L, L.threads_per_threadgroup() == Size3{32, 2, 2} && L.threadgroups_per_grid() == groups,
         "launch " + text(L.threadgroups_per_grid()) + " x " + text(L.threads_per_threadgroup()) +
             ", expected " + text(groups) + " x (32,2,2)");
  expect_unbound(L, 10);
  if (!L.bound(1)) L.fail(1, "the scales placeholder is not bound");

  const size_t row_bytes = size_t(K / c.wpb) * c.bpb;
  L.in<uint8_t>(0, size_t(E) * N * row_bytes);  // the whole stack is bound
  const T* x = L.in<T>(2, size_t(rows) * K);
  const uint32_t* map = L.in<uint32_t>(3, slots * 3);
  const uint32_t count = L.in<uint32_t>(4, 1)[0];
  T* out = L.out<T>(5, size_t(rows) * N);

  const size_t slot = g.id.y;
  if (slot >= count) return;
  const uint64_t e = map[3 * slot], start = map[3 * slot + 1], r = map[3 * slot + 2];
  if (e >= uint64_t(E) || r < 1 || r > 64 || start + r > uint64_t(rows)) return;

  const int n0 = int(g.id.x) * 64, n1 = std::min(N, n0 + 64);
  const auto wt = decode_features(L, 0, c, true, int64_t(e * size_t(N) * row_bytes), K, N, n0, n1);
  for (uint64_t j = start; j < start + r; ++j)
    multiply_row(x + j * K, wt, n1 - n0, K, out + j * N + n0);
}

template <typename T>
void add_seg_kernels(const std::string& codec, const std::string& word) {
  const ZorqCodec* z = codec_by_name(codec);
  const Codec c{codec, z->weights_per_block, z->bytes_per_block, 0, dequant_fn_f32(codec)};
  const std::string base = "zorq_" + codec + "_gather_qmm_seg_t_" + word + "_gs_" +
                           std::to_string(z->weights_per_block) + "_b_" + std::to_string(z->bits);
  for (bool aligned : {false, true}) {
    add_kernel(base + (aligned ? "_alN_true" : "_alN_false"),
               [c, aligned](const Launch& L, const Group& g) { seg_gemm<T>(L, g, c, aligned); });
  }
}

void register_seg() {
  add_kernel("zq_seg_zero_counts", zero_counts);
  add_kernel("zq_expert_tile_map", tile_map);
  add_kernel("zq_seg_zero_rows_float16_t", zero_rows<float16_t>);
  add_kernel("zq_seg_zero_rows_bfloat16_t", zero_rows<bfloat16_t>);
  for (const std::string& codec : codec_names()) {
    add_seg_kernels<float16_t>(codec, "float16_t");
    add_seg_kernels<bfloat16_t>(codec, "bfloat16_t");
  }
}

}  // namespace

ZQ_HOST_KERNELS(register_seg);

}  // namespace zorvane::hostkernels
