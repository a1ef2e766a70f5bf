#include "process_environment.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The blocks that environments made here live in: each block of texts with
// the array of pointers that was environ while it was current. Never freed
// while environ may point into them (exit handlers may read it too), only
// by restoreEnvironment, which has put an older environ back.
struct Blocks {
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<std::vector<char*>> arrays;
};

Blocks& blocks() {
  static auto* made = new Blocks;
  return *made;
}

}  // namespace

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
  // more time and memory on a large .env.
  Blocks& made = blocks();
  made.texts.reserve(made.texts.size() + 1);
  made.arrays.reserve(made.arrays.size() + 1);
  auto text = std::make_unique_for_overwrite<char[]>(bytes);
  char* p = text.get();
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
  // Nothing below allocates: the environment changes whole or not at all.
  made.texts.push_back(std::move(text));
  environ = made.arrays.emplace_back(std::move(next)).data();
}

EnvironmentMark markEnvironment() { return {environ, blocks().arrays.size()}; }

void restoreEnvironment(const EnvironmentMark& mark) {
  environ = mark.variables;
  Blocks& made = blocks();
  made.arrays.resize(mark.blocks);
  made.texts.resize(mark.blocks);
}
