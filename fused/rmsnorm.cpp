/*
 * Builds the GPU side of three fused RMS normalisation operations. Each front function checks
 * dtypes and shapes, puts its inputs in row-contiguous form and returns lazy arrays whose
 * primitive carries eps (and, for add_rmsnorm, whether a scale is present). At evaluation the
 * primitive allocates its outputs, fetches a kernel named by operation and activation dtype, binds
 * inputs, outputs, row length and eps at fixed slots, and dispatches one threadgroup per row. The
 * *_check_shapes functions repeat the front's shape checks on a bare input vector with the same
 * messages, and is_equivalent and output_shapes describe nodes to the graph.
 */
#include "fused/rmsnorm.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <mlx/ops.h>

#include "gpu/gpu.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

// Message prefixes, one per operation; refuse joins the prefix and the reason with a space.
const char* const kAdd = "[zorvane.add_rmsnorm]";
const char* const kMulti3 = "[zorvane.rmsnorm_multi3]";
const char* const kTwoAdd = "[zorvane.rmsnorm2_add]";

[[noreturn]] void refuse(const char* prefix, const std::string& what) {
  throw std::invalid_argument(std::string(prefix) + " " + what);
}

// Only these two activation dtypes are accepted, so float32 activations are refused at the front.
bool half_type(mx::Dtype t) { return t == mx::float16 || t == mx::bfloat16; }

// Refuses other dtypes, then returns a row-contiguous form so a kernel can address row i at offset
// i * D.
mx::array prep_act(const mx::array& x, const char* prefix, const char* name, mx::Stream s) {
  if (!half_type(x.dtype())) refuse(prefix, std::string(name) + " must be float16 or bfloat16.");
  return zq_row_contiguous(x, s);
}

void check_norm_weight(const mx::array& w, int D, const char* prefix, const char* name) {
  if (w.ndim() != 1 || w.shape(0) != D)
    refuse(prefix, std::string(name) + " must be 1-D [" + std::to_string(D) + "].");
}

// Weights must be [D] and share the activations' dtype, because a kernel is chosen by that single
// dtype; a float32 weight beside float16 activations is refused.
mx::array prep_norm_weight(const mx::array& w, const mx::array& act, int D, const char* prefix,
                           const char* name, mx::Stream s) {
  check_norm_weight(w, D, prefix, name);
  if (w.dtype() != act.dtype()) refuse(prefix, std::string(name) + " dtype must match the activations.");
  return zq_row_contiguous(w, s);
}

// The last dimension, refused when there is none or it is empty.
int last_axis(const mx::array& x, const char* prefix, const char* name) {
  // Rank 0 and a zero-width last axis are both refused; row_launch later divides the element count
  // by D, so D must be positive.
  if (x.ndim() < 1 || x.shape(-1) <= 0) refuse(prefix, std::string(name) + " must have a last axis.");
  return x.shape(-1);
}

// Residual and b must match exactly; no broadcasting and no mixed dtypes.
bool same_layout(const mx::array& a, const mx::array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype();
}

// Row length and row count of the first input.
struct RowLaunch {
  int D;
  size_t rows;
};

// Rows are the element count over D: shape [2, 3, 4096] gives D = 4096 and 6 rows. Callers rely on
// last_axis having ensured D > 0.
RowLaunch row_launch(const mx::array& first) {
  const int D = first.shape(-1);
  return {D, first.size() / size_t(D)};
}

// One threadgroup per row, as wide as the pipeline allows.
void dispatch_rows(gpu::CommandEncoder& enc, const gpu::Kernel* kernel, const RowLaunch& r) {
  // Asks zq_rmsnorm_threads for the row width, then lets zq_fit_threadgroup lower it to what the
  // pipeline allows.
  const size_t G = zq_fit_threadgroup(kernel, size_t(zq_rmsnorm_threads(r.D)));
  enc.dispatch_threadgroups({r.rows, 1, 1}, {G, 1, 1});
}

}  // namespace

// Compares shapes only, not dtypes; a fourth input, when present, is the scale and must have one
// element.
void zq_add_rmsnorm_check_shapes(const std::vector<mx::array>& in) {
  const int D = last_axis(in[0], kAdd, "h");
  if (in[1].shape() != in[0].shape()) refuse(kAdd, "residual must match h in shape and dtype.");
  check_norm_weight(in[2], D, kAdd, "weight");
  if (in.size() > 3 && in[3].size() != 1) refuse(kAdd, "scale must be size 1.");
}

