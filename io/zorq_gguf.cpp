#include "io/zorq_gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include <mlx/allocator.h>
#include <mlx/ops.h>

#include "core/codec.h"
#include "core/zq_fork.h"
#include "core/zq_memory.h"
#include "core/zq_parallel.h"
#include "core/zq_types.h"
#include "gpu/zq_nocopy.h"

namespace zorvane {

namespace mx = mlx::core;

// ---- Zero-copy registry ----------------------------------------------------

namespace {

struct ZcRange {
  const uint8_t* start;
  uint64_t nbytes;
  mx::Dtype dtype;
  uint64_t id;  // removal takes exactly the range that was added
};

struct ZcRegistry {
  ZqForkSafeMutex mutex;
  std::vector<ZcRange> ranges;
  uint64_t next_id = 1;
};

// Never destroyed: a view freed late at process exit still finds it. Made
// without a static's guard, which a fork() catching a thread in the making
// (its lock takes the fork handlers' list lock) would leave held in the child.
std::atomic<ZcRegistry*> zc_registry{nullptr};

ZcRegistry& registry() {
  return zq_lazy(zc_registry, [] {
    return zq_allocating("the registry of zero-copy views", [] { return new ZcRegistry(); });
  });
}

uint64_t register_range(const uint8_t* start, uint64_t nbytes, mx::Dtype dtype) {
  ZcRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  zq_allocating("the registry of zero-copy views",
                [&] { r.ranges.push_back({start, nbytes, dtype, r.next_id}); });
  return r.next_id++;
}

void unregister_range(uint64_t id) {
  ZcRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.ranges.begin(), r.ranges.end(),
                         [id](const ZcRange& z) { return z.id == id; });
  if (it != r.ranges.end()) r.ranges.erase(it);
}

const char* dtype_name(mx::Dtype d) {
  switch (d.val()) {
    case mx::Dtype::Val::bool_: return "bool";
    case mx::Dtype::Val::uint8: return "uint8";
    case mx::Dtype::Val::uint16: return "uint16";
    case mx::Dtype::Val::uint32: return "uint32";
    case mx::Dtype::Val::uint64: return "uint64";
    case mx::Dtype::Val::int8: return "int8";
    case mx::Dtype::Val::int16: return "int16";
    case mx::Dtype::Val::int32: return "int32";
    case mx::Dtype::Val::int64: return "int64";
    case mx::Dtype::Val::float16: return "float16";
    case mx::Dtype::Val::float32: return "float32";
    case mx::Dtype::Val::float64: return "float64";
    case mx::Dtype::Val::bfloat16: return "bfloat16";
    case mx::Dtype::Val::complex64: return "complex64";
  }
  return "unknown";
}

}  // namespace

// Each view maps its pages on its own: two mappings (the header page and the
// file's pages) per view. A file of many small tensors must not use up the
// process's mapping limit, so views stop at a quarter of it and the remaining
// tensors are copied.
// Read once; not under a static's guard (a child must never inherit the guard
// held). One read() into a buffer of our own, not stdio: stdio's buffer can
// fail to be allocated, and a sysctl file read in pieces ends after the first,
// which would leave a limit of one digit for the rest of the process.
size_t zero_copy_view_limit() {
  static std::atomic<size_t> budget{SIZE_MAX};  // unread: a quarter of any count is less
  return zq_remembered(budget, SIZE_MAX, [] {
    unsigned long long limit = 65530;  // Linux's default vm.max_map_count
    const int fd = ::open("/proc/sys/vm/max_map_count", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[32];
      ssize_t n;
      do n = ::read(fd, text, sizeof(text) - 1);
      while (n < 0 && errno == EINTR);
      ::close(fd);
      if (n > 0) {
        text[n] = '\0';
        char* end = text;
        errno = 0;
        const unsigned long long v = std::strtoull(text, &end, 10);
        if (end != text && errno == 0 && v > 0) limit = v;
      }
    }
    return size_t(limit / 4);
  });
}

