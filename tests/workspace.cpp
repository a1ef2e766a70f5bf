/*
 * Sets up a directory with a .env file and an in folder, runs keysplit from it, and checks the
 * resulting log message, exit status and stderr.
 */
#include "workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

Workspace::Workspace() {
  writeFile(dir / ".env", "# TXT_DIR comes from the environment in these runs\n");
  mkdirs("in");
}

void Workspace::mkdirs(const std::string& rel) {
  // Parents must already exist, and a repeated name fails; the assertion leaves only this
  // function, so the caller carries on.
  ASSERT_EQ(::mkdir((dir / rel).c_str(), 0755), 0) << rel;
}

RunResult Workspace::run(const char* txtDir, RunOptions o, bool setTz) {
  o.cwd = dir.path();
  if (setTz) o.env.push_back("TZ=UTC");
  // Null adds no TXT_DIR entry, whereas "" still adds "TXT_DIR=".
  if (txtDir) o.env.push_back(std::string("TXT_DIR=") + txtDir);
  return runKeysplit(o);
}

void Workspace::expectFatal(const RunResult& r, const std::string& message) {
  EXPECT_EQ(logMessage(r.out), message);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "");
}

void Workspace::expectSuccess(const RunResult& r) {
  EXPECT_EQ(logMessage(r.out), kOk);
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.err, "");
}

Outputs Workspace::outputs(const std::string& rel) { return readFiles(dir / rel, "TR_"); }
