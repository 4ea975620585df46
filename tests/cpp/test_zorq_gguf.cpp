// The GGUF loader, its zero-copy views and the alias checker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <mlx/mlx.h>

#include "gpu/zq_nocopy.h"
#include "io/gguflib.h"
#include "io/zorq_gguf.h"

using namespace zorvane;
namespace mx = mlx::core;

namespace {

// Each test passes its own tag, and the pid keeps test processes that run at the same time on
// separate files.
std::string temp_path(const char* tag) {
  return ::testing::TempDir() + "zq_loader_" + tag + "_" + std::to_string(getpid()) + ".gguf";
}

// Mappings of `path` in this process, one "start-end perms" line each.
std::vector<std::string> mappings_of(const std::string& path) {
  // Each line of the Linux map file ends with the mapped path, if there is one.
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    // Matching by suffix lets an empty path match every line, which the mapping-limit test relies
    // on.
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      out.push_back(line);
  }
  return out;
}

// The permissions ("rw-p", "r--s", ...) of the mapping of `path` that holds `p`.
std::string perms_at(const std::string& path, const void* p) {
  for (const std::string& line : mappings_of(path)) {
    uintptr_t lo, hi;
    char dash;
    std::string perms;
    // Reads "lo-hi perms": the addresses are hex, and `dash` takes the separator.
    std::istringstream(line) >> std::hex >> lo >> dash >> hi >> perms;
    // The range is half-open, so the first byte past a mapping belongs to none.
    if (uintptr_t(p) >= lo && uintptr_t(p) < hi) return perms;
  }
  // An empty string means no mapping of `path` contains p; in_mapping_of tests exactly that.
  return "";
}

bool in_mapping_of(const std::string& path, const void* p) { return !perms_at(path, p).empty(); }

// dims are in GGUF order, type is a GGUF type code, and bytes is the raw payload written as is.
struct Tensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type;
  std::vector<uint8_t> bytes;
};

// A file with the given tensors, each at the next multiple of 32.
void write_file(const std::string& path, const std::vector<Tensor>& tensors) {
  gguf_ctx* w = gguf_create(path.c_str(), GGUF_OVERWRITE);
  ASSERT_NE(w, nullptr);
  const uint32_t v = 7;
  // A single uint32 key-value pair ("k" = 7) goes before the tensor infos.
  ASSERT_TRUE(gguf_append_kv(w, "k", 1, GGUF_VALUE_TYPE_UINT32, &v, 4));
  // Offsets are counted from the start of the data section.
  uint64_t offset = 0;
  for (const Tensor& t : tensors) {
    ASSERT_TRUE(gguf_append_tensor_info(w, t.name.data(), t.name.size(), uint32_t(t.dims.size()),
                                        t.dims.data(), t.type, offset));
    // Rounds each payload up to 32. For the sample tensors, 864 bytes stays 864, and 24 bytes
    // becomes 32, so the offsets are 0, 864 and 896.
    offset += (t.bytes.size() + 31) / 32 * 32;
  }
  // Payloads are appended in the same order as their infos.
  for (const Tensor& t : tensors) ASSERT_TRUE(gguf_append_tensor_data(w, t.bytes.data(), t.bytes.size()));
  gguf_close(w);
}

std::vector<uint8_t> pattern(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  // Values wrap modulo 256, and the seed makes each tensor's bytes differ.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed);
  return v;
}

std::vector<Tensor> sample_tensors() {
  // The payload sizes are sized to the loaded shapes: 2*3*144 bytes for the {512,3} Q4_K tensor, 6
  // floats, and 10 bf16 values.
  return {{"blk.0.w.weight", {512, 3}, GGUF_TYPE_Q4_K, pattern(2 * 3 * 144, 1)},
          {"norm", {6}, GGUF_TYPE_F32, pattern(24, 2)},
          {"bias", {2, 5}, GGUF_TYPE_BF16, pattern(20, 3)}};
}

