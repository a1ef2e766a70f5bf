// The ".env" configuration file of a run: read, parsed, and its definitions
// added to the process environment without overriding.
#pragma once

#include <string>

#include "error.h"

// Reads the file at `path`, parses it and sets every entry whose key the
// process environment does not hold yet. Nothing is set on any error, nor
// when std::bad_alloc ends the load. Fails with "open <path>: ..." or
// "read <path>: ...", or with the parse error.
Error loadEnvFile(const std::string& path);
