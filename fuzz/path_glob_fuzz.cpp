// Fuzzes the file-name pattern matcher and its syntax check.
//
// The input is a pattern, a NUL byte, then a name. The syntax check and the
// matcher must agree on which patterns are malformed, and both must agree
// with a separate reading of the pattern rules below. A pattern without
// special characters, or a name with its special characters escaped, matches
// exactly that name. Where pattern and name are valid UTF-8 the match result
// must equal the one of a small dynamic-programming matcher over characters.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "path_glob.h"

namespace {

std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view pattern, std::string_view name) {
  std::fprintf(stderr, "property violated: %s\n  pattern \"%s\"\n  name \"%s\"\n", what,
               shown(pattern).c_str(), shown(name).c_str());
  std::abort();
}

// One UTF-8 character: its code point and length, or ok false for a byte
// that does not start a valid sequence (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
struct Char {
  char32_t cp;
  size_t len;
  bool ok;
};

Char decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() - i < len) return {0, 1, false};
  char32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
  return {cp, len, true};
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Char c = decode(s, i);
    if (!c.ok) return false;
    i += c.len;
  }
  return true;
}

struct Token {
  enum Kind { kChar, kAny, kStar, kClass } kind;
  char32_t cp = 0;
  bool negate = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Reads the pattern into tokens; false when it is malformed. Outside classes
// any byte is fine (a byte outside UTF-8 becomes a character of its own);
// inside a class every element must be a valid character, and "-" or "]"
// must be escaped where an element or a range end is expected.
bool tokenize(std::string_view p, std::vector<Token>& out) {
  size_t i = 0;
  const auto literal = [&](size_t at, char32_t& cp) {
    const Char c = decode(p, at);
    cp = c.ok ? c.cp : 0x110000 + static_cast<unsigned char>(p[at]);
    return c.len;
  };
  while (i < p.size()) {
    Token t{};
    if (p[i] == '*') {
      t.kind = Token::kStar;
      ++i;
    } else if (p[i] == '?') {
      t.kind = Token::kAny;
      ++i;
    } else if (p[i] == '\\') {
      if (++i == p.size()) return false;
      t.kind = Token::kChar;
      i += literal(i, t.cp);
    } else if (p[i] == '[') {
      t.kind = Token::kClass;
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negate = true;
        ++i;
      }
      const auto element = [&](char32_t& cp) {
        if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
        if (p[i] == '\\' && ++i >= p.size()) return false;
        const Char c = decode(p, i);
        if (!c.ok) return false;
        cp = c.cp;
        i += c.len;
        return true;
      };
      for (;;) {
        if (i >= p.size()) return false;
        if (p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo, hi;
        if (!element(lo)) return false;
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!element(hi)) return false;
        }
        t.ranges.emplace_back(lo, hi);
      }
    } else {
      t.kind = Token::kChar;
      i += literal(i, t.cp);
    }
    out.push_back(std::move(t));
  }
  return true;
}

bool tokenMatches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kChar:
      return t.cp == c;
    case Token::kAny:
      return c != '/';
    case Token::kClass: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) in = in || (lo <= c && c <= hi);
      return in != t.negate;
    }
    case Token::kStar:
      break;
  }
  return false;
}

// Whether the tokens match all of `name`, a star taking any run of
// characters other than "/".
bool modelMatch(const std::vector<Token>& tokens, std::string_view name) {
  std::vector<char32_t> chars;
  for (size_t i = 0; i < name.size();) {
    const Char c = decode(name, i);
    chars.push_back(c.cp);
    i += c.len;
  }
  const size_t n = chars.size();
  // rest[j]: the tokens after the current one match chars[j..].
  std::vector<char> rest(n + 1, 0), cur(n + 1, 0);
  rest[n] = 1;
  for (size_t t = tokens.size(); t-- > 0;) {
    const Token& tok = tokens[t];
    if (tok.kind == Token::kStar) {
      cur[n] = rest[n];
      for (size_t j = n; j-- > 0;)
        cur[j] = static_cast<char>(rest[j] || (chars[j] != '/' && cur[j + 1]));
    } else {
      cur[n] = 0;
      for (size_t j = 0; j < n; ++j)
        cur[j] = static_cast<char>(tokenMatches(tok, chars[j]) && rest[j + 1]);
    }
    rest.swap(cur);
  }
  return rest[0];
}

bool isSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  const Error check = checkPattern(pattern);
  const bool matched = !check && matchPattern(pattern, name);
  if (check && check.message != kPatternSyntaxError)
    fail("unknown syntax error text", pattern, name);

  std::vector<Token> tokens;
  const bool wellFormed = tokenize(pattern, tokens);
  if (wellFormed == check.failed())
    fail("syntax check disagrees with the pattern rules", pattern, name);

  bool plain = true;
  for (char c : pattern) plain = plain && !isSpecial(c);
  if (plain && matched != (pattern == name)) {
    fail("a pattern without special characters does not match exactly itself", pattern, name);
  }

  std::string escaped;
  for (char c : name) {
    if (isSpecial(c)) escaped += '\\';
    escaped += c;
  }
  if (checkPattern(escaped) || !matchPattern(escaped, name))
    fail("an escaped name does not match itself", pattern, name);
  if (matchPattern(escaped, pattern) != (pattern == name)) {
    fail("an escaped name matches another name", pattern, name);
  }

  if (wellFormed && validUtf8(pattern) && validUtf8(name) && matched != modelMatch(tokens, name)) {
    fail("match result differs from the character model", pattern, name);
  }
  return 0;
}
