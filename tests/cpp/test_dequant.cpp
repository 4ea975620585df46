#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/codec.h"
#include "core/dequant.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace zorvane;

namespace {

uint16_t bits16(const float16_t& h) { uint16_t b; std::memcpy(&b, &h, 2); return b; }
uint16_t bits16(const bfloat16_t& h) { uint16_t b; std::memcpy(&b, &h, 2); return b; }

struct Decoded {
  std::vector<float> f32;
  std::vector<float16_t> f16;
  std::vector<bfloat16_t> bf16;
};

// Decodes the whole blocks of n weights into exactly sized outputs.
Decoded decode_all(const std::string& codec, const uint8_t* src, size_t n) {
  const size_t wpb = size_t(codec_by_name(codec)->weights_per_block);
  const size_t m = n / wpb * wpb;
  Decoded d{std::vector<float>(m), std::vector<float16_t>(m), std::vector<bfloat16_t>(m)};
  zorq_dequantize_dispatch(src, d.f32.data(), n, codec);
  zorq_dequantize_dispatch(src, d.f16.data(), n, codec);
  zorq_dequantize_dispatch(src, d.bf16.data(), n, codec);
  return d;
}

// The half outputs are the float output rounded once, NaNs included.
void expect_rounded_once(const Decoded& d, const std::string& codec) {
  for (size_t i = 0; i < d.f32.size(); ++i) {
    const float x = d.f32[i];
    const uint16_t h = bits16(d.f16[i]);
    if (std::isnan(x)) {
      ASSERT_TRUE((h & 0x7c00) == 0x7c00 && (h & 0x3ff)) << codec << " " << i;
    } else {
      ASSERT_EQ(h, zq_f32_to_f16(x)) << codec << " " << i;
    }
    ASSERT_EQ(bits16(d.bf16[i]), zq_f32_to_bf16(x)) << codec << " " << i;
  }
}

}  // namespace

TEST(Dequant, UnknownCodecThrowsBeforeWriting) {
  const uint8_t src[64] = {};
  float dst[32];
  std::fill(dst, dst + 32, 5.0f);
  for (const std::string name : {"Q4_K", "q4_k ", "", "mxfp4", "q4_k_m"}) {
    EXPECT_EQ(dequant_fn_f32(name), nullptr) << name;
    for (size_t n : {size_t(0), size_t(32)}) {
      try {
        zorq_dequantize_dispatch(src, dst, n, name);
        ADD_FAILURE() << "no throw for '" << name << "'";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "[zorvane] dequantize: unsupported codec: " + name);
      }
      float16_t h[32];
      bfloat16_t b[32];
      EXPECT_THROW(zorq_dequantize_dispatch(src, h, n, name), std::runtime_error);
      EXPECT_THROW(zorq_dequantize_dispatch(src, b, n, name), std::runtime_error);
    }
  }
  for (float v : dst) EXPECT_EQ(v, 5.0f);
}

TEST(Dequant, FloatDecoderPointerMatchesDispatch) {
  std::mt19937 rng(3);
  for (const auto& name : codec_names()) {
    const ZorqCodec* c = codec_by_name(name);
    ZqDequantFnF32 fn = dequant_fn_f32(name);
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_EQ(fn, dequant_fn_f32(name));
    std::vector<uint8_t> src(c->bytes_per_block);
    for (auto& b : src) b = uint8_t(rng());
    std::vector<float> a(c->weights_per_block + 4, -1.0f), b(c->weights_per_block, 0.0f);
    fn(src.data(), a.data(), c->weights_per_block);
    zorq_dequantize_dispatch(src.data(), b.data(), b.size(), name);
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(zq_f32_bits(a[i]), zq_f32_bits(b[i])) << name;
    for (size_t i = b.size(); i < a.size(); ++i) EXPECT_EQ(a[i], -1.0f) << name;
  }
}

