/*
 * Builds lazy MLX graph nodes for mixture-of-experts matrix products over expert stacks and
 * launches their GPU kernels when evaluated. Each public op checks shapes, dtypes and codecs up
 * front and throws std::invalid_argument with an op-specific prefix. It then wraps row-contiguous
 * inputs with a primitive, in a fixed order that the primitive's output_shapes and eval_gpu read
 * back by index. At evaluation, eval_gpu allocates the output and builds a kernel name from codec
 * stem, op tag, lane width and x's dtype. It binds inputs, output and scalars to consecutive
 * buffer slots and launches over columns, slots and tokens; CPU evaluation of these primitives
 * throws.
 */
#include "fused/moe.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include <mlx/ops.h>

#include "core/codec.h"
#include "core/zq_fork.h"
#include "fused/moe_internal.h"
#include "gpu/gpu.h"
#include "ops/gather_qmm.h"
#include "ops/kernel_access.h"

namespace zorvane {

using mlx::core::array;
using mlx::core::Shape;
using mlx::core::Stream;

// ---- shared helpers ----

namespace moe {

namespace {

// The kernel names logged so far. Made without a static's guard: its lock
// takes the fork handlers' list lock when made, and a fork() catching a
// thread there would leave the guard held in the child. Never destroyed.
struct KernelNameLog {
  // Guards the set below; held only while one name is inserted and printed.
  ZqForkSafeMutex mutex;
  std::set<std::string> logged;
};

// Created on first use by zq_lazy and then shared by all threads for the rest of the process.
std::atomic<KernelNameLog*> kernel_name_log{nullptr};

}  // namespace

// Prints each distinct kernel name to stderr once per process, and only when ZQ_MOE_NX_LOG is set;
// repeated names are dropped because set::insert reports false for them.
void zq_moe_log_kname(const std::string& name) {
  // Read once per process, so setting or clearing the variable after the first call has no effect.
  static const bool enabled = std::getenv("ZQ_MOE_NX_LOG") != nullptr;
  if (!enabled) return;
  // The log is only allocated once logging is enabled, so runs without the variable never create
  // it.
  KernelNameLog& log = zq_lazy(kernel_name_log, [] { return new KernelNameLog; });
  std::lock_guard lock(log.mutex);
  if (log.logged.insert(name).second) std::fprintf(stderr, "[zq_moe] %s\n", name.c_str());
}

namespace {

// atoi's reading of the variable, or 0 when it is no int at all.
int parse_lanes(const char* v) {
  // strtol reports overflow only through errno, so errno is cleared first to avoid seeing a stale
  // ERANGE.
  errno = 0;
  const long n = std::strtol(v, nullptr, 10);
  // Text with no leading digits parses as 0, trailing junk is ignored ("16abc" gives 16), and
  // longs beyond int range give 0, which the caller rejects.
  if (errno == ERANGE || n < INT_MIN || n > INT_MAX) return 0;
  return int(n);
}

}  // namespace

// Picks the lane width nx that selects a kernel variant and its grid. A valid ZQ_MOE_NX of 8, 16
// or 32 wins; any other value falls through to the size rule below.
int zq_moe_nx(int64_t K, int64_t T, int64_t slots, int64_t N, bool glu) {
  // Presence is cached on first call, but the value is re-read on each call through getenv below.
  static const bool override_present = std::getenv("ZQ_MOE_NX") != nullptr;
  if (override_present) {
    if (const char* v = std::getenv("ZQ_MOE_NX")) {
      const int n = parse_lanes(v);
      if (n == 8 || n == 16 || n == 32) return n;
    }
  }
  // Wide lanes only for GLU kernels with K of at least 512 and little work: K=2048, T=1, slots=8,
  // N=1024 gives 8192 < 16384 and so 16, while T=4 gives 32768 and so 8. Non-GLU callers always
  // get 8 unless overridden.
  if (glu && K > 511 && T * slots * N < 16384) return 16;
  return 8;
}

// Kernel-name suffix for a lane width; 8 and any unlisted width map to no suffix.
std::string zq_moe_nx_suffix(int nx) {
  return nx == 16 ? "_nx16" : nx == 32 ? "_nx32" : "";
}

// Codec stem of a gather kernel. q8_0 with K not a multiple of 256 always uses the extended form,
// e.g. K=2880 leaves 64 and gives "q8_0_ext". q6_k and q8_0 also switch to it at 16 or 32 lanes;
// every other codec keeps its plain name.
std::string zq_gather_stem_nx(const std::string& codec, int K, int nx) {
  if (codec == "q8_0" && K % 256 != 0) return "q8_0_ext";
  if (nx > 8 && (codec == "q6_k" || codec == "q8_0")) return codec + "_ext";
  return codec;
}

// Codecs with fused MoE kernels; both the expert-stack check and the shared-expert pairing rule
// consult this list.
bool codec_has_moe_glu(const std::string& codec) {
  static const char* const names[] = {"q2_k",   "q3_k",   "q4_k",    "q5_k",    "q6_k",
                                      "q8_0",   "q4_0",   "q4_1",    "q5_0",    "q5_1",
                                      "iq4_nl", "iq4_xs", "iq3_s",   "iq3_xxs", "iq2_xxs",
                                      "iq2_xs", "iq2_s",  "iq1_s",   "iq1_m"};
  for (const char* n : names)
    if (codec == n) return true;
  return false;
}

// Only evaluated arrays have trustworthy flags. An unevaluated array passes here and is made
// row-contiguous later by zq_row_contiguous when the op is built.
bool known_not_row_contiguous(const array& a) {
  return zq_evaluated(a) && !a.flags().row_contiguous;
}

namespace {

// Whole blocks of K weights: their bytes, or -1 when K is not a whole number of blocks.
int64_t row_bytes(const ZorqCodec& c, int64_t K) {
  // The -1 sentinel can never equal an array dimension, so callers comparing against shape reject
  // a K that is not whole blocks. For a codec of 256 weights and B bytes per block, K=4096 gives
  // 16 * B bytes.
  if (K % c.weights_per_block != 0) return -1;
  return K / c.weights_per_block * int64_t(c.bytes_per_block);
}

// Throws with the op prefix in front so the message names the op that refused its input.
[[noreturn]] void refuse(const char* prefix, const std::string& text) {
  throw std::invalid_argument(prefix + text);
}

}  // namespace

// Validates a wire-byte stack [E, N, bytes_per_row] for K inputs. Checks run in order: known codec
// with a fused kernel, 3-D uint8, trailing dimension equal to K's block bytes, N a multiple of 8,
// then row-contiguity of evaluated arrays.
void check_zq_expert_stack(const char* prefix, const array& w, const std::string& codec, int K) {
  const ZorqCodec* c = codec_by_name(codec);
  // An unknown codec and a known one without a MoE kernel give the same error.
  if (!c || !codec_has_moe_glu(codec)) refuse(prefix, " codec '" + codec + "' has no fused MoE kernel.");
  if (w.ndim() != 3 || w.dtype() != mlx::core::uint8)
    refuse(prefix, " expert weights must be uint8 [E, N, bytes_per_row].");
  if (row_bytes(*c, K) != int64_t(w.shape(2)))
    refuse(prefix, " weight trailing dim does not match K for '" + codec + "'.");
  // The grids divide N by 8, 4 or 2 depending on lanes, so a multiple of 8 keeps every lane width
  // exact.
  if (w.shape(1) % 8 != 0) refuse(prefix, " N must be a multiple of 8.");
  if (known_not_row_contiguous(w)) refuse(prefix, " weights must be row-contiguous.");
}

// A shared expert may use the routed codec, or q6_k or q8_0 with any routed codec; both codecs
// must have MoE kernels.
bool shexp_combo_has_kernel(const std::string& routed, const std::string& shared) {
  return codec_has_moe_glu(routed) && codec_has_moe_glu(shared) &&
         (routed == shared || shared == "q6_k" || shared == "q8_0");
}

// Validates a single shared-expert matrix [N, bytes_per_row] against the routed stack's N and K.
// The codec's kernel support is not checked here; callers run check_pair first.
void check_zq_shexp_row(const char* prefix, const array& w, const std::string& shared, int K,
                        int N) {
  const ZorqCodec* c = codec_by_name(shared);
  if (!c) refuse(prefix, " unknown shared-expert codec '" + shared + "'.");
  if (w.ndim() != 2 || w.dtype() != mlx::core::uint8)
    refuse(prefix, " shared-expert weights must be uint8 [N, bytes_per_row].");
  // N comes from the routed stack, so shared and routed outputs line up column for column.
  if (w.shape(0) != N || row_bytes(*c, K) != int64_t(w.shape(1)))
    refuse(prefix, " shared-expert weights must match the expert stack row shape.");
  if (known_not_row_contiguous(w)) refuse(prefix, " shared-expert weights must be row-contiguous.");
}

}  // namespace moe

using namespace moe;

namespace {

// x may only be float16 or bfloat16; the kernel name carries x's dtype.
bool half_type(mlx::core::Dtype t) { return t == mlx::core::float16 || t == mlx::core::bfloat16; }

// Expert ids; one that names no uint32 becomes one past every stack, whose
// slot the kernels leave at zero, rather than wrapping to a real expert.
array as_expert_ids(const array& a, Stream s) { return zq_row_contiguous(zq_as_index(a, s), s); }
// Biases and mix scores are always handed to the kernels as contiguous float32, whatever dtype the
// caller used.
array as_float32(const array& a, Stream s) {
  return zq_row_contiguous(mlx::core::astype(a, mlx::core::float32, s), s);
}

// Same as moe::refuse but for C-string text, for the checks in this file's own namespace.
[[noreturn]] void refuse(const char* prefix, const char* text) {
  throw std::invalid_argument(std::string(prefix) + text);
}

// Shared by every eval_cpu here, so CPU evaluation of these primitives always raises
// runtime_error.
[[noreturn]] void no_cpu(const char* prefix) {
  throw std::runtime_error(std::string(prefix) + " has no CPU implementation.");
}

// Threadgroup shape of every launch in this file; the grid is given as column groups, slots,
// tokens.
const gpu::Size3 kMoEGroup{32, 2, 1};

// The expert count of a stack [E, N, ...], bound for the kernels: an index
// e >= E from a router or a caller selects an all-zero expert, never memory
// beyond the stack.
int32_t expert_count(const array& stack) { return int32_t(stack.shape(0)); }

// ---- mxfp4 expert stacks ----

void check_expert_stack(const char* prefix, const array& w, const array& scales,
                        const array& bias, int K) {
  if (w.ndim() != 3 || w.dtype() != mlx::core::uint32)
    refuse(prefix, " expert weights must be uint32 [E, N, K/8].");
  if (scales.ndim() != 3 || scales.dtype() != mlx::core::uint8)
    refuse(prefix, " expert scales must be uint8 [E, N, K/32].");
  // The trailing dims must be exactly K/8 packed words and K/32 scale bytes, e.g. K=2880 needs 360
  // and 90. The products are taken in int64 so large shapes cannot overflow int.
  if (int64_t(K) != 8 * int64_t(w.shape(2)) || int64_t(K) != 32 * int64_t(scales.shape(2)))
    refuse(prefix, " weight/scale trailing dims do not match K.");
  if (w.shape(0) != scales.shape(0) || w.shape(1) != scales.shape(1))
    refuse(prefix, " weight/scale expert dims do not match.");
  // One bias row per expert and output column, matching the first two dims of the weights.
  if (bias.ndim() != 2 || bias.shape(0) != w.shape(0) || bias.shape(1) != w.shape(1))
    refuse(prefix, " bias must be [E, N].");
  // The mxfp4 grids use N/8 column groups, so N must divide by 8.
  if (w.shape(1) % 8 != 0) refuse(prefix, " N must be a multiple of 8.");
  if (known_not_row_contiguous(w) || known_not_row_contiguous(scales))
    refuse(prefix, " weights/scales must be row-contiguous.");
}

// Error prefixes that name the op in every refusal and in the CPU error.
const char* const kGlu = "[zorvane.moe_glu_gather]";
const char* const kQmvBias = "[zorvane.gather_qmv_bias]";

}  // namespace

// Builds the fused gate/up GLU node over mxfp4 stacks: validates x [T, K], indices [T, R] and both
// stacks, and yields a [T, R, N] array in x's dtype.
array moe_glu_gather(array x, array gate_w, array gate_scales, array gate_bias, array up_w,
                     array up_scales, array up_bias, array indices, float alpha, float limit,
                     StreamOrDevice s) {
  if (x.ndim() != 2) refuse(kGlu, " x must be 2-D [T, K].");
  if (indices.ndim() != 2 || indices.shape(0) != x.shape(0)) refuse(kGlu, " indices must be [T, R].");
  if (!half_type(x.dtype())) refuse(kGlu, " x must be float16 or bfloat16.");
  const int K = x.shape(1);
  check_expert_stack(kGlu, gate_w, gate_scales, gate_bias, K);
  check_expert_stack(kGlu, up_w, up_scales, up_bias, K);
  // The kernel reads gate and up rows for the same expert and column, so both stacks need equal E
  // and N.
  if (gate_w.shape(0) != up_w.shape(0) || gate_w.shape(1) != up_w.shape(1))
    refuse(kGlu, " gate/up expert shapes must match.");

  // Resolves the caller's stream-or-device to the stream stored in the primitive.
  const Stream st = zq_to_stream(s);
  Shape shape{x.shape(0), indices.shape(1), gate_w.shape(1)};
  const auto dtype = x.dtype();
  // Input order is fixed: gate weights, scales, float32 bias, up weights, scales, float32 bias, x,
  // indices. output_shapes and eval_gpu read in[0], in[6] and in[7] by these positions.
  return array(
      std::move(shape), dtype, std::make_shared<ZorqMoEGLU>(st, alpha, limit),
      {zq_row_contiguous(gate_w, st), zq_row_contiguous(gate_scales, st), as_float32(gate_bias, st),
       zq_row_contiguous(up_w, st), zq_row_contiguous(up_scales, st), as_float32(up_bias, st),
       zq_row_contiguous(x, st), as_expert_ids(indices, st)});
}

// Gathered mxfp4 projection with bias: x [T, R, K] holds one input row per routed slot, and the
// result is [T, R, N] in x's dtype.
array gather_qmv_bias(array x, array w, array scales, array bias, array indices,
                      StreamOrDevice s) {
  if (x.ndim() != 3) refuse(kQmvBias, " x must be 3-D [T, R, K].");
  if (indices.ndim() != 2 || indices.shape(0) != x.shape(0) || indices.shape(1) != x.shape(1))
    refuse(kQmvBias, " indices must be [T, R] matching x.");
  if (!half_type(x.dtype())) refuse(kQmvBias, " x must be float16 or bfloat16.");
  // K is taken from x's last dim; a stack built for another K is refused.
  check_expert_stack(kQmvBias, w, scales, bias, x.shape(2));

  const Stream st = zq_to_stream(s);
  Shape shape{x.shape(0), x.shape(1), w.shape(1)};
  const auto dtype = x.dtype();
  // Input order weights, scales, float32 bias, x, indices, read back by index in eval_gpu.
  return array(std::move(shape), dtype, std::make_shared<ZorqGatherQMVBias>(st),
               {zq_row_contiguous(w, st), zq_row_contiguous(scales, st), as_float32(bias, st),
                zq_row_contiguous(x, st), as_expert_ids(indices, st)});
}

void ZorqMoEGLU::eval_cpu(const std::vector<array>&, std::vector<array>&) { no_cpu(kGlu); }
void ZorqGatherQMVBias::eval_cpu(const std::vector<array>&, std::vector<array>&) {
  no_cpu(kQmvBias);
}

// Two nodes count as the same only with bit-equal alpha and limit. The cast relies on MLX
// comparing primitives of the same type.
bool ZorqMoEGLU::is_equivalent(const mlx::core::Primitive& other) const {
  const auto& o = static_cast<const ZorqMoEGLU&>(other);
  return alpha_ == o.alpha_ && limit_ == o.limit_;
}

// Shape rebuilt from inputs: T and R from indices (in[7]), N from gate weights (in[0]).
std::vector<Shape> ZorqMoEGLU::output_shapes(const std::vector<array>& in) {
  return {{in[7].shape(0), in[7].shape(1), in[0].shape(1)}};
}

std::vector<Shape> ZorqGatherQMVBias::output_shapes(const std::vector<array>& in) {
  return {{in[4].shape(0), in[4].shape(1), in[0].shape(1)}};
}

// Launches one kernel named from x's dtype over N/8 column groups, R slots and T tokens.
void ZorqMoEGLU::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& out = outputs[0];
  zq_alloc(out, "moe_glu_gather");
  const int T = in[7].shape(0), R = in[7].shape(1), N = in[0].shape(1);
  // K comes from x's last dim; the stacks were already checked to match it when the node was
  // built.
  const int K = in[6].shape(-1);
  // launch is also told whether the output is empty, so zero-size results can be handled without
  // binding.
  launch(stream(), "zq_moe_glu_gather_" + zq_type_string(in[6].dtype()), out.size() == 0,
         {size_t(N / 8), size_t(R), size_t(T)}, kMoEGroup, [&](gpu::CommandEncoder& enc) {
           // Buffer slots 0 to 7 follow the input order fixed in moe_glu_gather; the output and
           // scalars follow in slots 8 to 13.
           for (int i = 0; i < 8; ++i) enc.set_input_array(in[i], i);
           enc.set_output_array(out, 8);
           enc.set_bytes(int32_t(K), 9);
           enc.set_bytes(int32_t(N), 10);
           enc.set_bytes(alpha_, 11);
           enc.set_bytes(limit_, 12);
           // Passes E so the kernel can bound expert ids, as described for expert_count.
           enc.set_bytes(expert_count(in[0]), 13);
         });
}