std::optional<mx::array> try_zero_copy_array(const void* data, uint64_t nbytes, mx::Dtype dtype,
                                             const mx::Shape& shape,
                                             const std::shared_ptr<gguf_ctx>& ctx) {
  const uint64_t s = dtype.size();
  if (!data || nbytes == 0 || nbytes % s != 0) return std::nullopt;
  const uintptr_t page = uintptr_t(getpagesize());
  const auto* p = static_cast<const uint8_t*>(data);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(uintptr_t(p) & ~(page - 1));
  const uint64_t lead = uint64_t(p - base);
  if (lead % s != 0) return std::nullopt;
  const uint64_t total = (lead + nbytes) / s;
  if (total >= (uint64_t(1) << 31)) return std::nullopt;  // MLX dimensions are 32-bit
  // The view maps the file's own pages again, behind a page for the size word.
  if (!nocopy_available() || zero_copy_view_count() >= zero_copy_view_limit() ||
      p < ctx->mapping || nbytes > ctx->mapping_size || uint64_t(p - ctx->mapping) > ctx->mapping_size - nbytes)
    return std::nullopt;
  auto region = nocopy_map_file(ctx->fd, uint64_t(base - ctx->mapping), lead + nbytes,
                                ctx->view_prot, ctx->view_flags);
  if (!region) return std::nullopt;

  uint64_t id;
  std::function<void()> release;
  try {
    id = register_range(region->data + lead, nbytes, dtype);
  } catch (...) {
    nocopy_unmap(*region);
    throw;
  }
  try {
    // The deleter keeps the file open and mapped for as long as the view lives.
    release = zq_allocating("the view of a tensor", [&] {
      return std::function<void()>([ctx, id]() { unregister_range(id); });
    });
  } catch (...) {
    unregister_range(id);
    nocopy_unmap(*region);
    throw;
  }
  // From here a failure releases the range and the mapping through the deleter.
  return zq_allocating("the view of a tensor", [&]() -> std::optional<mx::array> {
    auto flat = nocopy_wrap_region(*region, mx::Shape{int32_t(total)}, dtype, std::move(release));
    if (!flat) {
      unregister_range(id);
      nocopy_unmap(*region);
      return std::nullopt;
    }
    const int32_t first = int32_t(lead / s);
    return mx::reshape(mx::slice(*flat, {first}, {first + int32_t(nbytes / s)}), shape);
  });
}

size_t zero_copy_view_count() {
  ZcRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.ranges.size();
}

std::vector<std::string> verify_zero_copy_views(
    const std::vector<std::pair<std::string, mx::array>>& items,
    const std::vector<std::string>& no_alias) {
  std::vector<ZcRange> ranges;
  {
    ZcRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    ranges = r.ranges;
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const ZcRange& a, const ZcRange& b) { return a.start < b.start; });
  const std::unordered_set<std::string> must_own(no_alias.begin(), no_alias.end());

  std::vector<std::string> problems;
  for (const auto& [name, a] : items) {
    if (!a.is_available()) {
      problems.push_back(name + ": unevaluated (mx.eval the arrays first)");
      continue;
    }
    if (!a.data_shared_ptr()) continue;
    const uintptr_t p = uintptr_t(a.buffer().raw_ptr()) + uintptr_t(a.offset());
    auto it = std::upper_bound(ranges.begin(), ranges.end(), p, [](uintptr_t v, const ZcRange& z) {
      return v < uintptr_t(z.start);
    });
    if (it == ranges.begin()) continue;
    const ZcRange& z = *(it - 1);
    if (p >= uintptr_t(z.start) + z.nbytes) continue;
    if (must_own.count(name)) {
      problems.push_back(name + ": transformed param still aliases the mapping");
      continue;
    }
    if (a.dtype() == z.dtype ||
        (mx::issubdtype(a.dtype(), mx::integer) && mx::issubdtype(z.dtype, mx::integer)))
      continue;
    problems.push_back(name + ": mapped view dtype " + dtype_name(a.dtype()) + " != wire dtype " +
                       dtype_name(z.dtype) + " (buffer donation through the mapping?)");
  }
  return problems;
}

// ---- Loader ----------------------------------------------------------------

