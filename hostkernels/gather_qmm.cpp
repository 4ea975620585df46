// Host kernels of the gathered quantized matmul: sorted-rhs GEMMs
// ("gather_qmm_rhs_nax_nt_", "gather_qmm_rhs_nt_"), tiled gathered GEMMs
// ("gather_qmm_t_nax_", "gather_qmm_t_", "gather_qmm_n_") and the gathered
// matrix-vector kernels ("gather_qmv_", "gather_qmv_fast_").
//
// out[p] = x[lhs[p]] . W[rhs[p]]^T (W[rhs[p]] for "gather_qmm_n_"), W decoded
// from the wire-byte blocks, each element summed in float in k order and
// rounded once. Each call writes exactly the tile its threadgroup owns and
// first checks its launch (grid, threadgroup, the shape promises of its name,
// the bound slots), failing loudly on a mismatch.
//
// The tiled and matrix-vector kernels know the number of activation and
// expert matrices from the bound shapes; a position whose index names none of
// them gets zeros. The sorted-rhs kernels take the expert count E at slot 8
// (the stack must hold it); a row whose expert id is E or more gets zeros.
#include <algorithm>
#include <vector>

#include "hostkernels/common.h"

namespace zorvane::hostkernels {

namespace {

// ---- sorted-rhs GEMMs: 0 x, 1 w, 2 scales, 3 rhs, 4 out, 5 R, 6 N, 7 K, 8 E ----

template <typename T>
void sorted_rhs(const Launch& L, const Group& g, const Codec& c, bool nax, int bm, int aligned) {
  const int R = L.scalar<int32_t>(5), N = L.scalar<int32_t>(6), K = L.scalar<int32_t>(7);
  const int E = L.scalar<int32_t>(8);
  if (E < 0) L.fail(8, "negative expert count");
  if (nax) {
    if (K % 64 != 0) L.fail(7, "K is not a multiple of 64");
    const bool want[3] = {R % 64 == 0, N % 64 == 0, K % 64 == 0};
    for (int i = 0; i < 3; ++i)
      if (L.constant<bool>(size_t(200 + i)) != want[i])
        L.fail(-1, "alignment constant " + std::to_string(200 + i) + " does not match the sizes");
  } else {
    if (K % 32 != 0) L.fail(7, "K is not a multiple of 32");
    if (aligned != int(N % 64 == 0)) L.fail(6, "N does not match the alignment tag");
  }
  expect_launch(L, {size_t(ceil_div(N, 64)), size_t(ceil_div(R, bm)), 1}, {32, 2, 2});
  expect_unbound(L, 9);
  if (!L.bound(2)) L.fail(2, "nothing bound (scales: bound, never read)");

  const int r0 = int(g.id.y) * bm, r1 = std::min(R, r0 + bm);
  const int n0 = int(g.id.x) * 64, n1 = std::min(N, n0 + 64);
  if (r0 >= r1 || n0 >= n1) return;
  const T* x = L.in<T>(0, size_t(R) * K);
  const uint32_t* rhs = L.in<uint32_t>(3, size_t(R));
  T* out = L.out<T>(4, size_t(R) * N);
  const size_t expert_bytes = size_t(N) * size_t(K / c.wpb) * c.bpb;
  L.in<uint8_t>(1, size_t(E) * expert_bytes);  // the stack holds the E experts it claims
  // Rows of one expert share one decoded tile of its weights.
  for (int r = r0; r < r1;) {
    int e = r + 1;
    while (e < r1 && rhs[e] == rhs[r]) ++e;
    if (rhs[r] >= uint32_t(E)) {  // no such expert: an all-zero one
      for (int m = r; m < e; ++m)
        for (int n = n0; n < n1; ++n) zq_store(out + size_t(m) * N + n, 0.0f);
      r = e;
      continue;
    }
    const auto wt = decode_features(L, 1, c, true, int64_t(rhs[r]) * int64_t(expert_bytes), K, N,
                                    n0, n1);
    for (int m = r; m < e; ++m)
      multiply_row(x + size_t(m) * K, wt, n1 - n0, K, out + size_t(m) * N + n0);
    r = e;
  }
}

// ---- tiled and matrix-vector: 0 w, 1 scales, 2 x, 3 lhs, 4 rhs, 5 out ----

int64_t walk(int64_t i, const std::vector<int32_t>& shape, const std::vector<int64_t>& strides,
             size_t dims) {
  int64_t loc = 0;
  for (size_t d = dims; d-- > 0;) {
    loc += (i % shape[d]) * strides[d];
    i /= shape[d];
  }
  return loc;
}

// Where position b's activation and expert matrices start, from the batch
// shapes and strides bound at `at` .. `at` + 6 and the collapsed index
// shape and strides bound right after.
struct Gathered {
  std::vector<int32_t> x_shape, w_shape, idx_shape;
  std::vector<int64_t> x_strides, w_strides, lhs_strides, rhs_strides;
  size_t x_batch = 0, w_batch = 0, idx_dims = 0;
  int64_t X = 1, E = 1;