void expect_bytes(mx::array a, const std::vector<uint8_t>& want) {
  mx::eval(a);
  // The size check comes first, so memcmp never reads past either buffer.
  ASSERT_EQ(a.nbytes(), want.size());
  EXPECT_EQ(std::memcmp(a.data<uint8_t>(), want.data(), want.size()), 0);
}

}  // namespace

TEST(NoCopy, LayoutCheckPassesOnThisMlx) { EXPECT_TRUE(nocopy_available()); }

TEST(NoCopy, WrapsAnonymousRegionsWithAnHonestSize) {
  // 5000 is not a whole number of pages.
  auto r = nocopy_alloc(5000);
  ASSERT_TRUE(r);
  std::memset(r->data, 3, 5000);
  int released = 0;
  {
    auto a = nocopy_wrap_region(*r, {10, 500}, mx::uint8, [&] { ++released; });
    ASSERT_TRUE(a);
    EXPECT_EQ(a->data<uint8_t>(), r->data);
    // The buffer size is the 5000 bytes asked for, not a rounded size.
    EXPECT_EQ(a->buffer_size(), 5000u);
    auto s = mx::sum(mx::astype(*a, mx::int32));
    // 5000 bytes of value 3 sum to 15000.
    EXPECT_EQ(s.item<int32_t>(), 15000);
    EXPECT_EQ(released, 0);
  }
  // The release callback runs exactly once, when the last array over the region goes away.
  EXPECT_EQ(released, 1);
  auto r2 = nocopy_alloc(16);
  // Shape {5} in float32 needs 20 bytes but the region has only 16, so the wrap throws.
  EXPECT_THROW(nocopy_wrap_region(*r2, {5}, mx::float32, [&] { ++released; }), std::invalid_argument);
  EXPECT_EQ(released, 2);  // released while the exception unwound
}

TEST(ZeroCopy, ViewsLiveInFileBackedMappingsUntilFreed) {
  const std::string path = temp_path("views");
  const auto tensors = sample_tensors();
  write_file(path, tensors);
  ASSERT_EQ(zero_copy_view_count(), 0u);
  {
    GgufLoadResult r = load_gguf(path, true);
    // There are four entries for three tensors, but only the three tensors count as views.
    ASSERT_EQ(r.arrays.size(), 4u);
    EXPECT_EQ(zero_copy_view_count(), 3u);
    mx::array w = r.arrays.at("blk.0.w.weight");
    // The GGUF dims {512,3} are reversed to 3 rows, and each 512-element Q4_K row is 2 blocks of
    // 144 bytes, giving 288 bytes.
    EXPECT_EQ(w.shape(), mx::Shape({3, 288}));
    expect_bytes(w, tensors[0].bytes);
    expect_bytes(r.arrays.at("norm"), tensors[1].bytes);
    expect_bytes(r.arrays.at("bias"), tensors[2].bytes);
    // The bf16 dims {2,5} are reversed to the row-major shape {5,2}.
    EXPECT_EQ(r.arrays.at("bias").shape(), mx::Shape({5, 2}));
    for (const char* n : {"blk.0.w.weight", "norm", "bias"})
      EXPECT_TRUE(in_mapping_of(path, r.arrays.at(n).data<uint8_t>())) << n;
    // An evaluated view with its wire dtype and no transforms gives no message.
    EXPECT_TRUE(verify_zero_copy_views({{"w", w}}, {}).empty());
    // Loading the same file again registers a second, separate set of ranges.
    {
      GgufLoadResult again = load_gguf(path, true);
      EXPECT_EQ(zero_copy_view_count(), 6u);
      mx::eval(again.arrays.at("norm"));
      // The second load has its own mapping, so the same tensor sits at another address.
      EXPECT_NE(again.arrays.at("norm").data<uint8_t>(), r.arrays.at("norm").data<uint8_t>());
    }
    // Dropping the second result unregisters its three ranges.
    EXPECT_EQ(zero_copy_view_count(), 3u);
    EXPECT_FALSE(mappings_of(path).empty());
    r.arrays.clear();
    // Clearing the map releases two views. The copy in w keeps the third, and its mapping, alive.
    EXPECT_EQ(zero_copy_view_count(), 1u);  // w is still held here
  }
  EXPECT_EQ(zero_copy_view_count(), 0u);
  // Once w leaves scope, the file has no mapping left.
  EXPECT_TRUE(mappings_of(path).empty());
  ::unlink(path.c_str());
}

