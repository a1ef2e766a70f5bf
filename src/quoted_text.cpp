#include "quoted_text.h"

#include <cstddef>

#include "utf8.h"

namespace {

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
  // Below U+0100 the exceptions are the controls, the no-break space and the
  // soft hyphen (a format character).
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

// The escape of a valid character that is not printable.
void appendEscape(std::string& out, char32_t c) {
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

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const Utf8Char d = decodeUtf8(text, i);
    if (!d.valid) {
      // The byte itself, not U+FFFD: the message must show what the file holds.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (d.codePoint == '"' || d.codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(d.codePoint);
    } else if (isPrintable(d.codePoint)) {
      out.append(text.substr(i, d.length));
    } else {
      appendEscape(out, d.codePoint);
    }
    i += d.length;
  }
  out += '"';
  return out;
}
