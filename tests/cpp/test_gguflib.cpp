// The GGUF container library: reader, writer, printer and converters.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "io/gguflib.h"

using namespace zorvane;

namespace {

// Holds one gguf_ctx for a scope and closes it in the destructor, so a failed ASSERT that leaves
// the test early still closes the file; operator-> lets the tests read context fields such as
// alignment, error and mapping directly.
struct Ctx {
  gguf_ctx* p;
  explicit Ctx(gguf_ctx* c) : p(c) {}
  ~Ctx() { gguf_close(p); }
  gguf_ctx* operator->() const { return p; }
};

// The process id and the tag keep two tests, or two runs of the binary at once, from writing the
// same file.
std::string temp_path(const char* tag) {
  return ::testing::TempDir() + "zq_gguflib_" + tag + "_" + std::to_string(getpid()) + ".gguf";
}

// Little-endian GGUF bytes, built field by field.
struct Bytes {
  // Each appender copies the value's in-memory bytes onto the end of s and returns the builder, so
  // a whole record can be written as one chain of calls.
  std::string s;
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& u64(uint64_t v) { return raw(&v, 8); }
  // A GGUF string is a uint64 length followed by exactly that many bytes with no terminator, so
  // embedded NULs such as the one in "a\0b" are kept.
  Bytes& str(const std::string& v) { return u64(v.size()).raw(v.data(), v.size()); }
  Bytes& raw(const void* p, size_t n) {
    s.append(static_cast<const char*>(p), n);
    return *this;
  }
  // Always 24 bytes: a uint32 magic, a uint32 version, a uint64 tensor count and a uint64 key
  // count, which is why a file with nothing appended is 24 bytes long.
  Bytes& header(uint64_t tensors, uint64_t kvs, uint32_t version = 3) {
    return u32(GGUF_MAGIC).u32(version).u64(tensors).u64(kvs);
  }
  // Rounds the size up to the next multiple of align with zero bytes; for example, 90 bytes with
  // align 32 become 96.
  Bytes& pad_to(size_t align) {
    s.resize((s.size() + align - 1) / align * align, '\0');
    return *this;
  }
  void write(const std::string& path) const {
    std::ofstream(path, std::ios::binary).write(s.data(), std::streamsize(s.size()));
  }
};

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// A freshly created file with nothing appended holds just the header, and a reader of it sees no
// key, no tensor and no failure.
TEST(GgufReader, EmptyFileAndRefusals) {
  const std::string path = temp_path("empty");
  ::unlink(path.c_str());
  {
    Ctx w(gguf_create(path.c_str(), 0));
    ASSERT_NE(w.p, nullptr);
    // The first writer is still open, so the file exists; flags of 0 do not allow overwriting, and
    // the create fails.
    EXPECT_EQ(gguf_create(path.c_str(), 0), nullptr);  // exists: not overwritten without the flag
  }
  // Checked after w's scope has closed the writer.
  EXPECT_EQ(file_bytes(path).size(), 24u);
  {
    Ctx r(gguf_open_ro(path.c_str()));
    ASSERT_NE(r.p, nullptr);
    gguf_key_info k;
    gguf_tensor t;
    EXPECT_EQ(gguf_get_key(r.p, &k), 0);
    EXPECT_EQ(gguf_get_tensor(r.p, &t), 0);
    EXPECT_FALSE(gguf_failed(r.p));
  }
  // Any version is read; a bad magic or a file shorter than the header is not.
  for (uint32_t version : {0u, 1000u}) {
    // Versions 0 and 1000 both open, so the version field is not checked.
    Bytes().header(0, 0, version).write(path);
    Ctx r(gguf_open_ro(path.c_str()));
    EXPECT_NE(r.p, nullptr) << version;
  }
  // The three refused inputs are a header whose fourth magic byte is changed, a header one byte
  // short of 24, and an empty file; each gives EINVAL.
  std::string bad = Bytes().header(0, 0).s;
  bad[3] = 'X';
  for (const std::string& bytes : {bad, Bytes().header(0, 0).s.substr(0, 23), std::string()}) {
    Bytes{bytes}.write(path);
    errno = 0;
    EXPECT_EQ(gguf_open_ro(path.c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  // The directory does not exist, so the open fails with ENOENT rather than EINVAL.
  EXPECT_EQ(gguf_open_ro("/nonexistent/zq.gguf"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  ::unlink(path.c_str());
}

// Writing is ordered: every key first, then every tensor info, then the tensor data in the same
// order as the infos.
TEST(GgufWriter, RoundTripWithAlignment) {
  const std::string path = temp_path("rt");
  Ctx w(gguf_create(path.c_str(), GGUF_OVERWRITE));
  ASSERT_NE(w.p, nullptr);
  const uint32_t align = 64;
  const uint8_t flag = 2;
  Bytes str;
  str.str(std::string("a\0b", 3));
  // Appending general.alignment changes the writer's alignment at once, as the check on
  // w->alignment shows.
  ASSERT_TRUE(gguf_append_kv(w.p, "general.alignment", 17, GGUF_VALUE_TYPE_UINT32, &align, 4));
  ASSERT_TRUE(gguf_append_kv(w.p, "flag", 4, GGUF_VALUE_TYPE_BOOL, &flag, 1));
  ASSERT_TRUE(gguf_append_kv(w.p, "s", 1, GGUF_VALUE_TYPE_STRING, str.s.data(), str.s.size()));
  EXPECT_EQ(w->alignment, 64u);
  const uint64_t dq[2] = {512, 3}, df[1] = {10};
  // A 512 by 3 Q4_K tensor has 1536 weights, which is 6 blocks of 256; at 144 bytes per block that
  // is 864 bytes.
  const uint64_t q_bytes = 2 * 3 * 144;
  ASSERT_TRUE(gguf_append_tensor_info(w.p, "q", 1, 2, dq, GGUF_TYPE_Q4_K, 0));
  // 864 rounded up to the 64-byte alignment is 896, so the f32 tensor starts at relative offset
  // 896.
  ASSERT_TRUE(gguf_append_tensor_info(w.p, "f", 1, 1, df, GGUF_TYPE_F32, 896));
  errno = 0;
  // Once tensor info has been appended, a further key is refused with EINVAL.
  EXPECT_EQ(gguf_append_kv(w.p, "late", 4, GGUF_VALUE_TYPE_BOOL, &flag, 1), 0);
  EXPECT_EQ(errno, EINVAL);
  std::vector<uint8_t> q(q_bytes);
  for (size_t i = 0; i < q.size(); ++i) q[i] = uint8_t(i * 7);
  float f[10];
  for (int i = 0; i < 10; ++i) f[i] = float(i) - 4.5f;
  ASSERT_TRUE(gguf_append_tensor_data(w.p, q.data(), q.size()));
  ASSERT_TRUE(gguf_append_tensor_data(w.p, f, sizeof(f)));

  Ctx r(gguf_open_ro(path.c_str()));
  ASSERT_NE(r.p, nullptr);
  gguf_key_info k;
  std::vector<std::string> names;
  // Each key's value is walked with no callback before the next key is read, and every walk must
  // succeed.
  while (gguf_get_key(r.p, &k)) {
    names.emplace_back(k.name, k.name_len);
    ASSERT_TRUE(gguf_do_with_value(r.p, k.type, k.value, nullptr, 0, 0, nullptr));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"general.alignment", "flag", "s"}));
  EXPECT_EQ(r->alignment, 64u);
  gguf_tensor t;
  ASSERT_TRUE(gguf_get_tensor(r.p, &t));
  EXPECT_EQ(r->data_offset % 64, 0u);
  EXPECT_EQ(t.offset, r->data_offset);
  EXPECT_EQ(t.num_weights, 1536u);
  EXPECT_EQ(t.bsize, q_bytes);
  EXPECT_EQ(std::memcmp(t.data, q.data(), q_bytes), 0);
  ASSERT_TRUE(gguf_get_tensor(r.p, &t));
  // The writer padded the first tensor's 864 bytes to 896, so the second tensor is found at the
  // offset recorded in its info.
  EXPECT_EQ(t.offset, r->data_offset + 896);
  EXPECT_EQ(t.bsize, 40u);
  EXPECT_EQ(std::memcmp(t.data, f, 40), 0);
  EXPECT_EQ(gguf_get_tensor(r.p, &t), 0);
  EXPECT_FALSE(gguf_failed(r.p));
  ::unlink(path.c_str());
}

// With no alignment key, the writer pads the data to 32 bytes; for example, a 104-byte header and
// key section is followed by 24 zero bytes, so the data starts at 128.
TEST(GgufWriter, PadsToTheDefaultAlignmentAndRefusesBadAlignments) {
  const std::string path = temp_path("pad");
  Ctx w(gguf_create(path.c_str(), GGUF_OVERWRITE));
  const std::string name(64, 'k');
  const uint32_t four = 4;
  ASSERT_TRUE(gguf_append_kv(w.p, name.data(), name.size(), GGUF_VALUE_TYPE_UINT32, &four, 4));
  // The 24-byte header, an 8-byte name length, a 64-byte name, a 4-byte type and a 4-byte value.
  ASSERT_EQ(w->mapping_size, 24u + 8 + 64 + 4 + 4);  // 104
  const uint8_t one = 1;
  ASSERT_TRUE(gguf_append_tensor_data(w.p, &one, 1));
  const std::string bytes = file_bytes(path);
  ASSERT_EQ(bytes.size(), 129u);  // 104 + 24 zero bytes of padding + 1
  EXPECT_EQ(bytes.substr(104, 24), std::string(24, '\0'));
  for (uint32_t bad : {0u, 48u}) {
    errno = 0;
    // Zero and 48, which is not a power of two, are both refused with EINVAL, and the writer's
    // alignment is not changed.
    EXPECT_EQ(gguf_append_kv(w.p, "general.alignment", 17, GGUF_VALUE_TYPE_UINT32, &bad, 4), 0);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(file_bytes(path).size(), 129u);  // nothing written for the refused keys
  ::unlink(path.c_str());
}

// The magic is overwritten on disk behind the writer's back; the next append remaps the file,
// finds no header and fails, and the writer's header stays null.
TEST(GgufWriter, AFailedRemapRefusesLaterAppends) {
  const std::string path = temp_path("remap");
  Ctx w(gguf_create(path.c_str(), GGUF_OVERWRITE));
  {  // spoil the magic: the next remap finds no GGUF header
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.write("XXXX", 4);
  }
  const uint32_t v = 1;
  EXPECT_EQ(gguf_append_kv(w.p, "a", 1, GGUF_VALUE_TYPE_UINT32, &v, 4), 0);
  ASSERT_EQ(w->header, nullptr);
  errno = 0;
  // After a failed remap, every later append is refused with EBADF.
  EXPECT_EQ(gguf_append_kv(w.p, "b", 1, GGUF_VALUE_TYPE_UINT32, &v, 4), 0);
  EXPECT_EQ(errno, EBADF);
  const uint64_t dims[1] = {32};
  EXPECT_EQ(gguf_append_tensor_info(w.p, "t", 1, 1, dims, 0, 0), 0);
  EXPECT_EQ(errno, EBADF);
  const auto before = file_bytes(path).size();
  const uint8_t data[4] = {1, 2, 3, 4};
  errno = 0;
  EXPECT_EQ(gguf_append_tensor_data(w.p, data, 4), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(file_bytes(path).size(), before);  // neither padding nor data written
  ::unlink(path.c_str());
}

// Only a uint32 general.alignment that is a power of two changes the data alignment; a uint64 key
// of the same name is ignored, so the default of 32 applies.
TEST(GgufReader, AlignmentKeyOnlyAsPowerOfTwoUint32) {
  const std::string path = temp_path("align");
  // Returns the context in a unique_ptr, so the Ctx of each temporary is closed at the end of the
  // statement that uses it.
  auto open_with_key = [&](uint32_t type, uint64_t value) {
    Bytes b;
    b.header(1, 1).str("general.alignment").u32(type);
    if (type == GGUF_VALUE_TYPE_UINT32) b.u32(uint32_t(value));
    else b.u64(value);
    b.str("t").u32(1).u64(1).u32(GGUF_TYPE_I8).u64(0).pad_to(256).u8(7);
    b.write(path);
    return std::make_unique<Ctx>(gguf_open_ro(path.c_str()));
  };
  // Gives -1 when skipping the keys or reading the tensor fails; otherwise it gives the tensor's
  // absolute data offset.
  auto data_offset = [](gguf_ctx* c) -> int64_t {
    gguf_tensor t;
    if (!gguf_skip_key_values_section(c) || !gguf_get_tensor(c, &t)) return -1;
    return int64_t(t.offset);
  };
  // The tensor info ends at 24 + 33 + 33 = 90 (with a uint64 key: 94).
  EXPECT_EQ(data_offset(open_with_key(GGUF_VALUE_TYPE_UINT32, 64)->p), 128);
  EXPECT_EQ(data_offset(open_with_key(GGUF_VALUE_TYPE_UINT64, 64)->p), 96);  // ignored: stays 32
  // For both values the reader stops at the key section and records the reason in error.
  for (uint64_t bad : {0, 24}) {
    auto c = open_with_key(GGUF_VALUE_TYPE_UINT32, bad);
    EXPECT_EQ(data_offset(c->p), -1);
    EXPECT_STREQ(c->p->error, ("general.alignment " + std::to_string(bad) +
                               " is not a power of two").c_str());
  }
  ::unlink(path.c_str());
}

TEST(GgufReader, MalformedRecordsStopWithAReason) {
  const std::string path = temp_path("bad");
  // Builds one tensor with ndim dimensions of size dim, the given type and relative offset,
  // followed by padding to 32 and 64 bytes of data.
  auto tensor_file = [](uint32_t ndim, uint64_t dim, uint32_t type, uint64_t rel) {
    Bytes b;
    b.header(1, 0).str("t").u32(ndim);
    for (uint32_t i = 0; i < ndim; ++i) b.u64(dim);
    b.u32(type).u64(rel).pad_to(32).raw(std::string(64, 'x').data(), 64);
    return b;
  };
  // The cases are 9 dimensions; type 42; 17 f32 values, which need 68 of the 64 bytes; an offset
  // of 64 past the data; an offset of all ones; 2^90 elements; 2^62 f32 values, which need 2^64
  // bytes; a count of 2^60 tensors in a short file; and a name length near 2^64.
  struct Case {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {tensor_file(9, 1, GGUF_TYPE_F32, 0), "tensor info has 9 dimensions (at most 8)"},
      {tensor_file(1, 4, 42, 0), "tensor type id 42 is unknown"},
      {tensor_file(1, 17, GGUF_TYPE_F32, 0), "tensor data lies outside the file"},
      {tensor_file(1, 4, GGUF_TYPE_F32, 64), "tensor data lies outside the file"},
      {tensor_file(1, 4, GGUF_TYPE_F32, ~uint64_t(0)), "tensor data lies outside the file"},
      {tensor_file(3, uint64_t(1) << 30, GGUF_TYPE_F32, 0), "tensor element count overflows 64 bits"},
      {tensor_file(1, uint64_t(1) << 62, GGUF_TYPE_F32, 0), "tensor byte size overflows 64 bits"},
      {Bytes().header(uint64_t(1) << 60, 0).str("t").u32(0).u32(0).u64(0),
       "tensor info runs past the end of the file"},
      {Bytes().header(1, 0).u64(~uint64_t(0) - 4), "tensor info runs past the end of the file"},
  };
  for (const Case& c : cases) {
    c.bytes.write(path);
    Ctx r(gguf_open_ro(path.c_str()));
    ASSERT_NE(r.p, nullptr);
    gguf_tensor t;
    errno = 0;
    EXPECT_EQ(gguf_get_tensor(r.p, &t), 0) << c.error;
    EXPECT_EQ(errno, EINVAL);
    // On a failed read the tensor's name is left null.
    EXPECT_EQ(t.name, nullptr);
    // rfind at position 0 tests that the message begins with the expected text, which allows it to
    // carry more detail after it, such as an offset and a file size.
    EXPECT_EQ(std::string(r->error).rfind(c.error, 0), 0u) << r->error;
  }
  // Keys: lengths and counts that reach past the end, unknown types, deep nesting.
  Bytes deep;
  // GGUF_MAX_ARRAY_DEPTH arrays, each holding one array, around a final empty uint8 array; the
  // reader refuses this as nested too deeply.
  deep.header(0, 1).str("k").u32(GGUF_VALUE_TYPE_ARRAY);
  for (uint32_t i = 0; i < GGUF_MAX_ARRAY_DEPTH; ++i) deep.u32(GGUF_VALUE_TYPE_ARRAY).u64(1);
  deep.u32(GGUF_VALUE_TYPE_UINT8).u64(0);
  // The cases are a name length of 1000 in a 33-byte file; a string of 2^62 bytes; 2^61 uint64
  // values, which need 2^64 bytes; a string array whose second string is missing; value type 13;
  // and array element type 13, which is refused before its huge count is used.
  struct KeyCase {
    Bytes bytes;
    const char* error;
  } keys[] = {
      {Bytes().header(0, 1).u64(1000).raw("k", 1), "key record runs past the end of the file"},
      {Bytes().header(0, 1).str("k").u32(GGUF_VALUE_TYPE_STRING).u64(uint64_t(1) << 62),
       "metadata string runs past the end of the file"},
      {Bytes().header(0, 1).str("k").u32(GGUF_VALUE_TYPE_ARRAY).u32(GGUF_VALUE_TYPE_UINT64).u64(
           uint64_t(1) << 61),
       "metadata array runs past the end of the file"},
      {Bytes().header(0, 1).str("k").u32(GGUF_VALUE_TYPE_ARRAY).u32(GGUF_VALUE_TYPE_STRING).u64(2).str("ab").u64(3),
       "metadata string runs past the end of the file"},
      {Bytes().header(0, 1).str("k").u32(13).u64(0), "unknown metadata value type 13"},
      {Bytes().header(0, 1).str("k").u32(GGUF_VALUE_TYPE_ARRAY).u32(13).u64(~uint64_t(0)),
       "unknown metadata array element type 13"},
      {deep, "metadata arrays nest too deeply"},
  };
  {  // a truncated record says where it starts and how long the file is
    Bytes().header(0, 1).u64(1000).raw("k", 1).write(path);
    Ctx r(gguf_open_ro(path.c_str()));
    EXPECT_EQ(gguf_skip_key_values_section(r.p), 0);
    // Offset 24 is where the key section begins, right after the header; the file is 24 + 8 + 1 =
    // 33 bytes.
    EXPECT_STREQ(r->error,
                 "key record runs past the end of the file (record at offset 24, file of 33 bytes)");
  }
  for (const KeyCase& c : keys) {
    c.bytes.write(path);
    Ctx r(gguf_open_ro(path.c_str()));
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(gguf_skip_key_values_section(r.p), 0) << c.error;
    EXPECT_EQ(std::string(r->error).rfind(c.error, 0), 0u) << r->error;
  }
  ::unlink(path.c_str());
}

// Sizes follow the type's block size and rounding: a Q4_K scalar is one weight but a whole
// 144-byte block; 4096 by 4096 Q4_K is 65536 blocks, or 9437184 bytes; 10 f32 values are 40 bytes.
TEST(GgufReader, TensorSizesFromTheTypeTable) {
  const std::string path = temp_path("sizes");
  Bytes b;
  b.header(4, 0);
  b.str("scalar").u32(0).u32(GGUF_TYPE_Q4_K).u64(0);
  b.str("big").u32(2).u64(4096).u64(4096).u32(GGUF_TYPE_Q4_K).u64(0);
  b.str("f").u32(1).u64(10).u32(GGUF_TYPE_F32).u64(0);
  // Type 4 is listed as q4_2 deprecated, and its size comes out as 0.
  b.str("old").u32(1).u64(32).u32(4).u64(0);
  b.pad_to(32);
  // Every tensor sits at relative offset 0, so the data section only needs room for the largest of
  // them.
  b.s.resize(b.s.size() + 9437184, '\0');
  b.write(path);
  Ctx r(gguf_open_ro(path.c_str()));
  gguf_tensor t;
  const uint64_t want[4][2] = {{1, 144}, {16777216, 9437184}, {10, 40}, {32, 0}};
  for (auto& w : want) {
    ASSERT_TRUE(gguf_get_tensor(r.p, &t)) << r->error;
    EXPECT_EQ(t.num_weights, w[0]);
    EXPECT_EQ(t.bsize, w[1]);
  }
  EXPECT_STREQ(gguf_get_tensor_type_name(4), "q4_2 deprecated");
  EXPECT_STREQ(gguf_get_tensor_type_name(42), "unknown");
  EXPECT_EQ(gguf_get_tensor_type_features(42), nullptr);
  EXPECT_STREQ(gguf_get_value_type_name(13), "unknown");
  ::unlink(path.c_str());
}

// ZQ_GGUF_MMAP picks how the file is mapped and how views of it are mapped; the value must match
// exactly, so PRIVATE_RW behaves as if the variable were unset.
TEST(GgufReader, MappingModes) {
  const std::string path = temp_path("modes");
  Bytes().header(0, 0).write(path);
  struct Mode {
    const char* env;
    int prot, flags, view_prot, view_flags;
  } modes[] = {{nullptr, PROT_READ, MAP_SHARED, PROT_READ | PROT_WRITE, MAP_PRIVATE},
               {"private_rw", PROT_READ | PROT_WRITE, MAP_PRIVATE, PROT_READ | PROT_WRITE,
                MAP_PRIVATE},
               {"private_ro", PROT_READ, MAP_PRIVATE, PROT_READ, MAP_PRIVATE},
               {"shared_ro", PROT_READ, MAP_SHARED, PROT_READ, MAP_SHARED},
               {"PRIVATE_RW", PROT_READ, MAP_SHARED, PROT_READ | PROT_WRITE, MAP_PRIVATE}};
  for (const Mode& m : modes) {
    if (m.env) setenv("ZQ_GGUF_MMAP", m.env, 1);
    else unsetenv("ZQ_GGUF_MMAP");
    Ctx r(gguf_open_ro(path.c_str()));
    EXPECT_EQ(r->map_prot, m.prot) << (m.env ? m.env : "unset");
    EXPECT_EQ(r->map_flags, m.flags);
    EXPECT_EQ(r->view_prot, m.view_prot);
    EXPECT_EQ(r->view_flags, m.view_flags);
    // Only the private mode maps the file writable here, so this write changes the process's copy
    // and not the file, as the final byte comparison shows.
    if (m.prot & PROT_WRITE) r->mapping[4] = 99;  // copy-on-write: never reaches the file
  }
  // Cleared so that later tests get the default mapping.
  unsetenv("ZQ_GGUF_MMAP");
  EXPECT_EQ(file_bytes(path), Bytes().header(0, 0).s);
  ::unlink(path.c_str());
}

// A uint8 array longer than 30 prints 30 items and then a count of the rest, a string prints its
// bytes without quotes, and a bool byte other than 0 or 1 prints as invalid; nothing is printed
// between keys.
TEST(GgufPrinter, LimitsArraysAndPrintsByLength) {
  const std::string path = temp_path("print");
  Bytes b;
  b.header(0, 3).str("a").u32(GGUF_VALUE_TYPE_ARRAY).u32(GGUF_VALUE_TYPE_UINT8).u64(40);
  for (int i = 1; i <= 40; ++i) b.u8(uint8_t(i));
  b.str("s").u32(GGUF_VALUE_TYPE_STRING).str("xyz");
  b.str("b").u32(GGUF_VALUE_TYPE_ARRAY).u32(GGUF_VALUE_TYPE_BOOL).u64(3).u8(0).u8(1).u8(2);
  b.write(path);
  Ctx r(gguf_open_ro(path.c_str()));
  std::string want = "[";
  for (int i = 1; i <= 30; ++i) want += std::to_string(i) + ", ";
  want += "... 10 more items of 40]xyz[false, true, Invalid boolean value 2]";
  ::testing::internal::CaptureStdout();
  gguf_key_info k;
  while (gguf_get_key(r.p, &k)) ASSERT_TRUE(gguf_print_value(r.p, k.type, k.value, false));
  // Flushes stdout so that buffered output is part of what is captured.
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), want);
  ::unlink(path.c_str());
}

TEST(GgufConvert, HalfAndBfloat16Rounding) {
  // Values beyond the half range become infinity with their sign; NaN becomes the quiet NaN
  // 0x7E00, keeping its sign.
  EXPECT_EQ(to_half(1e6f), 0x7C00);
  EXPECT_EQ(to_half(-1e6f), 0xFC00);
  EXPECT_EQ(to_half(std::nanf("")), 0x7E00);
  EXPECT_EQ(to_half(-std::nanf("7")), 0xFE00);
  EXPECT_EQ(to_half(0x1p-24f), 0x0001);  // smallest subnormal
  // 1 + 2^-11 lies halfway between 1.0 and the next half, 1 + 2^-10, and rounds to the even
  // mantissa, which is 1.0.
  EXPECT_EQ(to_half(1.0f + 0x1p-11f), 0x3C00);  // tie to even
  // Every half that is not NaN comes back unchanged through float.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float f = from_half(uint16_t(h));
    if (!std::isnan(f)) ASSERT_EQ(to_half(f), h);
  }
  uint16_t bf[3];
  gguf_store_bf16_callback(bf, 0, 1.0f);
  gguf_store_bf16_callback(bf, 1, -std::nanf(""));
  // 1 + 2^-8 lies halfway between bf16 0x3F80 and 0x3F81 and rounds to the even one, 0x3F80.
  gguf_store_bf16_callback(bf, 2, 1.0f + 0x1p-8f);  // tie to even
  EXPECT_EQ(bf[0], 0x3F80);
  EXPECT_EQ(bf[1], 0xFFC0);
  EXPECT_EQ(bf[2], 0x3F80);
}

TEST(GgufConvert, TensorsToFloatFormats) {
  // q8_0, 40 weights: the first block fully, 8 weights of the second.
  std::vector<uint8_t> q(68);
  // A q8_0 block is a 2-byte half scale followed by 32 int8 values, 34 bytes in all; the scales
  // here are 2.0 and 0.25, and each weight is its scale times its int8.
  const uint16_t half_two = 0x4000, half_quarter = 0x3400;
  std::memcpy(&q[0], &half_two, 2);
  std::memcpy(&q[34], &half_quarter, 2);
  for (int j = 0; j < 32; ++j) q[2 + j] = uint8_t(int8_t(j - 16)), q[36 + j] = uint8_t(j);
  gguf_tensor t{};
  t.type = GGUF_TYPE_Q8_0;
  t.num_weights = 40;
  t.data = q.data();
  // The result comes from malloc and is released with std::free.
  std::unique_ptr<float, decltype(&std::free)> f(gguf_tensor_to_float(&t), std::free);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(f.get()[i], 2.0f * float(i - 16));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f.get()[32 + i], 0.25f * float(i));

  const float plain[3] = {1.0f, std::nanf(""), 65520.0f};
  t = {};
  t.type = GGUF_TYPE_F32;
  t.num_weights = 3;
  t.data = reinterpret_cast<uint8_t*>(const_cast<float*>(plain));
  std::unique_ptr<uint16_t, decltype(&std::free)> bf(gguf_tensor_to_bf16(&t), std::free);
  std::unique_ptr<uint16_t, decltype(&std::free)> h(gguf_tensor_to_f16(&t), std::free);
  EXPECT_EQ(bf.get()[0], 0x3F80);
  EXPECT_EQ(bf.get()[1], 0x7FC0);
  EXPECT_EQ(h.get()[0], 0x3C00);
  EXPECT_EQ(h.get()[1], 0x7E00);
  // 65520 lies halfway between 65504, the largest half, and 65536, and rounds up to infinity.
  EXPECT_EQ(h.get()[2], 0x7C00);

  // These two types have no conversion to float, so each gives null with EINVAL.
  for (uint32_t type : {uint32_t(GGUF_TYPE_Q5_K), uint32_t(GGUF_TYPE_IQ4_NL)}) {
    t.type = type;
    errno = 0;
    EXPECT_EQ(gguf_tensor_to_float(&t), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  t.type = GGUF_TYPE_F32;
  // 2^62 f32 weights need 2^64 bytes, which does not fit in the byte count, so the conversion
  // gives null.
  t.num_weights = uint64_t(1) << 62;  // the byte count overflows
  EXPECT_EQ(gguf_tensor_to_float(&t), nullptr);
}
