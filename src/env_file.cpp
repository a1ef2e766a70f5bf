#include "env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "read_open.h"
#include "unique_fd.h"
#include "utf8.h"

namespace {

// The blanks that separate things on a line; a line feed is not one.
bool isBlank(char32_t c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// Bytes a key may hold. The key is walked byte by byte, each byte read as a
// Latin-1 character: blanks, "_", ".", and what Unicode calls a letter or a
// number in U+0000..U+00FF. So 0x85 and 0xA0 pass as blanks, and the first
// byte of most UTF-8 sequences passes as an accented letter while their
// continuation bytes do not.
bool isKeyByte(unsigned char b) {
  if (isBlank(b) || b == '_' || b == '.') return true;
  if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  switch (b) {
    case 0xAA:  // ª
    case 0xB2:  // ²
    case 0xB3:  // ³
    case 0xB5:  // µ
    case 0xB9:  // ¹
    case 0xBA:  // º
    case 0xBC:  // ¼
    case 0xBD:  // ½
    case 0xBE:  // ¾
      return true;
    default:
      return b >= 0xC0 && b != 0xD7 && b != 0xF7;  // À..ÿ without × and ÷
  }
}

struct Range {
  char32_t first;
  char32_t last;
};

// Characters from U+0100 on that are not printable. There is no full table of
// Unicode categories here: everything from U+0100 on counts as printable
// except these space separators, line and paragraph separators, format
// characters, surrogates, private-use areas and noncharacters. Unassigned code
// points are not recognised and so are shown as they are.
constexpr Range kNotPrintable[] = {
    {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    {0xF0000, 0x10FFFF},
};

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c) {
  if (c < 0x100) return (c >= 0x20 && c < 0x7F) || (c > 0xA0 && c != 0xAD);
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  for (const Range& r : kNotPrintable) {
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// The text in double quotes, readable and unambiguous whatever bytes it holds:
// quotes and backslashes escaped, the usual C escapes for their controls,
// \xNN for other controls and for bytes outside valid UTF-8, \uNNNN or
// \UNNNNNNNN for other characters that are not printable.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const Utf8Char d = decodeUtf8(s, i);
    const char32_t c = d.codePoint;
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(s.substr(i, d.length));
    } else {
      static constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
      static constexpr std::string_view kLetters = "abfnrtv";
      const size_t k = c < 0x20 ? kControls.find(static_cast<char>(c)) : std::string_view::npos;
      if (k != std::string_view::npos) {
        out += '\\';
        out += kLetters[k];
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        appendHex(out, c, 2);
      } else if (c < 0x10000) {
        out += "\\u";
        appendHex(out, c, 4);
      } else {
        out += "\\U";
        appendHex(out, c, 8);
      }
    }
    i += d.length;
  }
  out += '"';
  return out;
}

size_t skipWhile(std::string_view s, size_t i, bool (*accept)(char32_t)) {
  while (i < s.size()) {
    const Utf8Char d = decodeUtf8(s, i);
    if (!d.valid || !accept(d.codePoint)) break;
    i += d.length;
  }
  return i;
}

std::string foldCrLf(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

// `key` without trailing white space, looked at as UTF-8 characters; a byte
// outside valid UTF-8 is not white space.
std::string_view trimTrailingWhiteSpace(std::string_view key) {
  while (!key.empty()) {
    const Utf8Char last = decodeLastUtf8(key);
    if (!last.valid || !isUnicodeSpace(last.codePoint)) break;
    key.remove_suffix(last.length);
  }
  return key;
}

bool isNameByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Replaces $NAME and ${NAME} (either brace may be missing) by what the entries
// read so far give to NAME, or by nothing. The result is not scanned again, so
// a value that holds "$X" literally stays that way when another one refers to
// it. "\$" keeps a literal "$". A "$" without an upper-case name after it stays
// as written: "${lower}", a lone "$" and "$(" (no command substitution here)
// come through unchanged.
std::string expand(std::string_view v, const EnvEntries& known) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (v[i] != '$') {
      out += v[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < v.size() && v[j] == '{') ++j;
    const size_t nameStart = j;
    while (j < v.size() && isNameByte(v[j])) ++j;
    const size_t nameEnd = j;
    if (j < v.size() && v[j] == '}') ++j;
    if (nameEnd == nameStart) {
      out.append(v.substr(i, j - i));
    } else {
      auto it = known.find(std::string(v.substr(nameStart, nameEnd - nameStart)));
      if (it != known.end()) out += it->second;
    }
    i = j;
  }
  return out;
}

// Escape handling of a double-quoted value. First \n and \r become their
// controls while every other pair is kept whole, so "\\n" stays a backslash and
// an "n"; then a backslash is dropped before anything but "$", which is left
// for expand() to treat as a literal dollar.
std::string unescapeDoubleQuoted(std::string_view v) {
  std::string controls;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char next = v[++i];
      if (next == 'n') {
        controls += '\n';
      } else if (next == 'r') {
        controls += '\r';
      } else {
        controls += '\\';
        controls += next;
      }
    } else {
      controls += v[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < controls.size(); ++i) {
    if (controls[i] == '\\' && i + 1 < controls.size() && controls[i + 1] != '$') ++i;
    out += controls[i];
  }
  return out;
}

// An unquoted value: decoded as UTF-8 with U+FFFD for broken bytes, cut at a
// trailing comment, trimmed of blanks, then expanded.
std::string unquotedValue(std::string_view raw, const EnvEntries& known) {
  std::u32string chars;
  for (size_t i = 0; i < raw.size();) {
    const Utf8Char d = decodeUtf8(raw, i);
    chars += d.codePoint;
    i += d.length;
  }
  // A comment needs a blank before its "#", and the value's own first
  // character never starts one, so "=  #tag" keeps "#tag" as its value.
  for (size_t k = chars.size(); k-- > 1;) {
    if (chars[k] == '#' && isBlank(chars[k - 1])) {
      chars.resize(k);
      break;
    }
  }
  size_t first = 0, last = chars.size();
  while (first < last && isBlank(chars[first])) ++first;
  while (last > first && isBlank(chars[last - 1])) --last;
  std::string text;
  for (size_t k = first; k < last; ++k) appendUtf8(text, chars[k]);
  return expand(text, known);
}

// `near` is the key's line only, never the rest of the file: what follows
// may hold other programs' credentials, and the message ends up in logs.
Error unexpectedCharacter(unsigned char byte, std::string_view text, size_t keyStart) {
  const size_t lineEnd = std::min(text.find('\n', keyStart), text.size());
  const std::string_view near = text.substr(keyStart, lineEnd - keyStart);
  std::string ch;
  appendUtf8(ch, byte);
  return makeError("unexpected character " + quote(ch) + " in variable name near " + quote(near));
}

Error parseStatements(std::string_view text, EnvEntries& entries) {
  size_t pos = 0;
  for (;;) {
    pos = skipWhile(text, pos, isUnicodeSpace);
    if (pos == text.size()) return {};
    if (text[pos] == '#') {
      pos = text.find('\n', pos);
      if (pos == std::string_view::npos) return {};
      continue;
    }

    // Leading blanks are white space and already gone.
    constexpr std::string_view kExport = "export";
    if (text.substr(pos).starts_with(kExport)) {
      const size_t after = pos + kExport.size();
      if (after < text.size()) {
        const Utf8Char d = decodeUtf8(text, after);
        if (d.valid && isBlank(d.codePoint)) {
          pos = skipWhile(text, after, isBlank);
          if (pos == text.size()) return makeError("zero length string");
        }
      }
    }

    const size_t keyStart = pos;
    size_t sep = keyStart;
    while (sep < text.size() && text[sep] != '=' && text[sep] != ':') {
      const auto b = static_cast<unsigned char>(text[sep]);
      if (!isKeyByte(b)) return unexpectedCharacter(b, text, keyStart);
      ++sep;
    }
    std::string key;
    size_t valueStart = keyStart;
    if (sep < text.size()) {
      key = trimTrailingWhiteSpace(text.substr(keyStart, sep - keyStart));
      valueStart = skipWhile(text, sep + 1, isBlank);
    }
    // Otherwise the last line has no separator: what it holds becomes the
    // value of an empty key, which the loader never applies.

    std::string value;
    const char open = valueStart < text.size() ? text[valueStart] : '\0';
    if (open == '\'' || open == '"') {
      size_t close = valueStart + 1;
      while (close < text.size() && !(text[close] == open && text[close - 1] != '\\')) ++close;
      if (close == text.size()) {
        const size_t lineEnd = text.find('\n', valueStart);
        return makeError("unterminated quoted value " +
                         std::string(text.substr(valueStart, lineEnd - valueStart)));
      }
      std::string_view inner = text.substr(valueStart, close - valueStart + 1);
      inner.remove_prefix(std::min(inner.find_first_not_of(open), inner.size()));
      while (!inner.empty() && inner.back() == open) inner.remove_suffix(1);
      value = open == '"' ? expand(unescapeDoubleQuoted(inner), entries) : std::string(inner);
      pos = close + 1;
    } else {
      const size_t end = std::min(text.find_first_of("\n\r", valueStart), text.size());
      value = unquotedValue(text.substr(valueStart, end - valueStart), entries);
      pos = end;
    }
    entries.insert_or_assign(std::move(key), std::move(value));
  }
}

Error readWholeFile(const std::string& path, std::string& out) {
  UniqueFd fd;
  if (Error err = openForReading(path, fd)) return err;
  // On the heap: a run may be given a small stack.
  constexpr size_t kChunk = 65536;
  const auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.get(), kChunk);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    out.append(buf.get(), static_cast<size_t>(n));
  }
}

