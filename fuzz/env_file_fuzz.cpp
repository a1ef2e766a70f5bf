// Fuzzes the ".env" parser.
//
// Every input is parsed as it is, and must give either entries whose keys
// hold only key bytes, or one of the three parse errors with its inserted
// texts pointing back into the input. The parse is repeated (over a map that
// is not empty) and must not change. A successful result is then written out
// again as KEY='value' lines and must read back unchanged, and the same
// bytes are turned into a file of simple KEY='value' lines whose pairs are
// known in advance.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "env_file.h"
#include "utf8.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s\n  input (%zu bytes)\n  %s\n", what, text.size(),
               detail.c_str());
  std::abort();
}

std::string describe(const EnvEntries& entries) {
  std::string s;
  for (const auto& [k, v] : entries) s += "[" + k + "]=[" + v + "] ";
  return s;
}

bool isBlankByte(unsigned char b) {
  return b == '\t' || b == '\v' || b == '\f' || b == '\r' || b == ' ' || b == 0x85 || b == 0xA0;
}

// Bytes that may stand in a key: blanks, "_", ".", and the letters and digits
// of Latin-1 (the superscripts and vulgar fractions are digits there).
bool isKeyByte(unsigned char b) {
  if (isBlankByte(b) || b == '_' || b == '.') return true;
  if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) return true;
  if (b == 0xAA || b == 0xB2 || b == 0xB3 || b == 0xB5 || b == 0xB9 || b == 0xBA) return true;
  if (b >= 0xBC && b <= 0xBE) return true;
  return b >= 0xC0 && b != 0xD7 && b != 0xF7;
}

std::string foldCrLf(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// Reads the quoted text that starts at s[i] and appends the bytes it stands
// for to `out`. Returns the position after the closing quote, or npos when
// the text there is not a well-formed quoted text: control characters must be
// escaped, and only the usual escapes are known.
size_t unquote(std::string_view s, size_t i, std::string& out) {
  constexpr size_t kBad = std::string_view::npos;
  if (i >= s.size() || s[i] != '"') return kBad;
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c == '"') return i;
    if (c < 0x20 || c == 0x7F) return kBad;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (i >= s.size()) return kBad;
    const char e = s[i++];
    size_t digits = 0;
    switch (e) {
      case '"':
      case '\\':
        out += e;
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        return kBad;
    }
    if (s.size() - i < digits) return kBad;
    unsigned long value = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char h = s[i++];
      int d;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10;
      } else {
        return kBad;
      }
      value = value * 16 + static_cast<unsigned long>(d);
    }
    if (digits == 2) {
      out += static_cast<char>(value);  // a raw byte, valid UTF-8 or not
    } else {
      if (value > 0x10FFFF) return kBad;
      appendUtf8(out, static_cast<char32_t>(value));
    }
  }
  return kBad;
}

// The Latin-1 character that a one-character UTF-8 text holds, or -1.
int latin1Char(std::string_view s) {
  if (s.size() == 1 && static_cast<unsigned char>(s[0]) < 0x80)
    return static_cast<unsigned char>(s[0]);
  if (s.size() == 2 && (s[0] == '\xC2' || s[0] == '\xC3') && (s[1] & 0xC0) == 0x80) {
    return ((s[0] & 0x1F) << 6) | (s[1] & 0x3F);
  }
  return -1;
}

void checkError(std::string_view text, const std::string& message) {
  const std::string folded = foldCrLf(text);
  if (message == "zero length string") return;

  constexpr std::string_view kUnterminated = "unterminated quoted value ";
  if (message.starts_with(kUnterminated)) {
    const std::string_view quoted = std::string_view(message).substr(kUnterminated.size());
    if (quoted.empty() || (quoted[0] != '\'' && quoted[0] != '"') ||
        quoted.find('\n') != std::string_view::npos) {
      fail("unterminated value is not a quote up to a line end", text, message);
    }
    // It runs to the end of its line or of the text.
    if (folded.find(std::string(quoted) + "\n") == std::string::npos && !folded.ends_with(quoted)) {
      fail("unterminated value is not a piece of the input up to a line end", text, message);
    }
    return;
  }

  constexpr std::string_view kUnexpected = "unexpected character ";
  constexpr std::string_view kNear = " in variable name near ";
  if (!message.starts_with(kUnexpected)) fail("unknown parse error form", text, message);
  std::string ch, near;
  size_t i = unquote(message, kUnexpected.size(), ch);
  if (i == std::string::npos || message.compare(i, kNear.size(), kNear) != 0) {
    fail("malformed unexpected-character message", text, message);
  }
  i = unquote(message, i + kNear.size(), near);
  if (i != message.size()) fail("malformed unexpected-character message", text, message);
  const int c = latin1Char(ch);
  if (c < 0) fail("offending character is not one Latin-1 character", text, message);
  // It is the key's line: a piece of the input that holds no line feed and
  // runs to one or to the end, never into the lines after it.
  if (near.find('\n') != std::string::npos ||
      (folded.find(near + "\n") == std::string::npos && !folded.ends_with(near))) {
    fail("text after \"near\" is not the rest of one line of the input", text, message);
  }
  // The offending byte is the first one of the line that a key may not hold,
  // and no separator stands before it; when the line holds none, it is the
  // line feed that ends the line.
  size_t k = 0;
  while (k < near.size() && isKeyByte(static_cast<unsigned char>(near[k]))) ++k;
  if (k == near.size()
          ? c != '\n'
          : near[k] == '=' || near[k] == ':' || static_cast<unsigned char>(near[k]) != c) {
    fail("offending character is not the first non-key byte of the line", text, message);
  }
}

