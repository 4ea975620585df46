/*
 * Reads, writes, prints and converts GGUF files through one context that maps the whole file into
 * memory. Reading is a cursor walk in file order. gguf_rewind puts the cursor after the header,
 * and each gguf_get_key must be followed by gguf_do_with_value or gguf_print_value to step over
 * its value. gguf_get_tensor hands out tensor infos only once every key is consumed, and it works
 * out the aligned data offset on its first call. Writing appends records through a descriptor
 * opened for append, then remaps and bumps the counts in the mapped header, so keys must come
 * before tensor infos, which come before data.
 */
#include "io/gguflib.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/dequant.h"
#include "core/zq_types.h"

// Every multi-byte field is copied out in host byte order, so the build refuses a big-endian
// target rather than misreading files.
static_assert(std::endian::native == std::endian::little, "GGUF fields are read in place");

namespace zorvane {

// Indexed by metadata value type id; gguf_get_value_type_name range-checks the id before indexing.
const char* const gguf_value_name[13] = {"uint8",  "int8",   "uint16", "int16", "uint32",
                                         "int32",  "float32", "bool",  "string", "array",
                                         "uint64", "int64",  "float64"};

// Indexed by tensor type id: name, values per block and bytes per block. Entries with zero values
// per block leave a tensor's bsize at 0 in gguf_get_tensor.
const gguf_tensor_type_features gguf_tensor_type_features_table[GGUF_TENSOR_TYPE_COUNT] = {
    {"f32", 1, 4},          {"f16", 1, 2},          {"q4_0", 32, 18},
    {"q4_1", 32, 20},       {"q4_2 deprecated", 0, 0}, {"q4_3 deprecated", 0, 0},
    {"q5_0", 32, 22},       {"q5_1", 32, 24},       {"q8_0", 32, 34},
    {"q8_1", 32, 40},       {"q2_k", 256, 84},      {"q3_k", 256, 110},
    {"q4_k", 256, 144},     {"q5_k", 256, 176},     {"q6_k", 256, 210},
    {"q8_k", 256, 292},     {"iq2_xxs", 256, 66},   {"iq2_xs", 256, 74},
    {"iq3_xxs", 256, 98},   {"iq1_s", 256, 50},     {"iq4_nl", 32, 18},
    {"iq3_s", 256, 110},    {"iq2_s", 256, 82},     {"iq4_xs", 256, 136},
    {"i8", 1, 1},           {"i16", 1, 2},          {"i32", 1, 4},
    {"i64", 1, 8},          {"f64", 1, 8},          {"iq1_m", 256, 56},
    {"bf16", 1, 2},         {"removed_31", 0, 0},   {"removed_32", 0, 0},
    {"removed_33", 0, 0},   {"tq1_0", 256, 54},     {"tq2_0", 256, 66},
    {"removed_36", 0, 0},   {"removed_37", 0, 0},   {"removed_38", 0, 0},
    {"mxfp4", 32, 17},      {"nvfp4", 64, 36},      {"q1_0", 128, 18},
};

namespace {

// Width of a scalar value type; 0 for string, array and unknown types.
constexpr uint8_t kScalarWidth[13] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

// memcpy makes the read legal at any alignment, since fields follow variable-length names and sit
// at arbitrary offsets in the mapping.
uint32_t rd32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t rd64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Records the first reason the file is refused; always returns 0.
[[gnu::format(printf, 2, 3)]] int fail(gguf_ctx* ctx, const char* fmt, ...) {
  // Only the first message is kept, so the reported reason is the check that failed first, not a
  // later one that cascaded from it.
  if (!ctx->error[0]) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(ctx->error, sizeof(ctx->error), fmt, ap);
    va_end(ap);
  }
  // errno is set on every call, even when an earlier message is kept, so each refusal reports
  // EINVAL to its caller.
  errno = EINVAL;
  // Returning 0 lets callers write "return fail(...)" from functions that return a length, a count
  // or a bool.
  return 0;
}

// A record that starts at `off` but does not end inside the file.
int truncated(gguf_ctx* ctx, const char* what, uint64_t off) {
  return fail(ctx, "%s runs past the end of the file (record at offset %llu, file of %llu bytes)",
              what, (unsigned long long)off, (unsigned long long)ctx->mapping_size);
}

// Yields 0 for an offset past the end, so each following "left < n" check refuses instead of the
// subtraction wrapping around.
uint64_t left_at(const gguf_ctx* ctx, uint64_t off) {
  return off <= ctx->mapping_size ? ctx->mapping_size - off : 0;
}

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Loops until every byte is written, because write() may move fewer bytes than asked.
bool write_all(int fd, const void* data, uint64_t len) {
  auto p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    // write() moves at most ~2 GiB per call on Linux; ask for 1 GiB at a time.
    size_t chunk = len > (uint64_t(1) << 30) ? size_t(1) << 30 : size_t(len);
    ssize_t n = ::write(fd, p, chunk);
    if (n < 0) {
      // A signal before any byte moved is retried rather than reported.
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write would loop forever, so it becomes an EIO failure.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    p += n;
    len -= uint64_t(n);
  }
  return true;
}

// Length of the value at `off`, checking every byte of it against the mapping.
uint64_t value_extent(gguf_ctx* ctx, uint32_t type, uint64_t off, uint32_t depth) {
  // A valid value never has length 0 (scalars take at least 1 byte, strings 8, arrays 12), so
  // callers read a 0 return as failure.
  const uint64_t left = left_at(ctx, off);
  if (type > GGUF_VALUE_TYPE_FLOAT64) return fail(ctx, "unknown metadata value type %u", type);
  if (type == GGUF_VALUE_TYPE_STRING) {
    if (left < 8) return truncated(ctx, "metadata string", off);
    uint64_t n = rd64(ctx->mapping + off);
    // Compared against the bytes left after the length field, so a huge n cannot overflow an
    // addition.
    if (n > left - 8) return truncated(ctx, "metadata string", off);
    return 8 + n;
  }
  if (type != GGUF_VALUE_TYPE_ARRAY) {
    if (left < kScalarWidth[type]) return truncated(ctx, "metadata value", off);
    return kScalarWidth[type];
  }
  // depth counts enclosing arrays, bounding recursion on crafted nesting.
  if (depth >= GGUF_MAX_ARRAY_DEPTH) return fail(ctx, "metadata arrays nest too deeply");
  // The array header is a 4-byte element type plus an 8-byte count.
  if (left < 12) return truncated(ctx, "metadata array", off);
  const uint32_t etype = rd32(ctx->mapping + off);
  const uint64_t count = rd64(ctx->mapping + off + 4);
  if (etype > GGUF_VALUE_TYPE_FLOAT64)
    return fail(ctx, "unknown metadata array element type %u", etype);
  const uint64_t body = left - 12;
  if (etype != GGUF_VALUE_TYPE_STRING && etype != GGUF_VALUE_TYPE_ARRAY) {
    // Division instead of count * width keeps the test free of overflow. Example: 100 bytes of
    // body with uint32 elements allow at most 25.
    if (count > body / kScalarWidth[etype])
      return truncated(ctx, "metadata array", off);
    return 12 + count * kScalarWidth[etype];
  }
  // Every string element takes at least 8 bytes and every array element 12:
  // a count that cannot fit is refused before the walk.
  if (count > body / (etype == GGUF_VALUE_TYPE_STRING ? 8 : 12))
    return truncated(ctx, "metadata array", off);
  // Variable-length elements are each walked and bounds-checked; one failure returns 0 at once.
  uint64_t pos = off + 12;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t n = value_extent(ctx, etype, pos, depth + 1);
    if (n == 0) return 0;
    pos += n;
  }
  return pos - off;
}

