/*
 * Builds the three scaled dot-product attention operations (sdpa_vector, sdpa_decode_gqa and
 * sdpa_fa_verify) as MLX primitives that run only on the GPU. Each front checks rank, dtype, head
 * dimension and head ratio, makes q row-contiguous and passes k and v through prepare_kv. Each
 * eval_gpu allocates the output, makes k and v addressable, and allocates per-chunk partials. It
 * then runs a first pass over key chunks and a merge pass that folds the chunks into the output.
 * Kernels are chosen by name from dtype, head dimension and tile, with function constants
 * specialising them and the cache key naming each specialisation.
 */
#include "fused/attention.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include <mlx/ops.h>

#include "ops/kernel_access.h"
#include "ops/op_helpers.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

using gpu::Size3;

// Argument errors found while the graph is built throw std::invalid_argument; eval_fault below
// throws std::runtime_error for what only shows at evaluation. Both carry the "[zorvane.<op>] "
// prefix.
[[noreturn]] void refuse(const char* op, const std::string& what) {
  throw std::invalid_argument(std::string("[zorvane.") + op + "] " + what);
}

[[noreturn]] void eval_fault(const std::string& op, const std::string& what) {
  throw std::runtime_error("[zorvane." + op + "] " + what);
}

// Only the two 16-bit float types pass; check_dtypes refuses float32 q through this.
bool is_half(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }

// Every later shape(0..3) lookup relies on this check having passed first.
void check_rank(const char* op, const mx::array& q, const mx::array& k, const mx::array& v) {
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    refuse(op, "q, k, v must be 4-D [B, heads, L, D].");
}

void check_dtypes(const char* op, const mx::array& q, const mx::array& k, const mx::array& v) {
  if (!is_half(q.dtype())) refuse(op, "q must be float16 or bfloat16.");
  if (k.dtype() != q.dtype() || v.dtype() != q.dtype()) refuse(op, "q, k, v must share a dtype.");
}

// The kernels find key-value head g of batch b at (b * Hkv + g) * head stride:
// the batch axis must step over whole head groups.
bool kv_batch_addressable(const mx::array& a) {
  // Example: a [2,4,16,64] k with strides (4096,1024,64,1) passes, since 4096 == 4 * 1024. The
  // same shape as a transposed view of [2,16,4,64], with strides (4096,64,256,1), fails, since 4 *
  // 64 = 256. With one batch entry or one head the product never mixes the two axes.
  const int64_t B = a.shape(0), H = a.shape(1);
  return B <= 1 || H <= 1 || a.strides(0) == H * a.strides(1);
}

// Whether the kernels can read an evaluated k or v in place: head dimension
// contiguous, strides stepping forwards from the first element, batch axis
// over whole head groups.
bool kv_in_place(const mx::array& a) {
  const auto& st = a.strides();
  // A negative stride would make the kernels read before the element the array is bound at.
  const bool forward = std::all_of(st.begin(), st.end(), [](int64_t x) { return x >= 0; });
  return st.back() == 1 && forward && kv_batch_addressable(a);
}

// Keys and values are read in place. Strides are known only once an array is
// evaluated; an unevaluated view is taken as it comes and made addressable
// when the node is evaluated.
mx::array prepare_kv(const mx::array& a, mx::Stream s) {
  // An evaluated array that fails kv_in_place is copied now; an unevaluated one passes unchanged
  // and is checked again by addressable_kv.
  if (!zq_evaluated(a) || kv_in_place(a)) return a;
  return mx::contiguous(a, false, s);
}

