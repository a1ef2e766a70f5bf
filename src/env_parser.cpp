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

// A statement of the file, as a parse error shows it. The message goes to
// logs, cron mail and the journal, and the file holds other programs'
// credentials: nothing after a separator or an opening quote may be shown.
// That is sure only of a statement that starts its line, where what comes
// first is a key as its author wrote it. One that follows a quoted value on
// the line where that value closed is mostly not: a quote left open on an
// earlier line runs to the next quote in the file, and what follows that
// quote, a later line's password say, is then read as a key. Such a
// statement is shown by its line number alone.
class Statement {
 public:
  // `start` is its first character in the folded `text`, an "export" being
  // part of it; `key` where its key begins.
  Statement(std::string_view text, size_t start, size_t key)
      : text_(text), start_(start), key_(key) {}

  // Only white space stands between the line end before it (or the start of
  // the text) and the statement.
  bool startsItsLine() const {
    const size_t lineEnd =
        start_ == 0 ? std::string_view::npos : text_.find_last_of("\n\r", start_ - 1);
    const size_t lineStart = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
    return skipWhile(text_, lineStart, isUnicodeSpace) == start_;
  }

  // The key's bytes up to the first separator, quote or line end.
  std::string_view keyText() const {
    const size_t end = std::min(text_.find_first_of("=:'\"\n\r", key_), text_.size());
    return text_.substr(key_, end - key_);
  }

  // "line N", counting from 1. Folding left each CR that was not before an
  // LF, and each such CR ends a line.
  std::string lineNumber() const {
    const std::string_view before = text_.substr(0, start_);
    const auto ends = std::count(before.begin(), before.end(), '\n') +
                      std::count(before.begin(), before.end(), '\r');
    return "line " + std::to_string(ends + 1);
  }

 private:
  std::string_view text_;
  size_t start_;
  size_t key_;
};

// The byte is shown as the Latin-1 character it was judged as, with the
// statement's key text, when the statement starts its line; otherwise both
// are withheld, the byte as an empty text, and the line number stands for
// them.
Error unexpectedCharacter(unsigned char byte, const Statement& statement) {
  if (!statement.startsItsLine()) {
    return makeError(
        fillMessage(kUnexpectedCharacter, quoteText(""), quoteText(statement.lineNumber())));
  }
  std::string ch;
  appendUtf8(ch, byte);
  return makeError(
      fillMessage(kUnexpectedCharacter, quoteText(ch), quoteText(statement.keyText())));
}

// Reads the key of `statement` at `pos` and moves `pos` to its value, past
// the "=" or ":" and the blanks after it (not past a line feed: "A=\nB=1"
// leaves A empty).
Error readKey(std::string_view text, const Statement& statement, size_t& pos, std::string& key) {
  size_t sep = pos;
  while (sep < text.size() && text[sep] != '=' && text[sep] != ':') {
    const auto b = static_cast<unsigned char>(text[sep]);
    if (!isKeyByte(b)) return unexpectedCharacter(b, statement);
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

// Reads the quoted value of `statement` whose opening quote is at `pos` and
// moves `pos` past its closing quote, so the rest of that line is read as
// the next statement.
Error readQuotedValue(std::string_view text, const Statement& statement, size_t& pos,
                      const EnvEntries& known, std::string& value) {
  const char quote = text[pos];
  // A backslash before the quote keeps the value open, even a backslash that
  // is itself escaped.
  size_t close = pos + 1;
  while (close < text.size() && !(text[close] == quote && text[close - 1] != '\\')) ++close;
  if (close == text.size()) {
    // The value is named by its key, never shown.
    const std::string_view key = trimTrailingUnicodeSpace(statement.keyText());
    if (statement.startsItsLine() && !key.empty()) {
      return makeError(fillMessage(kUnterminatedValue, key));
    }
    return makeError(fillMessage(kUnterminatedValue, statement.lineNumber()));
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
    const size_t start = pos;
    // The blanks before a key are white space, so already gone here.
    pos = skipExport(text, pos);
    // Only a dropped "export" can leave nothing: a statement starts at a
    // character.
    if (pos == text.size()) return makeError(std::string(kZeroLengthString));
    const Statement statement(text, start, pos);
    std::string key;
    if (Error err = readKey(text, statement, pos, key)) return err;
    std::string value;
    if (pos < text.size() && (text[pos] == '\'' || text[pos] == '"')) {
      if (Error err = readQuotedValue(text, statement, pos, entries, value)) return err;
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
