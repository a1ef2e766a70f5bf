#include "process_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

#include "scoped_variables.h"

namespace {

using namespace std::string_literals;

// How many entries of the environment define `name`; getenv shows the first only.
size_t entriesNamed(const std::string& name) {
  size_t n = 0;
  for (char** e = environ; *e != nullptr; ++e) n += std::string_view(*e).starts_with(name + "=");
  return n;
}

TEST(ProcessEnvironmentTest, AddsOnlyWhatTheEnvironmentLacks) {
  ScopedVariables var;
  const std::string set = var("SET"), empty = var("EMPTY"), fresh = var("FRESH");
  ASSERT_EQ(::setenv(set.c_str(), "env", 1), 0);
  ASSERT_EQ(::setenv(empty.c_str(), "", 1), 0);
  addMissingVariables({{set, "file"}, {empty, "file"}, {fresh, "a value"}});
  EXPECT_EQ(envValue(set), "env");
  EXPECT_EQ(envValue(empty), "");
  EXPECT_EQ(envValue(fresh), "a value");
  // Not a second entry behind the one already there, which getenv would not show.
  EXPECT_EQ(entriesNamed(set), 1u);
  EXPECT_EQ(entriesNamed(empty), 1u);
}

TEST(ProcessEnvironmentTest, LeavesOutWhatTheEnvironmentCannotHold) {
  ScopedVariables var;
  const std::string withNul = var("WITH_NUL"), plain = var("PLAIN"), nul = var("NUL"),
                    equals = var("EQUALS");
  addMissingVariables({{"", "no name"},
                       {withNul, "a\0b"s},
                       {nul + "\0NAME"s, "x"},
                       {equals + "=NAME", "x"},
                       {plain, "1"}});
  EXPECT_EQ(envValue(plain), "1");
  EXPECT_EQ(envValue(withNul), std::nullopt);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    EXPECT_NE(entry[0], '=') << entry;
    EXPECT_FALSE(entry.starts_with(nul)) << entry;
    EXPECT_FALSE(entry.starts_with(equals)) << entry;
  }
}

// The environment is put in place whole; the C library must go on reading
// and changing it as usual, across further additions too.
TEST(ProcessEnvironmentTest, EnvironmentStaysUsable) {
  ScopedVariables var;
  const std::string a = var("A"), b = var("B"), c = var("C"), d = var("D");
  addMissingVariables({{a, "1"}, {b, "2"}});
  ASSERT_EQ(::setenv(c.c_str(), "3", 1), 0);
  ASSERT_EQ(::unsetenv(a.c_str()), 0);
  ASSERT_EQ(::setenv(b.c_str(), "two", 1), 0);
  addMissingVariables({{a, "again"}, {b, "file"}, {d, "4"}});
  EXPECT_EQ(envValue(a), "again");
  EXPECT_EQ(envValue(b), "two");
  EXPECT_EQ(envValue(c), "3");
  EXPECT_EQ(envValue(d), "4");
  for (const std::string& n : {a, b, c, d}) EXPECT_EQ(entriesNamed(n), 1u) << n;
}

}  // namespace
