// dsa_sparse_attention: the front's checks, the node, and the launches its
// eval_gpu records on the host backend: the direct or split path, the key
// block tags steered by ZQ_DSA_BK (read once per process, so each setting
// runs in a re-executed child) and ZQ_DSA_SPLIT (read at every evaluation).
// The attention itself is held against numpy in
// tests/python/test_dsa_attention.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>

#include <mlx/mlx.h>

#include "fused/dsa.h"
#include "tests/common/dsa_host.h"

namespace mx = mlx::core;
using namespace zorvane;

namespace {

// Runs f and returns the std::invalid_argument message it throws, or "(accepted)" when it returns.
// Any other exception type passes through to the test, so it fails the test instead of being
// compared.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

// Zero-filled input of shape s, float16 unless a dtype is given, so every case below is fp16
// unless it says otherwise.
mx::array z(mx::Shape s, mx::Dtype t = mx::float16) { return mx::zeros(s, t); }

// A geometry the front accepts: B 1, 64 query heads, qL 2, head dim 512, localL 8, five pooled
// rows, three top-k slots per query row and 64 sinks. Each refusal case edits one or two fields of
// a fresh copy.
struct Args {
  mx::array q = z({1, 64, 2, 512});
  mx::array kv = z({1, 1, 8, 512});
  mx::array pooled = z({1, 5, 512});
  mx::array topk = z({1, 1, 2, 3}, mx::uint32);
  mx::array sinks = z({64}, mx::float32);
  int q_offset = 0, ratio = 4, window = 128;

