// The text of a ".env" configuration file read into its definitions: the
// grammar alone, with no file opened and nothing set in the environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "error.h"

// Key to value; a key defined twice keeps its later value.
using EnvEntries = std::map<std::string, std::string>;

// Parses the text of an environment file into `entries` (cleared first).
// On a parse error `entries` is left empty, and the message shows nothing
// that the file holds after a separator or an opening quote.
Error parseEnvText(std::string_view text, EnvEntries& entries);