void checkKeys(std::string_view text, const EnvEntries& entries) {
  for (const auto& [key, value] : entries) {
    for (char b : key) {
      if (!isKeyByte(static_cast<unsigned char>(b))) {
        fail("a key holds a byte that keys may not hold", text, describe(entries));
      }
    }
    // Blanks before a key are skipped and those after it trimmed.
    const auto isAsciiBlank = [](char b) { return b != '\x85' && b != '\xA0' && isBlankByte(b); };
    if (!key.empty() && (isAsciiBlank(key.front()) || isAsciiBlank(key.back()))) {
      fail("a key starts or ends with a blank", text, describe(entries));
    }
  }
}

// A value that single quotes give back unchanged: no single quote, no
// backslash right before the closing quote, and no CR LF pair that the
// parser would fold.
bool survivesSingleQuotes(std::string_view v) {
  return v.find('\'') == std::string_view::npos && !v.ends_with('\\') &&
         v.find("\r\n") == std::string_view::npos;
}

void checkRewrite(std::string_view text, const EnvEntries& entries) {
  std::string rewritten;
  EnvEntries want;
  for (const auto& [key, value] : entries) {
    if (!survivesSingleQuotes(value)) continue;
    // A key that begins with a character that a statement start skips as
    // white space (U+0085 and U+00A0 spelled as UTF-8) cannot be written back.
    if (key.starts_with("\xC2\x85") || key.starts_with("\xC2\xA0")) continue;
    // A key may itself begin with "export" and a blank, when an earlier
    // "export" was dropped; writing one in front keeps it whole.
    if (key.starts_with("export")) rewritten += "export ";
    rewritten += key + "='" + value + "'\n";
    want[key] = value;
  }
  EnvEntries got;
  const Error err = parseEnvText(rewritten, got);
  if (err || got != want) {
    fail("entries written back as KEY='value' lines read back differently", text,
         "rewritten: " + rewritten + "\n  error: " + err.message + "\n  got: " + describe(got) +
             "\n  want: " + describe(want));
  }
}

// Turns the fuzz bytes into a file of simple definitions whose result is
// known: each chunk up to a line feed gives one definition. The chunk's first
// byte picks the spelling (separator, "export", blanks, comments, line end),
// the bytes up to a "=" make the key (mapped onto letters, digits, "_" and
// "."), the rest the value (no single quotes, "|" may become a line feed).
void checkGenerated(std::string_view data) {
  static constexpr char kKeyChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";
  std::string text;
  EnvEntries want;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string_view chunk = data.substr(pos, end - pos);
    pos = end + 1;
    if (chunk.empty()) continue;
    const auto flags = static_cast<unsigned char>(chunk[0]);
    chunk.remove_prefix(1);
    const size_t eq = chunk.find('=');
    std::string key;
    for (char b : chunk.substr(0, eq)) key += kKeyChars[static_cast<unsigned char>(b) % 64];
    if (key.empty()) key = "K";
    std::string value;
    if (eq != std::string_view::npos) {
      for (char b : chunk.substr(eq + 1)) {
        if (b == '\'') continue;
        if (b == '|' && (flags & 0x40)) {
          while (value.ends_with('\r')) value.pop_back();
          value += '\n';
          continue;
        }
        value += b;
      }
      while (value.ends_with('\\')) value.pop_back();
    }
    if (flags & 0x01) text += "export ";
    if (flags & 0x02) text += " \t";
    text += key;
    if (flags & 0x04) text += "\t ";
    text += (flags & 0x08) ? ':' : '=';
    if (flags & 0x10) text += "  ";
    text += "'" + value + "'";
    if (flags & 0x20) text += " # trailing comment";
    text += (flags & 0x80) ? "\r\n" : "\n";
    if ((flags & 0x30) == 0x30) text += "# a comment line\n\n";
    want[key] = value;
  }
  EnvEntries got;
  const Error err = parseEnvText(text, got);
  if (err || got != want) {
    fail("simple KEY='value' lines gave other pairs", data,
         "text: " + text + "\n  error: " + err.message + "\n  got: " + describe(got) +
             "\n  want: " + describe(want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  EnvEntries first;
  const Error err = parseEnvText(text, first);
  EnvEntries second = {{"left over", "from before"}};
  const Error again = parseEnvText(text, second);
  if (err.message != again.message || first != second) {
    fail("parsing the same text twice gave different results", text,
         err.message + " / " + again.message);
  }

  if (err) {
    if (!first.empty()) fail("entries left after a parse error", text, describe(first));
    checkError(text, err.message);
  } else {
    checkKeys(text, first);
    checkRewrite(text, first);
  }
  checkGenerated(text);
  return 0;
}