  Gathered(const Launch& L, const Codec& c, int at, bool transpose, int M, int N, int K,
           int64_t B) {
    const int xb = L.scalar<int32_t>(at), wb = L.scalar<int32_t>(at + 3);
    x_shape = L.values<int32_t>(at + 1);
    x_strides = L.values<int64_t>(at + 2);
    w_shape = L.values<int32_t>(at + 4);
    w_strides = L.values<int64_t>(at + 5);
    L.values<int64_t>(at + 6);  // scales: bound, never read
    if (xb < 0 || x_shape.size() != size_t(xb) + 2 || x_strides.size() != x_shape.size())
      L.fail(at, "x batch rank, shape and strides disagree");
    if (wb < 0 || w_shape.size() != size_t(wb) + 2 || w_strides.size() != w_shape.size())
      L.fail(at + 3, "w batch rank, shape and strides disagree");
    x_batch = size_t(xb);
    w_batch = size_t(wb);
    if (x_shape[x_batch + 1] != K || x_shape[x_batch] != M)
      L.fail(at + 1, "x matrix shape does not match M and K");
    if (x_strides[x_batch + 1] != 1 || (M > 1 && x_strides[x_batch] != K))
      L.fail(at + 2, "x matrices are not row-contiguous");
    const int64_t rows = transpose ? N : K, width = transpose ? K : N;
    const int64_t row_bytes = width / c.wpb * c.bpb;
    if (w_shape[w_batch] != rows || w_shape[w_batch + 1] != row_bytes)
      L.fail(at + 4, "w matrix shape does not match N and K");
    if (w_strides[w_batch + 1] != 1 || (rows > 1 && w_strides[w_batch] != row_bytes))
      L.fail(at + 5, "w matrices are not row-contiguous");
    for (size_t d = 0; d < x_batch; ++d) X *= x_shape[d];
    for (size_t d = 0; d < w_batch; ++d) E *= w_shape[d];

    const int ix = at + 7;
    const int d = L.scalar<int32_t>(ix);
    idx_shape = L.values<int32_t>(ix + 1);
    lhs_strides = L.values<int64_t>(ix + 2);
    rhs_strides = L.values<int64_t>(ix + 3);
    // A rank-0 grid binds one placeholder value per vector.
    const size_t held = std::max<size_t>(size_t(std::max(d, 0)), 1);
    if (d < 0 || idx_shape.size() != held || lhs_strides.size() != held ||
        rhs_strides.size() != held)
      L.fail(ix, "index rank, shape and strides disagree");
    idx_dims = size_t(d);
    int64_t positions = 1;
    for (size_t k = 0; k < idx_dims; ++k) positions *= idx_shape[k];
    if (positions != B) L.fail(ix + 1, "index grid does not hold one position per batch entry");
    expect_unbound(L, ix + 4);
  }

