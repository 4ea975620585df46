/*
 * Tests the kernel-access helpers: the type word and name prefix put into kernel names, the rule
 * and environment switch that decide the NAX path, and the directory holding the library. Off the
 * native platform it also tests kernel lookup and the NAX capability on the host backend. That
 * capability is computed once per process, so the death test checks each architecture in a child
 * process of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <mlx/mlx.h>

#include "gpu/gpu.h"
#include "ops/kernel_access.h"
#ifndef __APPLE__
#include "gpu/host.h"
#endif

namespace mx = mlx::core;
using namespace zorvane;

namespace {

// Only the three floating output types have a word. Any other type throws invalid_argument, and
// the message names it; for example int32 gives "...Unsupported output dtype int32 (expected
// float32, float16, or bfloat16).".
TEST(KernelAccess, TypeWords) {
  EXPECT_EQ(zq_type_string(mx::float16), "float16_t");
  EXPECT_EQ(zq_type_string(mx::bfloat16), "bfloat16_t");
  EXPECT_EQ(zq_type_string(mx::float32), "float");
  for (auto [t, name] : {std::pair{mx::int32, "int32"}, std::pair{mx::float64, "float64"}}) {
    try {
      zq_type_string(t);
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[zorvane] Unsupported output dtype ") + name +
                                           " (expected float32, float16, or bfloat16).");
    }
  }
}

// The prefix is "zorq_", then the name, then "_", with no check on the name, so an empty name
// gives a double underscore.
TEST(KernelAccess, NamePrefix) {
  EXPECT_EQ(zq_kname_prefix("q8_0"), "zorq_q8_0_");
  EXPECT_EQ(zq_kname_prefix("iq2_xxs"), "zorq_iq2_xxs_");
  EXPECT_EQ(zq_kname_prefix(""), "zorq__");
}

// The table fixes the rule case by case: generations 18 and 19 are on and 15 and 16 are off. At 17
// the architecture string decides: "applegpu_g17p" is off, while "applegpu_g17s" and an empty
// string are on.
TEST(KernelAccess, NaxRule) {
  struct Case {
    const char* arch;
    int gen;
    bool nax;
  };
  for (const Case& c : {Case{"applegpu_g17s", 17, true}, Case{"applegpu_g17p", 17, false},
                        Case{"applegpu_g18p", 18, true}, Case{"applegpu_g16s", 16, false},
                        Case{"", 17, true}, Case{"", 16, false}, Case{"p", 19, true},
                        Case{"applegpu_g15d", 15, false}}) {
    EXPECT_EQ(zq_nax_rule(c.arch, c.gen), c.nax) << c.arch << " " << c.gen;
  }
}

// "1", "10" and "1x" disable the path, while "0", "true", an empty value and an unset variable do
// not. The switch is read on every call, and the variable is removed at the end so later tests see
// the default.
TEST(KernelAccess, DisableNaxSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool disabled;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"1", true}, Case{"10", true}, Case{"1x", true},
                        Case{"0", false}, Case{"true", false}, Case{"", false}}) {
    if (c.value) setenv("ZQ_DISABLE_NAX", c.value, 1);
    else unsetenv("ZQ_DISABLE_NAX");
    EXPECT_EQ(zq_nax_disabled(), c.disabled) << (c.value ? c.value : "unset");
  }
  unsetenv("ZQ_DISABLE_NAX");
}

// Two calls must agree. The directory must resolve to the same place as ZQ_PKG_DIR and hold the
// built shared library.
TEST(KernelAccess, MetallibDirIsTheLibraryDirectory) {
  const std::string dir = metallib_dir();
  EXPECT_EQ(dir, metallib_dir());
  EXPECT_TRUE(std::filesystem::equivalent(dir, ZQ_PKG_DIR));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "libzorvane.so"));
}

#ifndef __APPLE__

// A found kernel is cached, so a second lookup of the same name returns the same pointer.
TEST(KernelAccess, LibraryAndKernelLookup) {
  EXPECT_TRUE(metallib_loads());
  auto& d = gpu::device(mx::Device::gpu);
  gpu::Kernel* k = zq_get_kernel(d, "zorq_q4_k_dequantize_float16_t_gs_256_b_4");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(zq_get_kernel(d, "zorq_q4_k_dequantize_float16_t_gs_256_b_4"), k);
  // No fallback: a name the library lacks fails the lookup, in both forms.
  EXPECT_THROW(zq_get_kernel(d, "zorq_q4_k_dequantize_float64_t_gs_256_b_4"), std::runtime_error);
  EXPECT_THROW(zq_get_kernel(d, "zorq_nope", "zorq_nope_key", {}), std::runtime_error);
}

// The NAX capability is computed once per process, so the architecture is set
// in a fresh process before anything asks.
TEST(KernelAccessDeathTest, NaxGatherFollowsTheSwitchLive) {
  // The threadsafe style starts each child by running the test binary again, so no capability is
  // cached in the child when the body starts.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gpu::host::set_architecture("applegpu_g17s", 17);
        unsetenv("ZQ_DISABLE_NAX");
        bool ok = nax_available() && zq_is_nax_available() && nax_gather_enabled("q4_k");
        setenv("ZQ_DISABLE_NAX", "1", 1);
        ok = ok && !nax_gather_enabled("q4_k") && nax_available();
        setenv("ZQ_DISABLE_NAX", "0", 1);
        ok = ok && nax_gather_enabled("q4_k") && nax_gather_enabled("iq1_m");
        unsetenv("ZQ_DISABLE_NAX");
        ok = ok && nax_gather_enabled("q8_0") && !nax_gather_enabled("Q4_K") &&
             !nax_gather_enabled("mxfp4") && !nax_gather_enabled("");
        // Cached: a later change of architecture is not seen.
        gpu::host::set_architecture("host", 0);
        ok = ok && nax_available();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A generation-17 "p" architecture fails the rule, so neither the capability nor the gather path
  // for q4_k is reported.
  EXPECT_EXIT(
      {
        gpu::host::set_architecture("applegpu_g17p", 17);
        std::exit(!nax_available() && !nax_gather_enabled("q4_k") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
