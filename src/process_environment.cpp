#include "process_environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

void addMissingVariables(const EnvEntries& variables) {
  // Names are taken before anything is set: variables are judged against the
  // environment the process had when this call began.
  std::vector<char*> next;
  std::unordered_set<std::string_view> present;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    present.insert(entry.substr(0, entry.find('=')));
    next.push_back(*e);
  }
  // What setenv would refuse, or cut at a NUL, cannot live in the
  // environment.
  const auto fits = [&present](const std::string& key, const std::string& value) {
    return !key.empty() && key.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
           value.find('\0') == std::string::npos && !present.contains(key);
  };
  size_t added = 0;
  size_t bytes = 0;
  for (const auto& [key, value] : variables) {
    if (!fits(key, value)) continue;
    ++added;
    bytes += key.size() + 1 + value.size() + 1;
  }
  if (added == 0) return;
  // The new entries' texts share one block: a string apiece cost a third
  // more time and memory on a large .env. Never freed: environ points into
  // these until the process ends, and exit handlers may still read it.
  static auto* texts = new std::vector<std::unique_ptr<char[]>>;
  static auto* arrays = new std::vector<std::vector<char*>>;
  texts->reserve(texts->size() + 1);
  arrays->reserve(arrays->size() + 1);
  char* p = texts->emplace_back(std::make_unique_for_overwrite<char[]>(bytes)).get();
  next.reserve(next.size() + added + 1);
  for (const auto& [key, value] : variables) {
    if (!fits(key, value)) continue;
    next.push_back(p);
    p = std::copy(key.begin(), key.end(), p);
    *p++ = '=';
    p = std::copy(value.begin(), value.end(), p);
    *p++ = '\0';
  }
  next.push_back(nullptr);
  environ = arrays->emplace_back(std::move(next)).data();
}
