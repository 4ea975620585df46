/*
 * Keeps the codec catalogue as one process-wide vector, built on the first registry() call and
 * read by every later one. The vector comes from new and nothing here deletes it, so pointers from
 * codec_by_name stay valid until the process ends, and codec_names copies names in row order.
 */
#include "core/codec.h"

#include "core/zq_fork.h"

namespace zorvane {

namespace {

// Null until the first registry() call; zq_lazy is handed this and a builder lambda that allocates
// the table.
std::atomic<const std::vector<ZorqCodec>*> codecs{nullptr};

// Never destroyed: CPU work still running at process exit looks codecs up.
// Made without a static's guard, which a fork() could leave held in a child.
const std::vector<ZorqCodec>& registry() {
  return zq_lazy(codecs, [] {
    // Columns follow ZorqCodec's field order: name, weights per block, bytes per block, nominal
    // bits, then the four flags. For example, q8_0 packs 32 weights into 34 bytes.
    const ZorqCodec rows[] = {
        {"q2_k", 256, 84, 2, true, true, true, false},
        {"q3_k", 256, 110, 3, true, true, true, false},
        {"q4_k", 256, 144, 4, true, true, true, false},
        {"q5_k", 256, 176, 5, true, true, true, false},
        {"q6_k", 256, 210, 6, true, true, true, false},
        {"q4_0", 32, 18, 4, true, true, true, false},
        {"q4_1", 32, 20, 4, true, true, true, false},
        {"q5_0", 32, 22, 5, true, true, true, false},
        {"q5_1", 32, 24, 5, true, true, true, false},
        {"q8_0", 32, 34, 8, true, true, true, false},
        {"iq4_nl", 32, 18, 4, true, true, true, false},
        {"iq4_xs", 256, 136, 4, true, true, true, false},
        {"iq3_s", 256, 110, 3, true, true, true, false},
        {"iq3_xxs", 256, 98, 3, true, true, true, false},
        {"iq2_xxs", 256, 66, 2, true, true, true, true},
        {"iq2_xs", 256, 74, 2, true, true, true, true},
        {"iq2_s", 256, 82, 2, true, true, true, false},
        {"iq1_s", 256, 50, 1, true, true, true, true},
        {"iq1_m", 256, 56, 1, true, true, true, false},
    };
    return new std::vector<ZorqCodec>(std::begin(rows), std::end(rows));
  });
}

}  // namespace

const ZorqCodec* codec_by_name(const std::string& name) {
  for (const auto& c : registry()) {
    // A linear scan with exact comparison; the pointer refers into the shared vector.
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> codec_names() {
  const auto& reg = registry();
  std::vector<std::string> names;
  names.reserve(reg.size());
  for (const auto& c : reg) names.push_back(c.name);
  return names;
}

}  // namespace zorvane
