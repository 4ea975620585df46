// libFuzzer harness over the GGUF reader, printer, converters and loader.
//
// Each input is a whole file. With ZQ_FUZZ_EXPECT_ERROR set, every input must
// be refused by the loader with a "[zorvane.load_gguf] " error (replaying the table of
// malformed files); otherwise any outcome but a crash or a sanitizer report is fine.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <mlx/mlx.h>

#include "io/gguflib.h"
#include "io/zorq_gguf.h"

using namespace zorvane;
namespace mx = mlx::core;

namespace {

int g_fd = -1;
bool g_expect_error = false;
volatile uint64_t g_sink = 0;

void touch(void* privdata, uint32_t, const void* value, uint64_t, uint64_t) {
  if (value) g_sink = g_sink + *static_cast<const uint8_t*>(value);
}

void walk_reader(const std::string& path) {
  gguf_ctx* ctx = gguf_open_ro(path.c_str());
  if (!ctx) return;
  gguf_key_info key;
  int printed = 0;
  while (gguf_get_key(ctx, &key)) {
    const bool ok = printed++ < 4 ? gguf_print_value(ctx, key.type, key.value, false)
                                  : gguf_do_with_value(ctx, key.type, key.value, nullptr, 0, 0, touch);
    if (!ok) break;
  }
  gguf_tensor t;
  while (gguf_get_tensor(ctx, &t)) {
    if (t.bsize) g_sink = g_sink + t.data[0] + t.data[t.bsize - 1];
    // Converters over tensors of at most a few MiB of output.
    if (t.num_weights > (uint64_t(1) << 20)) continue;
    void* outs[3] = {gguf_tensor_to_float(&t), gguf_tensor_to_f16(&t), gguf_tensor_to_bf16(&t)};
    for (void* p : outs) std::free(p);
  }
  gguf_close(ctx);
}

void load(const std::string& path, bool zero_copy) {
  try {
    GgufLoadResult r = load_gguf(path, zero_copy);
    if (g_expect_error) {
      std::fprintf(stderr, "a malformed file loaded\n");
      std::abort();
    }
    for (auto& [name, a] : r.arrays) {
      mx::eval(a);
      if (a.nbytes()) g_sink = g_sink + a.data<uint8_t>()[0] + a.data<uint8_t>()[a.nbytes() - 1];
    }
  } catch (const std::exception& e) {
    if (std::strncmp(e.what(), "[zorvane.load_gguf] ", 20) != 0) {
      std::fprintf(stderr, "unexpected error: %s\n", e.what());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_expect_error = std::getenv("ZQ_FUZZ_EXPECT_ERROR") != nullptr;
  g_fd = memfd_create("gguf", 0);
  if (!std::freopen("/dev/null", "w", stdout)) return 1;  // the printer's output
  return g_fd < 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != ssize_t(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(g_fd);
  if (!g_expect_error) walk_reader(path);
  load(path, true);
  load(path, false);
  if (zero_copy_view_count() != 0) {
    std::fprintf(stderr, "views outlived their arrays\n");
    std::abort();
  }
  return 0;
}
