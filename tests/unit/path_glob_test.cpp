#include "path_glob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util.h"

namespace {

enum Outcome { kNo, kYes, kBad };

Outcome match(const std::string& pattern, const std::string& name) {
  if (Error err = checkPattern(pattern)) {
    EXPECT_EQ(err.message, "syntax error in pattern");
    return kBad;
  }
  return matchPattern(pattern, name) ? kYes : kNo;
}

}  // namespace

TEST(PathGlobTest, MatchTable) {
  const struct {
    const char* pattern;
    const char* name;
    Outcome want;
  } cases[] = {
      // Stars and question marks, never across "/".
      {"*.TXT", "A.TXT", kYes},
      {"*.TXT", ".TXT", kYes},
      {"*.TXT", ".hidden.TXT", kYes},
      {"*.TXT", "a.txt", kNo},
      {"*.TXT", "A.TXT.bak", kNo},
      {"*", "", kYes},
      {"*", "a/b", kNo},
      {"a*b*c", "abxbc", kYes},
      {"a*b*c", "abxbcx", kNo},
      {"*x", "xxx", kYes},
      {"a*/b", "abc/b", kYes},
      {"a*/b", "a/c/b", kNo},
      {"?", "é", kYes},
      {"??", "é", kNo},
      {"?", "/", kNo},
      {"?", "\xff", kYes},
      {"*?", "\xe2\x82\xac", kYes},
      {"*??", "\xe2\x82\xac", kNo},
      // Classes: ranges by code point, negation, escapes inside.
      {"[a-c]", "b", kYes},
      {"[a-c]", "d", kNo},
      {"[^a-c]", "d", kYes},
      {"[^a-c]", "a", kNo},
      {"[à-ÿ]", "é", kYes},
      {"[é]", "e", kNo},
      {"[\\]]", "]", kYes},
      {"[\\-]", "-", kYes},
      {"[*]", "*", kYes},
      {"[*]", "x", kNo},
      {"[ab][cd]", "ad", kYes},
      // "!" is no negation: only "^" is.
      {"d[!x]", "d!", kYes},
      {"d[!x]", "dx", kYes},
      {"d[!x]", "d1", kNo},
      // A class may match the "/" that stars may not cross.
      {"*[^a]*", "b/", kYes},
      {"*[/]*", "x/y", kYes},
      {"*[/]", "x/y", kNo},
      // Escapes and ordinary characters.
      {"\\*", "*", kYes},
      {"\\*", "x", kNo},
      {"\\[", "[", kYes},
      {"\\\\", "\\", kYes},
      {"a\\b", "ab", kYes},
      {"]", "]", kYes},
      {"^", "^", kYes},
      {"\xe9", "\xe9", kYes},
      // Malformed patterns, wherever they stand.
      {"[", "", kBad},
      {"[a", "a", kBad},
      {"[]a]", "a", kBad},
      {"[^]a]", "a", kBad},
      {"[-a]", "a", kBad},
      {"[a-]", "a", kBad},
      {"[a--]", "a", kBad},
      {"[\xe9]", "a", kBad},
      {"[a-\xe9]", "a", kBad},
      {"\\", "", kBad},
      {"abc\\", "abc", kBad},
      {"x*[", "y", kBad},
      {"[\\", "", kBad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match(c.pattern, c.name), c.want)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  }
}

TEST(PathGlobTest, SearchesLevelByLevelInByteOrder) {
  TempDir tmp;
  for (const char* d : {"d2", "d1", "other", "d1/sub.TXT"})
    ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
  for (const char* f : {"d1/B.TXT", "d1/A.TXT", "d1/a.TXT", "d1/x.txt", "d2/C.TXT", "other/D.TXT",
                        "d3", ".TXT", "Z.TXT", "z.TXT", "\xc3\xa9.TXT"}) {
    writeFile(tmp / f, "");
  }
  ASSERT_EQ(::symlink("missing", (tmp / "d2/LINK.TXT").c_str()), 0);

  std::vector<std::string> got;
  ASSERT_EQ(globPaths(tmp.path() + "/d*/*.TXT", got).message, "");
  // d3 is a file and is passed over; a dangling symlink and a directory match.
  const std::vector<std::string> want = {tmp / "d1/A.TXT",   tmp / "d1/B.TXT", tmp / "d1/a.TXT",
                                         tmp / "d1/sub.TXT", tmp / "d2/C.TXT", tmp / "d2/LINK.TXT"};
  EXPECT_EQ(got, want);

  got.clear();
  ASSERT_EQ(globPaths(tmp.path() + "/*.TXT", got).message, "");
  // Bytes compare unsigned: "é" (C3 A9) comes after every ASCII letter.
  EXPECT_EQ(got, (std::vector<std::string>{tmp / ".TXT", tmp / "Z.TXT", tmp / "z.TXT",
                                           tmp / "\xc3\xa9.TXT"}));

  // A missing directory, or a file where a directory belongs, finds nothing.
  got.clear();
  ASSERT_EQ(globPaths(tmp.path() + "/nope/*.TXT", got).message, "");
  ASSERT_EQ(globPaths(tmp.path() + "/d3/*.TXT", got).message, "");
  ASSERT_EQ(globPaths(tmp.path() + "/n*/x/*.TXT", got).message, "");
  EXPECT_TRUE(got.empty());
}

