// The GGUF container: a reader that walks keys and tensor infos straight out of
// one memory mapping of the file, a writer that appends records to a new file,
// a printer of one metadata value and converters of tensors to float32, float16
// and bfloat16.
//
// Free functions over a heap-allocated context; failures are a null pointer or
// 0 (with errno set), never an exception. The file is untrusted: every record is
// checked against what remains of the mapping before it is read, and a record
// that does not fit makes the reader stop with a reason in `error`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorvane {

constexpr uint32_t GGUF_MAGIC = 0x46554747;  // "GGUF" read little-endian
constexpr uint64_t GGUF_HEADER_SIZE = 24;
constexpr uint32_t GGUF_TENSOR_MAX_DIM = 8;
constexpr uint32_t GGUF_TENSOR_TYPE_COUNT = 42;
constexpr uint32_t GGUF_DEFAULT_ALIGNMENT = 32;
// Arrays of arrays deeper than this are refused: the walker recurses per level.
constexpr uint32_t GGUF_MAX_ARRAY_DEPTH = 16;

enum gguf_value_type : uint32_t {
  GGUF_VALUE_TYPE_UINT8 = 0,
  GGUF_VALUE_TYPE_INT8 = 1,
  GGUF_VALUE_TYPE_UINT16 = 2,
  GGUF_VALUE_TYPE_INT16 = 3,
  GGUF_VALUE_TYPE_UINT32 = 4,
  GGUF_VALUE_TYPE_INT32 = 5,
  GGUF_VALUE_TYPE_FLOAT32 = 6,
  GGUF_VALUE_TYPE_BOOL = 7,
  GGUF_VALUE_TYPE_STRING = 8,
  GGUF_VALUE_TYPE_ARRAY = 9,
  GGUF_VALUE_TYPE_UINT64 = 10,
  GGUF_VALUE_TYPE_INT64 = 11,
  GGUF_VALUE_TYPE_FLOAT64 = 12,
  // Markers passed to a walker callback around the elements of an array.
  GGUF_VALUE_TYPE_ARRAY_START = 100,
  GGUF_VALUE_TYPE_ARRAY_END = 101,
};

enum gguf_tensor_type : uint32_t {
  GGUF_TYPE_F32 = 0,
  GGUF_TYPE_F16 = 1,
  GGUF_TYPE_Q4_0 = 2,
  GGUF_TYPE_Q4_1 = 3,
  GGUF_TYPE_Q5_0 = 6,
  GGUF_TYPE_Q5_1 = 7,
  GGUF_TYPE_Q8_0 = 8,
  GGUF_TYPE_Q8_1 = 9,
  GGUF_TYPE_Q2_K = 10,
  GGUF_TYPE_Q3_K = 11,
  GGUF_TYPE_Q4_K = 12,
  GGUF_TYPE_Q5_K = 13,
  GGUF_TYPE_Q6_K = 14,
  GGUF_TYPE_Q8_K = 15,
  GGUF_TYPE_IQ2_XXS = 16,
  GGUF_TYPE_IQ2_XS = 17,
  GGUF_TYPE_IQ3_XXS = 18,
  GGUF_TYPE_IQ1_S = 19,
  GGUF_TYPE_IQ4_NL = 20,
  GGUF_TYPE_IQ3_S = 21,
  GGUF_TYPE_IQ2_S = 22,
  GGUF_TYPE_IQ4_XS = 23,
  GGUF_TYPE_I8 = 24,
  GGUF_TYPE_I16 = 25,
  GGUF_TYPE_I32 = 26,
  GGUF_TYPE_I64 = 27,
  GGUF_TYPE_F64 = 28,
  GGUF_TYPE_IQ1_M = 29,
  GGUF_TYPE_BF16 = 30,
  GGUF_TYPE_TQ1_0 = 34,
  GGUF_TYPE_TQ2_0 = 35,
  GGUF_TYPE_MXFP4 = 39,
  GGUF_TYPE_NVFP4 = 40,
  GGUF_TYPE_Q1_0 = 41,
};

struct gguf_file_header {
  uint32_t magic;
  uint32_t version;
  uint64_t tensor_count;
  uint64_t metadata_kv_count;
};
static_assert(sizeof(gguf_file_header) == GGUF_HEADER_SIZE);

struct gguf_ctx {
  int fd;
  uint8_t* mapping;          // whole file; null until mapped
  uint64_t mapping_size;     // file size at the last (re)map
  gguf_file_header* header;  // == mapping
  uint64_t left_kv;
  uint64_t left_tensors;
  uint64_t cursor;       // file offset of the next thing to read
  uint64_t data_offset;  // 0 until computed
  uint64_t alignment;
  int read_only;
  // How the file is mapped, and how views of its pages are to be mapped.
  int map_prot;
  int map_flags;
  int view_prot;
  int view_flags;
  // Why reading stopped early on a malformed file; empty while the file is sound.
  char error[160];
};

struct gguf_key_info {
  const char* name;
  uint64_t name_len;
  uint32_t type;
  const void* value;
};