// k or v at evaluation: in place when the kernels can read it; else (a lazy
// view, whose layout shows only now) copied row-contiguous on the stream into
// a temporary. A reversed axis would put elements before the bound first one.
mx::array addressable_kv(const std::string& op, const mx::array& a, gpu::Device& d,
                         gpu::CommandEncoder& enc) {
  // This is the second check, run at evaluation, where a lazy view's strides are finally known.
  if (kv_in_place(a)) return a;
  const auto& st = a.strides();
  // Only reached once kv_in_place failed, so the copy kernel below never sees a negative stride.
  if (std::any_of(st.begin(), st.end(), [](int64_t x) { return x < 0; }))
    eval_fault(op, "k/v views with a reversed axis must be evaluated before the call.");
  // The temporary lives on the command encoder and is written before pass 1 is encoded, so pass 1
  // reads the copy.
  mx::array c = zq_temporary(a.shape(), a.dtype(), enc, op.c_str());
  gpu::Kernel* kernel = zq_get_kernel(d, "zq_sdpa_kv_copy_" + zq_type_string(a.dtype()));
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(a, 0);
  enc.set_output_array(c, 1);
  const std::array<int32_t, 4> shape{a.shape(0), a.shape(1), a.shape(2), a.shape(3)};
  // Strides go to the kernel as 64-bit values while the shape goes as 32-bit.
  const std::array<int64_t, 4> strides{st[0], st[1], st[2], st[3]};
  enc.set_vector_bytes(shape, 2);
  enc.set_vector_bytes(strides, 3);
  const size_t D = size_t(a.shape(3));
  // The grid's x axis spans the head dimension, y the key positions and z batch times heads, so
  // one thread moves one element.
  enc.dispatch_threads({D, size_t(a.shape(2)), size_t(a.shape(0)) * size_t(a.shape(1))},
                       {zq_fit_threadgroup(kernel, D), 1, 1});
  return c;
}

// Checks the fronts leave to the kernels' addressing: k and v must cover every
// key the kernels read.
void check_kv_shapes(const char* op, const mx::array& q, const mx::array& k,
                     const mx::array& v) {
  // The q-to-kv head ratio is not checked here; each front checks its own ratio before calling
  // this.
  if (k.shape(3) != q.shape(3)) refuse(op, "key head dim must equal query head dim.");
  if (k.shape(0) != q.shape(0) || v.shape(0) != q.shape(0) || v.shape(1) != k.shape(1) ||
      v.shape(2) != k.shape(2))
    refuse(op, "k and v must be [B, n_kv_heads, kL, D] with the batch size of q.");
}

// Head and sequence strides of k or v in elements. A single key-value head
// steps by the batch stride: entry b sits at b * stride 0.
struct KVStrides {
  // Both fields are in elements, not bytes, and are passed to the kernels as 64-bit values.
  int64_t head, seq;
};

KVStrides kv_strides(const mx::array& a) {
  // Example: for k of shape [3,1,kL,D], head is strides(0), so (b * 1 + 0) * head lands on batch
  // entry b.
  return {a.shape(1) == 1 ? int64_t(a.strides(0)) : int64_t(a.strides(1)),
          int64_t(a.strides(2))};
}

// Per-chunk results of a first pass over `chunks` key ranges of each of
// B * H * L query rows, merged by the second pass.
struct Partials {
  // values has shape [B,H,L,chunks,D], and sums and maxs have [B,H,L,chunks]. sdpa_vector keeps
  // values in q's dtype, while the GQA variants pass float32; sums and maxs are always float32.
  mx::array values, sums, maxs;
};

Partials temporary_partials(int B, int H, int L, int chunks, int D, mx::Dtype values_type,
                            gpu::CommandEncoder& enc, const char* op) {
  return {zq_temporary({B, H, L, chunks, D}, values_type, enc, op),
          zq_temporary({B, H, L, chunks}, mx::float32, enc, op),
          zq_temporary({B, H, L, chunks}, mx::float32, enc, op)};
}

// The bindings every first pass shares: q, k, v, the partials, the key count,
// the k/v strides and the scale. Kernel-specific scalars follow from slot 12.
void bind_pass1(gpu::CommandEncoder& enc, gpu::Kernel* kernel, const mx::array& q,
                const mx::array& k, const mx::array& v, Partials& p, int kL, float scale) {
  // Slots 0 to 11 are fixed here; callers bind from slot 12 on after this returns.
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(q, 0);
  enc.set_input_array(k, 1);
  enc.set_input_array(v, 2);
  enc.set_output_array(p.values, 3);
  enc.set_output_array(p.sums, 4);
  enc.set_output_array(p.maxs, 5);
  const KVStrides ks = kv_strides(k), vs = kv_strides(v);
  // kL goes as int32 while the strides go as int64, so the kernel's argument types must match.
  enc.set_bytes(int32_t(kL), 6);
  enc.set_bytes(ks.head, 7);
  enc.set_bytes(ks.seq, 8);
  enc.set_bytes(vs.head, 9);
  enc.set_bytes(vs.seq, 10);
  enc.set_bytes(scale, 11);
}

