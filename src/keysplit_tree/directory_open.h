// Directories opened by name, a component at a time where one call cannot
// take the whole name, and without following any link where the name is
// below a directory keysplit-tree searched.
#pragma once

#include <string>
#include <string_view>

#include "unique_fd.h"

// Opens the directory `path` relative to `base` (a directory's descriptor,
// or AT_FDCWD; an absolute `path` starts at the root) with `access` (O_PATH
// or O_RDONLY) and close-on-exec, at a descriptor from `lowest` up.
// `follow` says whether symbolic links are followed: without, the path is
// opened a component at a time, each refused when it is a link. A name
// longer than the system takes in one call is opened a component at a time
// either way. On failure the handle is invalid and `reason` says why: the
// system's words, or "a symbolic link in its path, not followed".
UniqueFd openDirectory(int base, std::string_view path, bool follow, int access, int lowest,
                       std::string& reason);
