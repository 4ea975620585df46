// How the CPU evaluations read the matrices of an input (its last two
// dimensions; a 1-D input is one row). Only an evaluated array's strides are
// final, so the layout is decided here rather than in the graph: a matrix is
// read where it lies when its rows are row-major, and only a matrix whose rows
// are not is copied, once per distinct matrix. A batch that broadcasts one
// matrix is therefore never copied whole.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <unordered_map>

#include <mlx/array.h>

#include "core/zq_memory.h"
#include "ops/op_helpers.h"

namespace zorvane {

// Whether the rows of `a`'s matrices are row-major: consecutive elements of a
// row one apart, consecutive rows one row apart. A dimension of size 1 needs
// no stride (MLX gives a broadcast one stride 0).
inline bool zq_rows_row_major(const mlx::core::array& a) {
  const int n = int(a.ndim());
  if (n == 0) return true;
  const auto& st = a.strides();
  const bool cols_ok = a.shape(n - 1) <= 1 || st[n - 1] == 1;
  if (n == 1) return cols_ok;
  return cols_ok && (a.shape(n - 2) <= 1 || st[n - 2] == int64_t(a.shape(n - 1)));
}

template <typename T>
class ZqRowMajorMatrices {
 public:
  explicit ZqRowMajorMatrices(const mlx::core::array& a)
      : a_(a), in_place_(zq_rows_row_major(a)),
        rows_(a.ndim() >= 2 ? a.shape(-2) : 1), cols_(a.ndim() >= 1 ? a.shape(-1) : 1) {}

  // Matrix j (row-major, rows x cols elements), in place or as its copy.
  const T* operator[](int64_t j) {
    const T* src = a_.data<T>() + zq_strided_location(a_, j * rows_ * cols_);
    return in_place_ ? src : copy_of(src);
  }

 private:
  const T* copy_of(const T* src) {
    if (auto it = copies_.find(src); it != copies_.end()) return it->second.get();
    const size_t n = size_t(rows_) * size_t(cols_);
    try {
      std::unique_ptr<T[]> copy(new T[n]);
      gather(src, copy.get());
      return copies_.emplace(src, std::move(copy)).first->second.get();
    } catch (const std::bad_alloc&) {
      throw ZqAllocError("", zq_bytes_of<T>(n), "a row-major copy of a strided matrix");
    }
  }

  void gather(const T* src, T* dst) const {
    const int n = int(a_.ndim());
    const int64_t col_step = a_.strides()[n - 1];
    const int64_t row_step = n >= 2 ? a_.strides()[n - 2] : 0;
    for (int64_t r = 0; r < rows_; ++r) {
      const T* row = src + r * row_step;
      for (int64_t c = 0; c < cols_; ++c) *dst++ = row[c * col_step];
    }
  }

  const mlx::core::array& a_;
  bool in_place_;
  int64_t rows_, cols_;
  std::unordered_map<const T*, std::unique_ptr<T[]>> copies_;
};

}  // namespace zorvane