// The merge of sdpa_decode_gqa, shared with sdpa_fa_verify: one SIMD group per
// output row over `rows` rows of `heads` heads.
void dispatch_gqa_merge(gpu::Device& d, gpu::CommandEncoder& enc, const Partials& p,
                        const mx::array* sinks, mx::array& out, int heads, int batch, int rows,
                        int splits, int D) {
  // The merge kernel is named by the output dtype and head dimension. Splits and the sink flag are
  // function constants 2 and 3, so the cache key appends "_s<splits>" and "_k0"/"_k1" to keep each
  // combination its own pipeline.
  const std::string name =
      "zq_sdpa_gqa_2pass_2_" + zq_type_string(out.dtype()) + "_" + std::to_string(D);
  int32_t s = splits;
  bool has_sinks = sinks != nullptr;
  const gpu::FunctionConstants consts = {{&s, gpu::ConstType::Int, 2},
                                         {&has_sinks, gpu::ConstType::Bool, 3}};
  gpu::Kernel* merge = zq_get_kernel(
      d, name, name + "_s" + std::to_string(splits) + (has_sinks ? "_k1" : "_k0"), consts);
  enc.set_compute_pipeline_state(merge);
  enc.set_input_array(p.values, 0);
  enc.set_input_array(p.sums, 1);
  enc.set_input_array(p.maxs, 2);
  enc.set_input_array(sinks ? *sinks : p.sums, 3);  // a placeholder the kernel does not read
  enc.set_output_array(out, 4);
  enc.set_bytes(int32_t(heads), 5);
  // Each threadgroup is 32 threads wide, one per head, batch entry and row.
  enc.dispatch_threadgroups({size_t(heads), size_t(batch), size_t(rows)}, {32, 1, 1});
}

}  // namespace

void zq_sdpa_check_layout(const std::string& op, const mx::array& q, const mx::array& k,
                          const mx::array& v) {
  // q must be fully row-contiguous, but k and v need only a contiguous last axis; the other axes
  // are addressed through the strides bound by bind_pass1.
  if (!q.flags().row_contiguous) eval_fault(op, "q must be row-contiguous.");
  if (k.strides().back() != 1 || v.strides().back() != 1)
    eval_fault(op, "k/v head_dim must be contiguous.");
}

void zq_sdpa_check_threadgroup(const std::string& op, const gpu::Kernel* kernel,
                               gpu::Size3 group) {
  // The product is taken in 64 bits; for example, {32, 8, 4} gives 1024 threads, which is then
  // compared with the pipeline's own limit.
  const uint64_t threads = uint64_t(group.x) * uint64_t(group.y) * uint64_t(group.z);
  const size_t limit = gpu::max_threads_per_threadgroup(kernel);
  if (threads > limit)
    eval_fault(op, "threadgroup of " + std::to_string(threads) +
                       " threads exceeds this GPU's pipeline limit (" + std::to_string(limit) +
                       ").");
}

// Picks the chunk count of sdpa_vector's pass 1 from the last character of the architecture
// string, the key length and n. Examples: 'd' with kL=10000 and n=2 gives 256, and 'd' with
// kL=20000 and n=8 gives 512. 's' with kL=2048 and n=6 gives 128. Any other ending, or an empty
// string, gives 64 when n >= 4, else 32.
int zq_sdpa_vector_blocks(const std::string& arch, int kL, int n) {
  const char last = arch.empty() ? '\0' : arch.back();
  if (last == 'd') {
    if (kL > 8192 && n < 3) return 256;
    if (n < 6) return 128;
    if (kL >= 16384 && kL < 65536) return 512;
    if (kL >= 65536) return 1024;
    return 128;
  }
  if (last == 's') {
    if (kL <= 1024 || n < 5) return 64;
    if (kL <= 8192) return 128;
    if (kL <= 32768) return 256;
    if (kL <= 65536) return 512;
    return 1024;
  }
  return n >= 4 ? 64 : 32;
}