// Same launch pattern as the GLU above: inputs in slots 0 to 4, output 5, then K, N and E.
void ZorqGatherQMVBias::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& out = outputs[0];
  zq_alloc(out, "gather_qmv_bias");
  const int T = in[4].shape(0), R = in[4].shape(1), N = in[0].shape(1);
  const int K = in[3].shape(-1);
  launch(stream(), "zq_gather_qmv_bias_" + zq_type_string(in[3].dtype()), out.size() == 0,
         {size_t(N / 8), size_t(R), size_t(T)}, kMoEGroup, [&](gpu::CommandEncoder& enc) {
           for (int i = 0; i < 5; ++i) enc.set_input_array(in[i], i);
           enc.set_output_array(out, 5);
           enc.set_bytes(int32_t(K), 6);
           enc.set_bytes(int32_t(N), 7);
           enc.set_bytes(expert_count(in[0]), 8);
         });
}

// ---- wire-byte expert stacks ----

namespace {

// Prefixes for the wire-byte ops, used in refusals and CPU errors.
const char* const kGluZq = "[zorvane.moe_glu_gather_zq]";
const char* const kShexpZq = "[zorvane.moe_glu_gather_shexp_zq]";
const char* const kQmvZq = "[zorvane.gather_qmv_zq]";
const char* const kMixZq = "[zorvane.gather_qmv_mix_zq]";
const char* const kMixNsZq = "[zorvane.gather_qmv_mix_ns_zq]";

// Output slots of the shared-expert GLU: the routed experts of a row, then the shared one.
int shexp_slots(const array& indices) {
  // R routed slots plus one shared slot; zq_dim receives the count and a label for its error text.
  return zq_dim(int64_t(indices.shape(1)) + 1, std::string(kShexpZq) + " ",
                "indices (" + std::to_string(indices.shape(1)) + " experts a row)");
}

// An empty shared codec means the shared expert uses the routed codec.
const std::string& resolve_shared(const std::string& routed, const std::string& shared) {
  return shared.empty() ? routed : shared;
}

// Runs before any shape check, so an unsupported codec pair is reported first.
void check_pair(const char* prefix, const std::string& routed, const std::string& shared) {
  if (!shexp_combo_has_kernel(routed, shared))
    throw std::invalid_argument(std::string(prefix) + " no fused kernel for expert codec '" +
                                routed + "' with shared-expert codec '" + shared + "'.");
}

// Gate and up stacks must agree on E and N, as the kernels index both with the same expert and
// column.
void check_gate_up(const char* prefix, const array& gate_w, const array& up_w) {
  if (gate_w.shape(0) != up_w.shape(0) || gate_w.shape(1) != up_w.shape(1))
    refuse(prefix, " gate/up expert shapes must match.");
}

// The stem of a kernel that also reads a shared expert: the routed codec's
// stem when both codecs agree, else the mixed form without the "_ext" rule.
std::string shared_stem(const std::string& routed, const std::string& shared, int K, int nx) {
  // Equal codecs reuse the routed stem with its "_ext" rule; q4_k routed with q8_0 shared gives
  // "q4_k_sx_q8_0".
  if (routed == shared) return zq_gather_stem_nx(routed, K, nx);
  return routed + "_sx_" + shared;
}

// Full kernel name: "zq_" + stem + tag + lane suffix + "_" + dtype string. Stem "q4_k", tag
// "_moe_glu_gather_silu" and 16 lanes give "zq_q4_k_moe_glu_gather_silu_nx16_" followed by the
// dtype's string.
std::string codec_kernel(const std::string& stem, const std::string& tag, int nx,
                         mlx::core::Dtype t) {
  return "zq_" + stem + tag + zq_moe_nx_suffix(nx) + "_" + zq_type_string(t);
}

// Each column group covers 64/nx columns: N=1024 gives 128 groups at 8 lanes, 256 at 16 and 512 at
// 32. N being a multiple of 8 keeps the division exact.
gpu::Size3 codec_grid(int N, int nx, int slots, int T) {
  return {size_t(N / (64 / nx)), size_t(slots), size_t(T)};
}

}  // namespace

