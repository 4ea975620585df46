// Standalone check of the dot kernels for builds without GoogleTest (the
// aarch64 cross build, run under an emulator): every kernel and quantizer
// against the scalar reference. Exits non-zero on any mismatch.
#include <cstdio>
#include <string>

#include "tests/common/neon_cases.h"

int main() {
  int passed = 0, failed = 0;
  auto tally = [&](const std::string& what, int bad) {
    if (bad) {
      ++failed;
      std::printf("FAIL %s (%d mismatches)\n", what.c_str(), bad);
    } else {
      ++passed;
      std::printf("ok   %s\n", what.c_str());
    }
  };
  auto report = [](const std::string& msg) { std::printf("  %s\n", msg.c_str()); };
  tally("intrinsic semantics", neon_cases::check_intrinsics(report));
  tally("activation quantizers", neon_cases::check_quantizers(report));
  for (const auto& c : neon_cases::codecs()) tally(std::string("vec_dot_") + c.name, neon_cases::check_codec(c, report));
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