// Used when the caller passes splits = 0. Example: kL=8192 gives 16, 10000 gives 32, 30000 gives
// 64 and 100000 gives 128.
int zq_sdpa_split_count(int kL) {
  if (kL <= 8192) return 16;
  if (kL <= 24576) return 32;
  if (kL <= 49152) return 64;
  return 128;
}

// ---- sdpa_vector ------------------------------------------------------------

mx::array sdpa_vector(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                      bool causal, StreamOrDevice s) {
  const char* op = "sdpa_vector";
  check_rank(op, q, k, v);
  const int D = q.shape(3);
  if (v.shape(3) != D) refuse(op, "value head dim must equal query head dim.");
  if (D != 256 && D != 512) refuse(op, "only head_dim 256 or 512 is supported.");
  check_dtypes(op, q, k, v);
  const int64_t Hq = q.shape(1), Hkv = k.shape(1);
  // Hkv is tested for zero first so the modulo cannot divide by zero.
  if (Hkv == 0 || Hq % Hkv != 0) refuse(op, "n_q_heads must be a multiple of n_kv_heads.");
  const int64_t qL = q.shape(2);
  // This keeps pass 1's threadgroup of {32, gqa, qL} at no more than 32 * 32 = 1024 threads.
  if ((Hq / Hkv) * qL > 32) refuse(op, "gqa_factor * qL exceeds the 32-wide limit.");
  if (k.shape(2) < qL) refuse(op, "query length exceeds key length.");
  check_kv_shapes(op, q, k, v);

  mx::Stream stream = zq_to_stream(s);
  auto prim = std::make_shared<ZorqSDPA>(stream, scale, causal);
  // The output takes q's shape and dtype; only GPU evaluation is provided.
  return mx::array(q.shape(), q.dtype(), std::move(prim),
                   {zq_row_contiguous(q, stream), prepare_kv(k, stream), prepare_kv(v, stream)});
}

void ZorqSDPA::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  throw std::runtime_error("[zorvane.sdpa_vector] has no CPU implementation.");
}

void ZorqSDPA::eval_gpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
  const std::string op = "sdpa_vector";
  const mx::array& q = inputs[0];
  mx::array& out = outputs[0];
  zq_alloc(out, "sdpa_vector");
  // This return comes before any k/v copy, temporary or kernel is encoded.
  if (out.size() == 0) return;  // no query rows: nothing to dispatch
  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const mx::array k = addressable_kv(op, inputs[1], d, enc);
  const mx::array v = addressable_kv(op, inputs[2], d, enc);
  zq_sdpa_check_layout(op, q, k, v);

  const int B = q.shape(0), Hq = q.shape(1), qL = q.shape(2), D = q.shape(3);
  const int Hkv = k.shape(1), kL = k.shape(2);
  const int gqa = Hq / Hkv;
  // The count becomes both the partials' chunk axis and function constant 1, so the merge is
  // compiled for the same value.
  int32_t blocks = zq_sdpa_vector_blocks(d.architecture(), kL, gqa * qL);

  Partials p = temporary_partials(B, Hq, qL, blocks, D, q.dtype(), enc, "sdpa_vector");

  const std::string suffix = zq_type_string(q.dtype()) + "_" + std::to_string(D);
  const std::string blocks_tag = "_b" + std::to_string(blocks);
  // These are copied into locals because FunctionConstants holds pointers to them.
  bool causal = causal_;
  const gpu::FunctionConstants consts = {{&causal, gpu::ConstType::Bool, 0},
                                         {&blocks, gpu::ConstType::Int, 1}};

  const std::string name1 = "zq_sdpa_vector_2pass_1_" + suffix;
  gpu::Kernel* pass1 =
      zq_get_kernel(d, name1, name1 + (causal ? "_c1" : "_c0") + blocks_tag, consts);
  const Size3 group1{32, size_t(gqa), size_t(qL)};
  zq_sdpa_check_threadgroup(op, pass1, group1);
  bind_pass1(enc, pass1, q, k, v, p, kL, scale_);
  // There is one threadgroup per key-value head, batch entry and key chunk; the query heads of a
  // group share it along y.
  enc.dispatch_threadgroups({size_t(Hkv), size_t(B), size_t(blocks)}, group1);

  // One merge pipeline serves both mask settings: the key leaves causal out.
  const std::string name2 = "zq_sdpa_vector_2pass_2_" + suffix;
  gpu::Kernel* pass2 = zq_get_kernel(d, name2, name2 + blocks_tag, consts);
  enc.set_compute_pipeline_state(pass2);
  enc.set_input_array(p.values, 0);
  enc.set_input_array(p.sums, 1);
  enc.set_input_array(p.maxs, 2);
  enc.set_output_array(out, 3);
  // The merge runs one threadgroup per (batch, query head) pair and query row, with the width
  // fitted to the pipeline up to 1024.
  enc.dispatch_threadgroups({size_t(B) * size_t(Hq), size_t(qL), 1},
                            {zq_fit_threadgroup(pass2, 1024), 1, 1});
}