// An all-zero block is a zero scale times a code: the sign of zero follows the code.
TEST(Dequant, ZeroBlockSigns) {
  const std::set<std::string> negative = {"q4_0", "q5_0", "q6_k", "iq4_nl", "iq1_s", "iq1_m"};
  for (const auto& name : codec_names()) {
    const ZorqCodec* c = codec_by_name(name);
    std::vector<uint8_t> src(c->bytes_per_block, 0);
    const Decoded d = decode_all(name, src.data(), c->weights_per_block);
    const bool neg = negative.count(name) > 0;
    for (int i = 0; i < c->weights_per_block; ++i) {
      ASSERT_EQ(zq_f32_bits(d.f32[i]), neg ? 0x80000000u : 0u) << name << " " << i;
      ASSERT_EQ(bits16(d.f16[i]), neg ? 0x8000 : 0) << name;
      ASSERT_EQ(bits16(d.bf16[i]), neg ? 0x8000 : 0) << name;
    }
  }
}

TEST(Dequant, NonFiniteScalePropagates) {
  // q4_0 with d = +inf: code 8 is zero (inf x 0 = NaN), above 8 +inf, below -inf.
  uint8_t blk[18] = {0x00, 0x7c};
  blk[2] = 0x98;  // weight 0 code 8, weight 16 code 9
  blk[3] = 0x07;  // weight 1 code 7
  const Decoded d = decode_all("q4_0", blk, 32);
  EXPECT_TRUE(std::isnan(d.f32[0]));
  EXPECT_EQ(d.f32[16], INFINITY);
  EXPECT_EQ(d.f32[1], -INFINITY);
  EXPECT_EQ(bits16(d.bf16[0]), 0x7fc0);
  EXPECT_EQ(bits16(d.f16[16]), 0x7c00);
  expect_rounded_once(d, "q4_0");
}

TEST(Dequant, FixedValues) {
  // q4_1: d = 1, m = -8, first byte 0x3A -> codes 10 and 3.
  uint8_t q41[20] = {0x00, 0x3c, 0x00, 0xc8, 0x3a};
  float y[32];
  dequantize_q4_1(q41, y, 32);
  EXPECT_EQ(y[0], 2.0f);
  EXPECT_EQ(y[16], -5.0f);
  // q5_0: bit 15 of qh reaches weight 15 only, bit 16 weight 16 only (d = 1, codes 0 -> -16).
  uint8_t q50[22] = {0x00, 0x3c, 0x00, 0x80, 0x01, 0x00};
  dequantize_q5_0(q50, y, 32);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(y[j], (j == 15 || j == 16) ? 0.0f : -16.0f) << j;
}

// Hostile bytes decode without reading past the blocks: the source ends at a
// no-access page, and (under AddressSanitizer) every buffer is exactly sized.
// An odd source address decodes the same.
TEST(Dequant, HostileBytesStayInBounds) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto* mem = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  std::mt19937 rng(5);
  for (const auto& name : codec_names()) {
    const ZorqCodec* c = codec_by_name(name);
    const size_t nb = 3, bytes = nb * c->bytes_per_block, n = nb * c->weights_per_block;
    uint8_t* src = mem + page - bytes;
    for (int fill = 0; fill < 2; ++fill) {
      for (size_t i = 0; i < bytes; ++i) src[i] = fill ? uint8_t(rng()) : 0xff;
      // A partial tail block may not be read either.
      const Decoded d = decode_all(name, src, n + c->weights_per_block - 1);
      expect_rounded_once(d, name);
      std::unique_ptr<uint8_t[]> odd(new uint8_t[bytes + 1]);
      std::memcpy(odd.get() + 1, src, bytes);
      std::vector<float> f(n);
      zorq_dequantize_dispatch(odd.get() + 1, f.data(), n, name);
      for (size_t i = 0; i < n; ++i) {
        const bool same = zq_f32_bits(f[i]) == zq_f32_bits(d.f32[i]) ||
                          (std::isnan(f[i]) && std::isnan(d.f32[i]));
        ASSERT_TRUE(same) << name << " " << i;
      }
    }
  }
  munmap(mem, 2 * page);
}

#if defined(__SANITIZE_ADDRESS__)
#define ZQ_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// The first of src[0..n) whose hardware float16 store differs from the portable
// rounding, or n; fast and portable hold n values.
size_t first_store_mismatch(const float* src, size_t n, float16_t* fast, float16_t* portable) {
  zq_store_floats(src, fast, n);
  zq_store_floats(src, portable, n, false);
  for (size_t i = 0; i < n; ++i) {
    if (bits16(fast[i]) != bits16(portable[i])) return i;
  }
  return n;
}

