// The check that decides where an x86 form runs (core/zq_x86_forms.h): it
// holds only when every name of the list is supported, and a name it does not
// know is never taken as supported.
#include <gtest/gtest.h>

#include "core/zq_x86_forms.h"

TEST(X86Forms, CheckRequiresEveryNameOfTheList) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  const bool sse3 = __builtin_cpu_supports("sse3"), avx2 = __builtin_cpu_supports("avx2");
  const struct {
    const char* list;
    bool want;
  } cases[] = {
      {"", true},
      {"sse3", sse3},
      {"avx2", avx2},
      {"sse3,avx2", sse3 && avx2},
      {"avx2,sse3", sse3 && avx2},
      {"sse3,nosuch", false},
      {"nosuch,sse3", false},
      {"sse3,,avx2", false},
      {"sse", false},
      {"sse3x", false},
      {"SSE3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvane::detail::zq_x86_has(c.list), c.want) << c.list;
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}
