/*
 * Tests loadEnvFile through what it leaves in the process environment and the message it returns,
 * which is empty on success. Each test takes its variable names from the fixture, so that
 * definitions do not leak from one test into the next, and most write a .env in the fixture's
 * scratch directory.
 */
#include "env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "scoped_variables.h"
#include "test_util.h"

namespace {

class EnvFileTest : public ::testing::Test {
 protected:
  // A variable name for this test, unset now and again when the test ends.
  std::string var(const std::string& suffix) { return vars_(suffix); }

  // Replaces any earlier .env of the same test, as writeFile truncates.
  std::string writeEnv(const std::string& text) {
    std::string path = dir_ / ".env";
    writeFile(path, text);
    return path;
  }

  TempDir dir_;
  ScopedVariables vars_;
};

// The file's definitions are added where the environment lacks them, and
// expanded against the file alone.
TEST_F(EnvFileTest, AddsTheFilesDefinitionsWithoutOverriding) {
  const std::string set = var("SET"), fresh = var("FRESH"), envOnly = var("ENV_ONLY"),
                    fromFile = var("FROM_FILE"), ref = var("REF");
  ASSERT_EQ(::setenv(set.c_str(), "env", 1), 0);
  ASSERT_EQ(::setenv(envOnly.c_str(), "env", 1), 0);

  // SET is "env" in the environment and "file" here. FROM_FILE=$SET must give "file", the file's
  // value, though SET itself stays "env"; REF=[$ENV_ONLY] must give "[]", as the file does not
  // define ENV_ONLY.
  const std::string path = writeEnv(set + "=file\n" + fresh + "=a value # comment\n" + fromFile +
                                    "=$" + set + "\n" + ref + "=[$" + envOnly + "]\n");
  ASSERT_EQ(loadEnvFile(path).message, "");

  EXPECT_EQ(envValue(set), "env");
  EXPECT_EQ(envValue(fresh), "a value");
  EXPECT_EQ(envValue(fromFile), "file");
  EXPECT_EQ(envValue(ref), "[]");
}

// The first line is valid, yet must not be set once the second fails: nothing is applied before
// the whole text has parsed.
TEST_F(EnvFileTest, ParseErrorSetsNothing) {
  const std::string first = var("BEFORE_ERROR");
  const std::string path = writeEnv(first + "=1\nbad-key=2\n");
  EXPECT_EQ(loadEnvFile(path).message,
            R"(unexpected character "-" in variable name near "line 2")");
  EXPECT_EQ(envValue(first), std::nullopt);
}

TEST_F(EnvFileTest, ReadsFilesLargerThanOneRead) {
  const std::string big = var("BIG"), last = var("LAST");
  // The short variable after the long one shows that the end of the file is not lost.
  const std::string value(300000, 'x');
  ASSERT_EQ(loadEnvFile(writeEnv(big + "=" + value + "\n" + last + "=end\n")).message, "");
  EXPECT_EQ(envValue(big), value);
  EXPECT_EQ(envValue(last), "end");
}

// The working directory is changed so the messages show ".env" exactly as the
// run driver passes it.
TEST_F(EnvFileTest, OpenAndReadFailuresNameThePathAsGiven) {
  std::string saved(4096, '\0');
  ASSERT_NE(::getcwd(saved.data(), saved.size()), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);

  const std::string missing = loadEnvFile(".env").message;
  // A directory can be opened for reading and fails only at the read, hence "read" in this message
  // and "open" in the other two.
  ASSERT_EQ(::mkdir(".env", 0777), 0);
  const std::string directory = loadEnvFile(".env").message;
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  const std::string dangling = loadEnvFile("dangling").message;

  // The working directory belongs to the whole process, so it is restored before the messages are
  // checked and the fixture removes the scratch directory.
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(missing, "open .env: No such file or directory");
  EXPECT_EQ(directory, "read .env: Is a directory");
  EXPECT_EQ(dangling, "open dangling: No such file or directory");
}

}  // namespace
