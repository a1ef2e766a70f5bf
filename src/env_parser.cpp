#include "env_parser.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "env_value.h"
#include "messages.h"
#include "quoted_text.h"
#include "utf8.h"

namespace {

// Bytes a key may hold. The key is walked byte by byte, each byte read as a
// Latin-1 character: blanks, "_", ".", and what Unicode calls a letter or a
// number in U+0000..U+00FF. So 0x85 and 0xA0 pass as blanks, and the first
// byte of most UTF-8 sequences passes as an accented letter while their
// continuation bytes do not.
bool isKeyByte(unsigned char b) {
  if (isEnvBlank(b) || b == '_' || b == '.') return true;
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

// Moves past the characters that `accept` takes; a byte outside valid UTF-8
// is taken by none.
size_t skipWhile(std::string_view s, size_t i, bool (*accept)(char32_t)) {
  while (i < s.size()) {
    const Utf8Char d = decodeUtf8(s, i);
    if (!d.valid || !accept(d.codePoint)) break;
    i += d.length;
  }
  return i;
}

// CR LF becomes LF; a CR alone stays, and ends a line too.
std::string foldCrLf(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

// Moves `pos` past white space and comment lines to the start of the next
// statement; false when the text ends first.
bool findStatement(std::string_view text, size_t& pos) {
  for (;;) {
    pos = skipWhile(text, pos, isUnicodeSpace);
    if (pos == text.size()) return false;
    if (text[pos] != '#') return true;
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return false;
  }
}

// Skips an "export" that a blank follows, with its blanks; "exportX=1" and
// "export=1" define keys of those names.
size_t skipExport(std::string_view text, size_t pos) {
  constexpr std::string_view kExport = "export";
  if (!text.substr(pos).starts_with(kExport)) return pos;
  const size_t after = pos + kExport.size();
  if (after == text.size()) return pos;
  const Utf8Char d = decodeUtf8(text, after);
  if (!d.valid || !isEnvBlank(d.codePoint)) return pos;
  return skipWhile(text, after, isEnvBlank);
}

// Where the line that holds `pos` ends: at a line feed, at a carriage return
// (a file written with CR alone ends its lines so), or at the end of the text.
size_t lineEnd(std::string_view text, size_t pos) {
  return std::min(text.find_first_of("\n\r", pos), text.size());
}

// "line N" for the line that holds `pos` of the folded `text`, counting from
// 1; a line feed belongs to the line it ends. Folding left each CR that was
// not before an LF, and each such CR ends a line too. A parse error names its
// place so and shows nothing else of the file: the file holds other
// programs' credentials, the message goes to logs, cron mail and the
// journal, and once a quote before it went wrong no parser can tell a key
// from a line of a value.
std::string lineOf(std::string_view text, size_t pos) {
  const std::string_view before = text.substr(0, pos);
  const auto ends = std::count(before.begin(), before.end(), '\n') +
                    std::count(before.begin(), before.end(), '\r');
  return "line " + std::to_string(ends + 1);
}

// The one byte of the file a message shows, as the Latin-1 character it was
// judged as, with the line it stands on.
Error unexpectedCharacter(std::string_view text, size_t pos) {
  std::string ch;
  appendUtf8(ch, static_cast<unsigned char>(text[pos]));
  return makeError(fillMessage(kUnexpectedCharacter, quoteText(ch), quoteText(lineOf(text, pos))));
}

// Reads the key at `pos` and moves `pos` to its value, past the "=" or ":"
// and the blanks after it (not past a line feed: "A=\nB=1" leaves A empty).
Error readKey(std::string_view text, size_t& pos, std::string& key) {
  size_t sep = pos;
  while (sep < text.size() && text[sep] != '=' && text[sep] != ':') {
    if (!isKeyByte(static_cast<unsigned char>(text[sep]))) return unexpectedCharacter(text, sep);
    ++sep;
  }
  if (sep == text.size()) {
    // The last line has no separator: what it holds becomes the value of an
    // empty key, which the loader never applies.
    key.clear();
    return {};
  }
  // The end is trimmed as UTF-8, unlike the byte walk: a lone 0xA0 byte
  // passed as a blank there but is not white space here, and stays.
  key = trimTrailingUnicodeSpace(text.substr(pos, sep - pos));
  pos = skipWhile(text, sep + 1, isEnvBlank);
  return {};
}

// Reads the quoted value whose opening quote is at `pos` and moves `pos` past
// its closing quote, so the rest of that line is read as the next statement.
Error readQuotedValue(std::string_view text, size_t& pos, const EnvEntries& known,
                      std::string& value) {
  const char quote = text[pos];
  // A backslash before the quote keeps the value open, even a backslash that
  // is itself escaped.
  size_t close = pos + 1;
  while (close < text.size() && !(text[close] == quote && text[close - 1] != '\\')) ++close;
  if (close == text.size()) {
    // Named by the line of its opening quote, in quotes as the other
    // message names its line.
    return makeError(fillMessage(kUnterminatedValue, quoteText(lineOf(text, pos))));
  }
  // Every quote of this kind goes from both ends, so an escaped quote right
  // before the closing one goes too and leaves its backslash behind.
  std::string_view inner = text.substr(pos, close - pos + 1);
  inner.remove_prefix(std::min(inner.find_first_not_of(quote), inner.size()));
  while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
  value = quote == '"' ? expandReferences(unescapeDoubleQuoted(inner), known) : std::string(inner);
  pos = close + 1;
  return {};
}

// Reads the unquoted value at `pos` and moves `pos` to the line end after it.
std::string readUnquotedValue(std::string_view text, size_t& pos, const EnvEntries& known) {
  // A carriage return that folding left (one not before a line feed) ends the
  // value as well.
  const size_t end = lineEnd(text, pos);
  const std::string_view raw = text.substr(pos, end - pos);
  pos = end;
  return unquotedValue(raw, known);
}

Error parseStatements(std::string_view text, EnvEntries& entries) {
  size_t pos = 0;
  while (findStatement(text, pos)) {
    // The blanks before a key are white space, so already gone here.
    pos = skipExport(text, pos);
    // Only a dropped "export" can leave nothing: a statement starts at a
    // character.
    if (pos == text.size()) return makeError(std::string(kZeroLengthString));
    std::string key;
    if (Error err = readKey(text, pos, key)) return err;
    std::string value;
    if (pos < text.size() && (text[pos] == '\'' || text[pos] == '"')) {
      if (Error err = readQuotedValue(text, pos, entries, value)) return err;
    } else {
      value = readUnquotedValue(text, pos, entries);
    }
    entries.insert_or_assign(std::move(key), std::move(value));
  }
  return {};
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
