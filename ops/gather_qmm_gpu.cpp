// GPU evaluation of the gathered quantized matmul: a sorted-rhs GEMM (NAX or
// ALU) for expert-sorted single-row prefill, the tiled gathered GEMM (NAX or
// ALU) for many rows, the gathered matrix-vector kernel for few.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/codec.h"
#include "gpu/gpu.h"
#include "ops/gather_qmm.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"
#include "ops/quantized_matmul.h"
#include "ops/strides.h"

namespace zorvane {

using mlx::core::array;

namespace {

const char* const kOp = "gather_qmm";  // names the operation in errors

// ZQ_DISABLE_GATHER_RHS_ALU, present with any value, latched once per process.
bool gather_rhs_alu_disabled() {
  static const bool disabled = std::getenv("ZQ_DISABLE_GATHER_RHS_ALU") != nullptr;
  return disabled;
}

std::string aligned_n(int64_t N, int64_t multiple) {
  return N % multiple == 0 ? "_alN_true" : "_alN_false";
}

// Row tile of the sorted-rhs ALU GEMM from the rows per expert, unless
// ZQ_GATHER_RHS_BM names one of the three tiles (read at every dispatch).
int rhs_row_tile(int32_t R, int32_t E) {
  const int32_t per_expert = R / std::max<int32_t>(E, 1);
  int bm = per_expert < 40 ? 16 : per_expert < 384 ? 32 : 64;
  if (const char* v = std::getenv("ZQ_GATHER_RHS_BM")) {
    const int forced = std::atoi(v);
    if (forced == 16 || forced == 32 || forced == 64) bm = forced;
  }
  return bm;
}

struct Dims {
  int32_t M, N, K;
};

struct Node {
  const array& x;
  const array& w;
  const array& scales;
  const array& lhs;
  const array& rhs;
  array& out;
  std::string P, T, GB;  // codec prefix, dtype word, "_gs_.._b_.."
};

// Sorted-rhs families: 0 x, 1 w, 2 scales, 3 rhs, 4 out, 5 R, 6 N, 7 K, and
// 8 the expert count E: a row whose expert id is E or more gets zeros and
// reads nothing of w.
void bind_sorted_rhs(gpu::CommandEncoder& enc, const Node& n, int32_t R, int32_t N, int32_t K,
                     int32_t E) {
  enc.set_input_array(n.x, 0);
  enc.set_input_array(n.w, 1);
  enc.set_input_array(n.scales, 2);
  enc.set_input_array(n.rhs, 3);
  enc.set_output_array(n.out, 4);
  enc.set_bytes(R, 5);
  enc.set_bytes(N, 6);
  enc.set_bytes(K, 7);
  enc.set_bytes(E, 8);
}

void gather_qmm_rhs_nax(gpu::Device& d, gpu::CommandEncoder& enc, const Node& n, int32_t R,
                        int32_t N, int32_t K, int32_t E) {
  const std::string name = n.P + "gather_qmm_rhs_nax_nt_" + n.T + n.GB +
                           "_bm_64_bn_64_bk_64_wm_2_wn_2";
  const bool align_m = R % 64 == 0, align_n = N % 64 == 0, align_k = K % 64 == 0;
  auto tn = [](bool b) { return b ? "t" : "n"; };
  const std::string hash = name + "_align_M_" + tn(align_m) + "_align_N_" + tn(align_n) +
                           "_align_K_" + tn(align_k);
  const gpu::FunctionConstants consts{{&align_m, gpu::ConstType::Bool, 200},
                                      {&align_n, gpu::ConstType::Bool, 201},
                                      {&align_k, gpu::ConstType::Bool, 202}};
  enc.set_compute_pipeline_state(zq_get_kernel(d, name, hash, consts));
  bind_sorted_rhs(enc, n, R, N, K, E);
  enc.dispatch_threadgroups({zq_groups(N, 64), zq_groups(R, 64), 1}, {32, 2, 2});
}

void gather_qmm_rhs(gpu::Device& d, gpu::CommandEncoder& enc, const Node& n, int32_t R, int32_t N,
                    int32_t K, int32_t E) {
  const int bm = rhs_row_tile(R, E);
  const std::string name = n.P + "gather_qmm_rhs_nt_" + n.T + n.GB + "_bm_" +
                           std::to_string(bm) + "_bn_64_bk_32_wm_2_wn_2" + aligned_n(N, 64);
  enc.set_compute_pipeline_state(zq_get_kernel(d, name));
  bind_sorted_rhs(enc, n, R, N, K, E);
  enc.dispatch_threadgroups({zq_groups(N, 64), zq_groups(R, bm), 1}, {32, 2, 2});
}

// Tiled and matrix-vector families: 0 w, 1 scales, 2 x, 3 lhs, 4 rhs, 5 out,
// then the dimensions, then the batch and index strides.
void bind_gathered(gpu::CommandEncoder& enc, const Node& n, const Dims& dims, bool bind_m,
                   int strides_at) {
  enc.set_input_array(n.w, 0);
  enc.set_input_array(n.scales, 1);
  enc.set_input_array(n.x, 2);
  enc.set_input_array(n.lhs, 3);
  enc.set_input_array(n.rhs, 4);
  enc.set_output_array(n.out, 5);
  enc.set_bytes(dims.K, 6);
  enc.set_bytes(dims.N, 7);
  if (bind_m) enc.set_bytes(dims.M, 8);
  const int next = add_strides_and_shapes(enc, false, n.x, n.w, n.scales, strides_at);
  add_gather_strides_and_shapes(enc, n.lhs, n.rhs, next);
}

void gather_qmm_tiled(gpu::Device& d, gpu::CommandEncoder& enc, const Node& n, bool transpose,
                      bool nax, const Dims& dims, int64_t B) {
  std::string name;
  int64_t tile;
  if (nax) {
    name = n.P + "gather_qmm_t_nax_" + n.T + n.GB + "_bm64_bn64_bk64_wm2_wn2" +
           aligned_n(dims.N, 64);
    tile = 64;
  } else {
    name = n.P + (transpose ? "gather_qmm_t_" : "gather_qmm_n_") + n.T + n.GB +
           (transpose ? aligned_n(dims.N, 32) : "");
    tile = 32;
  }
  enc.set_compute_pipeline_state(zq_get_kernel(d, name));
  bind_gathered(enc, n, dims, true, 9);
  enc.dispatch_threadgroups(
      {zq_groups(dims.N, tile), zq_groups(dims.M, tile), size_t(B)}, {32, 2, 2});
}

}  // namespace

void ZorqGatherQMM::eval_gpu(const std::vector<array>& inputs, array& out) {
  const array& x = inputs[0];
  const array& w = inputs[1];
  zq_alloc(out, "gather_qmm");
  // Latched at the first evaluation, whichever path it takes.
  const bool rhs_alu_disabled = gather_rhs_alu_disabled();

  const int64_t K = x.shape(-1), M = x.shape(-2), N = out.shape(-1);
  const int64_t B = M * N > 0 ? int64_t(out.size()) / (M * N) : 0;
  const int64_t w_matrix = int64_t(w.shape(-1)) * w.shape(-2);
  const int64_t E = w_matrix > 0 ? int64_t(w.size()) / w_matrix : 0;
  const int64_t R = K > 0 ? int64_t(x.size()) / K : 0;
  const mlx::core::Shape grid = index_grid(inputs);
  auto& enc = gpu::get_command_encoder(stream());
  auto make = [&enc](mlx::core::Shape shape) {
    return zq_temporary(std::move(shape), mlx::core::uint32, enc, kOp);
  };
  const array lhs = grid_indices(inputs, 3, grid, make);
  const array rhs = grid_indices(inputs, 4, grid, make);
  Node node{x,
            w,
            inputs[2],
            lhs,
            rhs,
            out,
            zq_kname_prefix(zorq_type_),
            zq_type_string(x.dtype()),
            "_gs_" + std::to_string(group_size_) + "_b_" + std::to_string(bits_)};
  if (out.size() == 0) return;  // nothing to write: no dispatch
  const Dims dims{zq_kernel_int(M, kOp, "M"), zq_kernel_int(N, kOp, "N"),
                  zq_kernel_int(K, kOp, "K")};

  const ZorqCodec* codec = codec_by_name(zorq_type_);
  auto nax_ok = [&] {
    return zq_is_nax_available() && transpose_ && K % 64 == 0 && !zq_nax_disabled() && codec &&
           codec->ships_nax_kernels;
  };
  auto& d = gpu::device(stream().device);

  const bool nax = nax_ok();
  const bool alu = !rhs_alu_disabled && transpose_ && K % 32 == 0;
  const int32_t per_expert = E > 0 ? int32_t(B) / int32_t(E) : 0;
  if (M == 1 && B >= 16 && right_sorted_ && per_expert >= 4 && (nax || alu) &&
      x.flags().row_contiguous && w.flags().row_contiguous && rhs.flags().row_contiguous &&
      R == B) {
    const int32_t R32 = zq_kernel_int(R, kOp, "R");
    const int32_t E32 = zq_kernel_int(E, kOp, "E");
    if (nax) gather_qmm_rhs_nax(d, enc, node, R32, dims.N, dims.K, E32);
    else gather_qmm_rhs(d, enc, node, R32, dims.N, dims.K, E32);
    return;
  }

  const int L = transpose_ ? zq_qmm_row_threshold(d.architecture(), d.architecture_gen(), dims.K,
                                                  dims.N)
                           : 4;
  if (M >= L || !transpose_) {
    // The tiled routine makes its own NAX decision, reading ZQ_DISABLE_NAX again.
    gather_qmm_tiled(d, enc, node, transpose_, nax_ok(), dims, B);
    return;
  }

  const int bn = zorq_qmv_bn(zorq_type_);
  const bool fast = K % 256 == 0 && N % bn == 0;
  enc.set_compute_pipeline_state(
      zq_get_kernel(d, node.P + (fast ? "gather_qmv_fast_" : "gather_qmv_") + node.T + node.GB));
  bind_gathered(enc, node, dims, false, 8);
  enc.dispatch_threadgroups({size_t(M), zq_groups(N, bn), size_t(B)}, {32, 2, 1});
}

}  // namespace zorvane
