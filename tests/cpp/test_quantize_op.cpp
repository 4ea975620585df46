// The quantize operation: argument checks, node building, CPU evaluation and
// the host GPU path (bytes equal to the CPU path's).
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cmath>
#include <random>

#include <mlx/mlx.h>

#include "core/codec.h"
#include "encode/enc_limits.h"
#include "encode/encoders.h"
#include "encode/quantize.h"
#include "gpu/gpu.h"
#include "gpu/host.h"

namespace mx = mlx::core;
using namespace zorvane;

namespace {

const char* kTen[] = {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k", "q4_0", "q4_1", "q5_0", "q5_1", "q8_0"};

mx::Stream gpu_stream() { return mx::Stream(0, mx::Device::gpu); }
mx::Stream cpu_stream() { return mx::default_stream(mx::Device::cpu); }

mx::array evaluated(mx::array a) {
  mx::eval(a);
  return a;
}

mx::array gaussian(mx::Shape shape, uint32_t seed, mx::Dtype t = mx::float32) {
  size_t n = 1;
  for (int d : shape) n *= size_t(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return evaluated(mx::astype(mx::array(v.begin(), shape, mx::float32), t, cpu_stream()));
}

std::vector<uint8_t> bytes(const mx::array& a) {
  return std::vector<uint8_t>(a.data<uint8_t>(), a.data<uint8_t>() + a.nbytes());
}

std::vector<uint8_t> cpu_quantize(const mx::array& w, const std::string& codec,
                                  std::optional<mx::array> im = std::nullopt) {
  auto out = quantize(w, codec, im, cpu_stream());
  mx::eval(out);
  return bytes(out[0]);
}

// Runs the node's eval_gpu on the host backend, its inputs already evaluated.
std::vector<mx::array> host_gpu_eval(std::vector<mx::array> out) {
  auto inputs = out[0].inputs();
  out[0].primitive().eval_gpu(inputs, out);
  return out;
}

// Each block of `got` holds 0xFF bytes where poisoned(block), else the CPU's bytes.
void expect_poisoned_blocks(const std::vector<uint8_t>& got, const std::vector<uint8_t>& cpu,
                            const char* codec, size_t block_bytes,
                            const std::function<bool(size_t)>& poisoned) {
  ASSERT_EQ(got.size(), cpu.size());
  for (size_t b = 0; b < got.size() / block_bytes; ++b) {
    const auto first = got.begin() + b * block_bytes;
    if (poisoned(b)) {
      EXPECT_TRUE(std::all_of(first, first + block_bytes, [](uint8_t x) { return x == 0xFF; }))
          << codec << " block " << b;
    } else {
      EXPECT_TRUE(std::equal(first, first + block_bytes, cpu.begin() + b * block_bytes))
          << codec << " block " << b;
    }
  }
}

void expect_refused(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "accepted; expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
}

class QuantizeGpu : public ::testing::Test {
 protected:
  void SetUp() override { gpu::host::reset(gpu_stream()); }
};

}  // namespace

TEST(QuantizeOp, ArgumentErrors) {
  const std::string P = "[zorvane.quantize] ";
  auto w = gaussian({2, 4096}, 1);
  auto f32 = [](mx::Shape s) { return mx::zeros(s, mx::float32); };
  struct Case {
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {[&] { quantize(w, "Q4_K"); },
       P + "Unknown zorq_type: 'Q4_K'. Expected one of zorvane.codecs(): q2_k, q3_k, q4_k, q5_k, "
           "q6_k, q4_0, q4_1, q5_0, q5_1, q8_0, iq4_nl, iq4_xs, iq3_s, iq3_xxs, iq2_xxs, iq2_xs, "
           "iq2_s, iq1_s, iq1_m."},
      {[&] { quantize(mx::zeros({2, 256}, mx::int32), "q4_k"); },
       P + "w must be a real floating tensor (float32, float16, or bfloat16)."},
      {[&] { quantize(mx::zeros({2, 256}, mx::float64), "q4_k"); },
       P + "w is float64, which no kernel computes in; use float32, float16 or bfloat16."},
      // The dtype test comes before the rank test.
      {[&] { quantize(mx::array(3), "q4_k"); },
       P + "w must be a real floating tensor (float32, float16, or bfloat16)."},
      {[&] { quantize(mx::array(3.f), "q4_k"); }, P + "w must have at least 1 dimension."},
      {[&] { quantize(mx::zeros({4, 100}), "q4_0"); },
       P + "Last dim (100) must be a multiple of weights_per_block (32) for codec 'q4_0'."},
      {[&] { quantize(w, "q4_k", mx::zeros({4096}, mx::float16)); }, P + "imatrix must be float32."},
      {[&] { quantize(w, "q4_k", mx::zeros({5}, mx::float16)); }, P + "imatrix must be float32."},
      {[&] { quantize(w, "q4_k", f32({4096, 1})); },
       P + "imatrix shape must be [K]=(4096,) but got (4096,1)."},
      {[&] { quantize(w, "q4_k", f32({100})); },
       P + "imatrix shape must be [K]=(4096,) but got (100)."},
  };
  for (const auto& c : cases) expect_refused(c.call, c.message);
  for (const char* codec : {"iq2_xxs", "iq2_xs", "iq1_s"}) {
    expect_refused([&] { quantize(w, codec); },
                   P + "codec '" + codec +
                       "' requires an importance matrix (imatrix); ggml rejects encoding it "
                       "without one.");
  }
  // Others need none; q8_0 takes one and ignores it; an empty row passes.
  EXPECT_NO_THROW(quantize(w, "iq2_s"));
  EXPECT_NO_THROW(quantize(w, "iq3_xxs"));
  EXPECT_EQ(cpu_quantize(w, "q8_0", f32({4096})), cpu_quantize(w, "q8_0"));
  auto empty = quantize(mx::zeros({3, 0}), "q4_k", f32({0}));
  EXPECT_EQ(empty[0].shape(), (mx::Shape{3, 0}));
}

TEST(QuantizeOp, NodeShapesStreamsAndEquivalence) {
  auto a = quantize(mx::zeros({3, 512}), "q4_k", std::nullopt, gpu_stream());
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].shape(), (mx::Shape{3, 288}));
  EXPECT_EQ(a[1].shape(), (mx::Shape{1}));
  EXPECT_EQ(a[0].dtype(), mx::uint8);
  EXPECT_EQ(a[1].dtype(), mx::uint8);
  EXPECT_EQ(a[0].primitive().stream(), gpu_stream());
  EXPECT_STREQ(a[0].primitive().name(), "ZorqQuantize");
  auto& p = static_cast<const ZorqQuantize&>(a[0].primitive());
  EXPECT_EQ(p.group_size(), 256);
  EXPECT_EQ(p.bits(), 4);