// Walks a value already known to lie in the mapping; returns its length.
uint64_t walk_value(gguf_ctx* ctx, uint32_t type, const uint8_t* p, void* privdata,
                    uint64_t in_array, uint64_t array_len, gguf_value_callback callback) {
  // No bounds checks here: gguf_do_with_value runs value_extent over the same bytes first, and
  // this walk relies on that.
  if (type != GGUF_VALUE_TYPE_ARRAY) {
    if (callback) callback(privdata, type, p, in_array, array_len);
    return gguf_value_len(type, p);
  }
  const uint32_t etype = rd32(p);
  const uint64_t count = rd64(p + 4);
  // Array elements are passed 1-based in in_array with the array's count in array_len; a top-level
  // value gets the caller's values, 0 and 0 from gguf_do_with_value.
  if (callback) callback(privdata, GGUF_VALUE_TYPE_ARRAY_START, p, in_array, count);
  const uint8_t* q = p + 12;
  // Each element's length comes back from the recursive walk, so q steps over nested arrays and
  // strings of any size.
  for (uint64_t i = 1; i <= count; ++i) q += walk_value(ctx, etype, q, privdata, i, count, callback);
  if (callback) callback(privdata, GGUF_VALUE_TYPE_ARRAY_END, nullptr, in_array, count);
  return uint64_t(q - p);
}

// Reads the fixed fields of the tensor info at `off`; `next` is the offset after it.
bool read_tensor_info(gguf_ctx* ctx, uint64_t off, gguf_tensor* out, uint64_t* next) {
  // The first 12 bytes are the 8-byte name length and the 4-byte dimension count that follows the
  // name.
  const uint64_t left = left_at(ctx, off);
  if (left < 12) return truncated(ctx, "tensor info", off);
  const uint64_t name_len = rd64(ctx->mapping + off);
  if (name_len > left - 12) return truncated(ctx, "tensor info", off);
  // Safe to read: the check above guarantees 12 bytes remain after the name's length field and the
  // name.
  const uint32_t ndim = rd32(ctx->mapping + off + 8 + name_len);
  if (ndim > GGUF_TENSOR_MAX_DIM)
    return fail(ctx, "tensor info has %u dimensions (at most %u)", ndim, GGUF_TENSOR_MAX_DIM);
  const uint64_t dims_at = off + 12 + name_len;
  // After the name, each dimension takes 8 bytes, then 4 for the type and 8 for the offset.
  // Example: 2 dimensions need 28 bytes.
  if (left_at(ctx, dims_at) < 8 * uint64_t(ndim) + 12)
    return truncated(ctx, "tensor info", off);
  // out is null during gguf_set_data_offset, which only needs the end of each record.
  if (out) {
    // The name is not NUL-terminated and points into the mapping, so it stays valid only until the
    // next remap or close.
    out->name = reinterpret_cast<const char*>(ctx->mapping + off + 8);
    out->name_len = name_len;
    out->ndim = ndim;
    for (uint32_t i = 0; i < ndim; ++i) out->dims[i] = rd64(ctx->mapping + dims_at + 8 * i);
    out->type = rd32(ctx->mapping + dims_at + 8 * ndim);
    out->offset = rd64(ctx->mapping + dims_at + 8 * ndim + 4);  // relative for now
  }
  *next = dims_at + 8 * uint64_t(ndim) + 12;
  return true;
}