struct gguf_tensor {
  const char* name;
  uint64_t name_len;
  uint32_t type;
  uint32_t ndim;
  uint64_t dims[GGUF_TENSOR_MAX_DIM];
  uint64_t offset;  // absolute file offset of the data
  uint64_t bsize;
  uint64_t num_weights;
  uint8_t* data;
};

struct gguf_tensor_type_features {
  const char* name;
  uint32_t items_per_block;
  uint32_t bytes_per_block;
};

extern const char* const gguf_value_name[13];
extern const gguf_tensor_type_features gguf_tensor_type_features_table[GGUF_TENSOR_TYPE_COUNT];

// ---- Reader ----------------------------------------------------------------

gguf_ctx* gguf_open_ro(const char* path);
gguf_ctx* gguf_open(const char* path);  // read-write, for the writer
int gguf_remap(gguf_ctx* ctx);
void gguf_close(gguf_ctx* ctx);
void gguf_rewind(gguf_ctx* ctx);

// True once the reader has refused a record; ctx->error says why.
inline bool gguf_failed(const gguf_ctx* ctx) { return ctx->error[0] != 0; }

// 1 and `out` filled when a key was read; 0 at the end or on a malformed
// record. The cursor is left on the value: move it past before the next call.
int gguf_get_key(gguf_ctx* ctx, gguf_key_info* out);

// Byte length of the whole value of `type` at file offset `offset` (arrays
// included, elements checked one by one), or 0 with ctx->error set when the
// value reaches past the mapping, nests too deep or has an unknown type.
uint64_t gguf_value_extent(gguf_ctx* ctx, uint32_t type, uint64_t offset);

using gguf_value_callback = void (*)(void* privdata, uint32_t type, const void* value,
                                     uint64_t in_array, uint64_t array_len);

// Walks one value (which must lie in the mapping), calling `callback` (may be
// null) per scalar and around arrays, and moves the cursor past it. Returns 1,
// or 0 without calling anything when the value is malformed.
int gguf_do_with_value(gguf_ctx* ctx, uint32_t type, const void* value, void* privdata,
                       uint64_t in_array, uint64_t array_len, gguf_value_callback callback);

int gguf_skip_key_values_section(gguf_ctx* ctx);
int gguf_get_tensor(gguf_ctx* ctx, gguf_tensor* out);
int gguf_set_data_offset(gguf_ctx* ctx);
uint64_t gguf_get_alignment_padding(uint64_t alignment, uint64_t offset);

// Length of a scalar or string value; 0 for an array or an unknown type. Reads
// a string's count unchecked: use on values already known to lie in the mapping.
uint64_t gguf_value_len(uint32_t type, const void* value);

const char* gguf_get_value_type_name(uint32_t type);
const char* gguf_get_tensor_type_name(uint32_t type);
const gguf_tensor_type_features* gguf_get_tensor_type_features(uint32_t type);

// ---- Writer ----------------------------------------------------------------

constexpr int GGUF_OVERWRITE = 1;

gguf_ctx* gguf_create(const char* path, int flags);
int gguf_append_kv(gguf_ctx* ctx, const char* name, uint64_t name_len, uint32_t type,
                   const void* value, uint64_t value_len);
int gguf_append_tensor_info(gguf_ctx* ctx, const char* name, uint64_t name_len, uint32_t ndim,
                            const uint64_t* dims, uint32_t type, uint64_t offset);
int gguf_append_tensor_data(gguf_ctx* ctx, const void* data, uint64_t len);

// ---- Printer and converters ------------------------------------------------

// Prints the value to stdout (at most 30 array elements unless `full`) and
// moves the cursor past it; 0 when the value is malformed.
int gguf_print_value(gguf_ctx* ctx, uint32_t type, const void* value, bool full);

using gguf_store_callback = void (*)(void* dst, uint64_t idx, float value);

float* gguf_tensor_to_float(const gguf_tensor* tensor);
uint16_t* gguf_tensor_to_f16(const gguf_tensor* tensor);
uint16_t* gguf_tensor_to_bf16(const gguf_tensor* tensor);

void gguf_q8_0_to_float(const void* weights, void* dst, uint64_t count, gguf_store_callback store);
void gguf_q4_0_to_float(const void* weights, void* dst, uint64_t count, gguf_store_callback store);
void gguf_q4_1_to_float(const void* weights, void* dst, uint64_t count, gguf_store_callback store);
void gguf_q2_k_to_float(const void* weights, void* dst, uint64_t count, gguf_store_callback store);
void gguf_q4_k_to_float(const void* weights, void* dst, uint64_t count, gguf_store_callback store);
void gguf_q6_k_to_float(const void* weights, void* dst, uint64_t count, gguf_store_callback store);

void gguf_store_f16_callback(void* dst, uint64_t idx, float value);
void gguf_store_bf16_callback(void* dst, uint64_t idx, float value);

float from_half(uint16_t bits);
uint16_t to_half(float value);

}  // namespace zorvane
