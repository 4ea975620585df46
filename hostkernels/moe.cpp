// Host kernels of the mixture-of-experts family: the GLU and gathered
// matrix-vector kernels over mxfp4 stacks ("zq_moe_glu_gather_",
// "zq_gather_qmv_bias_"), over wire-byte stacks of every codec
// ("zq_<stem>_moe_glu_gather_<act>", "..._moe_glu_gather_shexp_<act>",
// "..._gather_qmv", "..._gather_qmv_mix", "..._gather_qmv_mix_ns", each with
// its lane suffix), and the router top-k ("zq_moe_router_topk_").
//
// A threadgroup computes exactly the output rows it owns on the GPU: 64 / nx
// consecutive rows of one (token, slot), or of one token for the mix kernels.
// Products are float sums in k order over rows decoded to float. Each kernel
// takes the expert count E as one more int32 after its other scalars (13 for
// "zq_moe_glu_gather_", 8 for "zq_gather_qmv_bias_", the GLU and mix-ns
// kernels; 10 for the shared-expert GLU, 6 for gather_qmv, 9 for the mix); an
// expert index e >= E reads nothing and counts as an all-zero expert (zero
// weights and biases).
#include <cmath>
#include <limits>
#include <vector>

#include "hostkernels/common.h"

namespace zorvane::hostkernels {

namespace {

void expect_group(const Launch& L, Size3 group) {
  if (!(L.threads_per_threadgroup() == group))
    L.fail(-1, "threadgroup " + text(L.threads_per_threadgroup()) + ", expected " + text(group));
}

void expect_grid_x(const Launch& L, size_t x) {
  if (L.threadgroups_per_grid().x != x)
    L.fail(-1, "grid " + text(L.threadgroups_per_grid()) + " of threadgroups, expected " +
                   std::to_string(x) + " along x");
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
float silu(float v) { return v * sigmoid(v); }
// min(v, hi) and the clip of v to [lo, hi], keeping a NaN: fmin and fmax
// would give the bound in its place.
float at_most(float v, float hi) { return v > hi ? hi : v; }
float clip(float v, float lo, float hi) { return v < lo ? lo : at_most(v, hi); }
float gelu_tanh(float v) {
  const float c = 0.7978845608028654f;  // sqrt(2 / pi)
  return 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
}

// ---- wire-byte stacks ----

// Rows of K weights in one codec, for experts [0, E) of N rows each.
struct WireStack {
  const uint8_t* base = nullptr;
  int64_t E = 0;
  int N = 0, K = 0;
  size_t row_bytes = 0;
  ZqDequantFnF32 deq = nullptr;

  // Row n of expert e in float; zeros for an expert outside the stack.
  void row(int64_t e, int n, float* dst) const {
    if (e < 0 || e >= E) {
      std::fill(dst, dst + K, 0.0f);
      return;
    }
    deq(base + (size_t(e) * size_t(N) + size_t(n)) * row_bytes, dst, size_t(K));
  }
};

// The expert count bound at `e_idx`, which the stacks must hold.
int64_t expert_count(const Launch& L, int e_idx) {
  const int32_t E = L.scalar<int32_t>(e_idx);
  if (E < 0) L.fail(e_idx, "negative expert count");
  return E;
}

// The stack bound at `idx`: the E experts named at `e_idx`, or with `e_idx`
// -1 a shared expert of one matrix.
WireStack wire_stack(const Launch& L, int idx, const std::string& codec, int K, int N, int e_idx) {
  const ZorqCodec* c = codec_by_name(codec);
  WireStack s;
  s.N = N;
  s.K = K;
  s.deq = dequant_fn_f32(codec);
  if (K % c->weights_per_block != 0) L.fail(-1, "K is not a whole number of " + codec + " blocks");
  s.row_bytes = size_t(K / c->weights_per_block) * size_t(c->bytes_per_block);
  s.E = e_idx < 0 ? 1 : expert_count(L, e_idx);
  s.base = L.in<uint8_t>(idx, size_t(s.E) * s.row_bytes * size_t(N));
  return s;
}

enum class Act { Silu, Gelu, SiluLimit };

float glu(Act act, float g, float u, float limit) {
  switch (act) {
    case Act::Silu: return silu(g) * u;
    case Act::Gelu: return gelu_tanh(g) * u;
    case Act::SiluLimit: return silu(at_most(g, limit)) * clip(u, -limit, limit);
  }
  return 0.0f;
}

enum class Family { Glu, GluShexp, Qmv, Mix, MixNs };

struct CodecKernel {
  std::string routed, shared;
  int nx = 8;
  Family family = Family::Qmv;
  Act act = Act::Silu;
  bool needs_k256 = false;  // the plain q8_0 kernels: the "_ext" ones serve other K
};

// Shared launch checks; returns K and N.
std::pair<int, int> check_codec_launch(const Launch& L, const CodecKernel& c, int k_idx) {
  const int K = L.scalar<int32_t>(k_idx), N = L.scalar<int32_t>(k_idx + 1);
  expect_group(L, {32, 2, 1});
  if (N < 0 || N % 8 != 0) L.fail(k_idx + 1, "N must be a non-negative multiple of 8");
  if (K < 0) L.fail(k_idx, "negative K");
  if (c.needs_k256 && K % 256 != 0) L.fail(k_idx, "K is not a multiple of 256 in a plain q8_0 kernel");
  expect_grid_x(L, size_t(N / (64 / c.nx)));
  return {K, N};
}

template <typename T>
void glu_zq(const Launch& L, const Group& g, const CodecKernel& c) {
  const bool shexp = c.family == Family::GluShexp;
  const int x_idx = shexp ? 4 : 2, idx_idx = shexp ? 5 : 3, out_idx = shexp ? 6 : 4;
  const auto [K, N] = check_codec_launch(L, c, shexp ? 7 : 5);
  float limit = 0.0f;
  if (shexp) {
    if (L.scalar<int32_t>(9) != 0) L.fail(9, "expected the value 0");
  } else {
    limit = L.scalar<float>(7);
  }
  const Size3 grid = L.threadgroups_per_grid();
  const size_t slots = grid.y, tokens = grid.z;
  if (shexp && slots < 1) L.fail(-1, "no slot for the shared expert");
  const size_t R = shexp ? slots - 1 : slots;
  const int e_idx = shexp ? 10 : 8;
  const WireStack gate = wire_stack(L, 0, c.routed, K, N, e_idx);
  const WireStack up = wire_stack(L, 1, c.routed, K, N, e_idx);
  WireStack sgate, sup;
  if (shexp) {
    sgate = wire_stack(L, 2, c.shared, K, N, -1);
    sup = wire_stack(L, 3, c.shared, K, N, -1);
  }
  const T* x = L.in<T>(x_idx, tokens * size_t(K));
  const uint32_t* ids = L.in<uint32_t>(idx_idx, tokens * R);
  T* out = L.out<T>(out_idx, tokens * slots * size_t(N));

  const size_t t = g.id.z, r = g.id.y;
  const int rows = 64 / c.nx, n0 = int(g.id.x) * rows;
  const bool shared_slot = shexp && r == R;
  const WireStack& gw = shared_slot ? sgate : gate;
  const WireStack& uw = shared_slot ? sup : up;
  const int64_t e = shared_slot ? 0 : int64_t(ids[t * R + r]);
  const auto xr = load_row(x + t * size_t(K), K);
  std::vector<float> gr(static_cast<size_t>(K)), ur(static_cast<size_t>(K));
  for (int n = n0; n < n0 + rows; ++n) {
    gw.row(e, n, gr.data());
    uw.row(e, n, ur.data());
    const float gv = dot(xr.data(), gr.data(), K), uv = dot(xr.data(), ur.data(), K);
    zq_store(out + (t * slots + r) * size_t(N) + size_t(n), glu(c.act, gv, uv, limit));
  }
}

template <typename T>
void qmv_zq(const Launch& L, const Group& g, const CodecKernel& c) {
  const auto [K, N] = check_codec_launch(L, c, 4);
  const Size3 grid = L.threadgroups_per_grid();
  const size_t R = grid.y, tokens = grid.z;
  const WireStack w = wire_stack(L, 0, c.routed, K, N, 6);
  const T* x = L.in<T>(1, tokens * R * size_t(K));
  const uint32_t* ids = L.in<uint32_t>(2, tokens * R);
  T* out = L.out<T>(3, tokens * R * size_t(N));

  const size_t t = g.id.z, r = g.id.y, tr = t * R + r;
  const int rows = 64 / c.nx, n0 = int(g.id.x) * rows;
  const auto xr = load_row(x + tr * size_t(K), K);
  std::vector<float> wr(static_cast<size_t>(K));
  for (int n = n0; n < n0 + rows; ++n) {
    w.row(ids[tr], n, wr.data());
    zq_store(out + tr * size_t(N) + size_t(n), dot(xr.data(), wr.data(), K));
  }
}

template <typename T>
void mix_zq(const Launch& L, const Group& g, const CodecKernel& c) {
  const bool ns = c.family == Family::MixNs;
  const int x_idx = ns ? 1 : 2, idx_idx = ns ? 2 : 3, sc_idx = ns ? 3 : 4, out_idx = ns ? 4 : 5;
  const auto [K, N] = check_codec_launch(L, c, ns ? 5 : 6);
  const int S = L.scalar<int32_t>(ns ? 7 : 8);
  const Size3 grid = L.threadgroups_per_grid();
  if (grid.y != 1) L.fail(-1, "grid " + text(grid) + ": one threadgroup row per token expected");
  if (S < (ns ? 0 : 1)) L.fail(ns ? 7 : 8, "S = " + std::to_string(S));
  const size_t tokens = grid.z, routed = ns ? size_t(S) : size_t(S) - 1;
  const WireStack w = wire_stack(L, 0, c.routed, K, N, ns ? 8 : 9);
  WireStack sw;
  if (!ns) sw = wire_stack(L, 1, c.shared, K, N, -1);
  const T* x = L.in<T>(x_idx, tokens * size_t(S) * size_t(K));
  const uint32_t* ids = L.in<uint32_t>(idx_idx, tokens * routed);
  const float* scores = L.in<float>(sc_idx, tokens * size_t(S));
  T* out = L.out<T>(out_idx, tokens * size_t(N));

  const size_t t = g.id.z;
  const int rows = 64 / c.nx, n0 = int(g.id.x) * rows;
  std::vector<std::vector<float>> xs;
  for (int s = 0; s < S; ++s) xs.push_back(load_row(x + (t * size_t(S) + size_t(s)) * size_t(K), K));
  std::vector<float> wr(static_cast<size_t>(K));
  for (int n = n0; n < n0 + rows; ++n) {
    float acc = 0.0f;
    for (size_t s = 0; s < size_t(S); ++s) {
      if (s < routed) w.row(ids[t * routed + s], n, wr.data());
      else sw.row(0, n, wr.data());
      acc = acc + scores[t * size_t(S) + s] * dot(xs[s].data(), wr.data(), K);
    }
    zq_store(out + t * size_t(N) + size_t(n), acc);
  }
}

template <typename T>
gpu::host::KernelFn codec_fn(const CodecKernel& c) {
  switch (c.family) {
    case Family::Glu:
    case Family::GluShexp:
      return [c](const Launch& L, const Group& g) { glu_zq<T>(L, g, c); };
    case Family::Qmv:
      return [c](const Launch& L, const Group& g) { qmv_zq<T>(L, g, c); };
    case Family::Mix:
    case Family::MixNs:
      return [c](const Launch& L, const Group& g) { mix_zq<T>(L, g, c); };
  }
  return nullptr;
}

// ---- mxfp4 stacks ----

// E2M1 magnitudes; bit 3 of a nibble is the sign.
constexpr float kE2M1[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};

struct Mxfp4Stack {
  const uint32_t* words = nullptr;
  const uint8_t* scales = nullptr;
  const float* bias = nullptr;
  int64_t E = 0;
  int N = 0, K = 0;

  // Row n of expert e and its bias; zeros for an expert outside the stack.
  float row(int64_t e, int n, float* dst) const {
    if (e < 0 || e >= E) {
      std::fill(dst, dst + K, 0.0f);
      return 0.0f;
    }
    const size_t r = size_t(e) * size_t(N) + size_t(n);
    const uint32_t* wr = words + r * size_t(K / 8);
    const uint8_t* sr = scales + r * size_t(K / 32);
    for (int k = 0; k < K; ++k) {
      const uint32_t nib = (wr[k / 8] >> (4 * (k % 8))) & 0xF;
      const float v = kE2M1[nib & 7];
      dst[k] = std::ldexp(nib & 8 ? -v : v, int(sr[k / 32]) - 127);
    }
    return bias[r];
  }
};

// Elements at `w`, scales at `w` + 1, float biases at `w` + 2, for the E
// experts named at `e_idx`.
Mxfp4Stack mxfp4_stack(const Launch& L, int w, int K, int N, int e_idx) {
  if (K % 32 != 0) L.fail(-1, "K is not a multiple of 32");
  Mxfp4Stack s;
  s.K = K;
  s.N = N;
  s.E = expert_count(L, e_idx);
  const size_t rows = size_t(s.E) * size_t(N);
  s.words = L.in<uint32_t>(w, rows * size_t(K / 8));
  s.scales = L.in<uint8_t>(w + 1, rows * size_t(K / 32));
  s.bias = L.in<float>(w + 2, rows);
  return s;
}

template <typename T>
void moe_glu_mxfp4(const Launch& L, const Group& g) {
  const int K = L.scalar<int32_t>(9), N = L.scalar<int32_t>(10);
  const float alpha = L.scalar<float>(11), limit = L.scalar<float>(12);
  expect_group(L, {32, 2, 1});
  if (N < 0 || N % 8 != 0) L.fail(10, "N must be a non-negative multiple of 8");
  expect_grid_x(L, size_t(N / 8));
  const Size3 grid = L.threadgroups_per_grid();
  const size_t R = grid.y, tokens = grid.z;
  const Mxfp4Stack gate = mxfp4_stack(L, 0, K, N, 13), up = mxfp4_stack(L, 3, K, N, 13);
  const T* x = L.in<T>(6, tokens * size_t(K));
  const uint32_t* ids = L.in<uint32_t>(7, tokens * R);
  T* out = L.out<T>(8, tokens * R * size_t(N));

  const size_t t = g.id.z, r = g.id.y;
  const int64_t e = ids[t * R + r];
  const auto xr = load_row(x + t * size_t(K), K);
  std::vector<float> gr(static_cast<size_t>(K)), ur(static_cast<size_t>(K));
  for (int n = int(g.id.x) * 8; n < int(g.id.x) * 8 + 8; ++n) {
    const float gb = gate.row(e, n, gr.data()), ub = up.row(e, n, ur.data());
    const float gv = dot(xr.data(), gr.data(), K) + gb;
    const float uv = dot(xr.data(), ur.data(), K) + ub;
    const float act = at_most(gv, limit) * sigmoid(alpha * gv);
    zq_store(out + (t * R + r) * size_t(N) + size_t(n), act * (clip(uv, -limit, limit) + 1.0f));
  }
}

template <typename T>
void gather_qmv_bias_mxfp4(const Launch& L, const Group& g) {
  const int K = L.scalar<int32_t>(6), N = L.scalar<int32_t>(7);
  expect_group(L, {32, 2, 1});
  if (N < 0 || N % 8 != 0) L.fail(7, "N must be a non-negative multiple of 8");
  expect_grid_x(L, size_t(N / 8));
  const Size3 grid = L.threadgroups_per_grid();
  const size_t R = grid.y, tokens = grid.z;
  const Mxfp4Stack w = mxfp4_stack(L, 0, K, N, 8);
  const T* x = L.in<T>(3, tokens * R * size_t(K));
  const uint32_t* ids = L.in<uint32_t>(4, tokens * R);
  T* out = L.out<T>(5, tokens * R * size_t(N));

  const size_t tr = g.id.z * R + g.id.y;
  const auto xr = load_row(x + tr * size_t(K), K);
  std::vector<float> wr(static_cast<size_t>(K));
  for (int n = int(g.id.x) * 8; n < int(g.id.x) * 8 + 8; ++n) {
    const float b = w.row(ids[tr], n, wr.data());
    zq_store(out + tr * size_t(N) + size_t(n), dot(xr.data(), wr.data(), K) + b);
  }
}

// ---- router ----

float softplus(float v) { return v > 0.0f ? v + std::log1p(std::exp(-v)) : std::log1p(std::exp(v)); }

// Ranking of selection keys: larger first, NaN after every number, lower
// expert first among equals.
bool ranks_before(float ka, int a, float kb, int b) {
  const bool na = std::isnan(ka), nb = std::isnan(kb);
  if (na != nb) return nb;
  if (!na && ka != kb) return ka > kb;
  return a < b;
}

int32_t flag_at(const Launch& L, int idx) {
  const int32_t v = L.scalar<int32_t>(idx);
  if (v != 0 && v != 1) L.fail(idx, "flag " + std::to_string(v) + " is neither 0 nor 1");
  return v;
}

template <typename T>
void router_topk(const Launch& L, const Group& g) {
  const int E = L.scalar<int32_t>(3), top_k = L.scalar<int32_t>(4);
  const bool norm = flag_at(L, 5), shared = flag_at(L, 6);
  const bool has_scale = flag_at(L, 8), has_bias = flag_at(L, 10);
  const int scoring = L.scalar<int32_t>(11);
  const float scale = L.scalar<float>(12);
  expect_group(L, {256, 1, 1});
  const Size3 grid = L.threadgroups_per_grid();
  if (grid.y != 1 || grid.z != 1) L.fail(-1, "grid " + text(grid) + ": one threadgroup per token");
  if (top_k < 1 || top_k > 16 || top_k > E || E > 1024) L.fail(4, "top_k or E out of range");
  if (scoring != 0 && scoring != 1) L.fail(11, "unknown scoring " + std::to_string(scoring));
  const size_t tokens = grid.x, cols = size_t(E) + shared, slots = size_t(top_k) + shared;
  const T* logits = L.in<T>(0, tokens * cols);
  uint32_t* ids = L.out<uint32_t>(1, tokens * size_t(top_k));
  float* scores = L.out<float>(2, tokens * slots);
  // Without its flag a slot holds a placeholder, bound but never read.
  if (!L.bound(7) || !L.bound(9)) L.fail(-1, "buffers 7 and 9 must be bound");
  const float* pes = has_scale ? L.in<float>(7, size_t(E)) : nullptr;
  const float* bias = has_bias ? L.in<float>(9, size_t(E)) : nullptr;

  const size_t t = g.id.x;
  const T* z = logits + t * cols;
  std::vector<float> p(static_cast<size_t>(E));
  if (scoring == 0) {
    float m = -std::numeric_limits<float>::infinity();
    for (int e = 0; e < E; ++e) m = std::fmax(m, zq_load(z + e));
    float sum = 0.0f;
    for (int e = 0; e < E; ++e) sum = sum + (p[size_t(e)] = std::exp(zq_load(z + e) - m));
    for (int e = 0; e < E; ++e) p[size_t(e)] = p[size_t(e)] / sum;
  } else {
    for (int e = 0; e < E; ++e) p[size_t(e)] = std::sqrt(softplus(zq_load(z + e)));
  }
  std::vector<float> key(p);
  if (bias)
    for (int e = 0; e < E; ++e) key[size_t(e)] = p[size_t(e)] + bias[e];

  std::vector<int> chosen;
  std::vector<bool> taken(size_t(E), false);
  for (int j = 0; j < top_k; ++j) {
    int best = -1;
    for (int e = 0; e < E; ++e) {
      if (taken[size_t(e)]) continue;
      if (best < 0 || ranks_before(key[size_t(e)], e, key[size_t(best)], best)) best = e;
    }
    taken[size_t(best)] = true;
    chosen.push_back(best);
  }
  std::vector<float> w(static_cast<size_t>(top_k));
  float sum = 0.0f;
  for (int j = 0; j < top_k; ++j) sum = sum + (w[size_t(j)] = p[size_t(chosen[size_t(j)])]);
  for (int j = 0; j < top_k; ++j) {
    float v = w[size_t(j)];
    if (norm) v = v / (sum + 1e-20f);
    if (pes) v = v * pes[chosen[size_t(j)]];
    ids[t * size_t(top_k) + size_t(j)] = uint32_t(chosen[size_t(j)]);
    scores[t * slots + size_t(j)] = v * scale;
  }
  if (shared) scores[t * slots + size_t(top_k)] = sigmoid(zq_load(z + E));
}

// ---- registration ----

const std::pair<const char*, Act> kActs[] = {
    {"silu", Act::Silu}, {"gelu", Act::Gelu}, {"silu_limit", Act::SiluLimit}};

std::string nx_suffix(int nx) { return nx == 16 ? "_nx16" : nx == 32 ? "_nx32" : ""; }

template <typename T>
void add_codec_kernels(const std::string& word) {
  static const char* const codecs[] = {"q2_k",   "q3_k",   "q4_k",    "q5_k",    "q6_k",
                                       "q8_0",   "q4_0",   "q4_1",    "q5_0",    "q5_1",
                                       "iq4_nl", "iq4_xs", "iq3_s",   "iq3_xxs", "iq2_xxs",
                                       "iq2_xs", "iq2_s",  "iq1_s",   "iq1_m"};
  auto add = [&](const std::string& stem, const std::string& tag, CodecKernel c) {
    add_kernel("zq_" + stem + tag + nx_suffix(c.nx) + "_" + word, codec_fn<T>(c));
  };
  for (int nx : {8, 16, 32}) {
    for (const std::string routed : codecs) {
      // Stems of the kernels whose name follows the lane and K rule: the
      // codec, and "_ext" forms of q6_k and q8_0.
      std::vector<std::string> stems{routed};
      if (routed == "q8_0") stems.push_back("q8_0_ext");
      if (routed == "q6_k" && nx > 8) stems = {"q6_k_ext"};
      if (routed == "q8_0" && nx > 8) stems = {"q8_0_ext"};
      for (const std::string& stem : stems) {
        CodecKernel c{routed, routed, nx, Family::Glu, Act::Silu, stem == "q8_0"};
        for (const auto& [name, act] : kActs) {
          c.family = Family::Glu;
          c.act = act;
          add(stem, std::string("_moe_glu_gather_") + name, c);
          if (act != Act::SiluLimit) {
            c.family = Family::GluShexp;
            add(stem, std::string("_moe_glu_gather_shexp_") + name, c);
          }
        }
        c.family = Family::Qmv;
        add(stem, "_gather_qmv", c);
        c.family = Family::Mix;
        add(stem, "_gather_qmv_mix", c);
      }
      // Without a shared expert the mix kernel keeps the plain codec name.
      add(routed, "_gather_qmv_mix_ns", {routed, routed, nx, Family::MixNs, Act::Silu, false});
      // A q6_k or q8_0 shared expert beside another routed codec.
      for (const std::string shared : {"q6_k", "q8_0"}) {
        if (shared == routed) continue;
        const std::string stem = routed + "_sx_" + shared;
        for (const auto& [name, act] : kActs) {
          if (act == Act::SiluLimit) continue;
          add(stem, std::string("_moe_glu_gather_shexp_") + name,
              {routed, shared, nx, Family::GluShexp, act, false});
        }
        add(stem, "_gather_qmv_mix", {routed, shared, nx, Family::Mix, Act::Silu, false});
      }
    }
  }
}

void register_moe() {
  add_codec_kernels<float16_t>("float16_t");
  add_codec_kernels<bfloat16_t>("bfloat16_t");
  add_kernel("zq_moe_glu_gather_float16_t", moe_glu_mxfp4<float16_t>);
  add_kernel("zq_moe_glu_gather_bfloat16_t", moe_glu_mxfp4<bfloat16_t>);
  add_kernel("zq_gather_qmv_bias_float16_t", gather_qmv_bias_mxfp4<float16_t>);
  add_kernel("zq_gather_qmv_bias_bfloat16_t", gather_qmv_bias_mxfp4<bfloat16_t>);
  add_kernel("zq_moe_router_topk_float", router_topk<float>);
  add_kernel("zq_moe_router_topk_float16_t", router_topk<float16_t>);
  add_kernel("zq_moe_router_topk_bfloat16_t", router_topk<bfloat16_t>);
}

}  // namespace

ZQ_HOST_KERNELS(register_moe);

}  // namespace zorvane::hostkernels
