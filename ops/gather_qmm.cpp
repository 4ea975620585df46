#include "ops/gather_qmm.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/utils.h>

#include "core/codec.h"
#include "core/zq_memory.h"
#include "core/zq_qmm_cpu.h"
#include "ops/cpu_matrices.h"
#include "ops/cpu_task.h"
#include "ops/kernel_access.h"
#include "ops/op_helpers.h"
#include "ops/quantized_matmul.h"
#include "ops/wire_front.h"

namespace zorvane {

using mlx::core::array;
using mlx::core::Dtype;
using mlx::core::Shape;
using mlx::core::Stream;

namespace {

// Made once: the checks an evaluation repeats take it without an allocation.
const std::string kGather = "[zorvane.gather_qmm] ";

// Product of all dimensions but the last two: the number of matrices.
int64_t matrix_count(const Shape& shape) {
  int64_t n = 1;
  for (size_t d = 0; d + 2 < shape.size(); ++d) n *= shape[d];
  return n;
}

Shape leading_dims(const Shape& shape) {
  return shape.size() > 2 ? Shape(shape.begin(), shape.end() - 2) : Shape{};
}

// The shapes the products rely on; checked by the front and again by the CPU
// evaluation, which a shape-free compiled replay reaches with new shapes.
void check_gather_shapes(const array& x, const array& w, const ZorqCodec& c, bool transpose) {
  zq_require_rank(w, "w", 2, kGather);
  if (x.ndim() < 2) {
    std::ostringstream msg;
    msg << kGather << "x must have at least two dimensions but got shape " << x.shape() << ".";
    throw std::invalid_argument(msg.str());
  }
  zq_check_inner(x, w, c, transpose, kGather);
}

}  // namespace

array zq_as_index(const array& idx, Stream s) {
  namespace mx = mlx::core;
  const Dtype t = idx.dtype();
  const bool floating = mx::issubdtype(t, mx::floating);
  if (!floating && t != mx::int64 && t != mx::uint64) return mx::astype(idx, mx::uint32, s);
  const array zero(0, t);
  array outside = mx::logical_or(mx::less(idx, zero, s),
                                 mx::greater_equal(idx, mx::full({}, 4294967296.0, t, s), s), s);
  if (floating) outside = mx::logical_or(outside, mx::logical_not(mx::isfinite(idx, s), s), s);
  const array kept = mx::astype(mx::where(outside, zero, idx, s), mx::uint32, s);
  return mx::where(outside, array(UINT32_MAX, mx::uint32), kept, s);
}

array zq_indices_or_default(const std::optional<array>& indices, const Shape& shape, Stream s) {
  if (indices) return *indices;
  const int64_t n = matrix_count(shape);
  return mlx::core::reshape(mlx::core::arange(0.0, double(n), mlx::core::uint32, s),
                            leading_dims(shape), s);
}

array gather_qmm(const array& x, const array& w, const array& scales, const std::string& zorq_type,
                 const std::optional<array>& lhs_indices, const std::optional<array>& rhs_indices,
                 bool transpose, bool sorted_indices, StreamOrDevice s) {
  if (!lhs_indices && !rhs_indices) {
    if (w.ndim() <= 2) return zq_quantized_matmul(x, w, scales, zorq_type, transpose, s, kGather);
    // A stack of weights without indices pairs batches by the default aranges.
    sorted_indices = false;
  }

  const ZorqCodec* c = zq_wire_codec(w, zorq_type, kGather);
  check_gather_shapes(x, w, *c, transpose);
  const Dtype dtype = zq_floating_compute_dtype(x, kGather);

  const Stream stream = zq_to_stream(s);
  const bool on_gpu = stream.device.type == mlx::core::Device::DeviceType::gpu;
  // The node records which indices were left out. The CPU evaluation counts
  // their positions itself (an index node would be written through an
  // allocation MLX does not check), so a CPU node gets a scalar in their
  // place; a GPU node gets them made for the shapes at hand.
  auto left_out = [&](const Shape& shape) {
    return on_gpu ? zq_indices_or_default(std::nullopt, shape, stream) : array(uint32_t(0));
  };
  array lhs = lhs_indices ? zq_as_index(*lhs_indices, stream) : left_out(x.shape());
  array rhs = rhs_indices ? zq_as_index(*rhs_indices, stream) : left_out(w.shape());

  Shape out_shape = mlx::core::broadcast_shapes(lhs_indices ? lhs.shape() : leading_dims(x.shape()),
                                                rhs_indices ? rhs.shape() : leading_dims(w.shape()));
  out_shape.push_back(x.shape(-2));
  out_shape.push_back(transpose ? w.shape(-2) : zq_expanded_dim(w, *c, kGather));

  const bool left_sorted = sorted_indices && !rhs_indices;
  const bool right_sorted = sorted_indices && !lhs_indices;
  const bool whole_stack = sorted_indices && transpose && !lhs_indices && c->gather_rhs_contiguous;

  // The GPU's sorted kernels read the stack as one block; the CPU reads each
  // expert where it lies.
  array xc = zq_activation_operand(x, dtype, stream);
  array wc = whole_stack && on_gpu ? mlx::core::contiguous(w, false, stream)
                                   : zq_matrix_operand(w, stream);
  array sc = zq_matrix_operand(scales, stream);
  return array(std::move(out_shape), dtype,
               std::make_shared<ZorqGatherQMM>(stream, zorq_type, c->weights_per_block, c->bits,
                                               transpose, left_sorted, right_sorted,
                                               !lhs_indices, !rhs_indices),
               {xc, wc, sc, lhs, rhs});
}

std::vector<Shape> ZorqGatherQMM::output_shapes(const std::vector<array>& inputs) {
  const ZorqCodec* c = codec_by_name(zorq_type_);
  if (!c) throw std::runtime_error("[zorvane] gather_qmm: unsupported codec: " + zorq_type_);
  const array& w = inputs[1];
  Shape shape = index_grid(inputs);
  shape.push_back(inputs[0].shape(-2));
  shape.push_back(transpose_ ? w.shape(-2) : zq_expanded_dim(w, *c, kGather));
  return {shape};
}

bool ZorqGatherQMM::is_equivalent(const mlx::core::Primitive& other) const {
  const auto& o = static_cast<const ZorqGatherQMM&>(other);
  return same_codec(o) && transpose_ == o.transpose_ && left_sorted_ == o.left_sorted_ &&
         right_sorted_ == o.right_sorted_ && lhs_default_ == o.lhs_default_ &&
         rhs_default_ == o.rhs_default_;
}

namespace {

// `a` over `grid` (its shape broadcast to it) without copying: a new
// descriptor of a's data, detached from the graph.
array broadcast_view(const array& a, const Shape& grid) {
  mlx::core::Strides strides(grid.size(), 0);
  const size_t lead = grid.size() - a.ndim();
  for (size_t d = 0; d < a.ndim(); ++d)
    if (a.shape(int(d)) != 1 || grid[lead + d] == 1) strides[lead + d] = a.strides()[d];
  array::Flags flags = a.flags();
  array view(grid, a.dtype(), nullptr, {});
  if (view.size() > a.size()) flags.row_contiguous = flags.col_contiguous = false;
  view.copy_shared_buffer(a, strides, flags, a.data_size());
  return view;
}

// Steps over `grid` of 0, 1, ... counting the dimensions `lead` (row-major)
// broadcast to it.
std::vector<int64_t> counting_steps(const Shape& lead, const Shape& grid) {
  std::vector<int64_t> steps(grid.size(), 0);
  int64_t step = 1;
  for (size_t d = lead.size(); d-- > 0;) {
    if (lead[d] != 1) steps[grid.size() - lead.size() + d] = step;
    step *= lead[d];
  }
  return steps;
}

int64_t counted_at(const Shape& grid, const std::vector<int64_t>& steps, int64_t p) {
  int64_t loc = 0;
  for (size_t d = grid.size(); d-- > 0 && p > 0;) {
    loc += (p % grid[d]) * steps[d];
    p /= grid[d];
  }
  return loc;
}

// 0, 1, ... over the dimensions `lead` (row-major), broadcast over `grid`.
void fill_default_indices(uint32_t* out, const Shape& lead, const Shape& grid) {
  const std::vector<int64_t> steps = counting_steps(lead, grid);
  int64_t n = 1;
  for (int g : grid) n *= g;
  for (int64_t p = 0; p < n; ++p) out[p] = uint32_t(counted_at(grid, steps, p));
}

}  // namespace

Shape ZorqGatherQMM::index_grid(const std::vector<array>& inputs) const {
  const Shape lhs = lhs_default_ ? leading_dims(inputs[0].shape()) : inputs[3].shape();
  const Shape rhs = rhs_default_ ? leading_dims(inputs[1].shape()) : inputs[4].shape();
  return mlx::core::broadcast_shapes(lhs, rhs);
}

array ZorqGatherQMM::grid_indices(const std::vector<array>& inputs, int which, const Shape& grid,
                                  const std::function<array(Shape)>& make) const {
  const array& idx = inputs[which];
  if (which == 3 ? lhs_default_ : rhs_default_) {
    const Shape lead = leading_dims(inputs[which == 3 ? 0 : 1].shape());
    if (idx.shape() != lead) {  // a replay with other shapes than the node was built with
      array made = make(grid);
      fill_default_indices(made.data<uint32_t>(), lead, grid);
      return made;
    }
  }
  return broadcast_view(idx, grid);
}

namespace {

// The x-gradient from the per-position products g [..., M, K]: each
// position's product added into the slot of its activation matrix.
// Scatter does not check its indices, so positions whose lhs names no
// activation matrix are dropped here instead of writing out of bounds.
array scatter_to_x(const array& g, const array& x, const array& lhs, Stream s) {
  namespace mx = mlx::core;
  // Nothing to add (no matrices, rows, inner values or positions): MLX's
  // scatter_add divides by zero on an empty update.
  if (x.size() == 0 || g.size() == 0) return mx::zeros_like(x, s);
  const int64_t X = matrix_count(x.shape());
  const int M = x.shape(-2), K = x.shape(-1);
  // Summed in the compute dtype, then cast to x's, as through a cast of x.
  const Dtype sum_dtype = zq_compute_dtype(x);
  array slots = mx::zeros({int(X), M, K}, sum_dtype, s);
  array valid = mx::less(lhs, mx::array(uint32_t(X), mx::uint32), s);
  array idx = mx::where(valid, lhs, mx::array(uint32_t(0), mx::uint32), s);
  Shape valid_shape = lhs.shape();
  valid_shape.insert(valid_shape.end(), {1, 1, 1});
  array updates = mx::where(mx::reshape(valid, valid_shape, s), mx::expand_dims(g, -3, s),
                            mx::array(0.0f, g.dtype()), s);
  array summed = mx::scatter_add(slots, idx, mx::astype(updates, sum_dtype, s), 0, s);
  return mx::astype(mx::reshape(summed, x.shape(), s), x.dtype(), s);
}

}  // namespace

std::vector<array> ZorqGatherQMM::vjp(const std::vector<array>& primals,
                                      const std::vector<array>& cotangents,
                                      const std::vector<int>& argnums, const std::vector<array>&) {
  const array& x = primals[0];
  const array& w = primals[1];
  const array& scales = primals[2];
  const array& c = cotangents[0];
  namespace mx = mlx::core;
  const Shape grid = leading_dims(c.shape());
  const array lhs = mx::broadcast_to(
      lhs_default_ ? zq_indices_or_default(std::nullopt, x.shape(), stream()) : primals[3], grid,
      stream());
  const array rhs = mx::broadcast_to(
      rhs_default_ ? zq_indices_or_default(std::nullopt, w.shape(), stream()) : primals[4], grid,
      stream());
  std::vector<array> grads;
  for (int arg : argnums) {
    if (arg == 0) {
      const int64_t M = c.shape(-2), K = x.shape(-1);
      const bool sorted = left_sorted_ || right_sorted_;
      // The products are the gradient itself only when every position has
      // its own activation matrix in order: lhs was the default identity.
      const bool direct = right_sorted_ && int64_t(x.size()) == int64_t(rhs.size()) * M * K;
      array g = gather_qmm(c, w, scales, zorq_type_, std::nullopt, rhs, !transpose_, sorted,
                           stream());
      grads.push_back(direct ? mx::astype(mx::reshape(g, x.shape(), stream()), x.dtype(), stream())
                             : scatter_to_x(g, x, lhs, stream()));
    } else if (arg == 1) {
      throw std::invalid_argument(
          "[zorvane] gather_qmm vjp: no gradient wrt the quantized weights (the zorq base is "
          "frozen).");
    } else if (arg == 2) {
      throw std::invalid_argument("[zorvane] gather_qmm vjp: no gradient wrt scales.");
    } else {
      throw std::invalid_argument(
          "[zorvane] gather_qmm vjp: cannot compute the gradient wrt the indices.");
    }
  }
  return grads;
}

// ---- CPU evaluation ----

namespace {

using Entry = detail::GatherEntry;

struct GroupPlan {
  size_t begin, end;
};

// An index at each position of the grid: read through a broadcast view of
// the index array, or, for a left-out index, counted from the position (its
// place among the leading dimensions the index stands for), which takes no
// memory however large the grid.
class GridIndex {
 public:
  explicit GridIndex(array view) : view_(std::move(view)) {}
  GridIndex(const Shape& lead, const Shape& grid)
      : grid_(grid), steps_(zq_allocating("the readers of the indices",
                                          [&] { return counting_steps(lead, grid); })) {}