bool ZorqSDPA::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZorqSDPA&>(other);
  // Shapes are not compared, since they come from the inputs.
  return scale_ == o.scale_ && causal_ == o.causal_;
}

std::vector<mx::Shape> ZorqSDPA::output_shapes(const std::vector<mx::array>& inputs) {
  return {inputs[0].shape()};
}

// ---- sdpa_decode_gqa --------------------------------------------------------

namespace {

// Staged tile heights built per head dimension; the first is the default.
std::vector<int> gqa_tiles(int D) {
  // Head dimension 512, the only other one the front allows, gets the single tile {8}.
  if (D == 64 || D == 128) return {32, 16};
  if (D == 256) return {16, 8};
  return {8};
}

}  // namespace

mx::array sdpa_decode_gqa(const mx::array& q, const mx::array& k, const mx::array& v,
                          float scale, const std::optional<mx::array>& sinks, int splits,
                          int tile_c, StreamOrDevice s) {
  const char* op = "sdpa_decode_gqa";
  check_rank(op, q, k, v);
  const int D = q.shape(3);
  if ((D != 64 && D != 128 && D != 256 && D != 512) || v.shape(3) != D || k.shape(3) != D)
    refuse(op, "only head_dim 64/128/256/512 is supported.");
  const int qL = q.shape(2);
  // qL is at most 4, so pass 1 below stacks at most two layers of query rows.
  if (qL < 1 || qL > 4)
    refuse(op, "query length must be 1 (decode) to 4 (speculative-verify width).");
  check_dtypes(op, q, k, v);
  const int Hq = q.shape(1), Hkv = k.shape(1);
  if (Hkv == 0 || Hq % Hkv != 0) refuse(op, "n_q_heads must be a multiple of n_kv_heads.");
  if (Hq / Hkv > 16) refuse(op, "gqa_factor must be <= 16.");
  // A value of 0 defers to zq_sdpa_split_count at evaluation; the upper bound matches that
  // function's largest result.
  if (splits < 0 || splits > 128) refuse(op, "splits must be in [0, 128].");
  const std::vector<int> tiles = gqa_tiles(D);
  // Example: D=256 with tile_c=0 selects 16, and tile_c=32 is refused since only 16 and 8 are
  // built.
  if (tile_c == 0) tile_c = tiles.front();
  if (std::find(tiles.begin(), tiles.end(), tile_c) == tiles.end())
    refuse(op, "tile_c not instantiated for this head_dim (0 picks the default).");
  if (k.shape(2) < qL) refuse(op, "key length must be >= query length.");
  check_kv_shapes(op, q, k, v);

  mx::Stream stream = zq_to_stream(s);
  std::vector<mx::array> inputs = {zq_row_contiguous(q, stream), prepare_kv(k, stream),
                                   prepare_kv(v, stream)};
  if (sinks) {
    // Any shape with Hq elements is accepted; it is flattened to [Hq] and cast to float32.
    if (int64_t(sinks->size()) != Hq) refuse(op, "sinks must have n_q_heads elements.");
    mx::array sk = mx::astype(mx::reshape(*sinks, {Hq}, stream), mx::float32, stream);
    // Sinks become the fourth input, and eval_gpu detects them only by the input count.
    inputs.push_back(mx::contiguous(sk, false, stream));
  }
  auto prim = std::make_shared<ZorqSDPAGQA>(stream, scale, splits, tile_c);
  return mx::array(q.shape(), q.dtype(), std::move(prim), std::move(inputs));
}

