// Test support: tests that need what only root has (network namespaces,
// acting as another user) are skipped where they cannot run, except in CI:
// there a skip would hide that they never ran, so they fail instead.
#pragma once

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace ruvo::testing {

// True when the environment says it is CI (CI=true, as CI services set it).
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace ruvo::testing

// Ends the calling test with MESSAGE: skipped on a developer's machine,
// failed in CI.
#define RUVO_CANNOT_RUN(message)                                            \
  do {                                                                      \
    if (::ruvo::testing::InCi()) GTEST_FAIL() << (message) << " (CI=true)"; \
    GTEST_SKIP() << (message);                                              \
  } while (0)