// Clearing header as well lets the append functions detect a failed remap by a null header.
void unmap(gguf_ctx* ctx) {
  if (ctx->mapping) munmap(ctx->mapping, ctx->mapping_size);
  ctx->mapping = nullptr;
  ctx->header = nullptr;
  ctx->mapping_size = 0;
}

// calloc zeroes every field, so error starts empty and data_offset starts at 0, meaning not yet
// computed.
gguf_ctx* open_with(const char* path, int oflags, int read_only) {
  // Non-blocking, so that opening a FIFO cannot hang; the remap then refuses
  // anything but a regular file, where the flag changes nothing.
  int fd = ::open(path, oflags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* ctx = static_cast<gguf_ctx*>(std::calloc(1, sizeof(gguf_ctx)));
  if (!ctx) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  ctx->fd = fd;
  ctx->read_only = read_only;
  ctx->alignment = GGUF_DEFAULT_ALIGNMENT;
  // errno is saved across close and free so the caller sees why the remap failed.
  if (!gguf_remap(ctx)) {
    int saved = errno;
    ::close(fd);
    std::free(ctx);
    errno = saved;
    return nullptr;
  }
  // Loads the key and tensor counts from the freshly mapped header and puts the cursor after it.
  gguf_rewind(ctx);
  return ctx;
}

// An unknown mode means the default mapping; a misspelt one ("shared-ro")
// would otherwise drop the protection asked for without a word.
void warn_unknown_mapping_mode(const char* mode) {
  // exchange makes the warning print once per process, even when several threads open files at
  // once.
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  std::fprintf(stderr,
               "zorvane: ZQ_GGUF_MMAP=\"%s\" is not one of shared_ro, private_ro, private_rw; "
               "GGUF files are mapped the default way (copy-on-write views).\n",
               mode);
}

}  // namespace

// ---- Reader ----------------------------------------------------------------

gguf_ctx* gguf_open_ro(const char* path) { return open_with(path, O_RDONLY, 1); }

// O_APPEND makes each append write go to the current end of the file, whatever the mapping holds.
gguf_ctx* gguf_open(const char* path) { return open_with(path, O_RDWR | O_APPEND, 0); }

int gguf_remap(gguf_ctx* ctx) {
  // Unmapping first means a failure below leaves the context with no mapping and a null header
  // rather than a stale one.
  unmap(ctx);
  struct stat st;
  if (fstat(ctx->fd, &st) != 0) return 0;
  // Only regular files: mapping a device or a pipe could block or have effects.
  if (!S_ISREG(st.st_mode) || st.st_size < 0) {
    errno = EINVAL;
    return 0;
  }
  const uint64_t size = uint64_t(st.st_size);
  // Writable contexts map the file shared and read-write, so header count updates reach the file;
  // views get the same settings.
  int prot = PROT_READ | PROT_WRITE, flags = MAP_SHARED;
  int view_prot = prot, view_flags = flags;
  // Read-only contexts map the file read-only and shared unless a mode picks otherwise. private_rw
  // makes the file mapping private and writable. private_ro keeps views read-only. shared_ro makes
  // views both shared and read-only.
  if (ctx->read_only) {
    const char* mode = std::getenv("ZQ_GGUF_MMAP");
    prot = PROT_READ;
    // Views are handed to callers, who may write through any buffer an array
    // exposes: by default they are copy-on-write, so a write costs this
    // process the pages it touches and never reaches the file, while
    // untouched pages stay shared with the page cache.
    view_prot = PROT_READ | PROT_WRITE;
    view_flags = MAP_PRIVATE;
    if (mode && std::strcmp(mode, "private_rw") == 0) {
      prot = PROT_READ | PROT_WRITE;
      flags = MAP_PRIVATE;
    } else if (mode && std::strcmp(mode, "private_ro") == 0) {
      flags = MAP_PRIVATE;
      view_prot = PROT_READ;
    } else if (mode && std::strcmp(mode, "shared_ro") == 0) {
      view_prot = PROT_READ;
      view_flags = MAP_SHARED;
    } else if (mode && *mode) {  // set but empty counts as unset
      warn_unknown_mapping_mode(mode);
    }
  }
  // A file shorter than the header cannot hold the magic and counts read next; this also keeps
  // mmap from being asked for zero bytes.
  if (size < GGUF_HEADER_SIZE) {
    errno = EINVAL;
    return 0;
  }
  void* p = mmap(nullptr, size, prot, flags, ctx->fd, 0);
  if (p == MAP_FAILED) return 0;
  if (rd32(static_cast<const uint8_t*>(p)) != GGUF_MAGIC) {
    munmap(p, size);
    errno = EINVAL;
    return 0;
  }
  ctx->mapping = static_cast<uint8_t*>(p);
  ctx->header = static_cast<gguf_file_header*>(p);
  ctx->mapping_size = size;
  // The chosen protections and flags are kept in the context for mappings made from it later.
  ctx->map_prot = prot;
  ctx->map_flags = flags;
  ctx->view_prot = view_prot;
  ctx->view_flags = view_flags;
  return 1;
}