// Fused gate/up GLU over wire-byte stacks of one codec. Output [T, R, N] in x's dtype; limit is
// stored for every act but required only by "silu_limit".
array moe_glu_gather_zq(array x, array gate_w, array up_w, const std::string& zorq_type,
                        array indices, const std::string& act, float limit, StreamOrDevice s) {
  const char* P = kGluZq;
  if (x.ndim() != 2) refuse(P, " x must be 2-D [T, K].");
  if (indices.ndim() != 2 || indices.shape(0) != x.shape(0)) refuse(P, " indices must be [T, R].");
  if (!half_type(x.dtype())) refuse(P, " x must be float16 or bfloat16.");
  if (act != "silu" && act != "gelu" && act != "silu_limit")
    refuse(P, " act must be 'silu', 'gelu' or 'silu_limit'.");
  // Written as !(limit > 0) so a NaN limit is refused as well as zero or negatives.
  if (act == "silu_limit" && !(limit > 0.0f)) refuse(P, " act 'silu_limit' requires limit > 0.");
  const int K = x.shape(1);
  check_zq_expert_stack(P, gate_w, zorq_type, K);
  check_zq_expert_stack(P, up_w, zorq_type, K);
  // Both stacks share a codec and K, so equal E and N make them fully interchangeable row for row.
  check_gate_up(P, gate_w, up_w);

  const Stream st = zq_to_stream(s);
  Shape shape{x.shape(0), indices.shape(1), gate_w.shape(1)};
  const auto dtype = x.dtype();
  // Input order gate weights, up weights, x, indices; eval_gpu reads x at in[2] and indices at
  // in[3].
  return array(std::move(shape), dtype, std::make_shared<ZorqMoEGLUZQ>(st, zorq_type, act, limit),
               {zq_row_contiguous(gate_w, st), zq_row_contiguous(up_w, st),
                zq_row_contiguous(x, st), as_expert_ids(indices, st)});
}