  // Builds the node on the CPU device with scale 0.04 and reports the refusal text. Nothing is
  // evaluated, so only the front's checks and graph building run.
  std::string call() const {
    return refusal([&] {
      dsa_sparse_attention(q, kv, pooled, topk, sinks, 0.04f, q_offset, ratio, window,
                           mx::Device::cpu);
    });
  }
};

TEST(DsaSparseAttention, FrontRefusals) {
  const std::string p = "[zorvane.dsa_sparse_attention] ";
  // Each message lists all five shapes in argument order, with the edited one in place. The q head
  // count must match the sinks length: q with 32 heads and sinks of 32 are both refused. A topk
  // that has the wrong shape and is also int32 gets the shape message, so shapes are checked
  // before the topk dtype.
  std::vector<std::pair<std::function<void(Args&)>, std::string>> cases = {
      {[](Args&) {}, "(accepted)"},
      {[](Args& a) { a.sinks = z({1, 64}); },
       p + "incompatible ranks: (1,64,2,512), (1,1,8,512), (1,5,512), (1,1,2,3), (1,64)."},
      {[](Args& a) { a.pooled = z({1, 1, 5, 512}); },
       p + "incompatible ranks: (1,64,2,512), (1,1,8,512), (1,1,5,512), (1,1,2,3), (64)."},
      {[](Args& a) { a.topk = z({1, 1, 3, 512}, mx::int32); },
       p + "incompatible shapes: (1,64,2,512), (1,1,8,512), (1,5,512), (1,1,3,512), (64)."},
      {[](Args& a) { a.q = z({1, 32, 2, 512}); },
       p + "incompatible shapes: (1,32,2,512), (1,1,8,512), (1,5,512), (1,1,2,3), (64)."},
      {[](Args& a) { a.kv = z({1, 2, 8, 512}); },
       p + "incompatible shapes: (1,64,2,512), (1,2,8,512), (1,5,512), (1,1,2,3), (64)."},
      {[](Args& a) { a.pooled = z({2, 5, 512}); },
       p + "incompatible shapes: (1,64,2,512), (1,1,8,512), (2,5,512), (1,1,2,3), (64)."},
      {[](Args& a) { a.sinks = z({32}); },
       p + "incompatible shapes: (1,64,2,512), (1,1,8,512), (1,5,512), (1,1,2,3), (32)."},
      {[](Args& a) { a.topk = z({1, 1, 2, 3}, mx::int32); }, p + "topk_indices must be uint32."},
      {[](Args& a) { a.kv = z({1, 1, 1, 512}); },
       p + "needs qL >= 1, localL >= qL and non-empty pooled/topk."},
      {[](Args& a) { a.pooled = z({1, 0, 512}); },
       p + "needs qL >= 1, localL >= qL and non-empty pooled/topk."},
      {[](Args& a) { a.topk = z({1, 1, 2, 0}, mx::uint32); },
       p + "needs qL >= 1, localL >= qL and non-empty pooled/topk."},
      {[](Args& a) {
         // q and topk both take qL 0, so the shapes still agree and the refusal comes from the qL
         // >= 1 rule, not from a mismatch.
         a.q = z({1, 64, 0, 512});
         a.topk = z({1, 1, 0, 3}, mx::uint32);
       },
       p + "needs qL >= 1, localL >= qL and non-empty pooled/topk."},
      {[](Args& a) { a.q_offset = -1; }, p + "q_offset/compress_ratio/local_window out of range."},
      {[](Args& a) { a.ratio = 0; }, p + "q_offset/compress_ratio/local_window out of range."},
      {[](Args& a) { a.window = 0; }, p + "q_offset/compress_ratio/local_window out of range."},
      {[](Args& a) { a.pooled = z({1, 5, 512}, mx::float32); },
       p + "expected fp16 or bf16 inputs, got float32."},
      {[](Args& a) {
         // The fp16/bf16 rule that refuses a float32 pooled above does not refuse int32 sinks once
         // the other floating inputs are all bf16.
         a.q = z({1, 64, 2, 512}, mx::bfloat16);
         a.kv = z({1, 1, 8, 512}, mx::bfloat16);
         a.pooled = z({1, 5, 512}, mx::bfloat16);
         a.sinks = z({64}, mx::int32);
       },
       "(accepted)"},
  };
  for (auto& [edit, want] : cases) {
    Args a;
    edit(a);
    EXPECT_EQ(a.call(), want);
  }
}

TEST(DsaSparseAttention, Node) {
  Args a;
  // bf16 inputs with q_offset 3, ratio 4 and window 128. The output keeps q's shape and dtype, and
  // the node records all five inputs, with topk still uint32.
  mx::array b = dsa_sparse_attention(mx::astype(a.q, mx::bfloat16), mx::astype(a.kv, mx::bfloat16),
                                     mx::astype(a.pooled, mx::bfloat16), a.topk, a.sinks, 0.04f, 3,
                                     4, 128, mx::Device::cpu);
  EXPECT_EQ(b.shape(), (mx::Shape{1, 64, 2, 512}));
  EXPECT_EQ(b.dtype(), mx::bfloat16);
  ASSERT_EQ(b.inputs().size(), 5u);
  EXPECT_EQ(b.inputs()[3].dtype(), mx::uint32);
  EXPECT_EQ(b.inputs()[4].dtype(), mx::bfloat16);  // sinks take the compute dtype
  auto& p = static_cast<ZQDsaSparseAttention&>(b.primitive());
  EXPECT_STREQ(p.name(), "ZQDsaSparseAttention");
  const mx::Stream s = p.stream();
  // Equivalence compares scale, q_offset, ratio and window: changing any one of them in the
  // constructor gives false.
  EXPECT_TRUE(p.is_equivalent(ZQDsaSparseAttention(s, 0.04f, 3, 4, 128)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaSparseAttention(s, 0.05f, 3, 4, 128)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaSparseAttention(s, 0.04f, 2, 4, 128)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaSparseAttention(s, 0.04f, 3, 5, 128)));
  EXPECT_FALSE(p.is_equivalent(ZQDsaSparseAttention(s, 0.04f, 3, 4, 64)));
  // A NaN scale makes a node unequal even to itself, as NaN compares unequal to NaN.
  ZQDsaSparseAttention nan(s, NAN, 3, 4, 128);
  EXPECT_FALSE(nan.is_equivalent(nan));
  // The output shape is the first input's shape unchanged, here with B 2 and qL 3.
  EXPECT_EQ(p.output_shapes({z({2, 64, 3, 512})}), (std::vector<mx::Shape>{{2, 64, 3, 512}}));

  std::vector<mx::array> outs{b};
  // eval_cpu must throw this fixed runtime_error; a normal return is recorded as a failure.
  try {
    p.eval_cpu(b.inputs(), outs);
    ADD_FAILURE() << "eval_cpu ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[zorvane.dsa_sparse_attention] has no CPU implementation.");
  }
}

#ifndef __APPLE__

// A geometry, and the launches expected for it: (kernel, grid) per dispatch.
struct Case {
  // The kernel name and the grid, counted in threadgroups, of each expected dispatch, in launch
  // order.
  int B, qL, localL, N, window;
  std::vector<std::pair<std::string, gpu::Size3>> launches;
};

