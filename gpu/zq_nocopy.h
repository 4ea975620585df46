// No-copy MLX buffers over memory that MLX did not allocate.
//
// MLX's CPU allocator keeps an 8-byte size word in front of every block it
// hands out: a buffer's pointer is the word, its data starts 8 bytes later, and
// the size is read from the word. MLX has no way to wrap foreign memory on this
// platform, so this layer builds such buffers itself: the caller's bytes become
// the data, an honest size word is written in the 8 bytes before them, and the
// buffer carries its own deleter, so MLX's free never sees it (and MLX never
// donates it: only buffers MLX allocated are donated). A self-check of MLX's
// layout runs once; if it fails, nothing is wrapped and callers copy instead.
// On Apple, MLX's Metal allocator makes the no-copy buffer instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <mlx/array.h>

namespace zorvane {

// True when MLX's buffer layout is the one this layer relies on (checked once;
// a check whose block cannot be allocated throws ZqAllocError and is made again).
bool nocopy_available();

// Memory laid out for wrapping: `data` is page aligned and preceded by a
// private read-write page that holds the size word, whatever `data` maps.
struct NocopyRegion {
  uint8_t* data = nullptr;
  size_t size = 0;        // bytes at `data`
  void* base = nullptr;   // start of the reservation (the header page)
  size_t length = 0;      // bytes reserved, header page included
};

// Maps `size` bytes of the file `fd` from the page-aligned `offset` behind a
// header page, with mmap's `prot` and `flags` (MAP_SHARED or MAP_PRIVATE): the
// file's own pages, shared through the page cache, nothing copied. Null when
// the mapping fails.
std::optional<NocopyRegion> nocopy_map_file(int fd, uint64_t offset, size_t size, int prot,
                                            int flags);

// `size` zero-filled, read-write, page-aligned bytes behind a header page.
std::optional<NocopyRegion> nocopy_alloc(size_t size);

void nocopy_unmap(const NocopyRegion& region);

// Wraps [ptr, ptr + n) as the buffer of a new array of `shape` and `dtype`,
// without copying. The 8 bytes before `ptr` must be writable and reserved for
// this buffer: the size word n is written there. Returns nothing, and leaves
// `release` uncalled, when the layout check failed. Otherwise `release` runs
// exactly once: when the buffer is freed, or while an exception from this call
// unwinds. Throws std::invalid_argument when shape and dtype need more than n bytes.
std::optional<mlx::core::array> nocopy_wrap(void* ptr, size_t n, mlx::core::Shape shape,
                                            mlx::core::Dtype dtype, std::function<void()> release);

// nocopy_wrap over a whole region, which is unmapped after `release` has run.
// When nothing is returned the caller still owns the region.
std::optional<mlx::core::array> nocopy_wrap_region(const NocopyRegion& region,
                                                   mlx::core::Shape shape, mlx::core::Dtype dtype,
                                                   std::function<void()> release);

}  // namespace zorvane
