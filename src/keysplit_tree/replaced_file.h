// Files keysplit-tree writes whole: never seen half written, never written
// through a link or a name someone else planted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Writes `bytes` to a new file of its own beside `target` (named `target`
// followed by "." and six random characters, created exclusively, with the
// mode a shell redirection would give it), flushes it to the disk and renames
// it over `target`. On failure the new file is removed and `target` is as it
// was. Fails with "<call> <path>: <reason>".
Error replaceFile(const std::string& target, std::string_view bytes);

// The NUL-separated list of `names`: each followed by a NUL byte.
std::string nameList(const std::vector<std::string>& names);
