// The text of a ".env" configuration file read into its definitions: the
// grammar alone, with no file opened and nothing set in the environment.
#pragma once

#include <string_view>

#include "env_entries.h"
#include "error.h"

// Parses the text of an environment file into `entries` (cleared first); a
// key defined twice keeps its later value.
// On a parse error `entries` is left empty, and the message names its place
// as "line N" (lines ended by LF, CR LF or a lone CR, the first being 1); the
// only byte of the file it may show is one that a key may not hold.
Error parseEnvText(std::string_view text, EnvEntries& entries);
