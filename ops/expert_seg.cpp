/*
 * Builds MLX graph nodes for a mixture-of-experts prefill that run only on the GPU.
 * expert_tile_map checks 1-D uint32 ids and sizes a [cap, 3] map with tile_capacity. It returns
 * one two-output node whose evaluation first zeroes a tile counter, then launches the map kernel.
 * gather_qmm_seg takes a map and counter of that form with x, w and scales. It validates them
 * against the codec, makes each operand row-contiguous and records a ZorqGatherQMMSeg node, whose
 * evaluation zeroes the output before the tile kernel writes it. CPU evaluation of either node
 * throws.
 */
#include "ops/expert_seg.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <mlx/ops.h>
#include <mlx/utils.h>

#include "core/codec.h"
#include "gpu/gpu.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"
#include "ops/quantized_matmul.h"
#include "ops/wire_front.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

const char* const kTileMap = "[zorvane.expert_tile_map] ";
const char* const kSeg = "[zorvane.gather_qmm_seg] ";

// Bad arguments throw invalid_argument while the graph is built, before anything is evaluated,
// with the op's prefix leading the message.
[[noreturn]] void refuse(const char* prefix, const std::string& what) {
  throw std::invalid_argument(prefix + what);
}

std::string shape_and_dtype(const mx::array& a) {
  std::ostringstream o;
  o << "shape " << a.shape() << " dtype " << a.dtype() << ".";
  return o.str();
}

std::string shape_text(const mx::array& a) {
  std::ostringstream o;
  o << a.shape();
  return o.str();
}

// Upper bound on tiles for sorted ids below n_experts: each run of equal ids takes at most one
// partial tile, and full 64-row tiles total at most n / 64. For example, 200 ids over 8 experts
// give 8 + 3 = 11 rows.
int64_t tile_capacity(int64_t n, int64_t n_experts) {
  return std::min(n, n_experts) + n / kSegTileRows;
}

}  // namespace

// ---- tile map ----

std::vector<mx::array> expert_tile_map(const mx::array& indices, int n_experts, StreamOrDevice s) {
  if (indices.ndim() != 1 || indices.dtype() != mx::uint32)
    refuse(kTileMap, "indices must be 1-D uint32 but got " + shape_and_dtype(indices));
  if (n_experts < 1 || indices.size() < 1)
    refuse(kTileMap, "indices must be non-empty and n_experts positive.");
  const mx::Stream stream = zq_to_stream(s);
  mx::array ids = zq_row_contiguous(indices, stream);
  // The bound is computed in 64 bits so that the range check below can see an overflow before the
  // cast to int.
  const int64_t cap = tile_capacity(int64_t(ids.size()), n_experts);
  // Map rows are counted in 32-bit dimensions.
  if (cap > std::numeric_limits<int32_t>::max())
    refuse(kTileMap, "indices are too many for a tile map of " + std::to_string(cap) + " rows.");
  // Both outputs share one primitive, so a single evaluation fills the map and its tile count
  // together.
  return mx::array::make_arrays({{int(cap), 3}, {1}}, {mx::uint32, mx::uint32},
                                std::make_shared<ZorqExpertTileMap>(stream, n_experts), {ids});
}

void ZorqExpertTileMap::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  throw std::runtime_error("[zorvane] expert_tile_map has no CPU implementation.");
}

