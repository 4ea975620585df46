// The catalogue of the 19 GGUF block codecs.
#pragma once

#include <string>
#include <vector>

namespace zorvane {

struct ZorqCodec {
  std::string name;           // lower case, e.g. "q4_k"
  int weights_per_block;      // 32 or 256
  int bytes_per_block;        // wire bytes of one block
  int bits;                   // nominal bit width (a label, not the storage cost)
  bool gather_rhs_contiguous; // gathered transposed path makes the whole stack contiguous
  bool encode_supported;
  bool ships_nax_kernels;
  bool requires_imatrix;
};

// Exact, case-sensitive lookup; null when the name is not a codec.
const ZorqCodec* codec_by_name(const std::string& name);

// The 19 names in catalogue order.
std::vector<std::string> codec_names();

}  // namespace zorvane