// GLU over R routed experts plus one shared expert, written as an extra last slot: output [T, R +
// 1, N]. "silu_limit" is not accepted here.
array moe_glu_gather_shexp_zq(array x, array gate_w, array up_w, array shexp_gate_w,
                              array shexp_up_w, const std::string& zorq_type, array indices,
                              const std::string& act, const std::string& shexp_zorq_type,
                              StreamOrDevice s) {
  const char* P = kShexpZq;
  // Copied rather than referenced because resolve_shared may return either argument.
  const std::string shared = resolve_shared(zorq_type, shexp_zorq_type);
  check_pair(P, zorq_type, shared);
  if (x.ndim() != 2) refuse(P, " x must be 2-D [T, K].");
  if (indices.ndim() != 2 || indices.shape(0) != x.shape(0)) refuse(P, " indices must be [T, R].");
  if (!half_type(x.dtype())) refuse(P, " x must be float16 or bfloat16.");
  if (act != "silu" && act != "gelu") refuse(P, " act must be 'silu' or 'gelu'.");
  const int K = x.shape(1);
  check_zq_expert_stack(P, gate_w, zorq_type, K);
  check_zq_expert_stack(P, up_w, zorq_type, K);
  check_gate_up(P, gate_w, up_w);
  // The shared matrices are checked against the routed N and K so the shared slot has the routed
  // shape.
  check_zq_shexp_row(P, shexp_gate_w, shared, K, gate_w.shape(1));
  check_zq_shexp_row(P, shexp_up_w, shared, K, gate_w.shape(1));

  const Stream st = zq_to_stream(s);
  // Adds one slot for the shared expert beyond indices.shape(1).
  Shape shape{x.shape(0), shexp_slots(indices), gate_w.shape(1)};
  const auto dtype = x.dtype();
  return array(std::move(shape), dtype,
               std::make_shared<ZorqMoEGLUShexpZQ>(st, zorq_type, act, shared),
               {zq_row_contiguous(gate_w, st), zq_row_contiguous(up_w, st),
                zq_row_contiguous(shexp_gate_w, st), zq_row_contiguous(shexp_up_w, st),
                zq_row_contiguous(x, st), as_expert_ids(indices, st)});
}

