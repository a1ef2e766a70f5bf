// UTF-8 decoding and Unicode white space, for the few places that look at
// characters rather than bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Utf8Char {
  char32_t codePoint;  // kReplacementChar for a byte outside a valid sequence
  size_t length;       // bytes consumed, 1 for an invalid byte
  bool valid;          // false when the byte at the start is not valid UTF-8
};

// Decodes the character starting at `text[pos]` (pos < text.size()).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
Utf8Char decodeUtf8(std::string_view text, size_t pos);

// Decodes the character that ends at the end of `text` (text not empty).
Utf8Char decodeLastUtf8(std::string_view text);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF) to `out`.
void appendUtf8(std::string& out, char32_t cp);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the other space separators.
bool isUnicodeSpace(char32_t c);

// `text` without trailing Unicode white space; bytes that are not valid UTF-8
// are not white space.
std::string_view trimTrailingUnicodeSpace(std::string_view text);

// `text` without leading and trailing Unicode white space; bytes that are not
// valid UTF-8 are not white space.
std::string_view trimUnicodeSpace(std::string_view text);