TEST(ZeroCopy, ViewsAreCopyOnWriteUnlessAskedToShare) {
  const std::string path = temp_path("cow");
  const auto tensors = sample_tensors();
  write_file(path, tensors);
  std::ifstream before_file(path, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(before_file)), {});
  // nullptr stands for the default mapping mode; the second pass sets shared_ro through the
  // environment.
  for (const char* mode : {static_cast<const char*>(nullptr), "shared_ro"}) {
    if (mode) setenv("ZQ_GGUF_MMAP", mode, 1);
    GgufLoadResult r = load_gguf(path, true);
    mx::array norm = r.arrays.at("norm");
    mx::eval(norm);
    uint8_t* p = norm.data<uint8_t>();
    // The default is a private writable mapping, copy-on-write ("rw-p"). shared_ro is read-only
    // and shared ("r--s").
    EXPECT_EQ(perms_at(path, p), mode ? "r--s" : "rw-p");
    if (!mode) {
      // The write lands in a private page. The comparison after the loop shows the file kept its
      // bytes.
      p[0] ^= 0xff;  // a private copy of the page: the file stays as it was
      EXPECT_EQ(norm.data<uint8_t>()[0], uint8_t(tensors[1].bytes[0] ^ 0xff));
    }
  }
  // Unset so that later loads use the default mode again.
  unsetenv("ZQ_GGUF_MMAP");
  std::ifstream after_file(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_file)), {}), before);
  ::unlink(path.c_str());
}

TEST(ZeroCopy, CopyModeOwnsItsMemory) {
  const std::string path = temp_path("copy");
  const auto tensors = sample_tensors();
  write_file(path, tensors);
  GgufLoadResult r = load_gguf(path, false);
  EXPECT_EQ(zero_copy_view_count(), 0u);
  EXPECT_TRUE(mappings_of(path).empty());
  expect_bytes(r.arrays.at("blk.0.w.weight"), tensors[0].bytes);
  expect_bytes(r.arrays.at("norm"), tensors[1].bytes);
  ::unlink(path.c_str());
}

TEST(ZeroCopy, RefusalsOfTheWrap) {
  // A sparse file: mapping it reads nothing.
  const std::string path = temp_path("sparse");
  {
    std::ofstream f(path, std::ios::binary);
    const gguf_file_header h{GGUF_MAGIC, 3, 0, 0};
    f.write(reinterpret_cast<const char*>(&h), sizeof(h));
  }
  const long page = getpagesize();
  // The file is truncated to 2^31 bytes plus two pages, with no data written, so there is room for
  // a 2^31 - 1 byte view one page in.
  ASSERT_EQ(truncate(path.c_str(), (off_t(1) << 31) + 2 * page), 0);
  std::shared_ptr<gguf_ctx> ctx(gguf_open_ro(path.c_str()), gguf_close);
  ASSERT_TRUE(ctx);
  // A page-aligned address one page into the mapping.
  const uint8_t* at_page = ctx->mapping + page;
  const uint64_t max = (uint64_t(1) << 31) - 1;
  // 2^31 bytes does not fit one int32 dimension and is refused; 2^31 - 1 bytes fits and is
  // wrapped.
  EXPECT_FALSE(try_zero_copy_array(at_page, max + 1, mx::uint8, {int32_t(max)}, ctx));
  EXPECT_TRUE(try_zero_copy_array(at_page, max, mx::uint8, {int32_t(max)}, ctx));
  EXPECT_FALSE(try_zero_copy_array(at_page + 2, 16, mx::float32, {4}, ctx));  // lead 2
  EXPECT_FALSE(try_zero_copy_array(at_page, 0, mx::uint8, {0}, ctx));
  EXPECT_FALSE(try_zero_copy_array(nullptr, 16, mx::uint8, {16}, ctx));
  EXPECT_FALSE(try_zero_copy_array(at_page, 6, mx::float32, {1}, ctx));  // not whole elements
  {
    // The view starts 8 bytes past the page, so the array carries offset 8 into its wrap.
    auto v = try_zero_copy_array(at_page + 8, 16, mx::float32, {2, 2}, ctx);
    ASSERT_TRUE(v);
    // The earlier successful view was a temporary and is already released, so only v counts.
    EXPECT_EQ(zero_copy_view_count(), 1u);
    mx::eval(*v);
    EXPECT_EQ(v->shape(), mx::Shape({2, 2}));
    EXPECT_EQ(v->offset(), 8);
  }
  // A shape that does not match the bytes: MLX throws, and the wrap is released.
  EXPECT_THROW(try_zero_copy_array(at_page, 16, mx::uint8, {3, 3}, ctx), std::exception);
  EXPECT_EQ(zero_copy_view_count(), 0u);
  ::unlink(path.c_str());
}

