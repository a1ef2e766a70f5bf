#include "env_value.h"

#include <cstddef>

#include "utf8.h"

namespace {

bool isNameByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::u32string decodeLossy(std::string_view raw) {
  std::u32string chars;
  for (size_t i = 0; i < raw.size();) {
    const Utf8Char d = decodeUtf8(raw, i);
    chars += d.codePoint;
    i += d.length;
  }
  return chars;
}

// Cuts `chars` before a trailing comment. Looking from the end, the last
// " #" cuts: in "a #b #c" the value is "a #b"; and "=  #tag" keeps "#tag".
void dropComment(std::u32string& chars) {
  for (size_t k = chars.size(); k-- > 1;) {
    if (chars[k] == '#' && isEnvBlank(chars[k - 1])) {
      chars.resize(k);
      return;
    }
  }
}

}  // namespace

std::string expandReferences(std::string_view value, const EnvEntries& known) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (value[i] != '$') {
      out += value[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < value.size() && value[j] == '{') ++j;
    const size_t nameStart = j;
    while (j < value.size() && isNameByte(value[j])) ++j;
    const size_t nameEnd = j;
    if (j < value.size() && value[j] == '}') ++j;
    if (nameEnd == nameStart) {
      out.append(value.substr(i, j - i));
    } else {
      auto it = known.find(std::string(value.substr(nameStart, nameEnd - nameStart)));
      if (it != known.end()) out += it->second;
    }
    i = j;
  }
  return out;
}

std::string unescapeDoubleQuoted(std::string_view inner) {
  // First \n and \r become their controls while every other pair is kept
  // whole, so that the backslash of "\\n" cannot pair with the "n"; then
  // the backslashes go.
  std::string controls;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      const char next = inner[++i];
      if (next == 'n') {
        controls += '\n';
      } else if (next == 'r') {
        controls += '\r';
      } else {
        controls += '\\';
        controls += next;
      }
    } else {
      controls += inner[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i] == '\\' && i + 1 < controls.size() && controls[i + 1] != '$') ++i;
    out += controls[i];
  }
  return out;
}

std::string unquotedValue(std::string_view raw, const EnvEntries& known) {
  std::u32string chars = decodeLossy(raw);
  dropComment(chars);
  size_t first = 0, last = chars.size();
  while (first < last && isEnvBlank(chars[first])) ++first;
  while (last > first && isEnvBlank(chars[last - 1])) --last;
  std::string value;
  for (size_t k = first; k < last; ++k) appendUtf8(value, chars[k]);
  return expandReferences(value, known);
}
