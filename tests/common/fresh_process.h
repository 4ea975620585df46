// Runs a test body in a process of its own: switches read once per process
// (environment variables latched at first use) can only be varied this way.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

namespace fresh_process {

using EnvSettings = std::vector<std::pair<const char*, const char*>>;

// Sets `env`, then runs `body` in a re-executed death-test child. The body
// reports its mismatches on stderr and returns their count; the test fails
// unless that is 0.
template <typename Body>
void in_fresh_process(const EnvSettings& env, Body&& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const auto& [k, v] : env) setenv(k, v, 1);
        const int failures = body();
        std::cerr.flush();
        std::_Exit(failures ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

template <typename Body>
void in_fresh_process(Body&& body) {
  in_fresh_process(EnvSettings{}, std::forward<Body>(body));
}

}  // namespace fresh_process
