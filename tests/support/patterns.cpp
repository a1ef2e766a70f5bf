/*
 * Regular expression helpers over std::regex, in its default ECMAScript grammar. Each match or
 * replacement compiles its pattern anew, and a malformed one throws std::regex_error.
 */
#include "patterns.h"

#include <regex>

namespace {

// Entry 0 is the whole match; a group that took no part becomes "", so the numbering holds.
void keep(const std::smatch& m, std::vector<std::string>* groups) {
  if (!groups) return;
  groups->clear();
  for (const auto& g : m) groups->push_back(g.str());
}

}  // namespace

bool matchesWhole(const std::string& text, const std::string& pattern,
                  std::vector<std::string>* groups) {
  std::smatch m;
  // Without a match `groups` keeps its old content.
  if (!std::regex_match(text, m, std::regex(pattern))) return false;
  keep(m, groups);
  return true;
}

bool containsMatch(const std::string& text, const std::string& pattern,
                   std::vector<std::string>* groups) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return false;
  keep(m, groups);
  return true;
}

std::string replaceMatches(const std::string& text, const std::string& pattern,
                           const std::string& format) {
  return std::regex_replace(text, std::regex(pattern), format);
}

std::string literalPattern(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Escapes the grammar's special characters, so "a.b" becomes "a\.b" and matches only itself.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}