  int64_t operator()(int64_t p) const {
    if (view_) return view_->data<uint32_t>()[zq_strided_location(*view_, p)];
    return counted_at(grid_, steps_, p);
  }

 private:
  std::optional<array> view_;
  Shape grid_;
  std::vector<int64_t> steps_;
};

void check_index(int64_t v, int64_t count, const char* which, const char* what) {
  if (v >= count)
    throw std::runtime_error("[zorvane] gather_qmm: " + std::string(which) + " index " +
                             std::to_string(v) + " is out of range for " + std::to_string(count) +
                             " " + what + ".");
}

// X is x's element type, T the result's (bfloat16 for float32 x). Activation
// matrices are read where they lie; the experts, as rows of blocks, are
// copied one at a time when their rows are not row-major.
template <typename X, typename T>
class GatherPlan {
 public:
  GatherPlan(const array& x, const array& w, array& out, std::vector<Entry> entries,
             bool transpose, const std::string& codec)
      : acts_(x), experts_(w), out_(out), entries_(std::move(entries)), transpose_(transpose),
        codec_(codec) {
    K_ = x.shape(-1);
    M_ = x.shape(-2);
    N_ = out.shape(-1);
    MK_ = int64_t(M_) * K_;
    MN_ = int64_t(M_) * N_;
    zq_allocating("the plan of positions by expert", [&] {
      for (size_t b = 0; b < entries_.size();) {
        size_t e = b + 1;
        while (e < entries_.size() && entries_[e].rhs == entries_[b].rhs) ++e;
        runs_.push_back({b, e});
        b = e;
      }
    });
  }

