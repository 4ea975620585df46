// Encodes a fixed, generated input with every encodable codec, every input type
// and with and without importance values, and writes all bytes to one file.
// Builds of the encoders at different optimisation levels must write the same
// file: the encoders' arithmetic leaves the compiler no freedom.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec.h"
#include "encode/encoders.h"

using namespace zorvane;

namespace {

constexpr size_t kCols = 1024, kRows = 12;

// Integer-only generator, so the input itself cannot depend on the build.
struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 32);
  }
};

float make_value(Lcg& g) {
  const uint32_t r = g.next();
  const int32_t mant = int32_t(r & 0xffffff) - 0x800000;  // signed 24-bit
  const int shift = 20 + int((r >> 24) & 15);              // magnitudes over 2^15
  return float(mant) * zq_bits_f32(uint32_t(127 - shift) << 23);
}

std::vector<float> make_input() {
  Lcg g{42};
  std::vector<float> x(kRows * kCols);
  for (auto& v : x) v = make_value(g);
  // Special rows: zeros, a constant, tiny values, and non-finite values.
  std::fill(x.begin() + 1 * kCols, x.begin() + 2 * kCols, 0.f);
  std::fill(x.begin() + 2 * kCols, x.begin() + 3 * kCols, -0.375f);
  for (size_t i = 3 * kCols; i < 4 * kCols; ++i) x[i] *= 1e-38f;
  x[4 * kCols + 7] = zq_bits_f32(0x7fc00000u);
  x[4 * kCols + 300] = zq_bits_f32(0x7f800000u);
  x[4 * kCols + 301] = zq_bits_f32(0xff800000u);
  return x;
}

template <typename T>
std::vector<T> narrow(const std::vector<float>& x) {
  std::vector<T> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) zq_store(&out[i], x[i]);
  return out;
}

// Every codec encodes the whole input, with and without importance values;
// only codecs that need importance values may refuse the run without them.
// Any other failure ends the driver, so no codec drops out of the comparison.
template <typename T>
void run(const std::vector<T>& x, const std::vector<float>& imatrix, FILE* f) {
  for (const auto& name : codec_names()) {
    const ZorqCodec* c = codec_by_name(name);
    std::vector<uint8_t> out(x.size() / c->weights_per_block * c->bytes_per_block);
    for (const float* im : {(const float*)nullptr, imatrix.data()}) {
      if (!im && c->requires_imatrix) continue;
      zorq_quantize_dispatch(x.data(), out.data(), x.size(), name, im, kCols);
      std::fwrite(out.data(), 1, out.size(), f);
    }
  }
}

// A block whose searches' best fit asks for a super-minimum beyond float16's
// range: one sub-block just below -big, one rising from -small, the rest near
// big / 2. q2_k, q4_k and q5_k search such a block again within float16; its
// values lie beyond the other codecs' limits, so it is theirs alone.
void near_overflow_block(float* b, int sub, float big, float small) {
  for (int k = 0; k < 256; ++k) {
    const float t = float(k % sub) / float(sub);
    if (k < sub) b[k] = -big * (1 - 0.01f * t);
    else if (k < 2 * sub) b[k] = -small + 4 * small * t;
    else b[k] = 0.5f * big * (1 - 0.01f * t);
  }
}

// Encodes blocks x (with importance values the length of x, or none) as q2_k,
// q4_k and q5_k.
void run_k_minimum_codecs(const std::vector<float>& x, const float* imatrix, FILE* f) {
  for (const char* name : {"q2_k", "q4_k", "q5_k"}) {
    const ZorqCodec* c = codec_by_name(name);
    std::vector<uint8_t> out(x.size() / c->weights_per_block * c->bytes_per_block);
    zorq_quantize_dispatch(x.data(), out.data(), x.size(), name, imatrix, x.size());
    std::fwrite(out.data(), 1, out.size(), f);
  }
}

void run_near_overflow(FILE* f) {
  std::vector<float> x(3 * 256);
  near_overflow_block(&x[0], 16, 6.8e5f, 86000.f);
  near_overflow_block(&x[256], 32, 2.9e6f, 70000.f);
  near_overflow_block(&x[512], 32, 2.9e6f, 66000.f);
  run_k_minimum_codecs(x, nullptr, f);
}

// Blocks of values mostly at +-big (uniform values clipped), with one column of
// 1e9 among ones: their best fit asks for a super-minimum beyond float16's range
// and rests on that column. q2_k writes the first as the fit found within
// float16, and the second as its fit at 1/16 of the size scaled up, each
// checked against that fit; q4_k and q5_k hold them with the fit they find.
float clipped_value(uint32_t r, float big) {
  const float v = float(int32_t(r) >> 8) * 0x1p-23f * 3.f;  // signed 24-bit, times 3
  return std::min(std::max(v, -1.f), 1.f) * big;
}

void run_heavy_importance(FILE* f) {
  const struct {
    uint64_t seed;
    float big;
  } blocks[] = {{155, 3e5f}, {172, 1.5e5f}};
  std::vector<float> x(512), imatrix(512, 1.f);
  for (int b = 0; b < 2; ++b) {
    Lcg g{blocks[b].seed};
    for (int k = 0; k < 256; ++k) x[256 * b + k] = clipped_value(g.next(), blocks[b].big);
    imatrix[256 * b + blocks[b].seed % 256] = 1e9f;
  }
  run_k_minimum_codecs(x, imatrix.data(), f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  const auto x = make_input();
  Lcg g{7};
  std::vector<float> imatrix(kCols);
  for (auto& v : imatrix) v = float(1 + (g.next() & 1023)) * 0.0078125f;
  FILE* f = std::fopen(argv[1], "wb");
  if (!f) return 1;
  try {
    run(x, imatrix, f);
    run(narrow<float16_t>(x), imatrix, f);
    run(narrow<bfloat16_t>(x), imatrix, f);
    run_near_overflow(f);
    run_heavy_importance(f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fclose(f);
    return 1;
  }
  return std::fclose(f) == 0 ? 0 : 1;
}