  EXPECT_EQ(quantize(mx::zeros({64}), "q8_0")[0].shape(), (mx::Shape{68}));

  // IQ codecs run on the CPU: on the default CPU stream for a GPU request, on
  // the caller's own stream when it is a CPU stream.
  auto iq = quantize(mx::zeros({2, 256}), "iq4_xs", std::nullopt, gpu_stream());
  EXPECT_EQ(iq[0].primitive().stream(), mx::default_stream(mx::Device(mx::Device::cpu, 0)));
  const mx::Stream own = mx::new_stream(mx::Device::cpu);
  EXPECT_EQ(quantize(mx::zeros({2, 256}), "iq4_xs", std::nullopt, own)[0].primitive().stream(),
            own);

  ZorqQuantize q4(gpu_stream(), "q4_k", 256, 4), q4cpu(cpu_stream(), "q4_k", 256, 4),
      q5(gpu_stream(), "q5_k", 256, 5), q4b(gpu_stream(), "q4_k", 256, 5);
  EXPECT_TRUE(q4.is_equivalent(q4cpu));
  EXPECT_FALSE(q4.is_equivalent(q5));
  EXPECT_FALSE(q4.is_equivalent(q4b));
}

TEST(QuantizeOp, CpuBytesAreTheEncodersBytes) {
  auto w = gaussian({4, 512}, 2);
  auto im = evaluated(mx::abs(gaussian({512}, 3), cpu_stream()));
  for (const char* codec : kTen) {
    const ZorqCodec* c = codec_by_name(codec);
    std::vector<uint8_t> want(w.size() / c->weights_per_block * c->bytes_per_block);
    zorq_quantize_dispatch(w.data<float>(), want.data(), w.size(), codec, im.data<float>(), 512);
    EXPECT_EQ(cpu_quantize(w, codec, im), want) << codec;
    // The input types agree for values exact in all three.
    auto wb = evaluated(mx::astype(w, mx::bfloat16, cpu_stream()));
    auto wb32 = evaluated(mx::astype(wb, mx::float32, cpu_stream()));
    auto wh = evaluated(mx::astype(wb, mx::float16, cpu_stream()));
    EXPECT_EQ(cpu_quantize(wb, codec, im), cpu_quantize(wb32, codec, im)) << codec;
    EXPECT_EQ(cpu_quantize(wh, codec, im), cpu_quantize(wb32, codec, im)) << codec;
  }
}