void gguf_close(gguf_ctx* ctx) {
  if (!ctx) return;
  unmap(ctx);
  ::close(ctx->fd);
  std::free(ctx);
}

// Also clears the recorded error, so a failed walk can be restarted from the first key.
void gguf_rewind(gguf_ctx* ctx) {
  ctx->cursor = GGUF_HEADER_SIZE;
  ctx->left_kv = ctx->header->metadata_kv_count;
  ctx->left_tensors = ctx->header->tensor_count;
  ctx->error[0] = 0;
}

int gguf_get_key(gguf_ctx* ctx, gguf_key_info* out) {
  // Returns 0 both when the keys are used up and after a failure; gguf_failed tells the two apart.
  if (gguf_failed(ctx) || ctx->left_kv == 0) return 0;
  const uint64_t left = left_at(ctx, ctx->cursor);
  // A key record needs at least its 8-byte name length and 4-byte type.
  if (left < 12) return truncated(ctx, "key record", ctx->cursor);
  const uint8_t* rec = ctx->mapping + ctx->cursor;
  const uint64_t name_len = rd64(rec);
  if (name_len > left - 12) return truncated(ctx, "key record", ctx->cursor);
  const uint32_t type = rd32(rec + 8 + name_len);
  // The alignment is captured while the key is read, so gguf_set_data_offset uses it without the
  // caller looking at values.
  if (name_len == 17 && type == GGUF_VALUE_TYPE_UINT32 &&
      std::memcmp(rec + 8, "general.alignment", 17) == 0) {
    // The 4 bytes of the value are checked here because they are read at once, before any extent
    // check.
    if (left - 12 - name_len < 4) return truncated(ctx, "key record", ctx->cursor);
    const uint32_t alignment = rd32(rec + 12 + name_len);
    if (!is_power_of_two(alignment))
      return fail(ctx, "general.alignment %u is not a power of two", alignment);
    ctx->alignment = alignment;
  }
  ctx->left_kv--;
  out->name = reinterpret_cast<const char*>(rec + 8);
  out->name_len = name_len;
  out->type = type;
  // The cursor stops at the start of the value. The caller must advance it past the value with
  // gguf_do_with_value before the next call, or the value bytes would be read as the next key.
  ctx->cursor += name_len + 12;
  out->value = ctx->mapping + ctx->cursor;
  return 1;
}

uint64_t gguf_value_extent(gguf_ctx* ctx, uint32_t type, uint64_t offset) {
  if (gguf_failed(ctx)) return 0;
  return value_extent(ctx, type, offset, 0);
}

int gguf_do_with_value(gguf_ctx* ctx, uint32_t type, const void* value, void* privdata,
                       uint64_t in_array, uint64_t array_len, gguf_value_callback callback) {
  auto p = static_cast<const uint8_t*>(value);
  // Allows a pointer exactly at the end; value_extent then refuses it as truncated.
  if (p < ctx->mapping || uint64_t(p - ctx->mapping) > ctx->mapping_size)
    return fail(ctx, "metadata value lies outside the file");
  const uint64_t off = uint64_t(p - ctx->mapping);
  // The whole value, with every nested element, is bounds-checked before walk_value touches it.
  const uint64_t len = gguf_value_extent(ctx, type, off);
  if (len == 0) return 0;
  walk_value(ctx, type, p, privdata, in_array, array_len, callback);
  // Moving the cursor past the value is what lets the next gguf_get_key find the following record.
  ctx->cursor = off + len;
  return 1;
}

int gguf_skip_key_values_section(gguf_ctx* ctx) {
  gguf_key_info key;
  while (gguf_get_key(ctx, &key)) {
    // A null callback only steps the cursor over each value.
    if (!gguf_do_with_value(ctx, key.type, key.value, nullptr, 0, 0, nullptr)) return 0;
  }
  // gguf_get_key returns 0 both at the end and on failure, so the recorded error decides the
  // result.
  return !gguf_failed(ctx);
}

