// The values of a ".env" file: what the text of a value, once its
// statement has been cut out of the file, becomes in the variable.
#pragma once

#include <string>
#include <string_view>

#include "env_entries.h"

// The blanks that separate things on a line; a line feed is not one. Asked
// about a character, U+0085 and U+00A0 are meant; asked about a key byte, the
// single bytes 0x85 and 0xA0.
inline bool isEnvBlank(char32_t c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

// `value` with $NAME and ${NAME} (either brace may be missing) replaced by
// what `known`, the definitions read so far, gives to NAME, or by nothing.
// NAME is upper-case letters, digits and "_". The result is not scanned
// again, so a value that holds "$X" literally stays that way when another
// one refers to it. "\$" keeps a literal "$". A "$" without such a name
// after it stays as written: "${lower}", a lone "$" and "$(" (no command
// substitution here) come through unchanged.
std::string expandReferences(std::string_view value, const EnvEntries& known);

// The text between the quotes of a double-quoted value with its escapes
// undone: \n and \r become their controls, "\\n" stays a backslash and an
// "n", and a backslash before anything else is dropped, except before "$",
// which is left for expandReferences() to keep as a literal dollar.
std::string unescapeDoubleQuoted(std::string_view inner);

// An unquoted value from `raw`, its text after the separator and its blanks
// up to the line end. Unlike a quoted value it is text, not bytes: decoded
// (a byte outside valid UTF-8 becomes U+FFFD), cut before a trailing comment
// (a "#" after a blank, never the value's first character), trimmed of
// blanks, then expanded against `known`.
std::string unquotedValue(std::string_view raw, const EnvEntries& known);
