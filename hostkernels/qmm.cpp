// Host kernels of the quantized matmul families: extended small-batch
// ("mv_ext_"), verify ("verify_qmv_", "verify_qmv_fine_"), matrix-vector
// ("qmv_", "qmv_fast_"), tiled ("qmm_t_", "qmm_n_", "qmm_t_nax_") and the
// bias-fused matrix-vector ("qmv_bias_", "qmv_fast_bias_").
//
// Each call serves exactly the share of the output its threadgroup owns on the
// GPU, so an output left poisoned shows a wrong grid or a wrong index. Every
// kernel first checks its launch: grid and threadgroup sizes against the bound
// dimensions, the shape constraints its name promises (fast, aligned, verify
// windows) and which buffer slots are bound, and fails loudly on a mismatch.
//
// out[b, m, n] = sum_k x[b, m, k] * W[n, k] (W[k, n] for "qmm_n_"), W decoded
// from the wire-byte blocks, accumulated in float in k order and rounded once
// to the element type.
#include <algorithm>
#include <optional>
#include <vector>

#include "hostkernels/common.h"
#include "ops/quantized_matmul.h"

namespace zorvane::hostkernels {

namespace {

// Where batch entry b's matrices start, from the shapes and strides bound at
// `at` .. `at` + 6 (x, w, scales); each matrix itself is row-contiguous.
struct BatchLocator {
  // Each shape holds the batch dimensions followed by the two matrix dimensions, and each strides
  // vector matches it entry for entry; x_batch and w_batch count only the leading batch
  // dimensions.
  std::vector<int32_t> x_shape, w_shape;
  std::vector<int64_t> x_strides, w_strides;
  int x_batch = 0, w_batch = 0;

  // Reads the seven slots from `at` in a fixed order: x rank, shape and strides, then w rank,
  // shape and strides, then scales. Only x's two trailing dimensions are checked against M and K.
  BatchLocator(const Launch& L, int at, int M, int K) {
    x_batch = L.scalar<int32_t>(at);
    x_shape = L.values<int32_t>(at + 1);
    x_strides = L.values<int64_t>(at + 2);
    w_batch = L.scalar<int32_t>(at + 3);
    w_shape = L.values<int32_t>(at + 4);
    w_strides = L.values<int64_t>(at + 5);
    L.values<int64_t>(at + 6);  // scales: bound, never read
    if (x_batch < 0 || x_shape.size() != size_t(x_batch) + 2 || x_strides.size() != x_shape.size())
      L.fail(at, "x batch rank, shape and strides disagree");
    if (w_batch < 0 || w_shape.size() != size_t(w_batch) + 2 || w_strides.size() != w_shape.size())
      L.fail(at + 3, "w batch rank, shape and strides disagree");
    const size_t r = x_shape.size();
    // Once the rank checks pass, r is at least 2, so r - 2 indexes a real dimension.
    if (x_shape[r - 1] != K || x_shape[r - 2] != M)
      L.fail(at + 1, "x matrix shape does not match M and K");
    // With a single row, the row stride is never used, so it is not checked.
    if (x_strides[r - 1] != 1 || (M > 1 && x_strides[r - 2] != K))
      L.fail(at + 2, "x matrices are not row-contiguous");
  }

