#pragma once
// A test that needs a tool or fixture from outside the build (node, an npm
// package, openssl, the shared state tests). Where it is missing the test is
// reported as skipped, never as passed; under CI, where every prerequisite is
// installed by the set-up scripts, a missing one fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace ztest {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::strcmp(ci, "0") != 0 && std::strcmp(ci, "false") != 0;
}

}  // namespace ztest

// Use as a statement in a test body or SetUp: ZTEST_REQUIRE(have_x(), "x is not installed");
#define ZTEST_REQUIRE(condition, what)                                 \
  do {                                                                 \
    if (!(condition)) {                                                \
      if (::ztest::in_ci()) FAIL() << "prerequisite missing: " << what; \
      GTEST_SKIP() << "prerequisite missing: " << what;                \
    }                                                                  \
  } while (0)
