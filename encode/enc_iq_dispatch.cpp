// Entry of the IQ encoders: routes the nine IQ codec names, refuses all others.
//
// A name whose encoder is not built in is refused like an unknown one.
#include "core/codec.h"
#include "encode/enc_common.h"
#include "encode/encoders.h"

namespace zorvane {

namespace {

// One IQ codec: its block geometry and, once it exists, its encoder.
template <typename T>
struct IqBranch {
  const char* name;
  size_t weights_per_block;
  void (*encode)(const T* x, uint8_t* out, size_t n, const float* imatrix, size_t imatrix_len);
};

template <typename T>
const IqBranch<T>* iq_branch(const std::string& codec) {
  static const IqBranch<T> branches[] = {
      {"iq2_xxs", 256, quantize_iq2_xxs<T>},
      {"iq2_xs", 256, quantize_iq2_xs<T>},
      {"iq2_s", 256, quantize_iq2_s<T>},
      {"iq3_xxs", 256, quantize_iq3_xxs<T>},
      {"iq3_s", 256, quantize_iq3_s<T>},
      {"iq1_s", 256, quantize_iq1_s<T>},
      {"iq1_m", 256, quantize_iq1_m<T>},
      {"iq4_nl", 32, quantize_iq4_nl<T>},
      {"iq4_xs", 256, quantize_iq4_xs<T>},
  };
  for (const auto& b : branches) {
    if (codec == b.name) return &b;
  }
  return nullptr;
}

}  // namespace

template <typename T>
void zorq_iq_quantize_dispatch(const T* x, uint8_t* out, size_t n, const std::string& codec,
                               const float* imatrix, size_t imatrix_len) {
  const IqBranch<T>* b = iq_branch<T>(codec);
  if (!b || !b->encode) {
    throw std::runtime_error("[zorvane] quantize: IQ encode not implemented for codec: " + codec);
  }
  zq_check_importance_len(codec, b->weights_per_block, imatrix, imatrix_len);
  // These encoders read an importance slice for every block: refuse before
  // anything is written.
  if (!imatrix && codec_by_name(codec)->requires_imatrix) {
    throw std::runtime_error("[zorvane] quantize: codec '" + codec +
                             "' requires an importance matrix (imatrix); ggml rejects encoding it "
                             "without one.");
  }
  std::vector<float> scratch;
  b->encode(x, out, n,
            zq_search_importance(imatrix, imatrix_len, n, b->weights_per_block, scratch),
            imatrix_len);
}

#define ZQ_INSTANTIATE(T)                                                                     \
  template void zorq_iq_quantize_dispatch<T>(const T*, uint8_t*, size_t, const std::string&, \
                                             const float*, size_t);
ZQ_INSTANTIATE(float)
ZQ_INSTANTIATE(float16_t)
ZQ_INSTANTIATE(bfloat16_t)
#undef ZQ_INSTANTIATE

}  // namespace zorvane