TEST(PathGlobTest, RelativePatternsGiveRelativePaths) {
  TempDir tmp;
  writeFile(tmp / "A.TXT", "");
  ASSERT_EQ(::mkdir((tmp / "in").c_str(), 0755), 0);
  writeFile(tmp / "in/B.TXT", "");
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::vector<std::string> got;
  Error err = globPaths("*.TXT", got);
  // A first level whose only pattern character is an escape is still a
  // pattern: "i\n" matches the directory "in".
  Error escaped = globPaths("i\\n/*.TXT", got);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_EQ(err.message, "");
  ASSERT_EQ(escaped.message, "");
  EXPECT_EQ(got, (std::vector<std::string>{"A.TXT", "in/B.TXT"}));
}

TEST(PathGlobTest, PlainPathsAndTheRoot) {
  TempDir tmp;
  writeFile(tmp / "A.TXT", "");
  ASSERT_EQ(::symlink("missing", (tmp / "LINK.TXT").c_str()), 0);
  std::vector<std::string> got;
  // Without pattern characters a path is found when it exists, link or not.
  ASSERT_EQ(globPaths(tmp / "A.TXT", got).message, "");
  ASSERT_EQ(globPaths(tmp / "B.TXT", got).message, "");
  ASSERT_EQ(globPaths(tmp / "LINK.TXT", got).message, "");
  EXPECT_EQ(got, (std::vector<std::string>{tmp / "A.TXT", tmp / "LINK.TXT"}));
  got.clear();
  ASSERT_EQ(globPaths("/*", got).message, "");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().rfind('/', 0), 0u);
  EXPECT_EQ(got.front().find('/', 1), std::string::npos);
}

TEST(PathGlobTest, MalformedDirectoryPartFailsEvenWithNoMatches) {
  std::vector<std::string> got;
  // Both halves are well formed as a whole, but "a[" is not once the search
  // splits the directory part off at the "/" inside the class.
  Error err = globPaths("/nonexistent/a[/]b/*.TXT", got);
  EXPECT_EQ(err.message, "syntax error in pattern");
  err = globPaths("/nonexistent/in[/*.TXT", got);
  EXPECT_EQ(err.message, "syntax error in pattern");
  // A "/" ends a level even after a backslash.
  err = globPaths("/nonexistent/a\\/b/*.TXT", got);
  EXPECT_EQ(err.message, "syntax error in pattern");
  EXPECT_TRUE(got.empty());
}

TEST(PathGlobTest, LiteralLevelsAfterAPatternLevel) {
  TempDir tmp;
  for (const char* d : {"a1", "a2", "a1/in", "a2/in", "a2/in/x", "b"})
    ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
  writeFile(tmp / "a1/in/A.TXT", "");
  writeFile(tmp / "a2/in/x/B.TXT", "");
  writeFile(tmp / "a2/in/C.TXT", "");
  std::vector<std::string> got;
  ASSERT_EQ(globPaths(tmp.path() + "/a?/in/*.TXT", got).message, "");
  EXPECT_EQ(got, (std::vector<std::string>{tmp / "a1/in/A.TXT", tmp / "a2/in/C.TXT"}));
  got.clear();
  ASSERT_EQ(globPaths(tmp.path() + "/*/in/x/\\B.TXT", got).message, "");
  EXPECT_EQ(got, (std::vector<std::string>{tmp / "a2/in/x/B.TXT"}));
}