// The environments built by applyEntries, with the texts their entries point
// to. They are never freed: environ points into them until the process ends,
// and exit handlers may still read it.
struct BuiltEnvironment {
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<char*> entries;
};

BuiltEnvironment& builtEnvironment() {
  static auto* built = new BuiltEnvironment;
  return *built;
}

// Puts every entry whose name the environment lacks into it. The new
// environment is built once and put in place at once: one setenv per entry
// would copy the whole environment each time.
void applyEntries(const EnvEntries& entries) {
  // Names are taken before anything is set, so an entry is judged against
  // the environment the process started this load with; a name that is
  // there wins even with an empty value.
  std::unordered_set<std::string_view> present;
  size_t kept = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e, ++kept) {
    const std::string_view entry = *e;
    present.insert(entry.substr(0, entry.find('=')));
  }
  // What setenv would refuse, or shorten at a NUL, cannot live in the
  // environment and is left out: an empty name, a name holding "=" (never
  // made by the parser), a NUL byte in name or value.
  auto fits = [&](const std::string& key, const std::string& value) {
    return !key.empty() && key.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
           value.find('\0') == std::string::npos && !present.contains(key);
  };
  size_t added = 0, bytes = 0;
  for (const auto& [key, value] : entries) {
    if (!fits(key, value)) continue;
    ++added;
    bytes += key.size() + 1 + value.size() + 1;
  }
  if (added == 0) return;

  auto text = std::make_unique_for_overwrite<char[]>(bytes);
  std::vector<char*> next;
  next.reserve(kept + added + 1);
  next.insert(next.end(), environ, environ + kept);
  char* p = text.get();
  for (const auto& [key, value] : entries) {
    if (!fits(key, value)) continue;
    next.push_back(p);
    p = std::copy(key.begin(), key.end(), p);
    *p++ = '=';
    p = std::copy(value.begin(), value.end(), p);
    *p++ = '\0';
  }
  next.push_back(nullptr);

  BuiltEnvironment& built = builtEnvironment();
  built.texts.reserve(built.texts.size() + 1);
  built.texts.push_back(std::move(text));
  environ = next.data();
  // The previous array, if it was one of ours, is no longer in use; its
  // texts stay, since the new array points to them too.
  built.entries.swap(next);
}

}  // namespace

Error parseEnvText(std::string_view text, EnvEntries& entries) {
  entries.clear();
  const std::string folded = foldCrLf(text);
  EnvEntries parsed;
  if (Error err = parseStatements(folded, parsed)) return err;
  entries = std::move(parsed);
  return {};
}

Error loadEnvFile(const std::string& path) {
  std::string text;
  try {
    if (Error err = readWholeFile(path, text)) return err;
  } catch (const std::bad_alloc&) {
    // A file larger than the memory left, or one that never ends (a link
    // to /dev/zero). What was read goes first, to make room for the message.
    std::string().swap(text);
    return systemError("read", path, ENOMEM);
  }
  try {
    EnvEntries entries;
    if (Error err = parseEnvText(text, entries)) return err;
    applyEntries(entries);
    return {};
  } catch (const std::bad_alloc&) {
    // Values that grow by expansion (each one twice the one before, say).
    // The entries are gone by now; the text goes too.
    std::string().swap(text);
    return makeError(std::strerror(ENOMEM));
  }
}
