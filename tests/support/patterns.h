// Regular expressions for the test files, compiled here once: <regex> alone
// was most of a test file's compile time, and of the test command's build.
// Patterns are ECMAScript, as std::regex reads them.
#pragma once

#include <string>
#include <vector>

// Whether all of `text` matches `pattern`; with `groups`, the whole match
// and each group's text, in order.
bool matchesWhole(const std::string& text, const std::string& pattern,
                  std::vector<std::string>* groups = nullptr);

// Whether a part of `text` matches `pattern`; `groups` as above, of the
// first such part.
bool containsMatch(const std::string& text, const std::string& pattern,
                   std::vector<std::string>* groups = nullptr);

// `text` with every match of `pattern` replaced by `format` ("$1" for a
// group's text).
std::string replaceMatches(const std::string& text, const std::string& pattern,
                           const std::string& format);

// `text` with every character a pattern gives a meaning escaped, so that it
// matches only itself.
std::string literalPattern(const std::string& text);
