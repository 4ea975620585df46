// How the CPU evaluations read the matrices of an input (its last two
// dimensions; a 1-D input is one row). Only an evaluated array's strides are
// final, so the layout is decided here rather than in the graph. Activations
// are read where they lie, whatever their strides: the products read each
// matrix at its steps, and a batch that broadcasts one matrix is never copied.
// Weights are read as rows of blocks, so a weight matrix whose rows are not
// row-major is copied, one matrix at a time, into a buffer of MLX's allocator
// (MLX's peak meter counts it; MLX does not enforce its memory limit on the CPU).
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <mlx/allocator.h>
#include <mlx/array.h>

#include "core/zq_memory.h"
#include "core/zq_qmm_cpu.h"
#include "core/zq_types.h"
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

// A buffer from MLX's allocator, freed with the object. `purpose` names it
// in the ZqAllocError a failed allocation throws.
class ZqAllocatorBuffer {
 public:
  ZqAllocatorBuffer() = default;
  ZqAllocatorBuffer(size_t bytes, const char* purpose) {
    if (bytes == 0) return;
    buffer_ = mlx::core::allocator::allocator().malloc(bytes);
    if (!buffer_.ptr()) throw ZqAllocError("", bytes, purpose);
  }
  ~ZqAllocatorBuffer() { reset(); }
  ZqAllocatorBuffer(ZqAllocatorBuffer&& o) noexcept : buffer_(std::exchange(o.buffer_, mlx::core::allocator::Buffer{nullptr})) {}
  ZqAllocatorBuffer& operator=(ZqAllocatorBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      buffer_ = std::exchange(o.buffer_, mlx::core::allocator::Buffer{nullptr});
    }
    return *this;
  }

  void* get() { return buffer_.ptr() ? buffer_.raw_ptr() : nullptr; }

 private:
  // MLX's free keeps the buffer in its cache, which allocates a record: when
  // that fails the buffer is given up rather than the exception let out of a
  // destructor.
  void reset() noexcept {
    try {
      if (buffer_.ptr()) mlx::core::allocator::allocator().free(buffer_);
    } catch (const std::bad_alloc&) {
    }
    buffer_ = mlx::core::allocator::Buffer{nullptr};
  }

  mlx::core::allocator::Buffer buffer_{nullptr};
};

// The matrices of `a` where they lie: matrix j starts at at(j), its elements
// at steps().
template <typename T>
class ZqMatrices {
 public:
  explicit ZqMatrices(const mlx::core::array& a)
      : a_(a), rows_(a.ndim() >= 2 ? a.shape(-2) : 1), cols_(a.ndim() >= 1 ? a.shape(-1) : 1) {
    const int n = int(a.ndim());
    steps_ = {n >= 2 ? a.strides()[n - 2] : cols_, n >= 1 ? a.strides()[n - 1] : 1};
  }

  const T* at(int64_t j) const {
    return a_.data<T>() + zq_strided_location(a_, j * rows_ * cols_);
  }
  ZqSteps steps() const { return steps_; }
  bool row_major() const { return zq_rows_row_major(a_); }

  // Matrix j, row-major, into dst (rows x cols elements), each element
  // rounded once to U (float to bfloat16 as a cast rounds it).
  template <typename U>
  void copy(int64_t j, U* dst) const {
    const T* src = at(j);
    for (int64_t r = 0; r < rows_; ++r) {
      const T* row = src + r * steps_.row;
      for (int64_t c = 0; c < cols_; ++c, ++dst) {
        if constexpr (std::is_same_v<T, U>) *dst = row[c * steps_.col];
        else zq_store(dst, zq_load(row + c * steps_.col));
      }
    }
  }

 private:
  const mlx::core::array& a_;
  int64_t rows_, cols_;
  ZqSteps steps_;
};

// Matrices of `a` as row-major blocks: in place when its rows are row-major,
// else a copy of the matrix asked for, which replaces the previous copy (one
// matrix's worth lives at a time).
template <typename T>
class ZqRowMajorMatrices {
 public:
  explicit ZqRowMajorMatrices(const mlx::core::array& a) : m_(a), in_place_(m_.row_major()) {
    rows_ = a.ndim() >= 2 ? a.shape(-2) : 1;
    cols_ = a.ndim() >= 1 ? a.shape(-1) : 1;
  }

  bool in_place() const { return in_place_; }

  // Matrix j (row-major, rows x cols elements), valid until the next call.
  const T* operator[](int64_t j) {
    if (in_place_) return m_.at(j);
    if (held_ != j) {
      held_ = -1;
      copy_ = ZqAllocatorBuffer();  // the previous copy goes first
      copy_ = ZqAllocatorBuffer(zq_bytes_of<T>(size_t(rows_) * size_t(cols_)),
                                "a row-major copy of a weight matrix");
      m_.copy(j, static_cast<T*>(copy_.get()));
      held_ = j;
    }
    return static_cast<const T*>(copy_.get());
  }

 private:
  ZqMatrices<T> m_;
  bool in_place_;
  int64_t rows_, cols_;
  int64_t held_ = -1;
  ZqAllocatorBuffer copy_;
};

}  // namespace zorvane
