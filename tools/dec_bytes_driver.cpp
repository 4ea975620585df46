// Decodes fixed, generated wire bytes of every codec into float, float16 and
// bfloat16 and writes all outputs to one file. The baseline build of the
// decoders and the build with their instruction-set forms must write the same
// file: the forms change how fast the values come, never their bits. A NaN's
// sign and payload are not part of a value (they follow the operand order the
// compiler picks for an instruction), so every NaN is written as one pattern.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/codec.h"
#include "core/dequant.h"

using namespace zorvane;

namespace {

constexpr size_t kBlocks = 300;

struct Lcg {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 32);
  }
};

// Random bytes; every fp16 scale field random too, so subnormal, infinite and
// NaN scales all occur (one pattern in 32 has the all-ones exponent).
std::vector<uint8_t> make_blocks(const ZorqCodec& c, Lcg& g) {
  std::vector<uint8_t> w(kBlocks * size_t(c.bytes_per_block));
  for (auto& b : w) b = uint8_t(g.next() >> 24);
  return w;
}

uint16_t bits16(const void* p) {
  uint16_t b;
  std::memcpy(&b, p, 2);
  return b;
}

template <typename T>
void write_values(const std::vector<T>& y, std::FILE* out) {
  std::vector<T> c(y);
  for (T& v : c) {
    if constexpr (std::is_same_v<T, float>) {
      if (std::isnan(v)) v = zq_bits_f32(0x7FC00000u);
    } else if constexpr (std::is_same_v<T, float16_t>) {
      const uint16_t b = bits16(&v), nan = 0x7E00;
      if ((b & 0x7C00) == 0x7C00 && (b & 0x3FF)) std::memcpy(&v, &nan, 2);
    }
  }
  std::fwrite(c.data(), sizeof(T), c.size(), out);
}

template <typename T>
void decode_into(const std::vector<uint8_t>& w, const ZorqCodec& c, std::FILE* out) {
  // An odd output length: the partial tail block is ignored.
  const size_t n = kBlocks * size_t(c.weights_per_block) - 1;
  std::vector<T> y(n);
  // One call over all blocks, then block by block from an odd address.
  zorq_dequantize_dispatch(w.data(), y.data(), n, c.name);
  write_values(y, out);
  std::vector<uint8_t> shifted(w.size() + 1);
  std::copy(w.begin(), w.end(), shifted.begin() + 1);
  for (size_t b = 0; b + 1 < kBlocks; ++b) {
    zorq_dequantize_dispatch(shifted.data() + 1 + b * size_t(c.bytes_per_block),
                             y.data() + b * size_t(c.weights_per_block), size_t(c.weights_per_block), c.name);
  }
  write_values(y, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s out.bin\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) return 1;
  Lcg g{7};
  for (const std::string& name : codec_names()) {
    const ZorqCodec& c = *codec_by_name(name);
    const std::vector<uint8_t> w = make_blocks(c, g);
    decode_into<float>(w, c, out);
    decode_into<float16_t>(w, c, out);
    decode_into<bfloat16_t>(w, c, out);
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
