// Shell-style file-name patterns and the directory search built on them.
//
// "*" matches any run of characters other than "/", "?" one character other
// than "/", "[...]" one character of a class (ranges by code point, "^" after
// the bracket negates) and "\" takes the next character literally. Names are
// compared as UTF-8 characters; a byte outside a valid sequence counts as one
// character of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Fails with "syntax error in pattern" when `pattern` is malformed: an unclosed
// class, an unescaped "-" or "]" where a class element or range end belongs,
// a trailing "\", or a class byte that is not valid UTF-8.
Error checkPattern(std::string_view pattern);

// True when `name` matches the whole of `pattern`, which checkPattern accepted.
bool matchPattern(std::string_view pattern, std::string_view name);

// Appends to `paths` every existing path that matches `pattern`, directory
// level by directory level, names within a directory in byte order; a "/"
// always separates levels. Missing or unreadable directories give nothing;
// fails only on a malformed level.
Error globPaths(std::string_view pattern, std::vector<std::string>& paths);