  void run() {
    if (out_.size() == 0) return;
    if (K_ == 0) {  // empty sums
      T* o = out_.data<T>();
      for (size_t i = 0; i < out_.size(); ++i) zq_store(o + i, 0.0f);
      return;
    }
    bool batched = transpose_;
    for (const GroupPlan& r : runs_) batched = batched && int64_t(r.end - r.begin) * M_ <= 16;
    if (batched) run_batched();
    else run_per_expert();
  }

 private:
  const X* act(int64_t j) const { return acts_.at(j); }
  const uint8_t* expert(int64_t e) { return experts_[e]; }
  T* out_at(int64_t i) const { return out_.data<T>() + i * MN_; }
  // How the products read activations lying where the caller's are, and
  // activations stacked into scratch.
  ZqSteps source_steps() const { return acts_.row_major() ? stacked_steps() : acts_.steps(); }
  ZqSteps stacked_steps() const { return {K_, 1}; }

  void run_per_expert() {
    // One product per run over its stacked activations; a run longer than a
    // product's int row count is taken in pieces.
    const size_t most = size_t(std::max<int64_t>(1, INT_MAX / std::max(M_, 1)));
    for (const GroupPlan& r : runs_) {
      const uint8_t* wexp = expert(entries_[r.begin].rhs);
      if (r.end - r.begin == 1) {
        const Entry& en = entries_[r.begin];
        const X* a = act(en.lhs);
        zorq_qmm_cpu_strided<X, T>(out_at(en.i), &a, 1, source_steps(), wexp, M_, N_, K_,
                                   transpose_, codec_);
        continue;
      }
      for (size_t b = r.begin; b < r.end; b += most) {
        const size_t e = std::min(r.end, b + most), s = e - b;
        zq_resize(xs_, std::max(xs_.size(), s * size_t(MK_)), "the activations of one expert");
        zq_resize(os_, std::max(os_.size(), s * size_t(MN_)), "the results of one expert");
        // Stacked in the compute dtype, as the product reads them.
        for (size_t k = 0; k < s; ++k) acts_.copy(entries_[b + k].lhs, xs_.data() + k * MK_);
        zorq_qmm_cpu<T>(os_.data(), xs_.data(), wexp, int(M_ * s), N_, K_, transpose_, codec_);
        for (size_t k = 0; k < s; ++k)
          std::copy_n(os_.data() + k * MN_, MN_, out_at(entries_[b + k].i));
      }
    }
  }

