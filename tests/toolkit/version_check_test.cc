/*
 * Checks that a Python version string matches a wanted prefix only when the string ends there or
 * goes on with a non-digit, so "3.110" is refused for "3.11" although it starts with the same
 * characters.
 */
#include <gtest/gtest.h>

#include "version-check.h"

namespace {

TEST(VersionCheck, PrefixMustBeFollowedByANonDigit) {
  const std::pair<const char *, bool> cases[] = {
      {"3.11.0", true},  {"3.11.7 (main, Dec 1 2023)", true},
      {"3.11+", true},   {"3.11", true},
      {"3.110", false},  {"3.111.2", false},
      {"3.9.18", false}, {"3.12.4", false},
      {"", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zemba::PythonVersionCompatible(c.first, "3.11"), c.second)
        << c.first;
  EXPECT_TRUE(zemba::PythonVersionCompatible("3.10.12", "3.10"));
  EXPECT_FALSE(zemba::PythonVersionCompatible("3.100", "3.10"));
}

}  // namespace