// Type word in every kernel name here, since check builds float16 inputs.
const std::string F16 = "float16_t";

// Direct kernel name: the dtype word and the key block tag, then a suffix that is the same for
// every case in this file.
std::string direct(const std::string& bk) {
  return "zq_dsa_sparse_attention_" + F16 + "_" + bk + "_dc32_h64_d512_wm8";
}
std::string split(const std::string& bk) {
  return "zq_dsa_sparse_attention_split_" + F16 + "_" + bk + "_dc32_h64_d512_wm8";
}
// The merge name carries no block tag, so it is the same under every ZQ_DSA_BK setting.
const std::string kMerge = "zq_dsa_sparse_attention_merge_" + F16 + "_d512";

// Direct launch of a case.
Case dc(int B, int qL, int localL, int N, int window, const std::string& bk) {
  // One dispatch with grid (qL, B, 1): one threadgroup per query row per batch.
  return {B, qL, localL, N, window, {{direct(bk), {size_t(qL), size_t(B), 1}}}};
}
// Split launch with S splits.
Case sc(int B, int qL, int localL, int N, int window, const std::string& bk, size_t S) {
  // Two dispatches: the split kernel over (S, qL, B), then the merge over (64, qL, B), whose 64
  // equals the head count used throughout.
  return {B, qL, localL, N, window,
          {{split(bk), {S, size_t(qL), size_t(B)}}, {kMerge, {64, size_t(qL), size_t(B)}}}};
}

std::string text(gpu::Size3 s) {
  std::ostringstream o;
  o << "(" << s.x << "," << s.y << "," << s.z << ")";
  return o.str();
}

// Empty when the launches match, else what differed. One pooled row; every
// slot names it, and only slot 0 lies below the horizon.
std::string check(const Case& c) {
  // One pooled row, top-k of width N, q_offset 0, ratio 1 and the case's window. All values are
  // zero because only the recorded dispatches are compared.
  mx::array y = dsa_sparse_attention(
      z({c.B, 64, c.qL, 512}), z({c.B, 1, c.localL, 512}), z({c.B, 1, 512}),
      z({c.B, 1, c.qL, c.N}, mx::uint32), z({64}), 0.04f, 0, 1, c.window, mx::Device::cpu);
  dsa_host::eval_on_host_gpu(y);
  const auto& recs = dsa_host::dispatches();
  std::ostringstream err;
  // A count mismatch is reported, but the common prefix is still compared so the message shows
  // where the launches part.
  if (recs.size() != c.launches.size()) err << " " << recs.size() << " dispatches";
  for (size_t i = 0; i < std::min(recs.size(), c.launches.size()); ++i) {
    if (recs[i].kernel != c.launches[i].first) err << " kernel " << recs[i].kernel;
    if (!(recs[i].grid == c.launches[i].second)) err << " grid " << text(recs[i].grid);
    // Grids are expected in threadgroups; a dispatch recorded in threads fails.
    if (!recs[i].threadgroups) err << " grid counted in threads";
  }
  if (err.str().empty()) return {};
  std::ostringstream o;
  o << "B " << c.B << " qL " << c.qL << " localL " << c.localL << " N " << c.N << " window "
    << c.window << ":" << err.str();
  return o.str();
}

// Runs every case and turns a thrown exception into a failure carrying its message. Each failure
// goes to stderr, where the child's output shows it, and the count decides the child's exit
// status.
int check_all(const std::vector<Case>& cases) {
  int failures = 0;
  for (const Case& c : cases) {
    std::string e;
    try {
      e = check(c);
    } catch (const std::exception& ex) {
      e = std::string("threw ") + ex.what();
    }
    if (!e.empty()) {
      std::cerr << e << "\n";
      ++failures;
    }
  }
  return failures;
}