// Gathered projection without bias: out[t, r] uses the expert indices[t, r] selects, on its own x
// row.
array gather_qmv_zq(array x, array w, const std::string& zorq_type, array indices,
                    StreamOrDevice s) {
  const char* P = kQmvZq;
  if (x.ndim() != 3) refuse(P, " x must be 3-D [T, R, K].");
  if (indices.ndim() != 2 || indices.shape(0) != x.shape(0) || indices.shape(1) != x.shape(1))
    refuse(P, " indices must be [T, R] matching x.");
  if (!half_type(x.dtype())) refuse(P, " x must be float16 or bfloat16.");
  // K comes from x's last dim, and the stack must hold exactly that many block bytes per row.
  check_zq_expert_stack(P, w, zorq_type, x.shape(2));

  const Stream st = zq_to_stream(s);
  Shape shape{x.shape(0), x.shape(1), w.shape(1)};
  const auto dtype = x.dtype();
  return array(std::move(shape), dtype, std::make_shared<ZorqGatherQMVZQ>(st, zorq_type),
               {zq_row_contiguous(w, st), zq_row_contiguous(x, st), as_expert_ids(indices, st)});
}

// Weighted sum over S slots into one [T, N] row per token. The first S - 1 slots use routed
// experts and the last uses the shared matrix.
array gather_qmv_mix_zq(array x, array w, array shexp_w, const std::string& zorq_type,
                        array indices, array scores, const std::string& shexp_zorq_type,
                        StreamOrDevice s) {
  const char* P = kMixZq;
  const std::string shared = resolve_shared(zorq_type, shexp_zorq_type);
  check_pair(P, zorq_type, shared);
  if (x.ndim() != 3) refuse(P, " x must be 3-D [T, S, K].");
  const int T = x.shape(0), S = x.shape(1);
  // indices must have S - 1 columns, so S = 0 is refused here (no shape equals -1). With S = 1
  // only the shared expert contributes.
  if (indices.ndim() != 2 || indices.shape(0) != T || indices.shape(1) != S - 1)
    refuse(P, " indices must be [T, S - 1].");
  if (scores.ndim() != 2 || scores.shape(0) != T || scores.shape(1) != S)
    refuse(P, " scores must be [T, S].");
  if (!half_type(x.dtype())) refuse(P, " x must be float16 or bfloat16.");
  const int K = x.shape(2);
  check_zq_expert_stack(P, w, zorq_type, K);
  check_zq_shexp_row(P, shexp_w, shared, K, w.shape(1));

  const Stream st = zq_to_stream(s);
  // The slot dimension is summed away in the kernel, so the result is [T, N].
  Shape shape{T, w.shape(1)};
  const auto dtype = x.dtype();
  // Input order routed weights, shared weights, x, indices, float32 scores; eval_gpu binds them in
  // slots 0 to 4.
  return array(std::move(shape), dtype, std::make_shared<ZorqGatherQMVMixZQ>(st, zorq_type, shared),
               {zq_row_contiguous(w, st), zq_row_contiguous(shexp_w, st), zq_row_contiguous(x, st),
                as_expert_ids(indices, st), as_float32(scores, st)});
}

