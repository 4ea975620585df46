// The IQ decoders read nothing past their last whole block, whatever the bytes hold.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/codec.h"
#include "core/dequant.h"

using namespace zorvane;

namespace {

// Pairs a codec name with the float instantiation of its decoder, so the decoders are called
// directly rather than through the dispatcher.
struct IqDecoder {
  const char* name;
  void (*fn)(const uint8_t*, float*, size_t);
};

// Covers the IQ codecs of the catalogue, in catalogue order.
const IqDecoder kDecoders[] = {
    {"iq4_nl", dequantize_iq4_nl<float>},   {"iq4_xs", dequantize_iq4_xs<float>},
    {"iq3_s", dequantize_iq3_s<float>},     {"iq3_xxs", dequantize_iq3_xxs<float>},
    {"iq2_xxs", dequantize_iq2_xxs<float>}, {"iq2_xs", dequantize_iq2_xs<float>},
    {"iq2_s", dequantize_iq2_s<float>},     {"iq1_s", dequantize_iq1_s<float>},
    {"iq1_m", dequantize_iq1_m<float>},
};

}  // namespace

TEST(DequantIq, BlocksEndingAtAGuardPage) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto* mem = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  std::mt19937 rng(7);
  for (const IqDecoder& d : kDecoders) {
    SCOPED_TRACE(d.name);
    const ZorqCodec* c = codec_by_name(d.name);
    ASSERT_NE(c, nullptr);
    const size_t nblocks = 3, wpb = size_t(c->weights_per_block);
    // The three blocks end exactly at the PROT_NONE page, so any read past the last whole block
    // faults.
    uint8_t* src = mem + page - nblocks * size_t(c->bytes_per_block);
    for (uint8_t* p = src; p < mem + page; ++p) *p = uint8_t(rng());
    // A partial tail block must not be touched in the source either.
    std::vector<float> dst(nblocks * wpb + wpb, 5.0f);
    // Asks for one weight short of a fourth block. For example, with 256 weights per block n is
    // 1023, so the decoder handles only the 768 weights of the whole blocks.
    d.fn(src, dst.data(), nblocks * wpb + wpb - 1);
    // Slots 768 onward must keep their 5.0 fill, which shows that the partial tail block was
    // neither decoded nor written.
    for (size_t i = nblocks * wpb; i < dst.size(); ++i) ASSERT_EQ(dst[i], 5.0f);
  }
  munmap(mem, 2 * page);
}
