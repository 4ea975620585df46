// Pieces shared by the ctypes shims of the Python tests. Everything sits in
// an unnamed namespace, so each shim file keeps its own last error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <mlx/mlx.h>

namespace {

thread_local std::string last_error;

// 0 when f returns; else the exception's message goes to last_error and the
// result is -1 (std::invalid_argument), -2 (std::runtime_error) or -3.
template <typename F>
int guarded(F&& f) {
  try {
    f();
    return 0;
  } catch (const std::invalid_argument& e) {
    last_error = e.what();
    return -1;
  } catch (const std::runtime_error& e) {
    last_error = e.what();
    return -2;
  } catch (const std::exception& e) {
    last_error = e.what();
    return -3;
  }
}

// Element types by code: 0 float32, 1 float16, 2 bfloat16.
inline mlx::core::Dtype float_type(int code) {
  switch (code) {
    case 0: return mlx::core::float32;
    case 1: return mlx::core::float16;
    case 2: return mlx::core::bfloat16;
    default: throw std::logic_error("bad type");
  }
}

// A new row-major array of `shape` holding a copy of the elements at `data`.
inline mlx::core::array copy_in(const void* data, mlx::core::Shape shape, mlx::core::Dtype t) {
  size_t n = 1;
  for (int d : shape) n *= size_t(d);
  mlx::core::array a(mlx::core::allocator::malloc(n * mlx::core::size_of(t)), std::move(shape), t);
  if (n) std::memcpy(a.data<uint8_t>(), data, n * mlx::core::size_of(t));
  return a;
}

// A flat buffer of `elems` elements viewed as (shape, element strides,
// element offset), evaluated.
inline mlx::core::array view(const void* buf, size_t elems, mlx::core::Dtype t, int ndim,
                             const int* shape, const int64_t* strides, int64_t offset = 0) {
  const mlx::core::Shape sh(shape, shape + ndim);
  if (elems == 0) return mlx::core::zeros(sh, t);
  mlx::core::array x =
      mlx::core::as_strided(copy_in(buf, {int(elems)}, t), sh,
                            mlx::core::Strides(strides, strides + ndim), size_t(offset),
                            mlx::core::Device::cpu);
  mlx::core::eval(x);
  return x;
}

// `s` into dst, NUL-terminated and cut to `cap` bytes.
inline void put_name(char* dst, size_t cap, const std::string& s) {
  if (!cap) return;
  const size_t n = std::min(cap - 1, s.size());
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

}  // namespace