  // Splits the flat batch index b into coordinates, with the last batch dimension varying fastest,
  // and sums coordinate times stride. For example, shape [2, 3, ...] and strides [30, 10, ...]
  // with b = 4 gives 1*10 + 1*30 = 40. The two matrix dimensions are never visited.
  static int64_t walk(int64_t b, int batch, const std::vector<int32_t>& shape,
                      const std::vector<int64_t>& strides) {
    int64_t loc = 0;
    for (int d = batch - 1; d >= 0; --d) {
      loc += (b % shape[d]) * strides[d];
      b /= shape[d];
    }
    return loc;
  }
  int64_t x_offset(int64_t b) const { return walk(b, x_batch, x_shape, x_strides); }
  int64_t w_offset(int64_t b) const { return walk(b, w_batch, w_shape, w_strides); }
};

// One threadgroup's tile: rows [m0, m1) and features [n0, n1) of batch b.
template <typename T>
void run_tile(const Launch& L, const Codec& c, bool transpose, int M, int N, int K, int64_t B,
              const BatchLocator* loc, int64_t b, int m0, int m1, int n0, int n1) {
  // The last tile can run past the matrix. For example, N = 100, n0 = 96 and n1 = 104 clamps to 4
  // features.
  n1 = std::min(n1, N);
  m1 = std::min(m1, M);
  // A tile entirely outside the matrix writes nothing.
  if (n0 >= n1 || m0 >= m1) return;
  const int64_t x_off = loc ? loc->x_offset(b) : 0;
  const int64_t w_off = loc ? loc->w_offset(b) : 0;
  // The requested extent reaches the end of this batch entry's x matrix, so the pointer plus
  // offset stays inside the bound buffer.
  const T* x = L.in<T>(2, size_t(x_off) + size_t(M) * K) + x_off;
  // The output is dense [B, M, N], so batch entry b starts at b*M*N regardless of x's strides.
  T* out = L.out<T>(3, size_t(B) * M * N) + size_t(b) * M * N;
  // The tile's features are decoded once and reused for every row m0..m1-1.
  const auto wt = decode_features(L, 0, c, transpose, w_off, K, N, n0, n1);
  for (int m = m0; m < m1; ++m)
    multiply_row(x + size_t(m) * K, wt, n1 - n0, K, out + size_t(m) * N + n0);
}

// ---- the families ----

template <typename T>
void mv_ext(const Launch& L, const Group& g, const Codec& c, int rows) {
  // Slots 4, 5 and 6 hold K, N and M.
  const int K = L.scalar<int32_t>(4), N = L.scalar<int32_t>(5), M = L.scalar<int32_t>(6);
  if (M != rows) L.fail(6, "M = " + std::to_string(M) + " in a kernel for " + std::to_string(rows) + " rows");
  // Launches one threadgroup per 8 output features, with M fixed by the kernel name.
  expect_launch(L, {size_t(ceil_div(N, 8)), 1, 1}, {32, 2, 1});
  expect_placeholder(L, 1);
  expect_unbound(L, 7);
  const int n0 = int(g.id.x) * 8;
  run_tile<T>(L, c, true, M, N, K, 1, nullptr, 0, 0, M, n0, n0 + 8);
}

// Serves all M rows of 2 features per threadgroup when fine, or of c.bn features otherwise, with
// the blocks laid along grid y.
template <typename T>
void verify(const Launch& L, const Group& g, const Codec& c, bool fine) {
  const int K = L.scalar<int32_t>(4), N = L.scalar<int32_t>(5), M = L.scalar<int32_t>(6);
  if (M < 2 || M > 8) L.fail(6, "verify kernels serve 2 to 8 rows, got " + std::to_string(M));
  if (K % 256 != 0 || N % c.bn != 0) L.fail(-1, "called outside its shape constraints");
  // Example: with c.bn = 8 and N = 64, the coarse form launches 8 threadgroups and the fine form
  // 32.
  const int r = fine ? 2 : c.bn;
  expect_launch(L, {1, size_t(ceil_div(N, r)), 1}, {32, 2, 1});
  expect_placeholder(L, 1);
  expect_unbound(L, 7);
  const int n0 = int(g.id.y) * r;
  run_tile<T>(L, c, true, M, N, K, 1, nullptr, 0, 0, M, n0, n0 + r);
}

// M and B come from the grid, not from scalars: x counts rows, y counts c.bn feature blocks and z
// counts batch entries.
template <typename T>
void qmv(const Launch& L, const Group& g, const Codec& c, bool fast, bool batched) {
  const int K = L.scalar<int32_t>(4), N = L.scalar<int32_t>(5);
  const Size3 grid = L.threadgroups_per_grid();
  const int M = int(grid.x);
  const int64_t B = int64_t(grid.z);
  if (fast && (K % 256 != 0 || N % c.bn != 0)) L.fail(-1, "called outside its shape constraints");
  // A grid with z = 1 must use the "_batch_0" kernel, and any larger z must use "_batch_1".
  if (batched != (B > 1)) L.fail(-1, "batch count " + std::to_string(B) + " for this batch tag");
  expect_launch(L, {size_t(M), size_t(ceil_div(N, c.bn)), size_t(B)}, {32, 2, 1});
  expect_placeholder(L, 1);
  std::optional<BatchLocator> loc;
  // The batch locator occupies slots 6 through 12; without batching, slot 6 must stay empty.
  if (batched) loc.emplace(L, 6, M, K);
  else expect_unbound(L, 6);
  const int m = int(g.id.x), n0 = int(g.id.y) * c.bn;
  run_tile<T>(L, c, true, M, N, K, B, loc ? &*loc : nullptr, int64_t(g.id.z), m, m + 1, n0,
              n0 + c.bn);
}

// T and Nax read W as [N, K] rows; N reads W as [K, N].
enum class Tiled { T, N, Nax };

template <typename T>
void tiled(const Launch& L, const Group& g, const Codec& c, Tiled kind, int aligned, bool batched) {
  const int K = L.scalar<int32_t>(4), N = L.scalar<int32_t>(5), M = L.scalar<int32_t>(6);
  const int64_t B = int64_t(L.threadgroups_per_grid().z);
  if (batched != (B > 1)) L.fail(-1, "batch count " + std::to_string(B) + " for this batch tag");
  // An `aligned` of -1 means the name has no alignment tag. Otherwise the tag must match N: for
  // example, N = 100 requires "_alN_false".
  if (aligned >= 0 && aligned != int(N % 64 == 0)) L.fail(5, "N does not match the alignment tag");
  if (kind == Tiled::Nax && K % 64 != 0) L.fail(4, "K is not a multiple of 64");
  // Tiles are 64 rows by BN features, with features along grid x and rows along grid y.
  const int BN = kind == Tiled::N ? 32 : 64;
  expect_launch(L, {size_t(ceil_div(N, BN)), size_t(ceil_div(M, 64)), size_t(B)}, {32, 2, 2});
  expect_placeholder(L, 1);
  std::optional<BatchLocator> loc;
  // The locator starts at slot 7 here because slot 6 holds M.
  if (batched) loc.emplace(L, 7, M, K);
  else expect_unbound(L, 7);
  const int n0 = int(g.id.x) * BN, m0 = int(g.id.y) * 64;
  run_tile<T>(L, c, kind != Tiled::N, M, N, K, B, loc ? &*loc : nullptr, int64_t(g.id.z), m0,
              m0 + 64, n0, n0 + BN);
}

// A single row and a single batch entry; K and N move to slots 5 and 6 because slot 4 holds the
// bias.
template <typename T>
void qmv_bias(const Launch& L, const Group& g, const Codec& c, bool fast) {
  const int K = L.scalar<int32_t>(5), N = L.scalar<int32_t>(6);
  if (fast && (K % 256 != 0 || N % c.bn != 0)) L.fail(-1, "called outside its shape constraints");
  expect_launch(L, {1, size_t(ceil_div(N, c.bn)), 1}, {32, 2, 1});
  expect_placeholder(L, 1);
  expect_unbound(L, 7);
  const int n0 = int(g.id.y) * c.bn, n1 = std::min(N, n0 + c.bn);
  if (n0 >= n1) return;
  const T* x = L.in<T>(2, size_t(K));
  const T* bias = L.in<T>(4, size_t(N));
  T* out = L.out<T>(3, size_t(N));
  const auto wt = decode_features(L, 0, c, true, 0, K, N, n0, n1);
  // The bias slice starts at n0, so it lines up with the tile's features.
  multiply_row(x, wt, n1 - n0, K, out + n0, bias + n0);
}

// ---- registration ----

template <typename T>
void add_codec_kernels(const Codec& c, const std::string& word, const std::string& G) {
  const std::string P = "zorq_" + c.name + "_";
  // Registers one mv_ext kernel per row count from 2 to 12; each rejects any other M.
  for (int m = 2; m <= 12; ++m) {
    add_kernel(P + "mv_ext_" + word + G + "_m" + std::to_string(m),
               [c, m](const Launch& L, const Group& g) { mv_ext<T>(L, g, c, m); });
  }
  // Verify kernels exist only for codecs that report them, and the fine variant only for q8_0 and
  // q6_k.
  if (codec_has_verify_qmv(c.name)) {
    add_kernel(P + "verify_qmv_" + word + G + "_batch_0",
               [c](const Launch& L, const Group& g) { verify<T>(L, g, c, false); });
    if (c.name == "q8_0" || c.name == "q6_k") {
      add_kernel(P + "verify_qmv_fine_" + word + G + "_batch_0",
                 [c](const Launch& L, const Group& g) { verify<T>(L, g, c, true); });
    }
  }
  // Each batch tag gets plain and fast qmv, qmm_t for both alignment tags, optionally qmm_t_nax,
  // and qmm_n.
  for (int batched = 0; batched <= 1; ++batched) {
    const std::string tag = batched ? "_batch_1" : "_batch_0";
    for (int fast = 0; fast <= 1; ++fast) {
      add_kernel(P + (fast ? "qmv_fast_" : "qmv_") + word + G + tag,
                 [c, fast, batched](const Launch& L, const Group& g) {
                   qmv<T>(L, g, c, fast, batched);
                 });
    }
    for (int aligned = 0; aligned <= 1; ++aligned) {
      const std::string al = aligned ? "_alN_true" : "_alN_false";
      add_kernel(P + "qmm_t_" + word + G + al + tag,
                 [c, aligned, batched](const Launch& L, const Group& g) {
                   tiled<T>(L, g, c, Tiled::T, aligned, batched);
                 });
      // Nax kernels are registered only for codecs with the nax flag and only for non-float
      // element types.
      if (c.nax && !std::is_same_v<T, float>) {
        add_kernel(P + "qmm_t_nax_" + word + G + "_bm64_bn64_bk64_wm2_wn2" + al + tag,
                   [c, aligned, batched](const Launch& L, const Group& g) {
                     tiled<T>(L, g, c, Tiled::Nax, aligned, batched);
                   });
      }
    }
    // qmm_n has no alignment tag, so it passes -1 and skips the N % 64 check.
    add_kernel(P + "qmm_n_" + word + G + tag, [c, batched](const Launch& L, const Group& g) {
      tiled<T>(L, g, c, Tiled::N, -1, batched);
    });
  }
  // Bias-fused kernels exist only for q8_0 and only unbatched.
  if (c.name == "q8_0") {
    for (int fast = 0; fast <= 1; ++fast) {
      add_kernel(P + (fast ? "qmv_fast_bias_" : "qmv_bias_") + word + G + "_batch_0",
                 [c, fast](const Launch& L, const Group& g) { qmv_bias<T>(L, g, c, fast); });
    }
  }
}

// Runs once at library load; each codec and type pair arrives with a tag whose ::type is the
// element type.
void register_qmm() {
  add_for_codecs_and_types(
      [](auto type, const Codec& c, const std::string& word, const std::string& G) {
        add_codec_kernels<typename decltype(type)::type>(c, word, G);
      });
}

}  // namespace

// Creates a static Registration object whose constructor calls register_qmm while the library
// loads.
ZQ_HOST_KERNELS(register_qmm);

}  // namespace zorvane::hostkernels