void zq_rmsnorm_multi3_check_shapes(const std::vector<mx::array>& in) {
  const int D = last_axis(in[0], kMulti3, "x");
  check_norm_weight(in[1], D, kMulti3, "w0");
  check_norm_weight(in[2], D, kMulti3, "w1");
  check_norm_weight(in[3], D, kMulti3, "w2");
}

void zq_rmsnorm2_add_check_shapes(const std::vector<mx::array>& in) {
  // Input order here is a, wa, b, wb, so b is checked at index 2 and the weights at 1 and 3.
  const int D = last_axis(in[0], kTwoAdd, "a");
  if (in[2].shape() != in[0].shape()) refuse(kTwoAdd, "b must match a in shape and dtype.");
  check_norm_weight(in[1], D, kTwoAdd, "wa");
  check_norm_weight(in[3], D, kTwoAdd, "wb");
}

int zq_rmsnorm_threads(int D) {
  // A quarter of D rounded up, then up to a multiple of 32, capped at 1024: D = 4096 gives 1024, D
  // = 100 gives 25 then 32, D = 4100 gives 1025, then 1056, capped to 1024.
  const int quarter = (D + 3) / 4;
  return std::min(1024, (quarter + 31) / 32 * 32);
}

mx::array add_rmsnorm(const mx::array& h, const mx::array& residual, const mx::array& weight,
                      float eps, std::optional<mx::array> scale, StreamOrDevice s) {
  const mx::Stream stream = zq_to_stream(s);
  const int D = last_axis(h, kAdd, "h");
  // Checked before the dtype checks in prep_act, so a dtype mismatch between h and residual is
  // reported with this message.
  if (!same_layout(h, residual)) refuse(kAdd, "residual must match h in shape and dtype.");
  std::vector<mx::array> inputs{prep_act(h, kAdd, "h", stream),
                                prep_act(residual, kAdd, "residual", stream),
                                prep_norm_weight(weight, h, D, kAdd, "weight", stream)};
  // The scale must be a single element of h's dtype; it goes last so it lands at input index 3.
  if (scale) {
    if (scale->size() != 1) refuse(kAdd, "scale must be size 1.");
    if (scale->dtype() != h.dtype()) refuse(kAdd, "scale dtype must match the activations.");
    inputs.push_back(zq_row_contiguous(*scale, stream));
  }
  // has_scale_ travels with the node because eval_gpu needs it to choose what to bind at slot 3
  // and which flag to pass.
  auto prim = std::make_shared<ZorqAddRMSNorm>(stream, eps, scale.has_value());
  return mx::array(h.shape(), h.dtype(), std::move(prim), std::move(inputs));
}

std::vector<mx::array> rmsnorm_multi3(const mx::array& x, const mx::array& w0, const mx::array& w1,
                                      const mx::array& w2, float eps, StreamOrDevice s) {
  const mx::Stream stream = zq_to_stream(s);
  const int D = last_axis(x, kMulti3, "x");
  mx::array xc = prep_act(x, kMulti3, "x", stream);
  mx::array a = prep_norm_weight(w0, x, D, kMulti3, "w0", stream);
  mx::array b = prep_norm_weight(w1, x, D, kMulti3, "w1", stream);
  mx::array c = prep_norm_weight(w2, x, D, kMulti3, "w2", stream);
  // Three outputs, each with x's shape and dtype; inputs x, w0, w1, w2 map straight to kernel
  // slots 0 to 3.
  return mx::array::make_arrays({x.shape(), x.shape(), x.shape()},
                                {x.dtype(), x.dtype(), x.dtype()},
                                std::make_shared<ZorqRMSNormMulti3>(stream, eps), {xc, a, b, c});
}

mx::array rmsnorm2_add(const mx::array& a, const mx::array& wa, const mx::array& b,
                       const mx::array& wb, float eps, StreamOrDevice s) {
  const mx::Stream stream = zq_to_stream(s);
  const int D = last_axis(a, kTwoAdd, "a");
  if (!same_layout(a, b)) refuse(kTwoAdd, "b must match a in shape and dtype.");
  mx::array ac = prep_act(a, kTwoAdd, "a", stream);
  mx::array bc = prep_act(b, kTwoAdd, "b", stream);
  mx::array wac = prep_norm_weight(wa, a, D, kTwoAdd, "wa", stream);
  mx::array wbc = prep_norm_weight(wb, a, D, kTwoAdd, "wb", stream);
  // Inputs are ordered a, wa, b, wb rather than in argument order; eval_gpu binds them to slots 0
  // to 3 in this order.
  return mx::array(a.shape(), a.dtype(), std::make_shared<ZorqRMSNorm2Add>(stream, eps),
                   {ac, wac, bc, wbc});
}