TEST(QuantizeOp, StridedAndLazyInputsAreReadInLogicalOrder) {
  // A transposed view (evaluated or not) must encode its logical rows.
  auto base = gaussian({256, 64}, 4);
  auto rows = evaluated(mx::contiguous(mx::transpose(base), false, cpu_stream()));
  auto want = cpu_quantize(rows, "q4_k");
  EXPECT_EQ(cpu_quantize(mx::transpose(base), "q4_k"), want);
  EXPECT_EQ(cpu_quantize(evaluated(mx::transpose(base, cpu_stream())), "q4_k"), want);
  auto lazy_base = mx::multiply(base, mx::array(1.f), cpu_stream());
  EXPECT_EQ(cpu_quantize(mx::transpose(lazy_base, cpu_stream()), "q4_k"), want);
}

TEST(QuantizeOp, CpuEvaluationErrors) {
  // The front refuses float64; the evaluation keeps its own check, on the
  // evaluating thread.
  auto w64 = evaluated(mx::zeros({2, 32}, mx::float64, cpu_stream()));
  ZorqQuantize p(cpu_stream(), "q8_0", 32, 8);
  std::vector<mx::array> outs = {mx::array({2, 34}, mx::uint8, nullptr, {}),
                                 mx::array({1}, mx::uint8, nullptr, {})};
  try {
    p.eval_cpu({w64}, outs);
    ADD_FAILURE() << "float64 encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[zorvane] quantize: only float32/float16/bfloat16 inputs are supported.");
  }
  // An IQ codec encodes on the CPU whatever the stream: a zero block.
  auto iq = quantize(mx::zeros({1, 32}), "iq4_nl", std::nullopt, gpu_stream());
  mx::eval(iq);
  std::vector<uint8_t> zero_block(18, 0x88);
  zero_block[0] = zero_block[1] = 0;
  EXPECT_EQ(std::vector<uint8_t>(iq[0].data<uint8_t>(), iq[0].data<uint8_t>() + 18), zero_block);
}

TEST_F(QuantizeGpu, HostBytesEqualCpuBytesForEveryCodecAndType) {
  auto w32 = evaluated(mx::astype(gaussian({3, 512}, 5, mx::bfloat16), mx::float32, cpu_stream()));
  auto im = evaluated(mx::abs(gaussian({512}, 6), cpu_stream()));
  const std::pair<mx::Dtype, const char*> types[] = {
      {mx::float32, "float"}, {mx::float16, "float16_t"}, {mx::bfloat16, "bfloat16_t"}};
  for (const char* codec : kTen) {
    const ZorqCodec* c = codec_by_name(codec);
    for (auto [dtype, word] : types) {
      auto w = evaluated(mx::astype(w32, dtype, cpu_stream()));
      for (bool with_im : {false, true}) {
        std::optional<mx::array> imatrix;
        if (with_im) imatrix = im;
        gpu::host::reset(gpu_stream());
        auto out = host_gpu_eval(quantize(w, codec, imatrix, gpu_stream()));
        EXPECT_EQ(bytes(out[0]), cpu_quantize(w, codec, imatrix)) << codec << " " << word;

        const auto& recs = gpu::host::dispatches(gpu_stream());
        ASSERT_EQ(recs.size(), 1u);
        const auto& r = recs[0];
        const size_t blocks = 3 * 512 / size_t(c->weights_per_block);
        EXPECT_EQ(r.kernel, "zorq_" + std::string(codec) + "_quantize_" + word + "_gs_" +
                                std::to_string(c->weights_per_block) + "_b_" +
                                std::to_string(c->bits));
        EXPECT_EQ(r.buffers.at(0).array_id, out[0].inputs()[0].id());
        EXPECT_EQ(r.buffers.at(1).array_id, out[0].id());
        EXPECT_EQ(r.buffers.at(2).values<int32_t>(), std::vector<int32_t>{int32_t(blocks)});
        EXPECT_EQ(r.buffers.at(3).array_id, out[0].inputs()[with_im ? 1 : 0].id());
        EXPECT_EQ(r.buffers.at(4).values<int32_t>(), std::vector<int32_t>{with_im ? 1 : 0});
        EXPECT_EQ(r.buffers.at(5).values<int32_t>(), std::vector<int32_t>{512});
        EXPECT_EQ(r.buffers.count(6), 0u);
        if (c->weights_per_block == 256) {
          EXPECT_TRUE(r.threadgroups);
          EXPECT_EQ(r.grid, (gpu::Size3{blocks, 1, 1}));
          EXPECT_EQ(r.group, (gpu::Size3{256, 1, 1}));
        } else {
          EXPECT_FALSE(r.threadgroups);
          EXPECT_EQ(r.grid, (gpu::Size3{blocks, 1, 1}));
          EXPECT_EQ(r.group, (gpu::Size3{blocks, 1, 1}));  // below the 1024 limit
        }
      }
    }
  }
}

