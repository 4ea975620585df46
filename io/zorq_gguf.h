// GGUF loading: a file becomes MLX arrays (block-coded tensors as uint8 wire
// bytes, plain tensors in their own dtype), codecs, metadata and logical
// shapes, over one read-only mapping; by default every tensor is a zero-copy
// view of the file's pages. Also the registry of live views and its alias checker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <mlx/array.h>

#include "io/gguflib.h"

namespace zorvane {

// uint64 values (and arrays of them) keep their own alternatives, the last two,
// so that values of 2^63 and more stay non-negative.
using GgufMetadataValue =
    std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<int64_t>,
                 std::vector<double>, std::vector<std::string>, uint64_t, std::vector<uint64_t>>;

struct GgufLoadResult {
  std::unordered_map<std::string, mlx::core::array> arrays;
  std::vector<std::pair<std::string, std::string>> codecs;
  std::vector<std::pair<std::string, GgufMetadataValue>> metadata;
  std::vector<std::pair<std::string, std::vector<int64_t>>> shapes;
  // Tensors copied instead of viewed because the live views had reached
  // zero_copy_view_limit().
  size_t copied_at_view_limit = 0;
};

// Throws std::invalid_argument / std::runtime_error with a "[zorvane.load_gguf] "
// message, and ZqAllocError (a std::bad_alloc) naming what the memory was for.
GgufLoadResult load_gguf(const std::string& path, bool zero_copy);

// Number of live zero-copy views (registered mapped ranges).
size_t zero_copy_view_count();

// Views each take two memory mappings; past this many live views (a quarter of
// the kernel's vm.max_map_count) tensors are copied instead.
size_t zero_copy_view_limit();

// One problem string per item that aliases a mapped range wrongly, in item order.
std::vector<std::string> verify_zero_copy_views(
    const std::vector<std::pair<std::string, mlx::core::array>>& items,
    const std::vector<std::string>& no_alias);

// Internal to the loader; declared for its tests.
//
// A view of `nbytes` bytes at `data` (inside ctx's mapping) as an array of
// `shape` and `dtype`, or nothing when the range cannot be wrapped (the caller
// copies then).
std::optional<mlx::core::array> try_zero_copy_array(const void* data, uint64_t nbytes,
                                                    mlx::core::Dtype dtype,
                                                    const mlx::core::Shape& shape,
                                                    const std::shared_ptr<gguf_ctx>& ctx);

}  // namespace zorvane