  // Offsets of position b's matrices (x in elements, w in bytes); false when
  // an index names no matrix.
  bool locate(const Launch& L, int64_t b, int64_t& x_off, int64_t& w_off) const {
    const int64_t li = walk(b, idx_shape, lhs_strides, idx_dims);
    const int64_t ri = walk(b, idx_shape, rhs_strides, idx_dims);
    const uint32_t l = L.in<uint32_t>(3, size_t(li) + 1)[li];
    const uint32_t e = L.in<uint32_t>(4, size_t(ri) + 1)[ri];
    if (int64_t(l) >= X || int64_t(e) >= E) return false;
    x_off = walk(l, x_shape, x_strides, x_batch);
    w_off = walk(e, w_shape, w_strides, w_batch);
    return true;
  }
};

// Rows [m0, m1) and features [n0, n1) of position b.
template <typename T>
void gathered_tile(const Launch& L, const Gathered& gi, const Codec& c, bool transpose, int M,
                   int N, int K, int64_t B, int64_t b, int m0, int m1, int n0, int n1) {
  m1 = std::min(m1, M);
  n1 = std::min(n1, N);
  if (m0 >= m1 || n0 >= n1) return;
  T* out = L.out<T>(5, size_t(B) * M * N) + size_t(b) * M * N;
  int64_t x_off = 0, w_off = 0;
  if (!gi.locate(L, b, x_off, w_off)) {
    for (int m = m0; m < m1; ++m)
      for (int n = n0; n < n1; ++n) zq_store(out + size_t(m) * N + n, 0.0f);
    return;
  }
  const T* x = L.in<T>(2, size_t(x_off) + size_t(M) * K) + x_off;
  const auto wt = decode_features(L, 0, c, transpose, w_off, K, N, n0, n1);
  for (int m = m0; m < m1; ++m)
    multiply_row(x + size_t(m) * K, wt, n1 - n0, K, out + size_t(m) * N + n0);
}

enum class Tiled { T, N, Nax };

template <typename T>
void tiled(const Launch& L, const Group& g, const Codec& c, Tiled kind, int aligned) {
  const int K = L.scalar<int32_t>(6), N = L.scalar<int32_t>(7), M = L.scalar<int32_t>(8);
  const int64_t B = int64_t(L.threadgroups_per_grid().z);
  const int tile = kind == Tiled::Nax ? 64 : 32;
  if (kind == Tiled::Nax && K % 64 != 0) L.fail(6, "K is not a multiple of 64");
  if (aligned >= 0 && aligned != int(N % tile == 0)) L.fail(7, "N does not match the alignment tag");
  expect_launch(L, {size_t(ceil_div(N, tile)), size_t(ceil_div(M, tile)), size_t(B)}, {32, 2, 2});
  const bool transpose = kind != Tiled::N;
  const Gathered gi(L, c, 9, transpose, M, N, K, B);
  const int n0 = int(g.id.x) * tile, m0 = int(g.id.y) * tile;
  gathered_tile<T>(L, gi, c, transpose, M, N, K, B, int64_t(g.id.z), m0, m0 + tile, n0, n0 + tile);
}

template <typename T>
void matvec(const Launch& L, const Group& g, const Codec& c, bool fast) {
  const int K = L.scalar<int32_t>(6), N = L.scalar<int32_t>(7);
  const Size3 grid = L.threadgroups_per_grid();
  const int M = int(grid.x);
  const int64_t B = int64_t(grid.z);
  if (fast && (K % 256 != 0 || N % c.bn != 0)) L.fail(-1, "called outside its shape constraints");
  expect_launch(L, {size_t(M), size_t(ceil_div(N, c.bn)), size_t(B)}, {32, 2, 1});
  const Gathered gi(L, c, 8, true, M, N, K, B);
  const int m = int(g.id.x), n0 = int(g.id.y) * c.bn;
  gathered_tile<T>(L, gi, c, true, M, N, K, B, int64_t(g.id.z), m, m + 1, n0, n0 + c.bn);
}

// ---- registration ----

template <typename T>
void add_codec_kernels(const Codec& c, const std::string& word, const std::string& G) {
  const std::string P = "zorq_" + c.name + "_";
  if (c.nax) {
    add_kernel(P + "gather_qmm_rhs_nax_nt_" + word + G + "_bm_64_bn_64_bk_64_wm_2_wn_2",
               [c](const Launch& L, const Group& g) { sorted_rhs<T>(L, g, c, true, 64, -1); });
  }
  for (int aligned = 0; aligned <= 1; ++aligned) {
    const std::string al = aligned ? "_alN_true" : "_alN_false";
    for (int bm : {16, 32, 64}) {
      add_kernel(P + "gather_qmm_rhs_nt_" + word + G + "_bm_" + std::to_string(bm) +
                     "_bn_64_bk_32_wm_2_wn_2" + al,
                 [c, bm, aligned](const Launch& L, const Group& g) {
                   sorted_rhs<T>(L, g, c, false, bm, aligned);
                 });
    }
    if (c.nax) {
      add_kernel(P + "gather_qmm_t_nax_" + word + G + "_bm64_bn64_bk64_wm2_wn2" + al,
                 [c, aligned](const Launch& L, const Group& g) {
                   tiled<T>(L, g, c, Tiled::Nax, aligned);
                 });
    }
    add_kernel(P + "gather_qmm_t_" + word + G + al, [c, aligned](const Launch& L, const Group& g) {
      tiled<T>(L, g, c, Tiled::T, aligned);
    });
  }
  add_kernel(P + "gather_qmm_n_" + word + G,
             [c](const Launch& L, const Group& g) { tiled<T>(L, g, c, Tiled::N, -1); });
  for (int fast = 0; fast <= 1; ++fast) {
    add_kernel(P + (fast ? "gather_qmv_fast_" : "gather_qmv_") + word + G,
               [c, fast](const Launch& L, const Group& g) { matvec<T>(L, g, c, fast); });
  }
}

void register_gather_qmm() {
  add_for_codecs_and_types(
      [](auto type, const Codec& c, const std::string& word, const std::string& G) {
        add_codec_kernels<typename decltype(type)::type>(c, word, G);
      });
}

}  // namespace

ZQ_HOST_KERNELS(register_gather_qmm);

}  // namespace zorvane::hostkernels