void ZorqExpertTileMap::eval_gpu(const std::vector<mx::array>& inputs,
                                 std::vector<mx::array>& outputs) {
  const mx::array& ids = inputs[0];
  mx::array& map = outputs[0];
  mx::array& counts = outputs[1];
  zq_alloc(map, "expert_tile_map");
  zq_alloc(counts, "expert_tile_map");
  const int32_t n = int32_t(ids.size());
  // The kernel bounds its writes by the map's rows: unsorted ids, or ids not
  // below n_experts, can need more tiles than that.
  const int32_t cap = int32_t(map.shape(0));

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  // The counter must read 0 before the map kernel counts tiles into it.
  enc.set_compute_pipeline_state(zq_get_kernel(d, "zq_seg_zero_counts"));
  enc.set_output_array(counts, 0);
  enc.dispatch_threads({1, 1, 1}, {1, 1, 1});

  enc.set_compute_pipeline_state(zq_get_kernel(d, "zq_expert_tile_map"));
  enc.set_input_array(ids, 0);
  enc.set_output_array(map, 1);
  enc.set_output_array(counts, 2);
  enc.set_bytes(n, 3);
  enc.set_bytes(cap, 4);
  // Threads run in groups of 256 spread across the n ids, and cap is passed so that tiles past it
  // are counted but not stored.
  enc.dispatch_threadgroups({zq_groups(n, 256), 1, 1}, {256, 1, 1});
}

bool ZorqExpertTileMap::is_equivalent(const mx::Primitive& other) const {
  // n_experts is the only state this primitive has, so it is the only thing compared.
  return n_experts_ == static_cast<const ZorqExpertTileMap&>(other).n_experts_;
}

std::vector<mx::Shape> ZorqExpertTileMap::output_shapes(const std::vector<mx::array>& inputs) {
  const int64_t cap = tile_capacity(int64_t(inputs[0].size()), n_experts_);
  // An empty input gives cap 0; the max keeps at least one map row, which gather_qmm_seg requires.
  return {{zq_dim(std::max<int64_t>(cap, 1), kTileMap,
                  "indices (" + std::to_string(inputs[0].size()) + " ids)"), 3}, {1}};
}

// ---- segment GEMM ----

mx::array gather_qmm_seg(const mx::array& x, const mx::array& w, const mx::array& scales,
                         const std::string& zorq_type, const mx::array& map,
                         const mx::array& counts, StreamOrDevice s) {
  const ZorqCodec* c = zq_wire_codec(w, zorq_type, kSeg);
  if (x.ndim() != 2) refuse(kSeg, "x must be [rows, K] but got shape " + shape_text(x) + ".");
  if (w.ndim() != 3)
    refuse(kSeg, "w must be (n_experts, N, bytes_per_row) but got shape " + shape_text(w) + ".");
  if (map.ndim() != 2 || map.shape(1) != 3 || map.dtype() != mx::uint32 || map.shape(0) < 1)
    refuse(kSeg, "map must be uint32 [n_tiles >= 1, 3] (expert, row_start, num_rows) but got " +
                     shape_and_dtype(map));
  if (counts.ndim() != 1 || counts.shape(0) != 1 || counts.dtype() != mx::uint32)
    refuse(kSeg, "counts must be uint32 [1] but got " + shape_and_dtype(counts));
  // K is the number of weights that one row of w's wire bytes expands to under the codec.
  const int64_t K = zq_expanded_width(w.shape(2), *c, kSeg);
  if (int64_t(x.shape(1)) != K)
    refuse(kSeg, "x last dim (" + std::to_string(x.shape(1)) +
                     ") does not match the expanded quantized row width (" + std::to_string(K) +
                     ") for codec '" + zorq_type + "'.");
  const mx::Dtype dtype = zq_floating_compute_dtype(x, kSeg);

  const mx::Stream stream = zq_to_stream(s);
  // x is cast to the compute dtype before it is made contiguous, so the kernel reads a single
  // dtype.
  mx::array xc = zq_ensure_row_contiguous_matrix(mx::astype(x, dtype, stream), stream);
  mx::array wc = zq_row_contiguous(w, stream);
  mx::array sc = zq_ensure_row_contiguous_matrix(scales, stream);
  mx::array mc = zq_row_contiguous(map, stream);
  mx::array cc = zq_row_contiguous(counts, stream);
  // The group size recorded here is the codec's block width, which later goes into the kernel
  // name.
  auto prim = std::make_shared<ZorqGatherQMMSeg>(stream, zorq_type, c->weights_per_block, c->bits);
  return mx::array({x.shape(0), w.shape(1)}, dtype, std::move(prim), {xc, wc, sc, mc, cc});
}