  // One task per run, of the kind `stacked` says (0: activations where they
  // lie, 1: stacked into scratch); a run of several positions computes its
  // distinct activation matrices once, into scratch copied out afterwards.
  struct Planned {
    ZQmvTask<T, X> task;
    int64_t expert;
    int stacked;
  };

  void plan_tasks(std::vector<Planned>& tasks, std::vector<std::vector<size_t>>& slots,
                  std::vector<std::vector<X>>& scratch_x, std::vector<std::vector<T>>& scratch_out) {
    for (size_t ri = 0; ri < runs_.size(); ++ri) {
      const GroupPlan& r = runs_[ri];
      std::vector<int64_t> unique;
      for (size_t k = r.begin; k < r.end; ++k) {
        const int64_t l = entries_[k].lhs;
        auto it = std::find(unique.begin(), unique.end(), l);
        slots[ri].push_back(size_t(it - unique.begin()));
        if (it == unique.end()) unique.push_back(l);
      }
      const int64_t e = entries_[r.begin].rhs;
      const int rows = M_ * int(unique.size());
      if (r.end - r.begin == 1) {
        const Entry& en = entries_[r.begin];
        tasks.push_back({{out_at(en.i), act(en.lhs), nullptr, rows}, e, 0});
        continue;
      }
      zq_resize(scratch_out[ri], unique.size() * size_t(MN_), "the results of one expert");
      if (unique.size() == 1) {
        tasks.push_back({{scratch_out[ri].data(), act(unique[0]), nullptr, rows}, e, 0});
        continue;
      }
      zq_resize(scratch_x[ri], unique.size() * size_t(MK_), "the activations of one expert");
      for (size_t u = 0; u < unique.size(); ++u)
        acts_.copy(unique[u], scratch_x[ri].data() + u * MK_);
      tasks.push_back({{scratch_out[ri].data(), scratch_x[ri].data(), nullptr, rows}, e, 1});
    }
  }

