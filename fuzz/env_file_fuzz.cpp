// Fuzzes the ".env" parser.
//
// Every input is parsed as it is, and must give either entries whose keys
// hold only key bytes, or one of the three parse errors in its fixed form,
// with nothing of the file filled in but a line number of it and, for an
// unexpected character, that one character, which must stand on that line.
// The parse is repeated (over a map that is not empty) and must not change.
// A successful result is then written out again as KEY='value' lines and
// must read back unchanged, and the same bytes are turned into a file of
// simple KEY='value' lines whose pairs are known in advance.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "env_parser.h"
#include "utf8.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, const std::string& detail) {
  std::fprintf(stderr, "property violated: %s\n  input (%zu bytes)\n  %s\n", what, text.size(),
               detail.c_str());
  std::abort();
}

std::string describe(const EnvEntries& entries) {
  std::string s;
  for (const auto& [k, v] : entries) s.append("[").append(k).append("]=[").append(v).append("] ");
  return s;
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

// The bytes a key may hold, taken from the description of the format and
// written out as the characters they stand for: a key is read one byte at a
// time, each byte as the Latin-1 character of that value, and may hold the
// blanks, "_", ".", and the Latin-1 letters and digits.
class KeyAlphabet {
 public:
  KeyAlphabet() {
    admit("\t\v\f\r \xC2\x85\xC2\xA0");  // the blanks, the last two U+0085 and U+00A0
    admit("_.");
    admit("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    admit("²³¹¼½¾");  // Latin-1 counts superscripts and fractions as digits
    admit("ªµº");
    admit("ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞß");
    admit("àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþÿ");
  }

  bool admits(char byte) const { return admitted_[static_cast<unsigned char>(byte)]; }

 private:
  // `chars` is UTF-8 text of characters up to U+00FF.
  void admit(std::string_view chars) {
    while (!chars.empty()) {
      const size_t n = static_cast<unsigned char>(chars[0]) < 0x80 ? 1 : 2;
      const int c = latin1Char(chars.substr(0, n));
      if (c < 0) std::abort();  // a mistake in the lists above
      admitted_[static_cast<size_t>(c)] = true;
      chars.remove_prefix(n);
    }
  }

  std::array<bool, 256> admitted_{};
};

const KeyAlphabet& keyAlphabet() {
  static const KeyAlphabet kAlphabet;
  return kAlphabet;
}

// The text with its line ends as the parser sees them: each CR LF pair is one
// LF; a CR that no LF follows stays what it is.
std::string withLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t cr = text.find("\r\n"); cr != std::string_view::npos; cr = text.find("\r\n", from)) {
    out.append(text.substr(from, cr - from));
    from = cr + 1;
  }
  out.append(text.substr(from));
  return out;
}

// The lines of `folded`, each with the byte that ends it (LF, or a CR that
// folding left), or with none for the last.
struct Line {
  std::string_view bytes;
  char end;
};

std::vector<Line> linesOf(std::string_view folded) {
  std::vector<Line> lines;
  for (size_t start = 0;;) {
    const size_t end = folded.find_first_of("\n\r", start);
    if (end == std::string_view::npos) {
      lines.push_back({folded.substr(start), '\0'});
      return lines;
    }
    lines.push_back({folded.substr(start, end - start), folded[end]});
    start = end + 1;
  }
}

// The line that `shown`, the whole quoted text "line N" of a message, names,
// N counting from 1 without leading zeros; nullptr when it names none of
// `lines`.
const Line* lineNamed(const std::vector<Line>& lines, std::string_view shown) {
  constexpr std::string_view kLine = "\"line ";
  if (!shown.starts_with(kLine) || !shown.ends_with('"')) return nullptr;
  const std::string_view digits = shown.substr(kLine.size(), shown.size() - kLine.size() - 1);
  if (digits.empty() || digits.size() > 18 || digits.front() == '0') return nullptr;
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return nullptr;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n <= lines.size() ? &lines[n - 1] : nullptr;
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

void checkError(std::string_view text, const std::string& message) {
  if (message == "zero length string") return;
  const std::string folded = withLineFeeds(text);
  const std::vector<Line> lines = linesOf(folded);

  // A value is named by the line of its opening quote.
  constexpr std::string_view kUnterminated = "unterminated quoted value ";
  if (message.starts_with(kUnterminated)) {
    const Line* line = lineNamed(lines, std::string_view(message).substr(kUnterminated.size()));
    if (!line) fail("unterminated value not named by a line of the file", text, message);
    if (line->bytes.find_first_of("'\"") == std::string_view::npos) {
      fail("unterminated value named by a line without a quote", text, message);
    }
    return;
  }

  constexpr std::string_view kUnexpected = "unexpected character ";
  constexpr std::string_view kNear = " in variable name near ";
  if (!message.starts_with(kUnexpected)) fail("unknown parse error form", text, message);
  std::string ch;
  const size_t i = unquote(message, kUnexpected.size(), ch);
  if (i == std::string::npos || message.compare(i, kNear.size(), kNear) != 0) {
    fail("malformed unexpected-character message", text, message);
  }
  const Line* line = lineNamed(lines, std::string_view(message).substr(i + kNear.size()));
  if (!line) fail("unexpected character not placed on a line of the file", text, message);
  const int c = latin1Char(ch);
  if (c < 0) fail("offending character is not one Latin-1 character", text, message);
  if (keyAlphabet().admits(static_cast<char>(c)) || c == '=' || c == ':') {
    fail("offending character is one a key may hold, or a separator", text, message);
  }
  // A line feed belongs to the line it ends.
  const bool there = c == '\n' ? line->end == '\n'
                               : line->bytes.find(static_cast<char>(c)) != std::string_view::npos;
  if (!there) fail("offending character is not on the line named", text, message);
}

void checkKeys(std::string_view text, const EnvEntries& entries) {
  for (const auto& [key, value] : entries) {
    const KeyAlphabet& alphabet = keyAlphabet();
    if (!std::all_of(key.begin(), key.end(), [&](char b) { return alphabet.admits(b); })) {
      fail("a key holds a byte that keys may not hold", text, describe(entries));
    }
    // White space before a key is skipped and after it trimmed. Of the blanks
    // only the ASCII ones are sure to go: a lone 0x85 or 0xA0 byte is not
    // UTF-8, so it is no white space and may stand at either end.
    constexpr std::string_view kAsciiBlanks = "\t\v\f\r ";
    if (!key.empty() && (kAsciiBlanks.find(key.front()) != std::string_view::npos ||
                         kAsciiBlanks.find(key.back()) != std::string_view::npos)) {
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
    rewritten.append(key).append("='").append(value).append("'\n");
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
