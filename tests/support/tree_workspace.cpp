/*
 * Builds working directories for keysplit-tree in one scratch directory, runs the binary there and
 * turns its output, list files and child processes into vectors a test can compare. Output lines
 * and list entries come back sorted, so the order in which runs finish does not matter. The
 * process helpers all go through childrenOf(), which takes a single reading of /proc.
 */
#include "tree_workspace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

void TreeWorkspace::workdir(const std::string& rel, const std::string& env) {
  std::filesystem::create_directories(dir / rel + "/in");
  writeFile(dir / rel + "/.env", env);
  writeFile(dir / rel + "/in/A.TXT", "k;1\n");
}

void TreeWorkspace::waitingWorkdir(const std::string& rel) {
  std::filesystem::create_directories(dir / rel + "/in");
  writeFile(dir / rel + "/.env", "TXT_DIR=in\n");
  // Nothing is written to the FIFO, so a run that has it open reads end of file after release().
  // Call release() only once the run has opened it: a blocking open for reading waits while there
  // is no writer.
  held_.push_back(holdNewFifo(dir / rel + "/in/A.TXT"));
}

RunResult TreeWorkspace::run(const std::vector<std::string>& args, RunOptions o, bool setTz) {
  const char* mode = std::getenv("KEYSPLIT_TREE_TEST_MODE");
  if (mode == nullptr || *mode == '\0') return runAsGiven(args, std::move(o), setTz);
  // A mode this does not know would test the default twice, unnoticed.
  if (std::string_view(mode) != "process-per-directory") {
    // The failure is recorded without returning, so the run still goes ahead with the option.
    ADD_FAILURE() << "KEYSPLIT_TREE_TEST_MODE=" << mode << ": not \"process-per-directory\"";
  }
  std::vector<std::string> withMode = {"--process-per-directory"};
  withMode.insert(withMode.end(), args.begin(), args.end());
  return runAsGiven(withMode, std::move(o), setTz);
}

RunResult TreeWorkspace::runAsGiven(const std::vector<std::string>& args, RunOptions o,
                                    bool setTz) {
  // The caller's binary, cwd and args are replaced, while o.env is kept and added to.
  o.binary = KEYSPLIT_TREE_BINARY;
  o.cwd = dir.path();
  o.args = args;
  if (setTz) o.env.push_back("TZ=UTC");
  return runKeysplit(o);
}

std::vector<std::string> maskedLines(const std::string& out) {
  static const std::regex kStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::regex_replace(line, kStamp, "TS"));
  // Sorting follows masking, so that times cannot decide the order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> readList(const std::string& path) {
  if (!pathExists(path)) return {"<no file>"};
  const std::string text = readFile(path);
  std::vector<std::string> entries;
  size_t start = 0;
  // "b\0a\0c" yields b and a and leaves start at 4 of 5: the unterminated c is dropped, and the
  // marker goes in after sorting.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  std::sort(entries.begin(), entries.end());
  if (start < text.size()) entries.push_back("<no final NUL>");
  return entries;
}

std::vector<pid_t> childrenOf(pid_t pid) {
  // When the process is gone the stream does not open, and the list is empty.
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> pids;
  for (pid_t child; in >> child;) pids.push_back(child);
  return pids;
}

std::vector<pid_t> collectLeftBehind() {
  std::vector<pid_t> left = childrenOf(::getpid());
  for (const pid_t pid : left) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return left;
}

std::vector<pid_t> waitForChildren(pid_t pid, size_t count, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<pid_t> pids = childrenOf(pid);
  // The first reading comes before the deadline check, so even 0 seconds gives one; more than
  // `count` may be returned.
  while (pids.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pids = childrenOf(pid);
  }
  return pids;
}