// The mix without a shared expert: every one of S slots has a routed expert id and a score.
array gather_qmv_mix_ns_zq(array x, array w, const std::string& zorq_type, array indices,
                           array scores, StreamOrDevice s) {
  const char* P = kMixNsZq;
  if (x.ndim() != 3) refuse(P, " x must be 3-D [T, S, K].");
  const int T = x.shape(0), S = x.shape(1);
  // Unlike gather_qmv_mix_zq, indices cover all S slots.
  if (indices.ndim() != 2 || indices.shape(0) != T || indices.shape(1) != S)
    refuse(P, " indices must be [T, S].");
  if (scores.ndim() != 2 || scores.shape(0) != T || scores.shape(1) != S)
    refuse(P, " scores must be [T, S].");
  if (!half_type(x.dtype())) refuse(P, " x must be float16 or bfloat16.");
  check_zq_expert_stack(P, w, zorq_type, x.shape(2));

  const Stream st = zq_to_stream(s);
  Shape shape{T, w.shape(1)};
  const auto dtype = x.dtype();
  return array(std::move(shape), dtype, std::make_shared<ZorqGatherQMVMixNSZQ>(st, zorq_type),
               {zq_row_contiguous(w, st), zq_row_contiguous(x, st), as_expert_ids(indices, st),
                as_float32(scores, st)});
}