void ZorqSDPAGQA::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  throw std::runtime_error("[zorvane.sdpa_decode_gqa] has no CPU implementation.");
}

void ZorqSDPAGQA::eval_gpu(const std::vector<mx::array>& inputs,
                           std::vector<mx::array>& outputs) {
  const std::string op = "sdpa_decode_gqa";
  const mx::array& q = inputs[0];
  mx::array& out = outputs[0];
  zq_alloc(out, "sdpa_decode_gqa");
  if (out.size() == 0) return;  // no batch entries or heads: nothing to dispatch
  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const mx::array k = addressable_kv(op, inputs[1], d, enc);
  const mx::array v = addressable_kv(op, inputs[2], d, enc);
  zq_sdpa_check_layout(op, q, k, v);

  const int B = q.shape(0), Hq = q.shape(1), qL = q.shape(2), D = q.shape(3);
  const int Hkv = k.shape(1), kL = k.shape(2);
  const int gqa = Hq / Hkv;
  int32_t S = splits_ ? splits_ : zq_sdpa_split_count(kL);
  bool has_sinks = inputs.size() == 4;

  // Here the partial values are float32 whatever q's dtype is.
  Partials p = temporary_partials(B, Hq, qL, S, D, mx::float32, enc, "sdpa_decode_gqa");

  // Pass 1 ignores the sink flag, so its key leaves it out.
  const std::string name1 = "zq_sdpa_gqa_2pass_1_" + zq_type_string(q.dtype()) + "_" +
                            std::to_string(D) + "_c" + std::to_string(tile_c_) +
                            (qL > 1 ? "_p2" : "");
  const gpu::FunctionConstants consts = {{&S, gpu::ConstType::Int, 2},
                                         {&has_sinks, gpu::ConstType::Bool, 3}};
  gpu::Kernel* pass1 = zq_get_kernel(d, name1, name1 + "_s" + std::to_string(S), consts);
  // Each SIMD-group layer carries two consecutive query rows.
  const Size3 group1{32, size_t(gqa), size_t((qL + 1) / 2)};
  zq_sdpa_check_threadgroup(op, pass1, group1);
  bind_pass1(enc, pass1, q, k, v, p, kL, scale_);
  enc.set_bytes(int32_t(qL), 12);
  enc.dispatch_threadgroups({size_t(Hkv), size_t(B), size_t(S)}, group1);

  // The merge covers all Hq query heads and qL rows, reading the sinks only when they were given.
  dispatch_gqa_merge(d, enc, p, has_sinks ? &inputs[3] : nullptr, out, Hq, B, qL, S, D);
}

bool ZorqSDPAGQA::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZorqSDPAGQA&>(other);
  return scale_ == o.scale_ && splits_ == o.splits_ && tile_c_ == o.tile_c_;
}

std::vector<mx::Shape> ZorqSDPAGQA::output_shapes(const std::vector<mx::array>& inputs) {
  return {inputs[0].shape()};
}

// ---- sdpa_fa_verify ---------------------------------------------------------