TEST(ZeroCopy, AliasChecker) {
  const std::string path = temp_path("alias");
  // In Q8_0, each row of 64 elements is 2 blocks of 34 bytes, so w loads as 4 rows of 68 bytes.
  write_file(path, {{"w", {64, 4}, GGUF_TYPE_Q8_0, pattern(4 * 68, 5)},
                    {"n", {8}, GGUF_TYPE_F32, pattern(32, 6)}});
  GgufLoadResult r = load_gguf(path, true);
  mx::array w = r.arrays.at("w"), n = r.arrays.at("n");
  mx::array pending = r.arrays.at("n");  // not evaluated yet
  mx::array as_half = mx::view(w, mx::float16), as_int = mx::view(w, mx::int32);
  // Only the last byte of the last row.
  mx::array tail = mx::slice(w, {3, 67}, {4, 68});
  // astype writes new memory; "owned" is named as transformed but is not reported.
  mx::array owned = mx::astype(n, mx::float16);
  EXPECT_EQ(verify_zero_copy_views({{"p", pending}}, {}),
            std::vector<std::string>{"p: unevaluated (mx.eval the arrays first)"});
  mx::eval({w, n, as_half, as_int, tail, owned});
  // Only as_half is reported for its dtype; as_int is not reported. tail and n are named as
  // transformed but still point into the mapping.
  const std::vector<std::string> want = {
      "as_half: mapped view dtype float16 != wire dtype uint8 (buffer donation through the mapping?)",
      "tail: transformed param still aliases the mapping",
      "n: transformed param still aliases the mapping"};
  EXPECT_EQ(verify_zero_copy_views({{"w", w},
                                    {"as_half", as_half},
                                    {"as_int", as_int},
                                    {"tail", tail},
                                    {"n", n},
                                    {"owned", owned}},
                                   {"tail", "n", "owned"}),
            want);
  r.arrays.clear();
  ::unlink(path.c_str());
}