// Each eval_cpu only throws; these primitives run on the GPU alone.
void ZorqMoEGLUZQ::eval_cpu(const std::vector<array>&, std::vector<array>&) { no_cpu(kGluZq); }
void ZorqGatherQMVZQ::eval_cpu(const std::vector<array>&, std::vector<array>&) { no_cpu(kQmvZq); }
void ZorqMoEGLUShexpZQ::eval_cpu(const std::vector<array>&, std::vector<array>&) {
  no_cpu(kShexpZq);
}
void ZorqGatherQMVMixZQ::eval_cpu(const std::vector<array>&, std::vector<array>&) {
  no_cpu(kMixZq);
}
void ZorqGatherQMVMixNSZQ::eval_cpu(const std::vector<array>&, std::vector<array>&) {
  no_cpu(kMixNsZq);
}

// Nodes match only with the same codec, activation and exactly equal limit.
bool ZorqMoEGLUZQ::is_equivalent(const mlx::core::Primitive& other) const {
  const auto& o = static_cast<const ZorqMoEGLUZQ&>(other);
  return zorq_type_ == o.zorq_type_ && act_ == o.act_ && limit_ == o.limit_;
}
bool ZorqGatherQMVZQ::is_equivalent(const mlx::core::Primitive& other) const {
  return zorq_type_ == static_cast<const ZorqGatherQMVZQ&>(other).zorq_type_;
}
bool ZorqMoEGLUShexpZQ::is_equivalent(const mlx::core::Primitive& other) const {
  const auto& o = static_cast<const ZorqMoEGLUShexpZQ&>(other);
  return zorq_type_ == o.zorq_type_ && act_ == o.act_ && shexp_zorq_type_ == o.shexp_zorq_type_;
}
bool ZorqGatherQMVMixZQ::is_equivalent(const mlx::core::Primitive& other) const {
  const auto& o = static_cast<const ZorqGatherQMVMixZQ&>(other);
  return zorq_type_ == o.zorq_type_ && shexp_zorq_type_ == o.shexp_zorq_type_;
}
bool ZorqGatherQMVMixNSZQ::is_equivalent(const mlx::core::Primitive& other) const {
  return zorq_type_ == static_cast<const ZorqGatherQMVMixNSZQ&>(other).zorq_type_;
}

// Rebuilt from the input order of each builder: indices give T and R (or T alone for the mixes),
// the first weight stack gives N.
std::vector<Shape> ZorqMoEGLUZQ::output_shapes(const std::vector<array>& in) {
  return {{in[3].shape(0), in[3].shape(1), in[0].shape(1)}};
}
std::vector<Shape> ZorqGatherQMVZQ::output_shapes(const std::vector<array>& in) {
  return {{in[2].shape(0), in[2].shape(1), in[0].shape(1)}};
}
std::vector<Shape> ZorqMoEGLUShexpZQ::output_shapes(const std::vector<array>& in) {
  // Recomputes R + 1 from the indices, matching the shape given when the node was built.
  return {{in[5].shape(0), shexp_slots(in[5]), in[0].shape(1)}};
}
std::vector<Shape> ZorqGatherQMVMixZQ::output_shapes(const std::vector<array>& in) {
  return {{in[2].shape(0), in[0].shape(1)}};
}
std::vector<Shape> ZorqGatherQMVMixNSZQ::output_shapes(const std::vector<array>& in) {
  return {{in[1].shape(0), in[0].shape(1)}};
}

// Chooses lanes with the GLU rule, then a kernel name with the codec's stem and the activation in
// its tag, e.g. "_moe_glu_gather_silu".
void ZorqMoEGLUZQ::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& out = outputs[0];
  zq_alloc(out, "moe_glu_gather_zq");
  const int T = in[3].shape(0), R = in[3].shape(1), N = in[0].shape(1), K = in[2].shape(-1);
  // K is x's last dim; T, R and N come from indices and the gate stack.
  const int nx = zq_moe_nx(K, T, R, N, true);
  const std::string name = codec_kernel(zq_gather_stem_nx(zorq_type_, K, nx),
                                        "_moe_glu_gather_" + act_, nx, in[2].dtype());
  // The grid width depends on nx, so the same nx must choose both the kernel name and the grid.
  launch(stream(), name, out.size() == 0, codec_grid(N, nx, R, T), kMoEGroup,
         [&](gpu::CommandEncoder& enc) {
           for (int i = 0; i < 4; ++i) enc.set_input_array(in[i], i);
           enc.set_output_array(out, 4);
           enc.set_bytes(int32_t(K), 5);
           enc.set_bytes(int32_t(N), 6);
           enc.set_bytes(limit_, 7);
           enc.set_bytes(expert_count(in[0]), 8);
         });
}