// The same with every buffer exactly sized, for AddressSanitizer's bounds.
size_t first_store_mismatch(const std::vector<float>& src) {
  std::vector<float16_t> fast(src.size()), portable(src.size());
  return first_store_mismatch(src.data(), src.size(), fast.data(), portable.data());
}

#if defined(ZQ_ADDRESS_SANITIZER)
// Under AddressSanitizer the sweep is there for the buffers' edges and the
// conversion's paths, not for every value (the plain build sweeps every float):
// each sign and exponent with every pattern of the 13 mantissa bits a float16
// drops, under the smallest and the largest upper bits (a carry into the
// exponent); the mantissas of one or two bits set and their neighbours (the
// ties of subnormal results, which fall at every bit position); and a stride
// through all floats.
std::vector<float> edge_floats() {
  std::vector<uint32_t> mantissas;
  for (uint32_t low = 0; low < (1u << 13); ++low) {
    mantissas.push_back(low);
    mantissas.push_back(0x7fe000u | low);
  }
  for (int a = 0; a < 23; ++a) {
    for (int b = a; b < 23; ++b) {
      const uint32_t m = (1u << a) | (1u << b);
      for (uint32_t v : {m - 1, m, m + 1}) mantissas.push_back(v & 0x7fffffu);
    }
  }
  std::vector<float> floats;
  for (uint32_t top = 0; top < 512; ++top) {
    for (uint32_t m : mantissas) floats.push_back(zq_bits_f32(top << 23 | m));
  }
  for (uint64_t u = 0; u <= 0xffffffffull; u += 4099) floats.push_back(zq_bits_f32(uint32_t(u)));
  return floats;
}

// The bits of the first float whose stores differ, or 2^40 when none does.
uint64_t sweep(uint64_t /*step*/) {
  static const std::vector<float> floats = edge_floats();
  // Pieces of an odd length: every piece ends in the eight-wide loop's tail.
  constexpr size_t kPiece = 8191;
  for (size_t i = 0; i < floats.size(); i += kPiece) {
    const size_t n = std::min(kPiece, floats.size() - i);
    const std::vector<float> piece(floats.begin() + long(i), floats.begin() + long(i + n));
    const size_t bad = first_store_mismatch(piece);
    if (bad < n) return zq_f32_bits(piece[bad]);
  }
  return uint64_t(1) << 40;
}
#else
// Every step-th float, in pieces; the first piece that differs, or 2^40.
uint64_t sweep(uint64_t step) {
  constexpr size_t kChunk = size_t(1) << 16;
  std::vector<float> src(kChunk);
  std::vector<float16_t> fast(kChunk), portable(kChunk);
  for (uint64_t base = 0; base <= 0xffffffffull; base += kChunk * step) {
    for (size_t i = 0; i < kChunk; ++i) src[i] = zq_bits_f32(uint32_t(base + i * step));
    if (first_store_mismatch(src.data(), kChunk, fast.data(), portable.data()) < kChunk) return base;
  }
  return uint64_t(1) << 40;
}
#endif

}  // namespace

// The hardware float16 conversion (where the processor has one) gives the bits
// of the portable rounding for every float, under every rounding mode and with
// denormals flushed, since the decoders and the matmul store through it.
TEST(Dequant, HalfStoreFormsMatchPortableRounding) {
  // Short runs, each in an exactly sized buffer: the vector body and the tail.
  std::vector<float> few(17);
  for (size_t i = 0; i < few.size(); ++i) few[i] = 1.0f + float(i) * 0x1p-11f;
  for (size_t n = 0; n <= few.size(); ++n) {
    EXPECT_EQ(first_store_mismatch(std::vector<float>(few.begin(), few.begin() + long(n))), n)
        << n << " floats";
  }
  EXPECT_EQ(sweep(1), uint64_t(1) << 40) << "default environment";
  const int modes[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  for (int mode : modes) {
    ASSERT_EQ(std::fesetround(mode), 0);
    EXPECT_EQ(sweep(7), uint64_t(1) << 40) << "rounding mode " << mode;
  }
  std::fesetround(FE_TONEAREST);
#if defined(__x86_64__)
  const unsigned csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040);  // flush-to-zero and denormals-are-zero
  EXPECT_EQ(sweep(7), uint64_t(1) << 40) << "denormals flushed";
  _mm_setcsr(csr);
#endif
}