  void run_tasks(const std::vector<ZQmvTask<T, X>>& tasks, ZqSteps steps) {
    const size_t most = size_t(INT_MAX);  // the batch counts its tasks in an int
    for (size_t t0 = 0; t0 < tasks.size(); t0 += most)
      zorq_qmm_cpu_batch_strided<X, T>(tasks.data() + t0, int(std::min(most, tasks.size() - t0)),
                                       steps, N_, K_, codec_);
  }

  void run_batched() {
    std::vector<Planned> planned;
    std::vector<std::vector<size_t>> slots;
    std::vector<std::vector<X>> scratch_x;
    std::vector<std::vector<T>> scratch_out;
    std::vector<ZQmvTask<T, X>> tasks[2];
    zq_allocating("the plan of positions by expert", [&] {
      slots.resize(runs_.size());
      scratch_x.resize(runs_.size());
      scratch_out.resize(runs_.size());
      plan_tasks(planned, slots, scratch_x, scratch_out);
      if (experts_.in_place()) {
        for (Planned& p : planned) {
          p.task.w = expert(p.expert);
          tasks[p.stacked].push_back(p.task);
        }
      }
    });
    const ZqSteps steps[2] = {source_steps(), stacked_steps()};
    if (experts_.in_place()) {
      // Each task's result is its own, so the two kinds may go separately.
      for (int kind : {0, 1}) run_tasks(tasks[kind], steps[kind]);
    } else {
      for (Planned& p : planned) {  // one expert's copy at a time
        p.task.w = expert(p.expert);
        zorq_qmm_cpu_batch_strided<X, T>(&p.task, 1, steps[p.stacked], N_, K_, codec_);
      }
    }
    for (size_t ri = 0; ri < runs_.size(); ++ri) {
      const GroupPlan& r = runs_[ri];
      if (r.end - r.begin == 1) continue;
      for (size_t k = r.begin; k < r.end; ++k)
        std::copy_n(scratch_out[ri].data() + slots[ri][k - r.begin] * MN_, MN_,
                    out_at(entries_[k].i));
    }
  }

