#include "gpu/zq_nocopy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <mlx/allocator.h>

#include "core/zq_fork.h"
#include "core/zq_memory.h"

namespace zorvane {

namespace mx = mlx::core;

namespace {

constexpr size_t kSizeWord = sizeof(size_t);

// MLX must put a block's data 8 bytes after the buffer pointer and read its
// size from the word there, for its own blocks and for ours alike.
// A block that cannot be allocated answers nothing: that throws, so that the
// check is made again later rather than turning no-copy off for the process.
bool check_layout() {
  auto& a = mx::allocator::allocator();
  constexpr size_t n = 40;
  mx::allocator::Buffer own = a.malloc(n);
  if (!own.ptr()) throw ZqAllocError("", n, "the check of MLX's allocator");
  size_t word;
  std::memcpy(&word, own.ptr(), kSizeWord);
  bool ok = own.raw_ptr() == static_cast<char*>(own.ptr()) + kSizeWord && word >= n &&
            a.size(own) == word;
  a.free(own);

  alignas(16) unsigned char probe[64] = {};
  const size_t probe_size = 48;
  std::memcpy(probe, &probe_size, kSizeWord);
  mx::allocator::Buffer foreign(probe);
  ok = ok && foreign.raw_ptr() == probe + kSizeWord && a.size(foreign) == probe_size;
  return ok;
}

size_t page_size() {
  static const size_t page = size_t(getpagesize());
  return page;
}

// Reserves a header page plus `size` bytes rounded up to pages, all anonymous.
std::optional<NocopyRegion> reserve(size_t size) {
  const size_t page = page_size();
  if (size > SIZE_MAX - 2 * page) return std::nullopt;
  const size_t body = (size + page - 1) / page * page;
  void* base = mmap(nullptr, page + body, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  NocopyRegion r;
  r.base = base;
  r.length = page + body;
  r.data = static_cast<uint8_t*>(base) + page;
  r.size = size;
  return r;
}

size_t shape_bytes(const mx::Shape& shape, mx::Dtype dtype) {
  size_t n = dtype.size();
  for (auto d : shape) {
    if (d < 0 || __builtin_mul_overflow(n, size_t(d), &n))
      throw std::invalid_argument("[nocopy_wrap] shape does not fit in memory");
  }
  return n;
}

}  // namespace

bool nocopy_available() {
#ifdef __APPLE__
  return true;  // MLX's Metal allocator wraps host memory without copying
#endif
  // Checked once; not under a static's guard, since the check allocates and a
  // fork() catching it would leave the guard held in the child for ever.
  static std::atomic<int> ok{-1};
  return zq_remembered(ok, -1, [] { return int(check_layout()); }) != 0;
}

std::optional<NocopyRegion> nocopy_map_file(int fd, uint64_t offset, size_t size, int prot,
                                            int flags) {
  if (offset % page_size() != 0) return std::nullopt;
  auto r = reserve(size);
  if (!r) return std::nullopt;
  if (size > 0) {
    void* p = mmap(r->data, size, prot, flags | MAP_FIXED, fd, off_t(offset));
    if (p == MAP_FAILED) {
      nocopy_unmap(*r);
      return std::nullopt;
    }
  }
  return r;
}

std::optional<NocopyRegion> nocopy_alloc(size_t size) { return reserve(size); }

void nocopy_unmap(const NocopyRegion& region) {
  if (region.base) munmap(region.base, region.length);
}

std::optional<mx::array> nocopy_wrap(void* ptr, size_t n, mx::Shape shape, mx::Dtype dtype,
                                     std::function<void()> release) {
  mx::allocator::Deleter deleter;
  try {
    if (!nocopy_available()) return std::nullopt;
    if (shape_bytes(shape, dtype) > n)
      throw std::invalid_argument("[nocopy_wrap] shape and dtype need more bytes than wrapped");
    deleter = [release](mx::allocator::Buffer) {
      if (release) release();
    };
  } catch (...) {
    if (release) release();
    throw;
  }
#ifdef __APPLE__
  // Metal wraps page-aligned host memory itself (a no-copy MTLBuffer).
  mx::allocator::Buffer buf = mx::allocator::make_buffer(ptr, n);
  if (!buf.ptr()) {
    if (release) release();
    return std::nullopt;
  }
  return mx::array(buf, std::move(shape), dtype, std::move(deleter));
#endif
  void* word = static_cast<uint8_t*>(ptr) - kSizeWord;
  std::memcpy(word, &n, kSizeWord);
  // A buffer with a deleter is not owned by the allocator: MLX calls the
  // deleter instead of its free, and never donates it to an output.
  mx::allocator::Data data(mx::allocator::Buffer(word), std::move(deleter));
  return mx::array(std::move(data), std::move(shape), dtype);
}

std::optional<mx::array> nocopy_wrap_region(const NocopyRegion& region, mx::Shape shape,
                                            mx::Dtype dtype, std::function<void()> release) {
  std::function<void()> on_free;
  try {
    on_free = [region, release]() {
      if (release) release();
      nocopy_unmap(region);
    };
  } catch (...) {
    if (release) release();
    nocopy_unmap(region);
    throw;
  }
  return nocopy_wrap(region.data, region.size, std::move(shape), dtype, std::move(on_free));
}

}  // namespace zorvane