namespace {

[[noreturn]] void throw_malformed(const gguf_ctx* ctx, const std::string& path) {
  throw std::runtime_error("[zorvane.load_gguf] malformed GGUF file " + path + " (version " +
                           std::to_string(ctx->header->version) + "): " + ctx->error);
}

uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One scalar integer or bool as stored: bools keep their raw byte.
int64_t integer_at(uint32_t type, const uint8_t* p) {
  switch (type) {
    case GGUF_VALUE_TYPE_UINT8:
    case GGUF_VALUE_TYPE_BOOL: return p[0];
    case GGUF_VALUE_TYPE_INT8: return int8_t(p[0]);
    case GGUF_VALUE_TYPE_UINT16: return zq_rd16(p);
    case GGUF_VALUE_TYPE_INT16: return int16_t(zq_rd16(p));
    case GGUF_VALUE_TYPE_UINT32: return zq_rd32(p);
    case GGUF_VALUE_TYPE_INT32: return int32_t(zq_rd32(p));
    default: return int64_t(rd64(p));  // int64 as stored
  }
}

double real_at(uint32_t type, const uint8_t* p) {
  if (type == GGUF_VALUE_TYPE_FLOAT32) return double(zq_bits_f32(zq_rd32(p)));
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// `n` stored bytes at `p` as a string, its memory for `purpose`.
std::string text_of(const char* p, uint64_t n, const char* purpose) {
  try {
    return std::string(p, size_t(n));
  } catch (const std::bad_alloc&) {
    throw ZqAllocError("", size_t(n) + 1, purpose);
  } catch (const std::length_error&) {
    throw ZqAllocError("", size_t(n) + 1, purpose);
  }
}

std::string string_at(const uint8_t* p, const char* purpose) {
  return text_of(reinterpret_cast<const char*>(p + 8), rd64(p), purpose);
}

bool is_real(uint32_t type) {
  return type == GGUF_VALUE_TYPE_FLOAT32 || type == GGUF_VALUE_TYPE_FLOAT64;
}

// Decodes a value whose bytes have been checked to lie in the mapping.
GgufMetadataValue decode_value(uint32_t type, const uint8_t* p) {
  if (type == GGUF_VALUE_TYPE_STRING) return string_at(p, "a metadata string");
  if (type == GGUF_VALUE_TYPE_BOOL) return p[0] != 0;
  if (is_real(type)) return real_at(type, p);
  if (type == GGUF_VALUE_TYPE_UINT64) return rd64(p);
  if (type != GGUF_VALUE_TYPE_ARRAY) return integer_at(type, p);
  const uint32_t etype = zq_rd32(p);
  const uint64_t count = rd64(p + 4);
  const uint8_t* q = p + 12;
  // The count has been checked against the mapping: every element lies in it.
  constexpr const char* kElements = "the elements of a metadata array";
  if (etype == GGUF_VALUE_TYPE_STRING) {
    auto out = zq_vector<std::string>(count, kElements);
    for (uint64_t i = 0; i < count; ++i) {
      out[i] = string_at(q, "a string of a metadata array");
      q += 8 + rd64(q);
    }
    return out;
  }
  const uint64_t width = gguf_value_len(etype, q);
  if (etype == GGUF_VALUE_TYPE_UINT64) {
    auto out = zq_vector<uint64_t>(count, kElements);
    for (uint64_t i = 0; i < count; ++i) out[i] = rd64(q + i * width);
    return out;
  }
  if (is_real(etype)) {
    auto out = zq_vector<double>(count, kElements);
    for (uint64_t i = 0; i < count; ++i) out[i] = real_at(etype, q + i * width);
    return out;
  }
  auto out = zq_vector<int64_t>(count, kElements);
  for (uint64_t i = 0; i < count; ++i) out[i] = integer_at(etype, q + i * width);
  return out;
}

void read_metadata(gguf_ctx* ctx, GgufLoadResult& result, const std::string& path) {
  gguf_key_info key;
  while (gguf_get_key(ctx, &key)) {
    std::string name = text_of(key.name, key.name_len, "a metadata key");
    if (key.type > GGUF_VALUE_TYPE_FLOAT64)
      throw std::runtime_error("[zorvane.load_gguf] unexpected metadata value type");
    const uint64_t off = ctx->cursor;
    if (key.type == GGUF_VALUE_TYPE_ARRAY && ctx->mapping_size - off >= 12) {
      const uint32_t etype = zq_rd32(ctx->mapping + off);
      if (etype == GGUF_VALUE_TYPE_ARRAY)
        throw std::invalid_argument(
            "[zorvane.load_gguf] only one level of nested arrays is supported");
      if (etype > GGUF_VALUE_TYPE_FLOAT64)
        throw std::runtime_error("[zorvane.load_gguf] unsupported array element type");
    }
    const uint64_t len = gguf_value_extent(ctx, key.type, off);
    if (len == 0) throw_malformed(ctx, path);
    GgufMetadataValue value = decode_value(key.type, ctx->mapping + off);
    zq_allocating("the list of metadata",
                  [&] { result.metadata.emplace_back(std::move(name), std::move(value)); });
    ctx->cursor = off + len;
  }
  if (gguf_failed(ctx)) throw_malformed(ctx, path);
}

struct BlockRow {
  const char* codec;
  int weights_per_block;
  int bytes_per_block;
};

// The loader's own rows for the two float-4 formats that the catalogue lacks.
constexpr BlockRow kMxfp4{"mxfp4", 32, 17};
constexpr BlockRow kNvfp4{"nvfp4", 64, 36};

std::optional<BlockRow> block_row(uint32_t type) {
  switch (type) {
    case 2: case 3: case 6: case 7: case 8:
    case 10: case 11: case 12: case 13: case 14:
    case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23:
    case 29: {
      const ZorqCodec* c = zq_allocating("the table of codecs", [&] {
        return codec_by_name(gguf_tensor_type_features_table[type].name);
      });
      if (!c) return std::nullopt;
      return BlockRow{gguf_tensor_type_features_table[type].name, c->weights_per_block,
                      c->bytes_per_block};
    }
    case GGUF_TYPE_MXFP4: return kMxfp4;
    case GGUF_TYPE_NVFP4: return kNvfp4;
    default: return std::nullopt;
  }
}

std::optional<mx::Dtype> plain_dtype(uint32_t type) {
  switch (type) {
    case GGUF_TYPE_F32: return mx::float32;
    case GGUF_TYPE_F16: return mx::float16;
    case GGUF_TYPE_BF16: return mx::bfloat16;
    case GGUF_TYPE_I8: return mx::int8;
    case GGUF_TYPE_I16: return mx::int16;
    case GGUF_TYPE_I32: return mx::int32;
    default: return std::nullopt;
  }
}

// The stored dimensions, outermost first, as MLX's 32-bit dimensions.
mx::Shape mlx_shape(const gguf_tensor& t, const std::string& name) {
  mx::Shape shape;
  for (uint32_t i = t.ndim; i-- > 0;) {
    if (t.dims[i] > uint64_t(INT32_MAX))
      throw std::runtime_error("[zorvane.load_gguf] tensor " + name + " dimension " +
                               std::to_string(t.dims[i]) + " exceeds " +
                               std::to_string(INT32_MAX));
    zq_allocating("a tensor's shape", [&] { shape.push_back(int32_t(t.dims[i])); });
  }
  return shape;
}

// Page faults on both sides dominate a large copy: spread it over the pool.
void copy_bytes(uint8_t* dst, const uint8_t* src, size_t n) {
  constexpr size_t kChunk = size_t(1) << 20;
  zq_parallel_for((n + kChunk - 1) / kChunk, [&](size_t lo, size_t hi) {
    std::memcpy(dst + lo * kChunk, src + lo * kChunk, std::min(hi * kChunk, n) - lo * kChunk);
  });
}

// An array of `nbytes` bytes, uninitialised, from MLX's allocator (which hands
// back a null buffer when malloc fails), its memory for `what` + `name` (put
// together only when it fails, as that takes memory too).
mx::array allocated_array(uint64_t nbytes, const mx::Shape& shape, mx::Dtype dtype,
                          const char* what, const std::string& name) {
  mx::allocator::Data data = mx::allocator::malloc(size_t(nbytes));
  if (!data.buffer().ptr()) throw ZqAllocError("", size_t(nbytes), what + name);
  return zq_allocating("the record of an array",
                       [&] { return mx::array(std::move(data), shape, dtype); });
}

mx::array copy_array(const uint8_t* src, uint64_t nbytes, const mx::Shape& shape,
                     mx::Dtype dtype, const std::string& name) {
  mx::array a = allocated_array(nbytes, shape, dtype, "the copy of tensor ", name);
  copy_bytes(static_cast<uint8_t*>(a.buffer().raw_ptr()), src, size_t(nbytes));
  return a;
}

mx::array view_or_copy(GgufLoadResult& result, const gguf_tensor& t, const std::string& name,
                       uint64_t nbytes, mx::Dtype dtype, const mx::Shape& shape, bool zero_copy,
                       const std::shared_ptr<gguf_ctx>& ctx) {
  if (zero_copy) {
    if (auto view = try_zero_copy_array(t.data, nbytes, dtype, shape, ctx)) return *view;
    if (zero_copy_view_count() >= zero_copy_view_limit()) ++result.copied_at_view_limit;
  }
  return copy_array(t.data, nbytes, shape, dtype, name);
}

void add_array(GgufLoadResult& result, const std::string& name, mx::array a) {
  zq_allocating("the map of arrays", [&] { result.arrays.try_emplace(name, std::move(a)); });
}

void load_block_tensor(GgufLoadResult& result, const gguf_tensor& t, int weights_per_block,
                       int bytes_per_block, const std::string& codec, const std::string& name,
                       bool zero_copy, const std::shared_ptr<gguf_ctx>& ctx) {
  mx::Shape shape = mlx_shape(t, name);
  if (shape.empty())
    throw std::runtime_error("[zorvane.load_gguf] block tensor " + name + " has no dimensions");
  const int32_t last = shape.back();
  if (last % weights_per_block != 0)
    throw std::runtime_error("[zorvane.load_gguf] block tensor " + name + " last dim " +
                             std::to_string(last) + " is not divisible by weights_per_block " +
                             std::to_string(weights_per_block) + " for codec " + codec);
  const int64_t row_bytes = int64_t(last / weights_per_block) * bytes_per_block;
  if (row_bytes > INT32_MAX)
    throw std::runtime_error("[zorvane.load_gguf] block tensor " + name + " rows of " +
                             std::to_string(row_bytes) + " bytes exceed " +
                             std::to_string(INT32_MAX));
  shape.back() = int32_t(row_bytes);
  int64_t product = 1;
  bool overflow = false;
  for (auto d : shape) overflow |= __builtin_mul_overflow(product, int64_t(d), &product);
  if (overflow || uint64_t(product) != t.bsize)
    throw std::runtime_error("[zorvane.load_gguf] block tensor " + name + " (" + codec +
                             ") computed byte size " +
                             (overflow ? std::string("overflows") : std::to_string(product)) +
                             " does not match tensor.bsize " + std::to_string(t.bsize));
  if (!t.data) throw std::runtime_error("[zorvane.load_gguf] NULL tensor data pointer for " + name);
  add_array(result, name, view_or_copy(result, t, name, t.bsize, mx::uint8, shape, zero_copy, ctx));

  const std::string_view suffix = ".weight";
  std::string_view prefix = name;
  if (name.size() >= 8 && prefix.substr(name.size() - suffix.size()) == suffix)
    prefix.remove_suffix(suffix.size());
  const std::string scales =
      zq_allocating("a placeholder's name", [&] { return std::string(prefix) + ".scales"; });
  mx::array placeholder = allocated_array(1, {1}, mx::uint8, "the placeholder ", scales);
  placeholder.data<uint8_t>()[0] = 0;
  add_array(result, scales, std::move(placeholder));
  zq_allocating("the list of codecs", [&] { result.codecs.emplace_back(name, codec); });
}

// A GGUF tensor type as the format names it, with its number: "F64 (28)".
// Numbers the format retired or never assigned show as "unknown (N)".
std::string tensor_type_text(uint32_t type) {
  const std::string number = " (" + std::to_string(type) + ")";
  std::string name = gguf_get_tensor_type_name(type);
  if (name == "unknown" || name.rfind("removed_", 0) == 0) return "unknown" + number;
  name.resize(std::min(name.find(' '), name.size()));  // "q4_2 deprecated" -> "q4_2"
  for (char& ch : name) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return name + number;
}

void read_tensors(const std::shared_ptr<gguf_ctx>& ctx, GgufLoadResult& result, bool zero_copy,
                  const std::string& path) {
  gguf_tensor t;
  while (gguf_get_tensor(ctx.get(), &t)) {
    const std::string name = text_of(t.name, t.name_len, "a tensor's name");
    zq_allocating("the list of shapes", [&] {
      result.shapes.emplace_back(name, std::vector<int64_t>(t.dims, t.dims + t.ndim));
    });
    if (auto row = block_row(t.type)) {
      load_block_tensor(result, t, row->weights_per_block, row->bytes_per_block, row->codec,
                        name, zero_copy, ctx);
    } else if (auto dtype = plain_dtype(t.type)) {
      mx::Shape shape = mlx_shape(t, name);
      if (!t.data)
        throw std::runtime_error("[zorvane.load_gguf] NULL tensor data pointer for " + name);
      add_array(result, name,
                view_or_copy(result, t, name, t.bsize, *dtype, shape, zero_copy, ctx));
    } else {
      throw std::runtime_error("[zorvane.load_gguf] tensor " + name + " has unsupported type " +
                               tensor_type_text(t.type) +
                               ": the types that load are the 19 codecs of codecs() (K-quant, "
                               "legacy and IQ), MXFP4, NVFP4, F32, F16, BF16, I8, I16 and I32");
    }
  }
  if (gguf_failed(ctx.get())) throw_malformed(ctx.get(), path);
}

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Why `path` cannot be read as a GGUF file, judged from its first bytes; empty
// when its header looks sound.
std::string header_problem(int fd) {
  uint8_t head[GGUF_HEADER_SIZE];
  ssize_t n;
  do n = ::pread(fd, head, sizeof(head), 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::string("cannot be read (") + std::strerror(errno) + ")";
  const size_t seen = std::min<size_t>(size_t(n), 4);
  if (std::memcmp(head, "GGUF", seen) != 0) {
    std::string magic;
    char hex[4];
    for (size_t i = 0; i < seen; ++i) {
      std::snprintf(hex, sizeof(hex), i ? " %02x" : "%02x", unsigned(head[i]));
      magic += hex;
    }
    return "is not a GGUF file (magic " + magic + ", expected 47 47 55 46 \"GGUF\")";
  }
  if (uint64_t(n) < GGUF_HEADER_SIZE)
    return "is truncated at offset " + std::to_string(n) + " (a GGUF header needs " +
           std::to_string(GGUF_HEADER_SIZE) + " bytes)";
  return "";
}

// Refuses, before anything can block, a path that holds a NUL byte or does not
// name a readable regular GGUF file.
void check_path(const std::string& path) {
  if (const size_t nul = path.find('\0'); nul != std::string::npos)
    throw std::runtime_error("[zorvane.load_gguf] path holds a NUL byte at offset " +
                             std::to_string(nul) + " (after \"" + path.substr(0, nul) +
                             "\"); no file name can contain one");
  // Non-blocking: opening a FIFO with no writer would otherwise wait for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    throw std::invalid_argument("[zorvane.load_gguf] failed to open " + path + ": " +
                                std::strerror(errno));
  struct stat st;
  std::string problem;
  if (::fstat(fd, &st) != 0)
    problem = std::string("cannot be examined (") + std::strerror(errno) + ")";
  else if (!S_ISREG(st.st_mode))
    problem = std::string("is ") + file_kind(st.st_mode) + ", not a GGUF file";
  else
    problem = header_problem(fd);
  ::close(fd);
  if (!problem.empty()) throw std::runtime_error("[zorvane.load_gguf] " + path + " " + problem);
}

}  // namespace

GgufLoadResult load_gguf(const std::string& path, bool zero_copy) {
  GgufLoadResult result;
  // Every allocation below names its purpose; the fallback is for what slips through.
  zq_name_failures("load_gguf", "the loader's lists", [&] {
    check_path(path);
    gguf_ctx* raw = gguf_open_ro(path.c_str());
    if (!raw && errno == ENOMEM)
      throw ZqAllocError("", "ran out of memory for the reader of the file and its mapping.");
    if (!raw)
      throw std::runtime_error("[zorvane.load_gguf] gguf_open_ro failed for " + path + ": " +
                               std::strerror(errno));
    // A failure to make the shared pointer closes the reader.
    const auto ctx = zq_allocating("the reader of the file",
                                   [&] { return std::shared_ptr<gguf_ctx>(raw, gguf_close); });
    read_metadata(ctx.get(), result, path);
    read_tensors(ctx, result, zero_copy, path);
  });
  return result;
}

}  // namespace zorvane