// Runs `body` in a fresh process with ZQ_DSA_BK set to `bk` (unset when null).
void in_fresh_process(const char* bk, const std::function<int()>& body) {
  // The threadsafe style re-executes the test binary for the child, so ZQ_DSA_BK is read fresh
  // there and is not latched by an earlier test in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ZQ_DSA_SPLIT is unset so each child starts from the default choice. stderr is flushed before
  // std::_Exit, which skips normal exit handling, and any failure gives code 1, which fails
  // EXPECT_EXIT.
  EXPECT_EXIT(
      {
        if (bk) setenv("ZQ_DSA_BK", bk, 1);
        else unsetenv("ZQ_DSA_BK");
        unsetenv("ZQ_DSA_SPLIT");
        const int failures = body();
        std::cerr.flush();
        std::_Exit(failures ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DsaSparseAttentionGpu, BlockSizeUnset) {
  // With no block size set, the direct tag follows N (128 gives bk128, 129 gives bk256) while
  // split launches use bk128. These cases count ceil(window / 128) blocks plus ceil(N / 128): N
  // 2048 with window 128 gives 1 + 16 = 17, and window 4096 gives 32 + 16 = 48 blocks yet only 32
  // splits.
  in_fresh_process(nullptr, [] {
    int failures = check_all({
        dc(1, 5, 8, 128, 128, "bk128"),
        dc(1, 5, 8, 129, 128, "bk256"),
        dc(3, 3, 8, 512, 128, "bk256"),     // B * qL = 9: no split
        sc(2, 4, 8, 129, 128, "bk128", 3),  // B * qL = 8: 1 + 2 blocks
        sc(1, 1, 1, 1, 1, "bk128", 2),      // W 1 and N 1 still give two blocks
        sc(1, 1, 200, 512, 128, "bk128", 5),
        sc(1, 1, 130, 2048, 128, "bk128", 17),
        sc(1, 1, 4096, 2048, 4096, "bk128", 32),  // 48 blocks
    });
    // ZQ_DSA_SPLIT is read at every evaluation.
    setenv("ZQ_DSA_SPLIT", "1", 1);
    // With "1" these geometries split, B 8 with qL 4 included, but B 1 with qL 5 still launches
    // direct.
    failures += check_all({sc(8, 4, 4, 8, 128, "bk128", 2), dc(1, 5, 8, 8, 128, "bk128"),
                           sc(1, 1, 1, 1, 128, "bk128", 2)});
    setenv("ZQ_DSA_SPLIT", "0", 1);
    // With "0" launches stay direct even where the default splits, and the 512-slot case then
    // takes the bk256 tag.
    failures += check_all({dc(1, 1, 200, 512, 128, "bk256"), dc(1, 1, 1, 1, 1, "bk128")});
    // Other values, a leading space and the empty string included, act as unset: B 8 with qL 4
    // goes direct and the one-row case splits.
    for (const char* v : {"10", " 1", ""}) {
      setenv("ZQ_DSA_SPLIT", v, 1);
      failures += check_all({dc(8, 4, 4, 8, 128, "bk128"), sc(1, 1, 200, 512, 128, "bk128", 5)});
    }
    return failures;
  });
}

TEST(DsaSparseAttentionGpu, BlockSize128) {
  // ZQ_DSA_BK 128 pins bk128 even for N 129, where the unset default picks bk256.
  in_fresh_process("128", [] {
    return check_all({dc(1, 5, 8, 129, 128, "bk128"), sc(1, 1, 200, 512, 128, "bk128", 5)});
  });
}

TEST(DsaSparseAttentionGpu, BlockSize256) {
  // "256", "1" and the empty string all give bk256 here. N 128 goes direct with bk256, and the
  // split case counts 1 + ceil(512 / 256) = 3 blocks.
  for (const char* v : {"256", "1", ""}) {
    in_fresh_process(v, [] {
      int failures = check_all({dc(1, 5, 8, 128, 128, "bk256"),
                                sc(1, 1, 200, 512, 128, "bk256", 3)});  // 1 + 2 blocks
      // Latched at the first evaluation: a later change is not seen.
      setenv("ZQ_DSA_BK", "128", 1);
      failures += check_all({dc(1, 5, 8, 128, 128, "bk256")});
      return failures;
    });
  }
}

TEST(DsaSparseAttentionGpu, Bindings) {
  // Scale 0.125, q_offset 9, ratio 2 and window 3 are all passed through to the kernel's record
  // checked below.
  const int B = 2, qL = 3, localL = 6, P = 5, N = 4;
  mx::array y = dsa_sparse_attention(z({B, 64, qL, 512}), z({B, 1, localL, 512}),
                                     z({B, P, 512}), z({B, 1, qL, N}, mx::uint32), z({64}), 0.125f,
                                     9, 2, 3, mx::Device::cpu);
  for (bool split : {false, true}) {
    // ZQ_DSA_SPLIT is read at each evaluation, so the same node launches direct and then split. It
    // is unset before the asserts, so a failed ASSERT cannot leave it set for later tests.
    setenv("ZQ_DSA_SPLIT", split ? "1" : "0", 1);
    dsa_host::eval_on_host_gpu(y);
    unsetenv("ZQ_DSA_SPLIT");
    const auto& recs = dsa_host::dispatches();
    ASSERT_EQ(recs.size(), split ? 2u : 1u);
    const auto& first = recs[0];
    // The first four buffers are q, kv, pooled and topk, in input order.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(first.buffers.at(i).array_id, y.inputs()[i].id());
    EXPECT_EQ(first.group, (gpu::Size3{32, 8, 1}));
    // The parameter record is the last buffer: index 6 when direct, 7 when split, where three
    // temporaries come before it.
    const int rec_at = split ? 7 : 6;
    ASSERT_EQ(first.buffers.size(), size_t(rec_at + 1));
    const auto raw = first.buffers.at(rec_at).values<uint8_t>();
    // 152 bytes: nine int32 values (36), the float scale (4) and fourteen int64 strides (112),
    // unpacked with memcpy at those offsets.
    ASSERT_EQ(raw.size(), 152u);
    int32_t ints[9];
    float scale;
    int64_t strides[14];
    std::memcpy(ints, raw.data(), 36);
    std::memcpy(&scale, raw.data() + 36, 4);
    std::memcpy(strides, raw.data() + 40, 112);
    // The ints are B, the head count 64, qL, localL, P and N, then window 3, ratio 2 and q_offset
    // 9.
    EXPECT_EQ(std::vector<int32_t>(ints, ints + 9),
              (std::vector<int32_t>{B, 64, qL, localL, P, N, 3, 2, 9}));
    EXPECT_EQ(scale, 0.125f);
    // Batch, head and row strides for each array. kv and topk have a single head, so their head
    // strides are 0, and pooled has no head axis.
    EXPECT_EQ(std::vector<int64_t>(strides, strides + 14),
              (std::vector<int64_t>{64 * qL * 512, qL * 512, 512,  // q
                                    localL * 512, 0, 512,          // local_kv
                                    P * 512, 512,                  // pooled
                                    qL * N, 0, N,                  // topk_indices
                                    64 * qL * 512, qL * 512, 512}));  // out
    // Direct: sinks at 4 and the output at 5.
    if (!split) {
      EXPECT_EQ(first.buffers.at(4).array_id, y.inputs()[4].id());
      EXPECT_EQ(first.buffers.at(5).kind, gpu::host::BindKind::Output);
      continue;
    }
    // W = 3, N = 4: two blocks, two splits; the temporaries carry them to the merge.
    const size_t S = 2;
    // The split temporaries hold 2 * 3 * 2 * 64 * 512 * 4 = 1572864 bytes for the first, and 2 * 3
    // * 2 * 64 * 4 = 3072 bytes for each of the other two.
    EXPECT_EQ(first.buffers.at(4).nbytes, B * qL * S * 64 * 512 * 4);
    EXPECT_EQ(first.buffers.at(5).nbytes, B * qL * S * 64 * 4);
    EXPECT_EQ(first.buffers.at(6).nbytes, B * qL * S * 64 * 4);
    const auto& merge = recs[1];
    // The merge reads the three temporaries as inputs, then sinks, and writes the output. It gets
    // the same 152-byte record, followed by S = 2.
    ASSERT_EQ(merge.buffers.size(), 7u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(merge.buffers.at(i).kind, gpu::host::BindKind::Input);
      EXPECT_EQ(merge.buffers.at(i).array_id, first.buffers.at(4 + i).array_id);
    }
    EXPECT_EQ(merge.buffers.at(3).array_id, y.inputs()[4].id());
    EXPECT_EQ(merge.buffers.at(4).kind, gpu::host::BindKind::Output);
    EXPECT_EQ(merge.buffers.at(5).values<uint8_t>(), raw);
    EXPECT_EQ(merge.buffers.at(6).values<int32_t>(), std::vector<int32_t>{2});
    // Three temporaries on the stream, one per split buffer.
    EXPECT_EQ(merge.group, (gpu::Size3{32, 1, 1}));
    EXPECT_EQ(gpu::host::temporaries(dsa_host::gpu_stream()), 3u);
  }
}

#endif

}  // namespace
