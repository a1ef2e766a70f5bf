// The ".env" configuration file: its parser and the loader that moves its
// definitions into the process environment without overriding.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "error.h"

// Key to value; a key defined twice keeps its later value.
using EnvEntries = std::map<std::string, std::string>;

// Parses the text of an environment file into `entries` (cleared first).
// On a parse error `entries` is left empty.
Error parseEnvText(std::string_view text, EnvEntries& entries);

// Reads the file at `path`, parses it and sets every entry whose key the
// process environment does not hold yet. Nothing is set on any error, nor
// when std::bad_alloc ends the load.
Error loadEnvFile(const std::string& path);
