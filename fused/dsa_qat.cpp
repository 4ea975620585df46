// The QAT round trips of the indexer activations (Hadamard transform + FP4)
// and of the key-value rows (FP8 + float16), one kernel each.
#include <bit>
#include <cstdint>
#include <string>

#include "fused/dsa.h"
#include "fused/dsa_util.h"
#include "gpu/gpu.h"
#include "ops/kernel_access.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

constexpr const char* kIndexerOp = "dsa_indexer_qat";
constexpr const char* kKvOp = "dsa_kv_qat";
// x's last dim must equal this value exactly, so x.size() / 128 counts the rows with no remainder.
constexpr int kRow = 128;           // the indexer head dimension
constexpr int kRowsPerGroup = 32;   // indexer rows per threadgroup
// This is the thread count per threadgroup for both kernels. The KV kernel passes it through
// zq_fit_threadgroup rather than using it as is.
constexpr size_t kThreads = 256;
constexpr uint32_t kHadamardScaleBits = 0x3DB504F3;  // 1/sqrt(128) in float32

// The kernel by its name, specialised with no constants under the name itself.
gpu::Kernel* plain_kernel(gpu::Device& d, const std::string& name) {
  return zq_get_kernel(d, name, name, {});
}

}  // namespace

// Any float width is accepted, float32 included. The input is not cast, only made contiguous, and
// the result keeps x's shape and dtype.
mx::array dsa_indexer_qat(const mx::array& x, StreamOrDevice s) {
  if (x.ndim() < 1 || x.shape().back() != kRow)
    dsa::refuse(kIndexerOp,
                dsa::text("expected a trailing dim of 128 (the V4 indexer head dim), got shape ",
                          x.shape(), "."));
  if (!dsa::is_float_activation(x.dtype()))
    dsa::refuse(kIndexerOp, dsa::text("expected fp16/bf16/fp32 input, got ", x.dtype(), "."));
  mx::Stream stream = zq_to_stream(s);
  mx::array xc = dsa::prepare(x, stream);
  return mx::array(xc.shape(), x.dtype(), std::make_shared<ZQDsaIndexerQat>(stream), {xc});
}

mx::array dsa_kv_qat(const mx::array& x, int n_rot, StreamOrDevice s) {
  if (x.ndim() < 1) dsa::refuse(kKvOp, "x must have rank >= 1.");
  const int D = x.shape().back();
  // Example: D 576 with n_rot 64 leaves 512, eight 64-wide blocks. n_rot equal to D is refused.
  if (n_rot < 0 || n_rot >= D || (D - n_rot) % 64 != 0)
    dsa::refuse(kKvOp, dsa::text("needs 0 <= n_rot < D and (D - n_rot) % 64 == 0 (64-wide fp8 "
                                 "blocks), got D = ",
                                 D, ", n_rot = ", n_rot, "."));
  if (!dsa::is_float_activation(x.dtype()))
    dsa::refuse(kKvOp, dsa::text("expected fp16/bf16/fp32 input, got ", x.dtype(), "."));
  mx::Stream stream = zq_to_stream(s);
  mx::array xc = dsa::prepare(x, stream);
  return mx::array(xc.shape(), x.dtype(), std::make_shared<ZQDsaKvQat>(stream, n_rot), {xc});
}

void ZQDsaIndexerQat::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  dsa::no_cpu(kIndexerOp);
}

void ZQDsaKvQat::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  dsa::no_cpu(kKvOp);
}

void ZQDsaIndexerQat::eval_gpu(const std::vector<mx::array>& inputs,
                               std::vector<mx::array>& outputs) {
  const mx::array& x = inputs[0];
  mx::array& out = outputs[0];
  zq_alloc(out, kIndexerOp);
  const int32_t rows = int32_t(x.size() / kRow);
  if (rows == 0) return;  // empty: nothing to transform

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  enc.set_compute_pipeline_state(plain_kernel(d, "zq_dsa_indexer_qat_" + zq_type_string(x.dtype())));
  enc.set_input_array(x, 0);
  enc.set_output_array(out, 1);
  enc.set_bytes(rows, 2);
  enc.set_bytes(std::bit_cast<float>(kHadamardScaleBits), 3);
  // Example: 1000 rows give ceil(1000 / 32) = 32 threadgroups.
  enc.dispatch_threadgroups({(size_t(rows) + kRowsPerGroup - 1) / kRowsPerGroup, 1, 1},
                            {kThreads, 1, 1});
}

void ZQDsaKvQat::eval_gpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) {
  const mx::array& x = inputs[0];
  mx::array& out = outputs[0];
  zq_alloc(out, kKvOp);
  const int32_t D = x.shape().back();
  // The front ensures D > n_rot >= 0, so D is at least 1 and the division is defined.
  const size_t rows = x.size() / size_t(D);
  if (rows == 0) return;  // empty: nothing to round

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  gpu::Kernel* kernel = plain_kernel(d, "zq_dsa_kv_qat_" + zq_type_string(x.dtype()));
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(x, 0);
  enc.set_output_array(out, 1);
  enc.set_bytes(D, 2);
  enc.set_bytes(int32_t(n_rot_), 3);
  // One threadgroup runs per row of D elements.
  enc.dispatch_threadgroups({rows, 1, 1}, {zq_fit_threadgroup(kernel, kThreads), 1, 1});
}

bool ZQDsaKvQat::is_equivalent(const mx::Primitive& other) const {
  // Only n_rot_ is compared, since the primitive holds nothing else but its stream.
  return n_rot_ == static_cast<const ZQDsaKvQat&>(other).n_rot_;
}

}  // namespace zorvane