TEST_F(QuantizeGpu, LegacyGroupsFollowThePipelineLimit) {
  gpu::host::set_max_threads_per_threadgroup(7);
  auto w = gaussian({2, 320}, 7);
  auto out = host_gpu_eval(quantize(w, "q5_1", std::nullopt, gpu_stream()));
  gpu::host::set_max_threads_per_threadgroup(0);
  EXPECT_EQ(bytes(out[0]), cpu_quantize(w, "q5_1"));
  const auto& r = gpu::host::dispatches(gpu_stream()).back();
  EXPECT_EQ(r.grid, (gpu::Size3{20, 1, 1}));
  EXPECT_EQ(r.group, (gpu::Size3{7, 1, 1}));
}

TEST_F(QuantizeGpu, EmptyAndFloat64LaunchNothing) {
  auto empty = host_gpu_eval(quantize(mx::zeros({4, 0}), "q4_k", std::nullopt, gpu_stream()));
  EXPECT_EQ(empty[0].shape(), (mx::Shape{4, 0}));
  EXPECT_TRUE(gpu::host::dispatches(gpu_stream()).empty());

  auto w64 = evaluated(mx::zeros({2, 32}, mx::float64, cpu_stream()));
  // The GPU device refuses float64 nodes outright; exercise eval_gpu on its own.
  ZorqQuantize p(gpu_stream(), "q8_0", 32, 8);
  std::vector<mx::array> outs = {mx::array(mx::allocator::malloc(68), {2, 34}, mx::uint8),
                                 mx::array(mx::allocator::malloc(1), {1}, mx::uint8)};
  try {
    p.eval_gpu({w64}, outs);
    ADD_FAILURE() << "float64 dispatched";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[zorvane] Unsupported output dtype float64 (expected float32, "
                           "float16, or bfloat16).");
  }
  EXPECT_TRUE(gpu::host::dispatches(gpu_stream()).empty());
}

TEST_F(QuantizeGpu, HostKernelsWriteAllOnesForBlocksBeyondTheCodecsLimit) {
  // A kernel cannot raise: a block holding NaN, an infinity or a value beyond the
  // codec's limit is written as 0xFF bytes (a NaN scale), the others as on the CPU.
  auto base = gaussian({2, 512}, 8);
  std::vector<float> v(base.data<float>(), base.data<float>() + base.size());
  auto im = evaluated(mx::abs(gaussian({512}, 9), cpu_stream()));
  for (const char* codec : kTen) {
    const ZorqCodec* c = codec_by_name(codec);
    const size_t B = size_t(c->weights_per_block), block_bytes = size_t(c->bytes_per_block);
    for (bool with_im : {false, true}) {
      std::optional<mx::array> imatrix;
      if (with_im) imatrix = im;
      const float limit = zq_encode_limit(codec, with_im);
      ASSERT_GT(limit, 65504.f) << codec;
      auto w = v;
      w[7] = limit;            // row 0, block 0: at the limit, encoded
      w[512 + 300] = -limit;   // row 1: encoded
      const auto at_limit = evaluated(mx::array(w.begin(), {2, 512}, mx::float32));
      const auto cpu = cpu_quantize(at_limit, codec, imatrix);
      EXPECT_EQ(bytes(host_gpu_eval(quantize(at_limit, codec, imatrix, gpu_stream()))[0]), cpu)
          << codec;

      const size_t bad[] = {7, 512 + 300, 512 + 511};
      w[bad[0]] = std::nextafter(limit, INFINITY);
      w[bad[1]] = NAN;
      w[bad[2]] = -INFINITY;
      const auto beyond = evaluated(mx::array(w.begin(), {2, 512}, mx::float32));
      const auto got = bytes(host_gpu_eval(quantize(beyond, codec, imatrix, gpu_stream()))[0]);
      expect_poisoned_blocks(got, cpu, codec, block_bytes, [&](size_t b) {
        return std::any_of(std::begin(bad), std::end(bad), [&](size_t i) { return i / B == b; });
      });
    }
  }
}

