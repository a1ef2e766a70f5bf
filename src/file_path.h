// Lexical path operations: no file system access, "/" as the only separator.
#pragma once

#include <string>
#include <string_view>

// The shortest lexically equal path: repeated "/" become one, "." elements
// go, ".." removes the element before it (dropped right after the root, kept
// at the start of a relative path), no trailing "/" except for the root, and
// "." for an empty result.
std::string cleanPath(std::string_view path);

// `a` and `b` with one "/" between them, cleaned. Empty parts are left out,
// so an empty `a` never turns `b` into an absolute path; two give "".
std::string joinPath(std::string_view a, std::string_view b);

// The path without its last element, cleaned; "." when there is none.
std::string dirPath(std::string_view path);

// The path's last element: what follows its last "/", or the whole path.
std::string_view baseName(std::string_view path);