void ZorqGatherQMMSeg::eval_cpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  throw std::runtime_error("[zorvane] gather_qmm_seg has no CPU implementation.");
}

void ZorqGatherQMMSeg::eval_gpu(const std::vector<mx::array>& inputs,
                                std::vector<mx::array>& outputs) {
  const mx::array& x = inputs[0];
  const mx::array& w = inputs[1];
  const mx::array& map = inputs[3];
  mx::array& out = outputs[0];
  zq_alloc(out, "gather_qmm_seg");
  // Returning here also avoids a dispatch over zero threads.
  if (out.size() == 0) return;  // no rows or no columns: nothing to launch
  const int32_t K = int32_t(x.shape(-1));
  const int32_t N = int32_t(w.shape(1));

  auto& d = gpu::device(stream().device);
  auto& enc = gpu::get_command_encoder(stream());
  // Rows that no valid tile covers (a partial map, unsorted ids, experts
  // beyond w) read as zeros: clear everything, then the tiles write theirs.
  gpu::Kernel* zero = zq_get_kernel(d, "zq_seg_zero_rows_" + zq_type_string(x.dtype()));
  enc.set_compute_pipeline_state(zero);
  enc.set_output_array(out, 0);
  enc.set_bytes(N, 1);
  enc.set_bytes(int32_t(out.shape(0)), 2);
  // One thread per output element, with each group as wide as N allows, up to the zero kernel's
  // limit.
  enc.dispatch_threads({size_t(N), size_t(out.shape(0)), 1},
                       {std::min<size_t>(size_t(N), gpu::max_threads_per_threadgroup(zero)), 1, 1});

  // The name selects a kernel specialized by dtype, block width and bits. N = 4096, a multiple of
  // 64, picks the _alN_true variant, while N = 100 picks _alN_false.
  const std::string kname = zq_kname_prefix(zorq_type_) + "gather_qmm_seg_t_" +
                            zq_type_string(x.dtype()) + "_gs_" + std::to_string(group_size_) +
                            "_b_" + std::to_string(bits_) +
                            (N % 64 == 0 ? "_alN_true" : "_alN_false");
  enc.set_compute_pipeline_state(zq_get_kernel(d, kname));
  enc.set_input_array(w, 0);
  enc.set_input_array(inputs[2], 1);
  enc.set_input_array(x, 2);
  enc.set_input_array(map, 3);
  enc.set_input_array(inputs[4], 4);
  enc.set_output_array(out, 5);
  enc.set_bytes(K, 6);
  enc.set_bytes(N, 7);
  // The map is built on the GPU and never checked on the host: the kernel
  // skips tiles naming rows or experts that x and w do not have.
  enc.set_bytes(int32_t(x.shape(0)), 8);
  enc.set_bytes(int32_t(w.shape(0)), 9);
  // Each group covers 64 output columns of one map row: zq_groups spreads the groups across N, and
  // map.shape(0) gives one group row per tile slot. Each group has 32 x 2 x 2 = 128 threads.
  enc.dispatch_threadgroups({zq_groups(N, 64), size_t(map.shape(0)), 1}, {32, 2, 2});
}

bool ZorqGatherQMMSeg::is_equivalent(const mx::Primitive& other) const {
  // No other state is held, so nodes that use the same codec settings are treated as equivalent.
  return same_codec(static_cast<const ZorqGatherQMMSeg&>(other));
}

std::vector<mx::Shape> ZorqGatherQMMSeg::output_shapes(const std::vector<mx::array>& inputs) {
  // The shape is [rows of x, N of w], recomputed from the inputs so that it follows whatever
  // shapes they have at evaluation.
  return {{inputs[0].shape(0), inputs[1].shape(1)}};
}

}  // namespace zorvane
