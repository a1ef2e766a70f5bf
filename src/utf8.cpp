/*
 * Decodes UTF-8 strictly at a position or at the end of a text, encodes code points, and trims
 * white space. Validation lives in decodeUtf8; decodeLastUtf8 finds a candidate start byte and
 * hands it over, and the trims drop one decoded character at a time. A malformed sequence comes
 * back as invalid with length 1, so a caller advancing by the length resumes at the very next
 * byte.
 */
#include "utf8.h"

// `pos` must be below text.size(), as the first byte is read before any length check.
Utf8Char decodeUtf8(std::string_view text, size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  constexpr Utf8Char kInvalid{kReplacementChar, 1, false};
  if (b0 < 0x80) return {b0, 1, true};

  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  // `left` counts the lead byte too, so this keeps s[1] to s[need] inside the text.
  if (left <= need) return kInvalid;
  if (s[1] < lo || s[1] > hi) return kInvalid;
  for (size_t k = 1; k <= need; ++k) {
    if ((s[k] & 0xC0) != 0x80) return kInvalid;
    // E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  return {cp, need + 1, true};
}

// `text` must not be empty, or n - 1 wraps around.
Utf8Char decodeLastUtf8(std::string_view text) {
  // A character is at most four bytes: try the longest start that decodes to
  // exactly the end of the text.
  const size_t n = text.size();
  const size_t earliest = n >= 4 ? n - 4 : 0;
  for (size_t start = n - 1;; --start) {
    const auto b = static_cast<unsigned char>(text[start]);
    if ((b & 0xC0) != 0x80) {
      Utf8Char c = decodeUtf8(text, start);
      // For "A" followed by a stray 0x80, "A" decodes but ends one byte short, so the last byte is
      // reported invalid.
      if (c.valid && start + c.length == n) return c;
      break;
    }
    if (start == earliest) break;
  }
  return {kReplacementChar, 1, false};
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An invalid byte ends the trimming and is kept.
std::string_view trimTrailingUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = decodeLastUtf8(text);
    if (!c.valid || !isUnicodeSpace(c.codePoint)) break;
    text.remove_suffix(c.length);
  }
  return text;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = decodeUtf8(text, 0);
    if (!c.valid || !isUnicodeSpace(c.codePoint)) break;
    text.remove_prefix(c.length);
  }
  return trimTrailingUnicodeSpace(text);
}

// U+00E9 becomes C3 A9; `cp` is not validated here.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
