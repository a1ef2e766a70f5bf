// Files keysplit-tree writes whole: never seen half written, never written
// through a link or a name someone else planted.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Writes `bytes` to a new file of its own beside `target` (named `target`
// followed by "." and six random characters, created exclusively, with the
// mode a shell redirection would give it), flushes it to the disk and renames
// it over `target`. On failure the new file is removed and `target` is as it
// was. Fails with "<call> <path>: <reason>".
Error replaceFile(const std::string& target, std::string_view bytes);

// Fails as replaceFile would when a file cannot be made beside `target`: a
// missing or unwritable directory is found before any work is done. Leaves
// `target` as it is, and nothing else behind.
Error checkReplaceable(const std::string& target);

// Appends `name` to the NUL-separated list `list`: the name, then a NUL byte.
void appendToList(std::string& list, std::string_view name);
