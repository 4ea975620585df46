// GPU evaluation of the quantized matmul: one kernel family chosen from the
// shapes, the codec, the GPU and the environment, and the bias-fused matvec.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/codec.h"
#include "gpu/gpu.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"
#include "ops/quantized_matmul.h"
#include "ops/strides.h"

namespace zorvane {

using mlx::core::array;

// Size class 0 needs K and N both at most 2048, class 1 both at most 4096, else class 2. For
// example, K = 4096 and N = 11008 is class 2, which gives 12 rows for an architecture name ending
// in 'd', 6 for generations 13 and 14, and 10 otherwise.
int zq_qmm_row_threshold(const std::string& arch, int generation, int K, int N) {
  const int size_class = (K <= 2048 && N <= 2048) ? 0 : (K <= 4096 && N <= 4096) ? 1 : 2;
  static constexpr int kDense[3] = {32, 18, 12};    // names ending in 'd'
  static constexpr int kGen1314[3] = {14, 10, 6};   // generations 13 and 14
  static constexpr int kOther[3] = {18, 12, 10};
  if (!arch.empty() && arch.back() == 'd') return kDense[size_class];
  if (generation == 13 || generation == 14) return kGen1314[size_class];
  return kOther[size_class];
}

// The same value sets the grid's N extent and the N divisibility test of the fast and verify
// matrix-vector kernels, so changing it moves both.
int zorq_qmv_bn(const std::string& codec) {
  static const char* const four[] = {"q2_k",    "q3_k",   "q4_k",    "q5_k",
                                     "iq4_xs",  "iq3_s",  "iq3_xxs", "iq2_xxs",
                                     "iq2_xs",  "iq2_s",  "iq1_s",   "iq1_m"};
  for (const char* c : four)
    if (codec == c) return 4;
  return 8;
}

bool codec_has_verify_qmv(const std::string& codec) {
  static const char* const with_verify[] = {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k",
                                            "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"};
  for (const char* c : with_verify)
    if (codec == c) return true;
  return false;
}

namespace {

const char* const kOp = "quantized_matmul";  // names the operation in errors

// atoi of the variable, -1 when unset.
int env_number(const char* name) {
  // atoi gives 0 for non-numeric text, and the callers read 0 as an explicit off, unlike -1 for
  // unset.
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : -1;
}

// Only a first character of '1' disables; "0", "true" or an empty value leave the kernels enabled.
bool env_disables(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}

// Switches read once per process, each at its first use.
int verify_ext_switch() {
  // A function-local static, so the environment is read once per process and later changes to it
  // are ignored.
  static const int v = env_number("ZQ_VERIFY_EXT");
  return v;
}

bool verify_qmv_disabled() {
  static const bool v = env_disables("ZQ_DISABLE_VERIFY_QMV");
  return v;
}

int verify_fine_switch() {
  static const int v = env_number("ZQ_VERIFY_FINE");
  return v;
}

std::string group_bits(int group_size, int bits) {
  return "_gs_" + std::to_string(group_size) + "_b_" + std::to_string(bits);
}

// The transposed tiled kernels cover 64 output columns per threadgroup, so N = 4096 takes
// _alN_true and N = 4100 takes _alN_false.
std::string aligned_n(int N) { return N % 64 == 0 ? "_alN_true" : "_alN_false"; }
// Every folded product has B = 1 and so takes the unbatched variant.
std::string batch_tag(int64_t B) { return B > 1 ? "_batch_1" : "_batch_0"; }

// Binds the arrays and dimensions shared by every family: 0 w, 1 scales, 2 x,
// 3 out, 4 K, 5 N.
void bind_common(gpu::CommandEncoder& enc, const array& x, const array& w, const array& scales,
                 array& out, int32_t K, int32_t N) {
  enc.set_input_array(w, 0);
  enc.set_input_array(scales, 1);
  enc.set_input_array(x, 2);
  enc.set_output_array(out, 3);
  enc.set_bytes(K, 4);
  enc.set_bytes(N, 5);
}

}  // namespace

void ZorqMatmul::eval_gpu(const std::vector<array>& inputs, array& out) {
  const array& x = inputs[0];
  const array& w = inputs[1];
  const array& scales = inputs[2];
  zq_alloc(out, "quantized_matmul");

  const int64_t K = x.shape(-1);
  const int64_t N = out.shape(-1);
  // A single 2-D weight with row-contiguous x lets all leading dimensions flatten into rows. For
  // example, x of shape (4, 3, K) runs as M = 12, B = 1.
  const bool fold = w.ndim() == 2 && x.flags().row_contiguous;
  // Under folding every row of every batch entry is one matrix; counted from
  // the output so that K = 0 does not divide by zero.
  const int64_t M = fold ? (N > 0 ? int64_t(out.size()) / N : 0) : int64_t(x.shape(-2));
  // Without folding, B is the product of the batch dimensions: out of shape (2, 5, 7, N) gives M =
  // 7 and B = 10.
  const int64_t B = fold ? 1 : (M * N > 0 ? int64_t(out.size()) / (M * N) : 0);
  // Nothing to write. With K = 0 the kernels run and store zeros.
  if (out.size() == 0) return;
  const int32_t K32 = zq_kernel_int(K, kOp, "K"), N32 = zq_kernel_int(N, kOp, "N"),
                M32 = zq_kernel_int(M, kOp, "M");

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  const std::string P = zq_kname_prefix(zorq_type_);
  const std::string T = zq_type_string(x.dtype());
  const std::string G = group_bits(group_size_, bits_);
  const ZorqCodec* codec = codec_by_name(zorq_type_);
  const int bn = zorq_qmv_bn(zorq_type_);

  // bind_m puts M at slot 6, and strides_at is where the batch shapes and strides start; -1 binds
  // none of them.
  auto dispatch = [&](const std::string& name, gpu::Size3 grid, gpu::Size3 group, bool bind_m,
                      int strides_at) {
    gpu::Kernel* kernel = zq_get_kernel(d, name);
    enc.set_compute_pipeline_state(kernel);
    bind_common(enc, x, w, scales, out, K32, N32);
    if (bind_m) enc.set_bytes(M32, 6);
    // With B < 2 add_strides_and_shapes binds nothing, so unbatched kernels see only slots 0 to 6.
    if (strides_at >= 0) add_strides_and_shapes(enc, B < 2, x, w, scales, strides_at);
    enc.dispatch_threadgroups(grid, group);
  };

  auto tiled = [&] {
    // The NAX tiles need transposed weights, K a multiple of 64, non-float32 activations, and a
    // known codec that ships NAX kernels; ZQ NAX can also be turned off.
    const bool nax = transpose_ && zq_is_nax_available() && K % 64 == 0 &&
                     x.dtype() != mlx::core::float32 && !zq_nax_disabled() && codec &&
                     codec->ships_nax_kernels;
    // Each batch entry gets its own z slice of threadgroups.
    const size_t groups_z = size_t(B);
    if (nax) {
      dispatch(P + "qmm_t_nax_" + T + G + "_bm64_bn64_bk64_wm2_wn2" + aligned_n(N32) + batch_tag(B),
               {zq_groups(N, 64), zq_groups(M, 64), groups_z}, {32, 2, 2}, true, 7);
      return;
    }
    // Rows are always tiled by 64, columns by 64 when transposed and by 32 otherwise; only the
    // transposed names carry the N alignment tag.
    const int64_t BN = transpose_ ? 64 : 32;
    const std::string stem = transpose_ ? "qmm_t_" : "qmm_n_";
    dispatch(P + stem + T + G + (transpose_ ? aligned_n(N32) : "") + batch_tag(B),
             {zq_groups(N, BN), zq_groups(M, 64), groups_z}, {32, 2, 2}, true, 7);
  };

  // Non-transposed products always take the tiled kernels, even for a single row.
  if (!transpose_) return tiled();
  const int L = zq_qmm_row_threshold(d.architecture(), d.architecture_gen(), K32, N32);
  // Folded products of 2 to 12 rows stay on the matrix-vector kernels past the threshold, e.g. M =
  // 8 where L = 6.
  const bool small_fold = fold && M >= 2 && M <= 12;
  if (M >= L && !small_fold) return tiled();

  // Small-batch branch.
  const int ext = verify_ext_switch();
  const bool iq = zorq_type_.rfind("iq", 0) == 0;
  // ZQ_VERIFY_EXT = 1 sends every small fold here and 0 sends none; unset or other values send iq
  // codecs and folds of more than two rows. The kernel is specialised per row count through the _m
  // suffix.
  if (small_fold && codec && (ext == 1 || (ext != 0 && (iq || M > 2)))) {
    dispatch(P + "mv_ext_" + T + G + "_m" + std::to_string(M), {zq_groups(N, 8), 1, 1},
             {32, 2, 1}, true, -1);
    return;
  }
  // The verify kernels take folded products of 2 to 8 rows whose N divides by bn and K by 256, for
  // codecs listed in codec_has_verify_qmv.
  if (!verify_qmv_disabled() && fold && M >= 2 && M <= 8 && N % bn == 0 && K % 256 == 0 &&
      codec_has_verify_qmv(zorq_type_)) {
    const int fine_switch = verify_fine_switch();
    // Fine is on for q8_0 unless ZQ_VERIFY_FINE is 0, and on for q6_k only when it is 1; fine
    // groups cover 2 output features instead of bn.
    const bool fine = (zorq_type_ == "q8_0" && fine_switch != 0) ||
                      (zorq_type_ == "q6_k" && fine_switch == 1);
    const int r = fine ? 2 : bn;
    dispatch(P + (fine ? "verify_qmv_fine_" : "verify_qmv_") + T + G + "_batch_0",
             {1, zq_groups(N, r), 1}, {32, 2, 1}, true, -1);
    return;
  }
  // Here M is not bound, so the batch strides begin at slot 6, and each activation row gets its
  // own grid column.
  const bool fast = N % bn == 0 && K % 256 == 0;
  dispatch(P + (fast ? "qmv_fast_" : "qmv_") + T + G + batch_tag(B),
           {size_t(M), zq_groups(N, bn), size_t(B)}, {32, 2, 1}, false, 6);
}

// One activation row; bias takes slot 4, which moves K and N to slots 5 and 6, unlike
// bind_common's layout.
void ZorqQmvBias::eval_gpu(const std::vector<array>& inputs, array& out) {
  const array& x = inputs[0];
  const array& w = inputs[1];
  const array& scales = inputs[2];
  const array& bias = inputs[3];
  zq_alloc(out, "quantized_matmul_qmv_bias");
  const int32_t K = zq_kernel_int(x.shape(-1), kOp, "K");
  const int32_t N = zq_kernel_int(out.shape(-1), kOp, "N");
  // Only an empty output skips the dispatch; K = 0 still runs the kernel.
  if (out.size() == 0) return;
  const int r = zorq_qmv_bn(zorq_type_);
  const bool fast = N % r == 0 && K % 256 == 0;
  const std::string name = zq_kname_prefix(zorq_type_) + (fast ? "qmv_fast_bias_" : "qmv_bias_") +
                           zq_type_string(x.dtype()) + group_bits(group_size_, bits_) +
                           "_batch_0";
  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  enc.set_compute_pipeline_state(zq_get_kernel(d, name));
  enc.set_input_array(w, 0);
  enc.set_input_array(scales, 1);
  enc.set_input_array(x, 2);
  enc.set_output_array(out, 3);
  enc.set_input_array(bias, 4);
  enc.set_bytes(K, 5);
  enc.set_bytes(N, 6);
  enc.dispatch_threadgroups({1, zq_groups(N, r), 1}, {32, 2, 1});
}

}  // namespace zorvane