// ---- GPU evaluation ----

void ZorqAddRMSNorm::eval_gpu(const std::vector<mx::array>& inputs,
                              std::vector<mx::array>& outputs) {
  mx::array& out = outputs[0];
  // Allocation comes before the empty check so even a zero-row result has its storage set.
  zq_alloc(out, "add_rmsnorm");
  const RowLaunch r = row_launch(inputs[0]);
  if (r.rows == 0) return;  // no rows: nothing to launch
  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  gpu::Kernel* kernel = zq_get_kernel(d, "zq_add_rmsnorm_" + zq_type_string(inputs[0].dtype()));
  enc.set_compute_pipeline_state(kernel);
  enc.set_input_array(inputs[0], 0);
  enc.set_input_array(inputs[1], 1);
  enc.set_input_array(inputs[2], 2);
  // Without a scale the slot still needs a buffer; the kernel ignores it.
  enc.set_input_array(has_scale_ ? inputs[3] : inputs[0], 3);
  enc.set_output_array(out, 4);
  enc.set_bytes(int32_t(r.D), 5);
  enc.set_bytes(eps_, 6);
  // Slot 7 tells the kernel whether slot 3 holds a real scale.
  enc.set_bytes(uint32_t(has_scale_ ? 1 : 0), 7);
  dispatch_rows(enc, kernel, r);
}

void ZorqRMSNormMulti3::eval_gpu(const std::vector<mx::array>& inputs,
                                 std::vector<mx::array>& outputs) {
  // Every output is allocated before the zero-row return, for the same reason as in add_rmsnorm.
  for (auto& o : outputs) zq_alloc(o, "rmsnorm_multi3");
  const RowLaunch r = row_launch(inputs[0]);
  if (r.rows == 0) return;
  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  gpu::Kernel* kernel = zq_get_kernel(d, "zq_rmsnorm_multi3_" + zq_type_string(inputs[0].dtype()));
  enc.set_compute_pipeline_state(kernel);
  for (int i = 0; i < 4; ++i) enc.set_input_array(inputs[i], i);
  // Outputs go to slots 4 to 6 after the four inputs; D and eps follow at 7 and 8.
  for (int i = 0; i < 3; ++i) enc.set_output_array(outputs[i], 4 + i);
  enc.set_bytes(int32_t(r.D), 7);
  enc.set_bytes(eps_, 8);
  dispatch_rows(enc, kernel, r);
}

void ZorqRMSNorm2Add::eval_gpu(const std::vector<mx::array>& inputs,
                               std::vector<mx::array>& outputs) {
  mx::array& out = outputs[0];
  zq_alloc(out, "rmsnorm2_add");
  const RowLaunch r = row_launch(inputs[0]);
  if (r.rows == 0) return;
  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  gpu::Kernel* kernel = zq_get_kernel(d, "zq_rmsnorm2_add_" + zq_type_string(inputs[0].dtype()));
  enc.set_compute_pipeline_state(kernel);
  for (int i = 0; i < 4; ++i) enc.set_input_array(inputs[i], i);
  enc.set_output_array(out, 4);
  enc.set_bytes(int32_t(r.D), 5);
  enc.set_bytes(eps_, 6);
  dispatch_rows(enc, kernel, r);
}

// ---- node properties ----

bool ZorqAddRMSNorm::is_equivalent(const mx::Primitive& other) const {
  const auto& o = static_cast<const ZorqAddRMSNorm&>(other);
  // has_scale_ is compared too, since it changes the input count and what slot 3 holds.
  return eps_ == o.eps_ && has_scale_ == o.has_scale_;
}

bool ZorqRMSNormMulti3::is_equivalent(const mx::Primitive& other) const {
  return eps_ == static_cast<const ZorqRMSNormMulti3&>(other).eps_;
}

bool ZorqRMSNorm2Add::is_equivalent(const mx::Primitive& other) const {
  return eps_ == static_cast<const ZorqRMSNorm2Add&>(other).eps_;
}

std::vector<mx::Shape> ZorqAddRMSNorm::output_shapes(const std::vector<mx::array>& inputs) {
  // Read from the current first input, so a replay with a new leading shape gets a matching
  // output.
  return {inputs[0].shape()};
}

std::vector<mx::Shape> ZorqRMSNormMulti3::output_shapes(const std::vector<mx::array>& inputs) {
  return {inputs[0].shape(), inputs[0].shape(), inputs[0].shape()};
}

std::vector<mx::Shape> ZorqRMSNorm2Add::output_shapes(const std::vector<mx::array>& inputs) {
  return {inputs[0].shape()};
}

}  // namespace zorvane