int gguf_set_data_offset(gguf_ctx* ctx) {
  // Needs every key consumed and no tensor info read yet, so the cursor sits on the first tensor
  // info.
  if (ctx->left_kv != 0 || ctx->left_tensors != ctx->header->tensor_count) {
    errno = EINVAL;
    return 0;
  }
  uint64_t pos = ctx->cursor;
  for (uint64_t i = 0; i < ctx->left_tensors; ++i) {
    if (!read_tensor_info(ctx, pos, nullptr, &pos)) return 0;
  }
  // The data section starts at the next multiple of the alignment. Example: infos ending at 1000
  // with alignment 32 give 1000 + 24 = 1024.
  ctx->data_offset = pos + gguf_get_alignment_padding(ctx->alignment, pos);
  return 1;
}

int gguf_get_tensor(gguf_ctx* ctx, gguf_tensor* out) {
  if (gguf_failed(ctx) || ctx->left_tensors == 0 || ctx->left_kv != 0) {
    out->name = nullptr;
    return 0;
  }
  // A real data offset is never 0 because the header comes first, so 0 marks it as not yet
  // computed.
  if (ctx->data_offset == 0 && !gguf_set_data_offset(ctx)) {
    out->name = nullptr;
    return 0;
  }
  uint64_t next;
  if (!read_tensor_info(ctx, ctx->cursor, out, &next)) {
    out->name = nullptr;
    return 0;
  }
  // The cursor and count advance before the checks below, but any failure there is recorded, so
  // later calls stop.
  ctx->left_tensors--;
  ctx->cursor = next;
  if (out->type >= GGUF_TENSOR_TYPE_COUNT) {
    out->name = nullptr;
    return fail(ctx, "tensor type id %u is unknown", out->type);
  }
  // An info with zero dimensions gives a count of 1.
  uint64_t n = 1;
  for (uint32_t i = 0; i < out->ndim; ++i) {
    if (__builtin_mul_overflow(n, out->dims[i], &n)) {
      out->name = nullptr;
      return fail(ctx, "tensor element count overflows 64 bits");
    }
  }
  out->num_weights = n;
  const gguf_tensor_type_features& f = gguf_tensor_type_features_table[out->type];
  out->bsize = 0;
  if (f.items_per_block != 0) {
    // Rounds up to whole blocks. Example: 300 values in 256-value blocks need 2 blocks.
    const uint64_t blocks = n / f.items_per_block + (n % f.items_per_block != 0);
    if (__builtin_mul_overflow(blocks, uint64_t(f.bytes_per_block), &out->bsize)) {
      out->name = nullptr;
      return fail(ctx, "tensor byte size overflows 64 bits");
    }
  }
  const uint64_t relative = out->offset;
  // The stored offset is relative to the data section; it is made absolute here, and the whole
  // byte range must then lie inside the file.
  if (__builtin_add_overflow(relative, ctx->data_offset, &out->offset) ||
      out->offset > ctx->mapping_size || out->bsize > ctx->mapping_size - out->offset) {
    out->name = nullptr;
    return fail(ctx, "tensor data lies outside the file");
  }
  out->data = ctx->mapping + out->offset;
  return 1;
}

uint64_t gguf_get_alignment_padding(uint64_t alignment, uint64_t offset) {
  // Gives the bytes needed to reach the next multiple; alignment must be nonzero. Example:
  // alignment 32 and offset 100 give (32 - 4) % 32 = 28, and offset 96 gives 0.
  return (alignment - offset % alignment) % alignment;
}

uint64_t gguf_value_len(uint32_t type, const void* value) {
  // The string length is read without bounds checks; pass only values already checked by
  // gguf_value_extent.
  if (type == GGUF_VALUE_TYPE_STRING) return 8 + rd64(static_cast<const uint8_t*>(value));
  // Arrays and unknown types give 0; walk_value measures arrays itself.
  if (type > GGUF_VALUE_TYPE_FLOAT64) return 0;
  return kScalarWidth[type];
}

const char* gguf_get_value_type_name(uint32_t type) {
  return type <= GGUF_VALUE_TYPE_FLOAT64 ? gguf_value_name[type] : "unknown";
}

const char* gguf_get_tensor_type_name(uint32_t type) {
  return type < GGUF_TENSOR_TYPE_COUNT ? gguf_tensor_type_features_table[type].name : "unknown";
}

const gguf_tensor_type_features* gguf_get_tensor_type_features(uint32_t type) {
  return type < GGUF_TENSOR_TYPE_COUNT ? &gguf_tensor_type_features_table[type] : nullptr;
}

// ---- Writer ----------------------------------------------------------------

namespace {

// The source of all padding; longer runs are written in several pieces.
const uint8_t padding_data[1024] = {};

// Padding longer than the zero buffer is written one buffer-sized piece at a time.
bool write_padding(int fd, uint64_t len) {
  while (len > 0) {
    uint64_t n = len < sizeof(padding_data) ? len : sizeof(padding_data);
    if (!write_all(fd, padding_data, n)) return false;
    len -= n;
  }
  return true;
}

}  // namespace