mx::array sdpa_fa_verify(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                         int q_len, int splits, StreamOrDevice s) {
  const char* op = "sdpa_fa_verify";
  check_rank(op, q, k, v);
  const int D = q.shape(3);
  if ((D != 256 && D != 512) || k.shape(3) != D || v.shape(3) != D)
    refuse(op, "only head_dim 256 or 512 is supported.");
  check_dtypes(op, q, k, v);
  // The batch size is fixed at 1 for q, k and v, so B is always 1 at evaluation.
  if (q.shape(0) != 1 || k.shape(0) != 1 || v.shape(0) != 1) refuse(op, "batch size must be 1.");
  // Query heads must already be folded into rows by the caller, giving one kv head per q head.
  if (k.shape(1) != q.shape(1) || v.shape(1) != q.shape(1))
    refuse(op, "q must be GQA-folded: q heads must equal kv heads.");
  if (v.shape(2) != k.shape(2)) refuse(op, "k and v must share a key length.");
  if (q_len < 1 || q_len > 8) refuse(op, "q_len must be in [1, 8].");
  // R counts the folded rows. Example: D=256 and q_len=4 accept R=32 but refuse R=30 (not a
  // multiple of 4) and R=68 (above 64).
  const int R = q.shape(2), limit = D == 512 ? 32 : 64;
  if (R < q_len || R > limit || R % q_len != 0)
    refuse(op, "folded rows must be a multiple of q_len and <= " + std::to_string(limit) +
                   " at head_dim " + std::to_string(D) + ".");
  if (k.shape(2) < q_len) refuse(op, "key length must be >= q_len.");
  if (splits < 0 || splits > 128) refuse(op, "splits must be in [0, 128].");

  mx::Stream stream = zq_to_stream(s);
  auto prim = std::make_shared<ZorqSDPAFAVerify>(stream, scale, q_len, splits);
  return mx::array(q.shape(), q.dtype(), std::move(prim),
                   {zq_row_contiguous(q, stream), prepare_kv(k, stream), prepare_kv(v, stream)});
}

void ZorqSDPAFAVerify::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  throw std::runtime_error("[zorvane.sdpa_fa_verify] has no CPU implementation.");
}

void ZorqSDPAFAVerify::eval_gpu(const std::vector<mx::array>& inputs,
                                std::vector<mx::array>& outputs) {
  const std::string op = "sdpa_fa_verify";
  const mx::array& q = inputs[0];
  mx::array& out = outputs[0];
  zq_alloc(out, "sdpa_fa_verify");
  if (out.size() == 0) return;  // no heads: nothing to dispatch
  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const mx::array k = addressable_kv(op, inputs[1], d, enc);
  const mx::array v = addressable_kv(op, inputs[2], d, enc);
  zq_sdpa_check_layout(op, q, k, v);

  const int B = q.shape(0), R = q.shape(2), D = q.shape(3);
  const int H = k.shape(1), kL = k.shape(2);
  int32_t S = splits_ ? splits_ : zq_sdpa_split_count(kL);
  // Example: R=48 and D=256 give bq=64 and 256 threads, a {32, 8, 1} threadgroup. At D=512 there
  // are always 256 threads.
  const int bq = R > 32 ? 64 : 32;
  const int threads = D == 512 ? 256 : 4 * bq;

  Partials p = temporary_partials(B, H, R, S, D, mx::float32, enc, "sdpa_fa_verify");

  const std::string name1 = "zq_sdpa_fa_verify_2pass_1_" + zq_type_string(q.dtype()) + "_" +
                            std::to_string(D) + "_bq" + std::to_string(bq);
  // The sink constant is bound false, and the merge below also gets no sinks.
  bool no_sinks = false;
  const gpu::FunctionConstants consts = {{&S, gpu::ConstType::Int, 2},
                                         {&no_sinks, gpu::ConstType::Bool, 3}};
  gpu::Kernel* pass1 = zq_get_kernel(d, name1, name1 + "_s" + std::to_string(S), consts);
  const Size3 group1{32, size_t(threads / 32), 1};
  zq_sdpa_check_threadgroup(op, pass1, group1);
  bind_pass1(enc, pass1, q, k, v, p, kL, scale_);
  // Slots 12 and 13 carry q_len and the folded row count after the shared bindings.
  enc.set_bytes(int32_t(q_len_), 12);
  enc.set_bytes(int32_t(R), 13);
  enc.dispatch_threadgroups({size_t(H), size_t(B), size_t(S)}, group1);

  // The merge runs over H heads and R rows, reusing sdpa_decode_gqa's merge kernel.
  dispatch_gqa_merge(d, enc, p, nullptr, out, H, B, R, S, D);
}

bool ZorqSDPAFAVerify::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZorqSDPAFAVerify&>(other);
  // Shapes are not compared, since they come from the inputs.
  return scale_ == o.scale_ && q_len_ == o.q_len_ && splits_ == o.splits_;
}

std::vector<mx::Shape> ZorqSDPAFAVerify::output_shapes(const std::vector<mx::array>& inputs) {
  return {inputs[0].shape()};
}

}  // namespace zorvane
