// Failed allocations of the library's evaluations. Each becomes a ZqAllocError:
// a std::bad_alloc (Python's MemoryError where a binding maps it) whose message
// names the operation, what the memory was for and, where known, the bytes
// asked for. Every call site names its purpose: there is no default. Nothing
// is left half made, so the process goes on working after one.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvane {

class ZqAllocError : public std::bad_alloc {
 public:
  // `op` (e.g. "dequantize") may be empty when the failing code does not know
  // which operation it serves; zq_name_failures fills it in.
  ZqAllocError(std::string op, std::string detail)
      : op_(std::move(op)), detail_(std::move(detail)),
        what_((op_.empty() ? "" : "[zorvane." + op_ + "] ") + detail_) {}
  ZqAllocError(std::string op, size_t bytes, const std::string& purpose)
      : ZqAllocError(std::move(op), "could not allocate " + std::to_string(bytes) +
                                        " bytes for " + purpose + ".") {}
  const char* what() const noexcept override { return what_.c_str(); }
  const std::string& op() const { return op_; }
  ZqAllocError named(const std::string& op) const { return {op, detail_}; }

 private:
  std::string op_, detail_, what_;
};

// Bytes of `n` elements of T, saturated at the largest size_t.
template <typename T>
size_t zq_bytes_of(size_t n) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  return n > kMax / sizeof(T) ? kMax : n * sizeof(T);
}

// `v` resized to `n` elements; a failure (no memory, or more than a vector can
// hold) throws ZqAllocError naming `purpose`, what the elements are for.
template <typename V>
void zq_resize(V& v, size_t n, std::string_view purpose) {
  try {
    v.resize(n);
  } catch (const std::bad_alloc&) {
    throw ZqAllocError("", zq_bytes_of<typename V::value_type>(n), std::string(purpose));
  } catch (const std::length_error&) {
    throw ZqAllocError("", zq_bytes_of<typename V::value_type>(n), std::string(purpose));
  }
}

// A vector of `n` value-initialised elements, allocated as zq_resize does.
template <typename T>
std::vector<T> zq_vector(size_t n, std::string_view purpose) {
  std::vector<T> v;
  zq_resize(v, n, purpose);
  return v;
}

// Runs `work`, whose own allocations (lists, plans, a library's buffers) are
// for `what`: a bare std::bad_alloc from it names `what`.
template <typename F>
decltype(auto) zq_allocating(const char* what, F&& work) {
  try {
    return work();
  } catch (const ZqAllocError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw ZqAllocError("", std::string("ran out of memory for ") + what + ".");
  }
}

// Runs `work`, a step of a CPU evaluation of operation `op`: a failed
// allocation inside it is reported under the operation's name, a bare
// std::bad_alloc as memory for `what` (the step's own lists and objects).
template <typename F>
void zq_name_failures(const char* op, const char* what, F&& work) {
  try {
    work();
  } catch (const ZqAllocError& e) {
    if (!e.op().empty()) throw;
    throw e.named(op);
  } catch (const std::bad_alloc&) {
    throw ZqAllocError(op, std::string("ran out of memory for ") + what + ".");
  }
}

}  // namespace zorvane