gguf_ctx* gguf_create(const char* path, int flags) {
  // Without GGUF_OVERWRITE, "wx" refuses an existing file instead of truncating it.
  FILE* f = std::fopen(path, (flags & GGUF_OVERWRITE) ? "w" : "wx");
  if (!f) return nullptr;
  // The new file holds only a header with zero key and tensor counts, which the appends then
  // raise.
  const gguf_file_header header{GGUF_MAGIC, 3, 0, 0};
  const size_t written = std::fwrite(&header, 1, sizeof(header), f);
  // fclose is checked as well, because buffered header bytes may fail to reach the file only when
  // the stream is flushed.
  if (std::fclose(f) != 0 || written != sizeof(header)) return nullptr;
  // The file is reopened read-write and mapped, so the appends can update counts in the mapped
  // header.
  return gguf_open(path);
}

int gguf_append_kv(gguf_ctx* ctx, const char* name, uint64_t name_len, uint32_t type,
                   const void* value, uint64_t value_len) {
  if (!ctx->header) {  // a failed remap left nothing to update
    errno = EBADF;
    return 0;
  }
  // Readers expect every key before the first tensor info, so a key is refused once any tensor
  // info exists.
  if (ctx->header->tensor_count != 0) {
    errno = EINVAL;  // keys cannot follow tensor infos
    return 0;
  }
  // The alignment key governs where the data goes: take it into the context
  // so that written data is aligned as the reader will look for it.
  const bool is_alignment = name_len == 17 && type == GGUF_VALUE_TYPE_UINT32 &&
                            std::memcmp(name, "general.alignment", 17) == 0;
  uint32_t alignment = 0;
  if (is_alignment) {
    // Checked before anything is written, so an invalid alignment never reaches the file.
    if (value_len != 4) {
      errno = EINVAL;
      return 0;
    }
    std::memcpy(&alignment, value, 4);
    if (!is_power_of_two(alignment)) {
      errno = EINVAL;
      return 0;
    }
  }
  if (!write_all(ctx->fd, &name_len, 8) || !write_all(ctx->fd, name, name_len) ||
      !write_all(ctx->fd, &type, 4) || !write_all(ctx->fd, value, value_len))
    return 0;
  // Remapping picks up the grown file; only then is the count raised in the shared mapping, which
  // writes it to the file.
  if (!gguf_remap(ctx)) return 0;
  ctx->header->metadata_kv_count++;
  if (is_alignment) ctx->alignment = alignment;
  return 1;
}

// The offset is stored as given, relative to the start of the data section, as gguf_get_tensor
// expects.
int gguf_append_tensor_info(gguf_ctx* ctx, const char* name, uint64_t name_len, uint32_t ndim,
                            const uint64_t* dims, uint32_t type, uint64_t offset) {
  if (!ctx->header) {
    errno = EBADF;
    return 0;
  }
  if (ndim > GGUF_TENSOR_MAX_DIM) {
    errno = EINVAL;
    return 0;
  }
  if (!write_all(ctx->fd, &name_len, 8) || !write_all(ctx->fd, name, name_len) ||
      !write_all(ctx->fd, &ndim, 4) || !write_all(ctx->fd, dims, 8 * uint64_t(ndim)) ||
      !write_all(ctx->fd, &type, 4) || !write_all(ctx->fd, &offset, 8))
    return 0;
  if (!gguf_remap(ctx)) return 0;
  ctx->header->tensor_count++;
  return 1;
}

int gguf_append_tensor_data(gguf_ctx* ctx, const void* data, uint64_t len) {
  if (!ctx->header) {  // the padding would be computed from a lost file size
    errno = EBADF;
    return 0;
  }
  // Pads from the current file size, which the last remap recorded. Example: a 1000-byte file with
  // alignment 32 gets 24 zero bytes before the data.
  const uint64_t pad = gguf_get_alignment_padding(ctx->alignment, ctx->mapping_size);
  if (!write_padding(ctx->fd, pad) || !write_all(ctx->fd, data, len)) return 0;
  // Remapping keeps mapping_size equal to the file size, so the next call pads from the right
  // place.
  return gguf_remap(ctx);
}

// ---- Printer ---------------------------------------------------------------