// Lanes and grid both count the shared slot, so R + 1 slots are launched.
void ZorqMoEGLUShexpZQ::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& out = outputs[0];
  zq_alloc(out, "moe_glu_gather_shexp_zq");
  const int T = in[5].shape(0), R = in[5].shape(1), N = in[0].shape(1), K = in[4].shape(-1);
  // Widened to int64 before adding 1, so R + 1 is computed without int overflow for the size rule.
  const int nx = zq_moe_nx(K, T, int64_t(R) + 1, N, true);
  const std::string name = codec_kernel(shared_stem(zorq_type_, shexp_zorq_type_, K, nx),
                                        "_moe_glu_gather_shexp_" + act_, nx, in[4].dtype());
  // Slot R of each token is the shared expert, matching the output's last slot.
  launch(stream(), name, out.size() == 0, codec_grid(N, nx, R + 1, T), kMoEGroup,
         [&](gpu::CommandEncoder& enc) {
           for (int i = 0; i < 6; ++i) enc.set_input_array(in[i], i);
           enc.set_output_array(out, 6);
           enc.set_bytes(int32_t(K), 7);
           enc.set_bytes(int32_t(N), 8);
           enc.set_bytes(int32_t(0), 9);
           enc.set_bytes(expert_count(in[0]), 10);
         });
}

// glu is false here, so the lane width is 8 unless ZQ_MOE_NX overrides it.
void ZorqGatherQMVZQ::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& out = outputs[0];
  zq_alloc(out, "gather_qmv_zq");
  const int T = in[2].shape(0), R = in[2].shape(1), N = in[0].shape(1), K = in[1].shape(-1);
  // Passes R as the slot count for the size rule; with glu false the rule itself always gives 8.
  const int nx = zq_moe_nx(K, T, R, N, false);
  const std::string name =
      codec_kernel(zq_gather_stem_nx(zorq_type_, K, nx), "_gather_qmv", nx, in[1].dtype());
  launch(stream(), name, out.size() == 0, codec_grid(N, nx, R, T), kMoEGroup,
         [&](gpu::CommandEncoder& enc) {
           for (int i = 0; i < 3; ++i) enc.set_input_array(in[i], i);
           enc.set_output_array(out, 3);
           enc.set_bytes(int32_t(K), 4);
           enc.set_bytes(int32_t(N), 5);
           enc.set_bytes(expert_count(in[0]), 6);
         });
}

// One grid slot per token: the kernel loops over the S slots itself and adds their weighted
// products.
void ZorqGatherQMVMixZQ::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& out = outputs[0];
  zq_alloc(out, "gather_qmv_mix_zq");
  const array& x = in[2];
  const int T = x.shape(0), S = x.shape(1), K = x.shape(2), N = in[0].shape(1);
  const int nx = zq_moe_nx(K, T, S, N, false);
  const std::string name = codec_kernel(shared_stem(zorq_type_, shexp_zorq_type_, K, nx),
                                        "_gather_qmv_mix", nx, x.dtype());
  // The slot dimension of the grid is 1 because the sum over S is done inside the kernel.
  launch(stream(), name, out.size() == 0, codec_grid(N, nx, 1, T), kMoEGroup,
         [&](gpu::CommandEncoder& enc) {
           for (int i = 0; i < 5; ++i) enc.set_input_array(in[i], i);
           enc.set_output_array(out, 5);
           enc.set_bytes(int32_t(K), 6);
           enc.set_bytes(int32_t(N), 7);
           // S is passed so the kernel knows how many slots to sum and that slot S - 1 is the
           // shared one.
           enc.set_bytes(int32_t(S), 8);
           enc.set_bytes(expert_count(in[0]), 9);
         });
}

// Same launch as the mix above with no shared matrix, so inputs shift down by one slot.
void ZorqGatherQMVMixNSZQ::eval_gpu(const std::vector<array>& in, std::vector<array>& outputs) {
  array& out = outputs[0];
  zq_alloc(out, "gather_qmv_mix_ns_zq");
  const array& x = in[1];
  const int T = x.shape(0), S = x.shape(1), K = x.shape(2), N = in[0].shape(1);
  const int nx = zq_moe_nx(K, T, S, N, false);
  // Uses the codec name directly as the stem, without the "_ext" rule of zq_gather_stem_nx.
  const std::string name = codec_kernel(zorq_type_, "_gather_qmv_mix_ns", nx, x.dtype());
  launch(stream(), name, out.size() == 0, codec_grid(N, nx, 1, T), kMoEGroup,
         [&](gpu::CommandEncoder& enc) {
           for (int i = 0; i < 4; ++i) enc.set_input_array(in[i], i);
           enc.set_output_array(out, 4);
           enc.set_bytes(int32_t(K), 5);
           enc.set_bytes(int32_t(N), 6);
           enc.set_bytes(int32_t(S), 7);
           enc.set_bytes(expert_count(in[0]), 8);
         });
}

}  // namespace zorvane
