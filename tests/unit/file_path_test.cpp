#include "file_path.h"

#include <gtest/gtest.h>

TEST(FilePathTest, Clean) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"a/b/../../../c", "../c"},
      {"..a/.b/...", "..a/.b/..."},
      {"/data/in/", "/data/in"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(FilePathTest, Join) {
  EXPECT_EQ(joinPath("/data/in/", "*.TXT"), "/data/in/*.TXT");
  EXPECT_EQ(joinPath("in/./", "*.TXT"), "in/*.TXT");
  EXPECT_EQ(joinPath(".", "TR_1.txt"), "TR_1.txt");
  EXPECT_EQ(joinPath("/", "TR_1.txt"), "/TR_1.txt");
  EXPECT_EQ(joinPath("a/b", "../c"), "a/c");
  // An empty part is left out instead of making the other one absolute.
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("x", ""), "x");
}

TEST(FilePathTest, Dir) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"A.TXT", "."},  {"/A.TXT", "/"},    {"in/A.TXT", "in"}, {"/data/in/A.TXT", "/data/in"},
      {"a/b/", "a/b"}, {"../A.TXT", ".."}, {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(dirPath(c.in), c.want) << "input: " << c.in;
}

TEST(FilePathTest, BaseName) {
  // With dirPath it splits a found input into its directory and its name.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"A.TXT", "A.TXT"}, {"/A.TXT", "A.TXT"}, {"in/A.TXT", "A.TXT"}, {"a/b/", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(baseName(c.in), c.want) << "input: " << c.in;
}