namespace {

void print_value_callback(void* privdata, uint32_t type, const void* value, uint64_t in_array,
                          uint64_t array_len) {
  // privdata points to the item limit per array; 0 means print every item.
  const uint64_t limit = *static_cast<const uint64_t*>(privdata);
  if (limit != 0 && in_array > limit) {
    // Only the first item past the limit prints the summary. Example: limit 30 in an array of 100
    // prints items 1 to 30, then "... 70 more items of 100" at item 31.
    if (in_array == limit + 1)
      std::printf("... %llu more items of %llu", (unsigned long long)(array_len - in_array + 1),
                  (unsigned long long)array_len);
    return;
  }
  auto p = static_cast<const uint8_t*>(value);
  switch (type) {
    case GGUF_VALUE_TYPE_UINT8: std::printf("%u", unsigned(p[0])); break;
    case GGUF_VALUE_TYPE_INT8: std::printf("%d", int(int8_t(p[0]))); break;
    case GGUF_VALUE_TYPE_UINT16: std::printf("%u", unsigned(zq_rd16(p))); break;
    case GGUF_VALUE_TYPE_INT16: std::printf("%d", int(int16_t(zq_rd16(p)))); break;
    case GGUF_VALUE_TYPE_UINT32: std::printf("%u", rd32(p)); break;
    case GGUF_VALUE_TYPE_INT32: std::printf("%d", int32_t(rd32(p))); break;
    case GGUF_VALUE_TYPE_FLOAT32: std::printf("%f", double(zq_bits_f32(rd32(p)))); break;
    case GGUF_VALUE_TYPE_BOOL:
      if (p[0] <= 1) std::printf("%s", p[0] ? "true" : "false");
      else std::printf("Invalid boolean value %d", int(p[0]));
      break;
    case GGUF_VALUE_TYPE_STRING:
      // Written by length: the bytes need not hold a terminator and may exceed INT_MAX.
      std::fwrite(p + 8, 1, rd64(p), stdout);
      break;
    case GGUF_VALUE_TYPE_UINT64: std::printf("%llu", (unsigned long long)rd64(p)); break;
    case GGUF_VALUE_TYPE_INT64: std::printf("%lld", (long long)int64_t(rd64(p))); break;
    case GGUF_VALUE_TYPE_FLOAT64: {
      double d;
      std::memcpy(&d, p, 8);
      std::printf("%lf", d);
      break;
    }
    case GGUF_VALUE_TYPE_ARRAY_START: std::printf("["); break;
    case GGUF_VALUE_TYPE_ARRAY_END: std::printf("]"); break;
    default: std::printf("Unknown type\n"); break;
  }
  // A comma follows each array element except the last; top-level values, where in_array is 0, get
  // none.
  if (in_array != 0 && in_array != array_len) std::printf(", ");
}

}  // namespace

int gguf_print_value(gguf_ctx* ctx, uint32_t type, const void* value, bool full) {
  // Without full, each array is cut off after 30 items.
  uint64_t limit = full ? 0 : 30;
  return gguf_do_with_value(ctx, type, value, &limit, 0, 0, print_value_callback);
}

// ---- Half-precision conversions --------------------------------------------

float from_half(uint16_t bits) { return zq_f16_to_f32(bits); }

uint16_t to_half(float value) {
  const uint32_t u = zq_f32_bits(value);
  // NaN inputs become a quiet half NaN with the sign kept, instead of depending on how the general
  // converter handles payload bits.
  if ((u & 0x7fffffffu) > 0x7f800000u) return uint16_t(((u >> 16) & 0x8000) | 0x7e00);
  return zq_f32_to_f16(value);
}

