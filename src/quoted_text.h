// The "%q" form of a text inside messages: in double quotes and escaped, so
// that whatever bytes it holds it reads unambiguously on one line of a log.
#pragma once

#include <string>
#include <string_view>

// `text` in double quotes: quotes and backslashes escaped, the usual C escapes
// for their controls, \xNN for other controls and for bytes outside valid
// UTF-8, \uNNNN or \UNNNNNNNN for other characters that are not printable.
std::string quoteText(std::string_view text);