namespace {

// Writes float16 bits h into the scale (or minimum) field of one block, as the
// codec's table places it.
void put_field(const ZqScaleFields& f, uint8_t* block, bool minimum, uint16_t h) {
  uint8_t* p = block + (minimum ? f.minimum : f.scale);
  if (!f.nibbles) {
    p[0] = uint8_t(h);
    p[1] = uint8_t(h >> 8);
    return;
  }
  for (int k = 0; k < 4; ++k) {  // nibble k of h tops word k
    p[2 * k + 1] = uint8_t((p[2 * k + 1] & 0x0F) | (((h >> (4 * k)) & 0xF) << 4));
  }
}

}  // namespace

TEST(QuantizeOp, WrittenFieldsFloat16CannotHoldRefuseTheRow) {
  // The CPU evaluation reads every encoded block's scale and minimum back; a
  // non-finite one refuses the row, naming the block's columns and largest
  // magnitude, and a GPU kernel writes that block as 0xFF bytes instead.
  // Rows within the limits no longer make one, so the fields are set by hand.
  const size_t K = 512, rows = 3;
  auto x = gaussian({int(rows), int(K)}, 21);
  const float* xv = x.data<float>();
  const std::vector<float> ones(K, 1.f);
  const mx::Shape shape{int(rows), int(K)};
  for (const ZqScaleFields& f : kScaleFields) {
    const ZorqCodec& c = *codec_by_name(f.codec);
    const size_t B = size_t(c.weights_per_block), bytes = size_t(c.bytes_per_block);
    std::vector<uint8_t> out(rows * K / B * bytes);
    zorq_quantize_dispatch(xv, out.data(), rows * K, f.codec, ones.data(), K);
    EXPECT_NO_THROW(zq_check_written_rows(f.codec, xv, out.data(), 0, rows, K, shape)) << f.codec;
    // The last block of row 2.
    const size_t block = rows * K / B - 1, first = K - B;
    float amax = 0;
    for (size_t k = 0; k < B; ++k) amax = std::max(amax, std::fabs(xv[2 * K + first + k]));
    char amax_text[32];
    const auto end = std::to_chars(amax_text, amax_text + sizeof amax_text, amax).ptr;
    for (bool minimum : {false, true}) {
      if (minimum && f.minimum < 0) continue;
      for (uint16_t h : {uint16_t(0x7C00), uint16_t(0xFC00), uint16_t(0x7E00), uint16_t(0xFFFF)}) {
        auto bad = out;
        put_field(f, bad.data() + block * bytes, minimum, h);
        try {
          zq_check_written_rows(f.codec, xv, bad.data(), 0, rows, K, shape);
          ADD_FAILURE() << f.codec << " accepted field " << h;
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), "[zorvane.quantize] codec '" + std::string(f.codec) +
                                  "' cannot hold row 2: its block of columns " +
                                  std::to_string(first) + " to " + std::to_string(K - 1) +
                                  " (largest magnitude " + std::string(amax_text, end) +
                                  ") needs a " + (minimum ? "minimum" : "scale") +
                                  " beyond float16's range.");
        }
        // Counted from the chunk's first row, and in a tensor of more axes.
        try {
          zq_check_written_rows(f.codec, xv + 2 * K, bad.data() + 2 * K / B * bytes, 5, 1, K,
                                mx::Shape{2, 4, int(K)});
          ADD_FAILURE() << f.codec;
        } catch (const std::runtime_error& e) {
          EXPECT_NE(std::string(e.what()).find("cannot hold row 5 (index (1, 1)): its block"),
                    std::string::npos) << e.what();
        }
        auto poisoned = bad;
        zq_poison_unwritable(f, poisoned.data() + block * bytes, bytes);
        EXPECT_TRUE(std::all_of(poisoned.begin() + block * bytes, poisoned.end(),
                                [](uint8_t v) { return v == 0xFF; })) << f.codec;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + block * bytes, poisoned.begin()));
      }
    }
    // The largest finite float16 in every field passes.
    auto edge = out;
    put_field(f, edge.data() + block * bytes, false, 0xFBFF);
    if (f.minimum >= 0) put_field(f, edge.data() + block * bytes, true, 0x7BFF);
    EXPECT_NO_THROW(zq_check_written_rows(f.codec, xv, edge.data(), 0, rows, K, shape)) << f.codec;
    auto kept = edge;
    zq_poison_unwritable(f, kept.data() + block * bytes, bytes);
    EXPECT_EQ(kept, edge) << f.codec;
  }
}