namespace {

uint16_t to_bf16(float value) {
  const uint32_t b = zq_f32_bits(value);
  if ((b & 0x7fffffffu) > 0x7f800000u) return uint16_t((b >> 16) | 0x40);  // quiet, sign kept
  // Rounds to nearest, ties to even. Example: 0x3f808000 rounds down to 0x3f80, and 0x3f818000
  // rounds up to 0x3f82.
  return uint16_t((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}

}  // namespace

void gguf_store_f16_callback(void* dst, uint64_t idx, float value) {
  // dst is treated as an array of 16-bit halves indexed by the value's position.
  static_cast<uint16_t*>(dst)[idx] = to_half(value);
}

void gguf_store_bf16_callback(void* dst, uint64_t idx, float value) {
  static_cast<uint16_t*>(dst)[idx] = to_bf16(value);
}

// ---- Block converters ------------------------------------------------------

namespace {

// Decodes whole blocks into `vals` and hands out the first `count` values,
// stopping in the middle of the last block when count ends there.
template <int Items, int Bytes, class DecodeBlock>
void convert_blocks(const void* weights, void* dst, uint64_t count, gguf_store_callback store,
                    DecodeBlock decode) {
  // The source must hold enough whole blocks to cover count values.
  auto src = static_cast<const uint8_t*>(weights);
  float vals[Items];
  // src moves one block per outer pass. Example: count 40 with 32-value blocks decodes two blocks,
  // storing 32 values and then 8.
  for (uint64_t i = 0; i < count; src += Bytes) {
    decode(src, vals);
    for (int j = 0; j < Items && i < count; ++j, ++i) {
      // Without a store callback, dst is filled with plain floats.
      if (store) store(dst, i, vals[j]);
      else static_cast<float*>(dst)[i] = vals[j];
    }
  }
}

// One whole block through the library's own float decoder.
template <void (*Decode)(const uint8_t*, float*, size_t), int Items>
void decode_block(const uint8_t* b, float* y) {
  // Adapts a decoder that takes a value count to the one-block signature convert_blocks calls.
  Decode(b, y, Items);
}

}  // namespace

void gguf_q8_0_to_float(const void* w, void* dst, uint64_t count, gguf_store_callback store) {
  convert_blocks<32, 34>(w, dst, count, store, decode_block<dequantize_q8_0<float>, 32>);
}
void gguf_q4_0_to_float(const void* w, void* dst, uint64_t count, gguf_store_callback store) {
  convert_blocks<32, 18>(w, dst, count, store, decode_block<dequantize_q4_0<float>, 32>);
}
void gguf_q4_1_to_float(const void* w, void* dst, uint64_t count, gguf_store_callback store) {
  convert_blocks<32, 20>(w, dst, count, store, decode_block<dequantize_q4_1<float>, 32>);
}
void gguf_q2_k_to_float(const void* w, void* dst, uint64_t count, gguf_store_callback store) {
  convert_blocks<256, 84>(w, dst, count, store, decode_block<dequantize_q2_k<float>, 256>);
}
void gguf_q4_k_to_float(const void* w, void* dst, uint64_t count, gguf_store_callback store) {
  convert_blocks<256, 144>(w, dst, count, store, decode_block<dequantize_q4_k<float>, 256>);
}
void gguf_q6_k_to_float(const void* w, void* dst, uint64_t count, gguf_store_callback store) {
  convert_blocks<256, 210>(w, dst, count, store, decode_block<dequantize_q6_k<float>, 256>);
}

// ---- Tensor converters -----------------------------------------------------

namespace {

using block_converter = void (*)(const void*, void*, uint64_t, gguf_store_callback);

// Only these six block types can be converted; a null result makes alloc_output refuse the tensor.
block_converter block_converter_for(uint32_t type) {
  switch (type) {
    case GGUF_TYPE_Q8_0: return gguf_q8_0_to_float;
    case GGUF_TYPE_Q4_0: return gguf_q4_0_to_float;
    case GGUF_TYPE_Q4_1: return gguf_q4_1_to_float;
    case GGUF_TYPE_Q2_K: return gguf_q2_k_to_float;
    case GGUF_TYPE_Q4_K: return gguf_q4_k_to_float;
    case GGUF_TYPE_Q6_K: return gguf_q6_k_to_float;
    default: return nullptr;
  }
}

bool is_plain_float(uint32_t type) {
  return type == GGUF_TYPE_F32 || type == GGUF_TYPE_F16 || type == GGUF_TYPE_BF16;
}

// A new array of `n` elements of `width` bytes, or null (errno set) when the
// type has no converter or the size does not fit in memory's address range.
void* alloc_output(const gguf_tensor* t, size_t width) {
  // Refused before allocating, so an unsupported type costs no memory.
  if (!is_plain_float(t->type) && !block_converter_for(t->type)) {
    errno = EINVAL;
    return nullptr;
  }
  uint64_t bytes;
  // Sizes above half the address range are refused as ENOMEM before malloc sees them.
  if (__builtin_mul_overflow(t->num_weights, uint64_t(width), &bytes) || bytes > SIZE_MAX / 2) {
    errno = ENOMEM;
    return nullptr;
  }
  // A zero-value tensor still gets a 1-byte block, so null keeps meaning failure.
  return std::malloc(bytes ? size_t(bytes) : 1);
}

// Element i of a plain float tensor, widened exactly to float.
float plain_at(const gguf_tensor* t, uint64_t i) {
  const uint8_t* p = t->data;
  if (t->type == GGUF_TYPE_F32) return zq_bits_f32(rd32(p + 4 * i));
  if (t->type == GGUF_TYPE_F16) return from_half(zq_rd16(p + 2 * i));
  // bf16 is the top half of a float32, so shifting it up by 16 bits widens it exactly.
  return zq_bits_f32(uint32_t(zq_rd16(p + 2 * i)) << 16);
}

}  // namespace

// Returns a malloc'd array that the caller frees, or null with errno set.
float* gguf_tensor_to_float(const gguf_tensor* t) {
  auto* out = static_cast<float*>(alloc_output(t, 4));
  if (!out) return nullptr;
  if (block_converter_for(t->type)) {
    block_converter_for(t->type)(t->data, out, t->num_weights, nullptr);
  } else {
    for (uint64_t i = 0; i < t->num_weights; ++i) out[i] = plain_at(t, i);
  }
  return out;
}

uint16_t* gguf_tensor_to_f16(const gguf_tensor* t) {
  auto* out = static_cast<uint16_t*>(alloc_output(t, 2));
  if (!out) return nullptr;
  if (block_converter_for(t->type)) {
    block_converter_for(t->type)(t->data, out, t->num_weights, gguf_store_f16_callback);
  } else if (t->type == GGUF_TYPE_F16) {
    // Same format on both sides, so the raw halves are copied unchanged.
    std::memcpy(out, t->data, 2 * t->num_weights);
  } else {
    for (uint64_t i = 0; i < t->num_weights; ++i) out[i] = to_half(plain_at(t, i));
  }
  return out;
}

uint16_t* gguf_tensor_to_bf16(const gguf_tensor* t) {
  auto* out = static_cast<uint16_t*>(alloc_output(t, 2));
  if (!out) return nullptr;
  if (block_converter_for(t->type)) {
    block_converter_for(t->type)(t->data, out, t->num_weights, gguf_store_bf16_callback);
  } else if (t->type == GGUF_TYPE_BF16) {
    // bf16 input is copied bit for bit; f32 and f16 inputs are widened to float and then rounded.
    std::memcpy(out, t->data, 2 * t->num_weights);
  } else {
    for (uint64_t i = 0; i < t->num_weights; ++i) out[i] = to_bf16(plain_at(t, i));
  }
  return out;
}

}  // namespace zorvane