TEST(Loader, DimensionsBeyondMlxAreRefused) {
  // Sparse files: large enough for the reader's bounds, never read.
  struct Case {
    uint32_t type;
    uint64_t dim, bsize;
    const char* error;
  } cases[] = {
      {GGUF_TYPE_I8, uint64_t(1) << 31, uint64_t(1) << 31,
       "[zorvane.load_gguf] tensor t dimension 2147483648 exceeds 2147483647"},
      {GGUF_TYPE_MXFP4, (uint64_t(1) << 31) + 32, 67108865ull * 17,
       "[zorvane.load_gguf] tensor t dimension 2147483680 exceeds 2147483647"},
      {GGUF_TYPE_Q8_0, (uint64_t(1) << 31) - 32, 67108863ull * 34,
       "[zorvane.load_gguf] block tensor t rows of 2281701342 bytes exceed 2147483647"},
  };
  const std::string path = temp_path("dims");
  for (const Case& c : cases) {
    gguf_ctx* w = gguf_create(path.c_str(), GGUF_OVERWRITE);
    ASSERT_TRUE(gguf_append_tensor_info(w, "t", 1, 1, &c.dim, c.type, 0));
    // The data section starts at the header and info size rounded up to 32.
    const uint64_t data_offset = (w->mapping_size + 31) / 32 * 32;
    gguf_close(w);
    ASSERT_EQ(truncate(path.c_str(), off_t(data_offset + c.bsize)), 0);
    // Both load modes refuse with the same message.
    for (bool zero_copy : {true, false}) {
      try {
        load_gguf(path, zero_copy);
        ADD_FAILURE() << c.error;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
  ::unlink(path.c_str());
}

TEST(ZeroCopy, ManySmallTensorsLeaveMappingsForTheProcess) {
  unsigned long long limit = 0;
  if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    if (std::fscanf(f, "%llu", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  // The test is skipped when the limit cannot be read, or when it is above 262144.
  if (limit == 0 || limit > 262144) GTEST_SKIP() << "mapping limit " << limit;
  // More one-element tensors than half the limit: two mappings a view would use it all.
  const uint64_t n = limit / 2 + 100;
  // 24 bytes for the header (magic, version 3, n tensors, 0 key-value pairs).
  std::string file(24, '\0');
  const gguf_file_header h{GGUF_MAGIC, 3, n, 0};
  std::memcpy(file.data(), &h, sizeof(h));
  auto put = [&file](const void* p, size_t len) { file.append(static_cast<const char*>(p), len); };
  for (uint64_t i = 0; i < n; ++i) {
    char name[16];
    const uint64_t len = uint64_t(std::snprintf(name, sizeof(name), "t%07llu", (unsigned long long)i));
    const uint32_t ndim = 1, type = GGUF_TYPE_F32;
    const uint64_t dim = 1, offset = 32 * i;
    // Info layout: name length u64, name bytes, ndim u32, dim u64, type u32, offset u64.
    put(&len, 8), put(name, len), put(&ndim, 4), put(&dim, 8), put(&type, 4), put(&offset, 8);
  }
  // The data section starts at a multiple of 32.
  file.resize((file.size() + 31) / 32 * 32);
  for (uint64_t i = 0; i < n; ++i) {
    const float v = float(i);
    put(&v, 4);
    // Pads each 4-byte float to 32 bytes, to match offset 32*i.
    file.append(28, '\0');
  }
  const std::string path = temp_path("many");
  std::ofstream(path, std::ios::binary).write(file.data(), std::streamsize(file.size()));

  {
    GgufLoadResult r = load_gguf(path, true);
    ASSERT_EQ(r.arrays.size(), n);
    EXPECT_LE(mappings_of("").size(), limit - limit / 4);  // every line of the map
    // Worked example: with a limit of 65536, n = 32868, the view limit is 16384, and 32868 - 16384
    // = 16484 tensors are copied.
    EXPECT_EQ(zero_copy_view_limit(), limit / 4);
    EXPECT_EQ(zero_copy_view_count(), zero_copy_view_limit());
    EXPECT_EQ(r.copied_at_view_limit, n - zero_copy_view_limit());
    for (uint64_t i : {uint64_t(0), n / 2, n - 1}) {
      char name[16];
      std::snprintf(name, sizeof(name), "t%07llu", (unsigned long long)i);
      mx::array a = r.arrays.at(name);
      // Views and copies alike read back their index.
      EXPECT_EQ(a.item<float>(), float(i)) << name;
    }
  }
  EXPECT_EQ(zero_copy_view_count(), 0u);
  ::unlink(path.c_str());
}