  ZqMatrices<X> acts_;
  ZqRowMajorMatrices<uint8_t> experts_;
  array& out_;
  std::vector<Entry> entries_;
  std::vector<GroupPlan> runs_;
  bool transpose_;
  const std::string& codec_;
  int K_ = 0, M_ = 0, N_ = 0;
  int64_t MK_ = 0, MN_ = 0;
  std::vector<T> xs_, os_;  // per-run scratch, reused and grown
};

void gather_qmm_cpu(const array& x, const array& w, const GridIndex& lhs, const GridIndex& rhs,
                    int64_t n, array& out, bool transpose, const std::string& codec) {
  std::vector<Entry> entries = zq_vector<Entry>(size_t(n), "the list of positions");
  for (int64_t i = 0; i < n; ++i) entries[size_t(i)] = {i, lhs(i), rhs(i)};
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.rhs < b.rhs; });

  if (!zq_computes_in(x, out))
    throw std::runtime_error(
        "[zorvane] gather_qmm: only float32/float16/bfloat16 inputs are supported.");
  // Indices are not checked when the node is built (their values are not
  // known then); here they must name a matrix before any pointer is formed.
  const int64_t X = matrix_count(x.shape()), E = matrix_count(w.shape());
  for (const Entry& en : entries) {
    check_index(en.lhs, X, "lhs", "activation matrices");
    check_index(en.rhs, E, "rhs", "expert matrices");
  }
  detail::gather_qmm_plan(x, w, out, std::move(entries), transpose, codec);
}

}  // namespace

void detail::gather_qmm_plan(const array& x, const array& w, array& out, std::vector<GatherEntry> entries,
                             bool transpose, const std::string& codec) {
  const Dtype t = x.dtype();
  if (t == mlx::core::float32)
    GatherPlan<float, bfloat16_t>(x, w, out, std::move(entries), transpose, codec).run();
  else if (t == mlx::core::float16)
    GatherPlan<float16_t, float16_t>(x, w, out, std::move(entries), transpose, codec).run();
  else
    GatherPlan<bfloat16_t, bfloat16_t>(x, w, out, std::move(entries), transpose, codec).run();
}

void ZorqGatherQMM::eval_cpu(const std::vector<array>& inputs, array& out) {
  check_gather_shapes(inputs[0], inputs[1], *codec_by_name(zorq_type_), transpose_);
  Shape grid;
  zq_name_failures("gather_qmm", "the shape of the grid of positions",
                   [&] { grid = index_grid(inputs); });
  zq_alloc(out, "gather_qmm");
  // A left-out index is counted from each position, whatever stands in its place.
  auto index = [&](int which) {
    const bool left_out = which == 3 ? lhs_default_ : rhs_default_;
    if (!left_out) return GridIndex(broadcast_view(inputs[which], grid));
    return GridIndex(leading_dims(inputs[which == 3 ? 0 : 1].shape()), grid);
  };
  std::optional<GridIndex> lhs, rhs;
  zq_output_step("gather_qmm", "the readers of the indices", std::span(&out, 1), [&] {
    lhs.emplace(index(3));
    rhs.emplace(index(4));
  });
  int64_t n = 1;
  for (int g : grid) n *= g;
  zq_queue_cpu("gather_qmm", "the plan of positions by expert", stream(), inputs,
               std::span(&out, 1),
               [lhs = std::move(*lhs), rhs = std::move(*rhs), n, transpose = transpose_,
                codec = zorq_type_](auto in, auto outs) {
                 gather_qmm_cpu(in[0], in[1], lhs, rhs, n, outs[0], transpose, codec);
               });
}

}  // namespace zorvane
