// extern "C" access to the GGUF writer and converters for the Python tests.
#include <cstdlib>
#include <cstring>

#include "io/gguflib.h"

using namespace zorvane;

extern "C" {

// Opens the file at path through gguf_create with GGUF_OVERWRITE; the pointer returned is the
// context that each entry point below takes as void* and casts back to gguf_ctx.
void* zq_shim_gguf_create(const char* path) { return gguf_create(path, GGUF_OVERWRITE); }

int zq_shim_gguf_append_kv(void* ctx, const char* name, uint64_t name_len, uint32_t type,
                           const void* value, uint64_t value_len) {
  return gguf_append_kv(static_cast<gguf_ctx*>(ctx), name, name_len, type, value, value_len);
}

int zq_shim_gguf_append_tensor_info(void* ctx, const char* name, uint64_t name_len,
                                    uint32_t ndim, const uint64_t* dims, uint32_t type,
                                    uint64_t offset) {
  return gguf_append_tensor_info(static_cast<gguf_ctx*>(ctx), name, name_len, ndim, dims, type,
                                 offset);
}

int zq_shim_gguf_append_tensor_data(void* ctx, const void* data, uint64_t len) {
  return gguf_append_tensor_data(static_cast<gguf_ctx*>(ctx), data, len);
}

// Reads the alignment field of the context directly rather than through a library call.
uint64_t zq_shim_gguf_alignment(void* ctx) { return static_cast<gguf_ctx*>(ctx)->alignment; }

void zq_shim_gguf_close(void* ctx) { gguf_close(static_cast<gguf_ctx*>(ctx)); }

// Converts num_weights weights of `type` at `data` into `dst`.
// out_kind: 0 float32, 1 float16 bits, 2 bfloat16 bits. Returns 0, or -1 when refused.
int zq_shim_gguf_convert(uint32_t type, const uint8_t* data, uint64_t num_weights, int out_kind,
                         void* dst) {
  // Value-initialised, so every field except type, weight count and data stays zero for the
  // converters.
  gguf_tensor t{};
  t.type = type;
  t.num_weights = num_weights;
  t.data = const_cast<uint8_t*>(data);
  // out_kind 0 picks the float converter, 1 the float16 one, and any other value the bfloat16 one.
  void* out = out_kind == 0   ? static_cast<void*>(gguf_tensor_to_float(&t))
              : out_kind == 1 ? static_cast<void*>(gguf_tensor_to_f16(&t))
                              : static_cast<void*>(gguf_tensor_to_bf16(&t));
  // A null result from the converter returns -1 without writing to dst.
  if (!out) return -1;
  // Four bytes per weight for float32, two otherwise: 256 weights with out_kind 1 copy 512 bytes,
  // which dst must hold.
  std::memcpy(dst, out, num_weights * (out_kind == 0 ? 4 : 2));
  std::free(out);
  return 0;
}

}  // extern "C"
