// Environment variables of one test: names of its own, unset when they are
// handed out and again when the test ends, and their values as getenv sees
// them.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

class ScopedVariables {
 public:
  ScopedVariables() = default;
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;
  ~ScopedVariables() {
    for (const std::string& n : names_) ::unsetenv(n.c_str());
  }

  // "KEYSPLIT_ENV_TEST_<suffix>", unset now.
  std::string operator()(const std::string& suffix) {
    std::string name = "KEYSPLIT_ENV_TEST_" + suffix;
    ::unsetenv(name.c_str());
    names_.push_back(name);
    return name;
  }

 private:
  std::vector<std::string> names_;
};

// What getenv gives for `name`, or nothing when it is not set.
inline std::optional<std::string> envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