TEST_F(QuantizeGpu, HostKernelsWriteAllOnesForBlocksWithBadImportance) {
  // A kernel cannot raise: a block whose importance values hold NaN, an
  // infinity or a negative value is written as 0xFF bytes; every other block
  // as the CPU encodes it with the same values there.
  const auto w = gaussian({2, 512}, 12);
  auto base = evaluated(mx::abs(gaussian({512}, 13), cpu_stream()));
  std::vector<float> good(base.data<float>(), base.data<float>() + 512);
  const size_t bad_at[] = {3, 40, 100, 250};  // the second 256 columns stay clean
  const float bad_values[] = {NAN, INFINITY, -1.f, -INFINITY};
  auto im = good;
  for (int i = 0; i < 4; ++i) im[bad_at[i]] = bad_values[i];
  const auto bad_im = evaluated(mx::array(im.begin(), {512}, mx::float32));
  const auto good_im = evaluated(mx::array(good.begin(), {512}, mx::float32));
  for (const char* codec : kTen) {
    const ZorqCodec* c = codec_by_name(codec);
    const size_t B = size_t(c->weights_per_block), block_bytes = size_t(c->bytes_per_block);
    const auto cpu = cpu_quantize(w, codec, good_im);
    const auto got = bytes(host_gpu_eval(quantize(w, codec, bad_im, gpu_stream()))[0]);
    // The importance vector repeats per row: block b reads columns b * B mod 512 on.
    expect_poisoned_blocks(got, cpu, codec, block_bytes, [&](size_t b) {
      return std::any_of(std::begin(bad_at), std::end(bad_at),
                         [&](size_t i) { return i / B == (b * B % 512) / B; });
    });
  }
}

TEST_F(QuantizeGpu, HostKernelsWriteAllOnesForBlocksPastALiftedLimit) {
  // With the limits lifted, a block past its codec's limit reaches the kernel's
  // encoder; the check of the scale (or minimum) it wrote makes it 0xFF bytes,
  // and every other block is the CPU's. At 1e10 every codec's scale overflows
  // float16, at 1e7 q4_k's and q5_k's minimum.
  auto base = gaussian({2, 512}, 14);
  std::vector<float> v(base.data<float>(), base.data<float>() + base.size());
  auto im = evaluated(mx::abs(gaussian({512}, 15), cpu_stream()));
  struct Lift {
    Lift() { zq_lift_encode_limits_for_tests(true); }
    ~Lift() { zq_lift_encode_limits_for_tests(false); }
  };
  for (const char* codec : kTen) {
    const ZorqCodec* c = codec_by_name(codec);
    const size_t B = size_t(c->weights_per_block), block_bytes = size_t(c->bytes_per_block);
    const bool minimum_first = std::string(codec) == "q4_k" || std::string(codec) == "q5_k";
    for (float amax : {1e10f, minimum_first ? 1e7f : 1e10f}) {
      for (bool with_im : {false, true}) {
        std::optional<mx::array> imatrix;
        if (with_im) imatrix = im;
        const auto cpu = cpu_quantize(base, codec, imatrix);
        auto w = v;  // row 1, block 1 (of 2 or 16) scaled to largest magnitude amax
        float* block = w.data() + 512 + B;
        const float top = std::fabs(*std::max_element(block, block + B, [](float a, float b) {
          return std::fabs(a) < std::fabs(b);
        }));
        for (size_t k = 0; k < B; ++k) block[k] *= amax / top;
        const auto past = evaluated(mx::array(w.begin(), {2, 512}, mx::float32));
        std::vector<uint8_t> got;
        {
          Lift lifted;
          got = bytes(host_gpu_eval(quantize(past, codec, imatrix, gpu_stream()))[0]);
        }
        const size_t poisoned = (512 + B) / B;
        expect_poisoned_blocks(got, cpu, codec, block_bytes, [&](size_t b) { return b == poisoned; });
      }
    }
  }
}
